"""How a run of a program ended, as a typed value: every judgement reads
these, never a sentence about them. `describe` turns one into words for a
verdict.

    ending = Exited(1)
    if isinstance(ending, Exited) and ending.status == 0: ...
    describe(Signalled(11))  # "crashed: SIGSEGV (a memory fault: it used memory it does not own)"
"""
import enum
import signal as signals
from dataclasses import dataclass
from typing import Dict, Union


@dataclass(frozen=True)
class Exited:
    status: int


@dataclass(frozen=True)
class Signalled:
    signal: int


class Limit(enum.Enum):
    """A limit of the check's that stopped a run, each named in words."""
    TIME = "the time limit"
    OUTPUT = "the output limit"
    CPU = "the CPU time limit"
    FILE_SIZE = "the file size limit"
    DISK = "the disk limit"
    MEMORY = "the memory limit"
    PROCESSES = "the process limit"


@dataclass(frozen=True)
class OverLimit:
    """Stopped by one of the check's limits: `figure` says it ("30 s",
    "1 MiB on standard output")."""
    limit: Limit
    figure: str


@dataclass(frozen=True)
class Stopped:
    """Stopped by the check itself (it was told to stop), not by the program."""
    why: str


@dataclass(frozen=True)
class NotStarted:
    why: str


Ending = Union[Exited, Signalled, OverLimit, Stopped, NotStarted]

# What a crash by each signal most often means in a C++ program.
SIGNAL_WORDS: Dict[int, str] = {
    int(signals.SIGSEGV): "a memory fault: it used memory it does not own",
    int(signals.SIGBUS): "a memory fault",
    int(signals.SIGABRT): "aborted: often the C library finding the heap corrupted (a block freed twice, or "
                          "written after it was freed), or an exception that nothing caught",
    int(signals.SIGFPE): "an arithmetic fault",
    int(signals.SIGILL): "an illegal instruction",
    int(signals.SIGKILL): "killed",
}


def signal_name(number: int) -> str:
    try:
        return signals.Signals(number).name
    except ValueError:
        return f"signal {number}"


def describe(ending: Ending) -> str:
    """The ending in words, as a verdict says it after "the program ..."."""
    if isinstance(ending, Exited):
        return f"exited with status {ending.status}"
    if isinstance(ending, Signalled):
        words = SIGNAL_WORDS.get(ending.signal)
        return f"crashed: {signal_name(ending.signal)}" + (f" ({words})" if words else "")
    if isinstance(ending, OverLimit):
        return f"was stopped by {ending.limit.value} ({ending.figure})"
    if isinstance(ending, Stopped):
        return f"was stopped: {ending.why}"
    return f"was not started: {ending.why}"


def ended_by_itself(ending: Ending) -> bool:
    """It exited: no signal, no limit, nothing of the check's stopped it."""
    return isinstance(ending, Exited)


def exited_with(ending: Ending, status: int) -> bool:
    return isinstance(ending, Exited) and ending.status == status
