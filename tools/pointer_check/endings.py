"""How a run of a program ended, as a value: it exited with a status, a
signal killed it, it went past a limit, it was stopped at its time limit,
it was stopped by whoever ran it, or it never started. Nothing here is
taken from what the program itself wrote; `describe` gives the words for
a reader, which no code reads back.

    ending = Exited(1)
    if isinstance(ending, Exited) and ending.status == 0: ...
    describe(Signalled(11))  # "crashed: SIGSEGV (a memory fault: it used memory it does not own)"
"""
import signal
from dataclasses import dataclass
from enum import Enum
from typing import Dict, Union

MIB = 1024 * 1024


@dataclass(frozen=True)
class Exited:
    status: int


@dataclass(frozen=True)
class Signalled:
    signal: int


class Limit(Enum):
    """A limit of the check's that a run can go past, in words."""
    CPU = "the CPU time limit"
    MEMORY = "the memory limit"
    PROCESSES = "the process limit"
    FILE_SIZE = "the file size limit"
    OUTPUT = "the output limit"
    DISK = "the disk limit"


@dataclass(frozen=True)
class OverLimit:
    limit: Limit
    figure: str  # the limit as a reader takes it: "60 s per process", "1 MiB on one stream"


@dataclass(frozen=True)
class TimedOut:
    seconds: float  # the time limit that stopped it


class Cause(Enum):
    """Why a run was stopped by whoever ran it, before it ended by itself."""
    CHECK_STOPPING = "the check was stopping"
    LEFT_WAITING = "it was still waiting for input after the last input it was given"
    BUDGET = "the header's runs had used up the time they are given together"


@dataclass(frozen=True)
class Stopped:
    cause: Cause


@dataclass(frozen=True)
class NotStarted:
    why: str  # the system's own words (the error that starting it gave)


Ending = Union[Exited, Signalled, OverLimit, TimedOut, Stopped, NotStarted]

# What a crash by each signal most often means in a C++ program.
SIGNAL_WORDS: Dict[int, str] = {
    int(signal.SIGSEGV): "a memory fault: it used memory it does not own",
    int(signal.SIGBUS): "a memory fault",
    int(signal.SIGABRT): "aborted: often the C library finding the heap corrupted (a block freed twice, or "
                         "written after it was freed), or an exception that nothing caught",
    int(signal.SIGFPE): "an arithmetic fault",
    int(signal.SIGILL): "an illegal instruction",
}


def signal_name(number: int) -> str:
    try:
        return signal.Signals(number).name
    except ValueError:
        return f"signal {number}"


def mib(count: int) -> str:
    """A number of bytes as a reader takes it."""
    if count >= MIB and count % MIB == 0:
        return f"{count // MIB} MiB"
    if count >= 1024 and count % 1024 == 0:
        return f"{count // 1024} KiB"
    return f"{count} bytes"


def describe(ending: Ending) -> str:
    """The ending in words, for a reader, as "the program ..." goes on."""
    if isinstance(ending, Exited):
        return f"exited with status {ending.status}"
    if isinstance(ending, Signalled):
        words = SIGNAL_WORDS.get(ending.signal)
        return f"crashed: {signal_name(ending.signal)}" + (f" ({words})" if words else "")
    if isinstance(ending, OverLimit):
        return f"was stopped by {ending.limit.value} ({ending.figure})"
    if isinstance(ending, TimedOut):
        return f"hung: stopped at the time limit ({ending.seconds:g} s)"
    if isinstance(ending, Stopped):
        return f"was stopped: {ending.cause.value}"
    return f"was not started: {ending.why}"


def hangs(ending: Ending) -> bool:
    """It never ended by itself and would not have: stopped at the time
    limit, or spinning until its CPU limit."""
    return isinstance(ending, TimedOut) or (isinstance(ending, OverLimit) and ending.limit is Limit.CPU)


def ended_by_itself(ending: Ending) -> bool:
    """It exited: no signal, no limit, nothing of the check's stopped it."""
    return isinstance(ending, Exited)
