"""How a run of a program ended, as a value: it exited with a status, a
signal killed it, it went past a limit, it was stopped at its time limit,
it was stopped by whoever ran it, or it never started. Nothing here is
taken from what the program itself wrote; `describe` gives the words for
a reader, which no code reads back."""
import signal
from dataclasses import dataclass
from enum import Enum
from typing import Union

MIB = 1024 * 1024


@dataclass(frozen=True)
class Exited:
    status: int


@dataclass(frozen=True)
class Signalled:
    signal: int


class Limit(Enum):
    """A limit that a run can go past: what it limits, and the unit of its
    figure."""
    CPU_TIME = ("CPU time", "s per process")
    MEMORY = ("memory", "bytes of address space per process")
    PROCESSES = ("processes", "at once")
    FILE_SIZE = ("file size", "bytes per file")
    OUTPUT = ("output", "bytes on one stream")


@dataclass(frozen=True)
class OverLimit:
    limit: Limit
    figure: int  # the limit's value, in its unit


@dataclass(frozen=True)
class TimedOut:
    seconds: float  # the time limit that stopped it


class Cause(Enum):
    """Why a run was stopped by whoever ran it, before it ended by itself."""
    CHECK_STOPPING = "the check was stopping"
    LEFT_WAITING = "it was still waiting for input after the last input it was given"


@dataclass(frozen=True)
class Stopped:
    cause: Cause


@dataclass(frozen=True)
class NotStarted:
    why: str  # the system's own words (the error that starting it gave)


Ending = Union[Exited, Signalled, OverLimit, TimedOut, Stopped, NotStarted]


def signal_name(number: int) -> str:
    try:
        return signal.Signals(number).name
    except ValueError:
        return f"signal {number}"


def _figure(figure: int, unit: str) -> str:
    if unit.startswith("bytes") and figure >= MIB and figure % MIB == 0:
        return f"{figure // MIB} MiB{unit[len('bytes'):]}"
    return f"{figure} {unit}"


def describe(ending: Ending) -> str:
    """The ending in words, for a reader."""
    if isinstance(ending, Exited):
        return f"exited with status {ending.status}"
    if isinstance(ending, Signalled):
        return f"was killed by {signal_name(ending.signal)}"
    if isinstance(ending, OverLimit):
        words, unit = ending.limit.value
        return f"was stopped at the {words} limit ({_figure(ending.figure, unit)})"
    if isinstance(ending, TimedOut):
        return f"was stopped at the time limit ({ending.seconds:g} s)"
    if isinstance(ending, Stopped):
        return f"was stopped: {ending.cause.value}"
    return f"was not started: {ending.why}"
