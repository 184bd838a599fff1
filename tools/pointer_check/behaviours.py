"""What the check judges: each behaviour, its plain sentence, and the tests
that show it."""
from dataclasses import dataclass
from typing import Optional, Tuple

INTERFACE = "interface"
INTERFACE_SENTENCE = (
    "The header offers what the program uses: construction from a value, copying, assignment, "
    "destruction, *, -> and count(); where it differs from this project's pointer the check notes it, "
    "and never judges it.")


@dataclass(frozen=True)
class Behaviour:
    name: str
    sentence: str
    # gtest filters: the pointer's own tests (built against the header) and
    # the prebuilt whole-program tests (run on the header's demonstration).
    unit_filter: Optional[str] = None
    program_filters: Tuple[str, ...] = ()  # each run as a program of its own, side by side
    on_crash: str = ""  # said under the sentence when the behaviour fails with a crash: what does that


EXACT_TRACE = "exact trace"
PAUSES = "pauses"
NOT_FLUSHED = "lines not flushed one by one"
COUNTS = "counts"
RELEASE = "release messages"
ALIASED = "assignment from a holder that lives inside the released value"
FAILURE = "failure handling"
LEAKS = "no leaks"

BEHAVIOURS = (
    Behaviour(EXACT_TRACE,
              "Run with no input, or with keys typed ahead, the demonstration writes the reference run "
              "byte for byte and exits with status 0 (with 1 and a report when its output cannot be "
              "written); a construction copies the value once, * copies it for one expression and -> "
              "does not.",
              unit_filter="CountedPtrOwnership.OwnsItsOwnCopyOfTheValue:CountedPtrAccess.*",
              program_filters=("Console/StandardStreams.*:UnwritableOutput.*",)),
    Behaviour(PAUSES,
              "At a terminal and through pipes, each of the five pauses shows everything written before "
              "it and waits for one key, and end of input runs the rest through with the same output.",
              program_filters=("Console/Pauses.*/Pipes:Console/EndOfInput.*/PipesAt*",
                               "Console/Pauses.*/Terminal:Console/EndOfInput.*/TerminalAt*")),
    Behaviour(NOT_FLUSHED,
              "With no input and a pipe for output, the trace is written in at most two pieces, not "
              "flushed line by line.",
              program_filters=("OutputBuffering.*",)),
    Behaviour(COUNTS,
              "count() tells how many holders share the value, through copies, destructions and every "
              "kind of assignment.",
              unit_filter="CountedPtrOwnership.CopiesShareOneCountAndWriteNothing:"
                          "Holders/CountedPtrAssignment.SharesTheSourceValueAndCountsItsHolders/*:"
                          "CountedPtrRelease.HolderThatIsNotTheLastWritesNothing"),
    Behaviour(RELEASE,
              "The last holder's destruction writes \"Destructing counted pointer\" on std::cout before "
              "the value's own destructor runs; an assignment releases the old value silently.",
              unit_filter="CountedPtrRelease.LastHolderAnnouncesReleaseBeforeTheValueIsDestroyed:"
                          "Holders/CountedPtrAssignment.WritesOnlyTheReleasedValuesDestructorLine/*"),
    Behaviour(ALIASED,
              "Assigning from a holder that the released value itself holds, or assigning to the holder "
              "again while its old value is destroyed, leaves the right value held and alive.",
              unit_filter="CountedPtrAliasedAssignment.*",
              on_crash="Releasing the old value before taking the right-hand side's crashes here: that "
                       "right-hand side lives inside the old value, so releasing it destroys the right-hand side "
                       "too, and its value and count are then read from freed memory."),
    Behaviour(FAILURE,
              "When any one allocation of the run fails, the program reports the library's allocation "
              "failure on standard error and exits with status 1, having written what a normal run "
              "writes up to that point and then only destructor lines and release messages, every "
              "traced element destroyed exactly once; a failing construction propagates its exception.",
              unit_filter="CountedPtrConstructionFailure.*"),
    Behaviour(LEAKS,
              "No block is left allocated after a normal run, after a run in which any one allocation "
              "fails, or when a construction fails.",
              unit_filter="CountedPtrLeaks.*"),
)

NAMES = tuple(b.name for b in BEHAVIOURS)
