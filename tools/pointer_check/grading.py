"""Points: what each behaviour is worth, read from an instructor's TOML file,
and the score of a verdict. Pure functions; nothing here runs anything."""
import math
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Dict, Mapping, Optional

from . import behaviours as B
from .judging import Verdict

DEFAULT_POINTS = 1  # what each behaviour is worth without a points file, or when the file leaves it out


class PointsError(Exception):
    """A points file that cannot be used, said in one line."""


@dataclass(frozen=True)
class Points:
    worth: Mapping[str, float]  # every judged behaviour, in the verdict's order

    @property
    def total(self) -> float:
        return sum(self.worth.values())

    def score(self, verdict: Optional[Verdict]) -> float:
        """The points of the behaviours that hold; 0 for a header that is
        missing or does not build."""
        if verdict is None or not verdict.outcomes:
            return 0
        return sum(self.worth[o.behaviour.name] for o in verdict.outcomes if o.holds)

    def as_json(self) -> Dict[str, float]:
        return dict(self.worth)


EQUAL = Points({name: DEFAULT_POINTS for name in B.NAMES})


def points_from(table: Mapping[str, Any], where: str) -> Points:
    """Points from a table of behaviour names; names left out are worth
    DEFAULT_POINTS."""
    worth: Dict[str, float] = dict(EQUAL.worth)
    for name, value in table.items():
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
    return Points(worth)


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
