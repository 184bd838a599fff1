"""What the check judges: each behaviour, its plain sentence, the probes
whose observations it reads (tools/pointer_check/probes.py says what each
probe runs and observes) and the function that judges it (judging.py).
Adding a behaviour is one entry here."""
from dataclasses import dataclass
from typing import Callable, Tuple

from . import judging as J

INTERFACE = "interface"
INTERFACE_SENTENCE = (
    "The header offers what the program uses: construction from a value, copying, assignment, "
    "destruction, *, -> and count(); where it differs from this project's pointer the check notes it, "
    "and never judges it.")


@dataclass(frozen=True)
class Behaviour:
    name: str
    sentence: str
    probes: Tuple[str, ...]  # the probes whose observations `judge` reads
    judge: Callable[[J.Evidence], J.Judgement]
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
              "With no input the demonstration writes the reference run and exits with status 0, writing nothing "
              "on standard error (status 1 and a report when its output cannot be written); a value is copied "
              "once into its pointer, * copies it for one expression, -> does not, and a value is destroyed "
              "when its last holder goes. The figures read from holders and the pointer's own messages are "
              "judged under counts and release messages.",
              ("quiet", "unwritable", "script"), J.exact_trace),
    Behaviour(PAUSES,
              "At a terminal and through pipes, each of the five pauses shows everything written before it and "
              "waits for one key (a line end is one), end of input at any pause runs the rest through, and keys "
              "typed ahead change nothing: the output is always that of the run with no input.",
              ("quiet", "consoles", "keys ahead"), J.pauses),
    Behaviour(NOT_FLUSHED,
              "With no input and a pipe for output, the output is written out at the first pause and at the "
              "end only, and with a key at each pause once a pause: lines are not flushed one by one (judged by "
              "where and how often the program writes, whatever the text).",
              ("quiet", "consoles"), J.lines_not_flushed),
    Behaviour(COUNTS,
              "Each holder gives the value it shares, through -> and *, and count() tells how many holders share "
              "it, through copies, destructions and every kind of assignment.",
              ("quiet", "script"), J.counts),
    Behaviour(RELEASE,
              "The last holder's destruction writes \"Destructing counted pointer\" on std::cout before the "
              "value's own destructor runs; an assignment releases the old value silently; the pointer writes "
              "nothing else.",
              ("quiet", "script"), J.release_messages),
    Behaviour(ALIASED,
              "Assigning from a holder that the released value itself holds, or assigning to the holder again "
              "while its old value is destroyed, leaves the right value held and alive.",
              ("script",), J.aliased,
              on_crash="Releasing the old value before taking the right-hand side's crashes here: that "
                       "right-hand side lives inside the old value, so releasing it destroys the right-hand side "
                       "too, and its value and count are then read from freed memory."),
    Behaviour(FAILURE,
              "When any one allocation of the run fails, the program reports the library's allocation failure "
              "on standard error and exits with status 1, having written what its run with no input writes up "
              "to that point and then only destructor lines and its own release messages; a failing "
              "construction propagates std::bad_alloc and changes no holder.",
              ("quiet", "sweep", "script"), J.failure_handling),
    Behaviour(LEAKS,
              "Every value made is destroyed once and every block freed: after a normal run, after a run in "
              "which any one allocation fails, and when a construction fails (judged by the traced values and "
              "by the memory that repeated operations keep, as the kernel counts it).",
              ("quiet", "sweep", "script", "growth"), J.no_leaks),
)

NAMES = tuple(b.name for b in BEHAVIOURS)
BY_NAME = {b.name: b for b in BEHAVIOURS}
