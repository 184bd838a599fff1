"""Points: what each behaviour is worth, read from an instructor's TOML file,
and the score of a verdict. Pure functions; nothing here runs anything."""
import math
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Dict, Mapping, Optional

from . import behaviours as B
from .judging import Mark, Verdict

DEFAULT_POINTS = 1  # what each behaviour is worth without a points file, or when the file leaves it out


class PointsError(Exception):
    """A points file that cannot be used, said in one line."""


NOT_JUDGED_KEY = "not judged"  # the points file's setting for behaviours that could not be judged
NOT_JUDGED_CHOICES = {"no points": False, "full points": True}
# The points file's table of when a student sees each behaviour's result on
# a platform that can hold one back (Gradescope's words); one left out is
# visible at once.
VISIBILITY_KEY = "visibility"
VISIBLE = "visible"
VISIBILITIES = (VISIBLE, "after_due_date", "after_published", "hidden")


@dataclass(frozen=True)
class Points:
    worth: Mapping[str, float]  # every judged behaviour, in the verdict's order
    # Whether a behaviour that could not be judged (its evidence could not be
    # had) is given its points; by default it is not.
    not_judged_scores: bool = False
    # When a student sees a behaviour's result, by name; one left out: VISIBLE.
    visibility: Mapping[str, str] = field(default_factory=dict)

    def shown_when(self, name: str) -> str:
        return self.visibility.get(name, VISIBLE)

    @property
    def withheld(self) -> bool:
        """Whether some behaviour's result is not shown at once."""
        return any(self.shown_when(name) != VISIBLE for name in self.worth)

    @property
    def total(self) -> float:
        return sum(self.worth.values())

    def earned(self, name: str, mark: Mark) -> float:
        """What one behaviour's mark earns."""
        if mark is Mark.HOLDS or (mark is Mark.NOT_JUDGED and self.not_judged_scores):
            return self.worth[name]
        return 0

    def score(self, verdict: Optional[Verdict]) -> float:
        """The points of the behaviours that hold; 0 for a header that is
        missing or does not build."""
        if verdict is None or not verdict.judgements:
            return 0
        return sum(self.earned(name, j.mark) for name, j in verdict.judgements.items())

    def as_json(self) -> Dict[str, Any]:
        data: Dict[str, Any] = dict(self.worth)
        if self.not_judged_scores:
            data[NOT_JUDGED_KEY] = "full points"
        if self.visibility:
            data[VISIBILITY_KEY] = dict(self.visibility)
        return data


EQUAL = Points({name: DEFAULT_POINTS for name in B.NAMES})


def points_from(table: Mapping[str, Any], where: str) -> Points:
    """Points from a table of behaviour names; names left out are worth
    DEFAULT_POINTS."""
    worth: Dict[str, float] = dict(EQUAL.worth)
    not_judged_scores = False
    visibility: Dict[str, str] = {}
    for name, value in table.items():
        if name == VISIBILITY_KEY:
            visibility = visibility_from(value, where)
            continue
        if name == NOT_JUDGED_KEY:
            if value not in NOT_JUDGED_CHOICES:
                choices = " or ".join(f'"{c}"' for c in NOT_JUDGED_CHOICES)
                raise PointsError(f"{where}: \"{NOT_JUDGED_KEY}\" = {value!r}: it is {choices}")
            not_judged_scores = NOT_JUDGED_CHOICES[value]
            continue
        if name == B.INTERFACE:
            raise PointsError(f"{where}: \"{B.INTERFACE}\" is notes only and never judged, so it has no points")
        if name not in worth:
            known = ", ".join(f'"{n}"' for n in B.NAMES)
            raise PointsError(f"{where}: there is no behaviour \"{name}\"; the behaviours are {known}")
        if isinstance(value, bool) or not isinstance(value, (int, float)) or not math.isfinite(value) or value < 0:
            raise PointsError(f"{where}: \"{name}\" = {value!r}: points are a number of at least 0")
        worth[name] = value
    if not sum(worth.values()) > 0:
        raise PointsError(f"{where}: every behaviour is worth 0, so no submission could score")
    return Points(worth, not_judged_scores, visibility)


def visibility_from(table: Any, where: str) -> Dict[str, str]:
    """The [visibility] table: a behaviour's name = one of VISIBILITIES."""
    if not isinstance(table, dict):
        raise PointsError(f'{where}: "{VISIBILITY_KEY}" is a table of behaviours, as [{VISIBILITY_KEY}]')
    choices = ", ".join(f'"{v}"' for v in VISIBILITIES)
    for name, value in table.items():
        if name not in B.NAMES:
            known = ", ".join(f'"{n}"' for n in B.NAMES)
            raise PointsError(f"{where}: [{VISIBILITY_KEY}] names \"{name}\", which is no behaviour; the behaviours "
                              f"are {known}")
        if value not in VISIBILITIES:
            raise PointsError(f"{where}: [{VISIBILITY_KEY}] \"{name}\" = {value!r}: it is one of {choices}")
    return dict(table)


def load_points(path: Path) -> Points:
    """Reads a points file: one `"behaviour" = points` line for each
    behaviour whose points are not DEFAULT_POINTS."""
    import tomllib  # Python 3.11; only the instructor's machine reads TOML

    try:
        with open(path, "rb") as f:
            table = tomllib.load(f)
    except OSError as e:
        raise PointsError(f"--points {path}: {e.strerror}") from e
    except tomllib.TOMLDecodeError as e:
        raise PointsError(f"--points {path} is not TOML: {e}") from e
    return points_from(table, f"--points {path}")


def shown(points: float) -> str:
    """Points as a person writes them: 3, 2.5."""
    return str(int(points)) if float(points).is_integer() else f"{points:g}"
