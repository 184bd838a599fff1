"""Measures the peak resident memory of the driver's growth patterns, with
few repetitions and with many, for correct and leaking headers: the figures
behind model.GROWTH_THRESHOLD_KIB. Prints one line per header and pattern.

  measure_growth.py DRIVERS_JSON [RUNS]   DRIVERS_JSON: tools/pointer_check/tests/driver's drivers.json

Last, what a program reports when this process starts it itself, after
this process has touched 64 MiB: its own peak and this process's together.
"""
import resource
import subprocess
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.dont_write_bytecode = True
sys.path.insert(0, str(HERE.parents[1]))
sys.path.insert(0, str(HERE))

from driver_runs import Drivers, become_subreaper, peak_rss_kib, wait_for  # noqa: E402
from pointer_check import model  # noqa: E402

HEADERS = ("(this project's)", "one_allocation", "count_first", "leaks_count", "malloc_count_never_freed",
           "leaks_value_when_count_fails", "leaks_old_value_in_assignment")
TIME_LIMIT = 60.0


def main() -> None:
    drivers = Drivers.read(Path(sys.argv[1]))
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 20
    become_subreaper()
    small, large = model.GROWTH_SMALL, model.GROWTH_LARGE
    print(f"peak KiB with {small} and {large} repetitions, {runs} runs each; growth = large - small of each run")
    for header in HEADERS:
        driver = drivers.driver if header.startswith("(") else drivers.headers[header]
        for pattern in model.Pattern:
            peaks = [[peak_rss_kib(driver, model.growth_script(pattern, n).text(), TIME_LIMIT)[0]
                      for n in (small, large)] for _ in range(runs)]
            growth = [b - a for a, b in peaks]
            flat = [k for pair in peaks for k in pair]
            per = sum(growth) / len(growth) * 1024 / (large - small)
            print(f"{header:32} {pattern.value:20} peaks {min(flat):6}..{max(flat):6}  growth {min(growth):+6}.."
                  f"{max(growth):+6} KiB  ({per:5.1f} bytes a repetition)")
    ballast = bytearray(64 * 1024 * 1024)
    for i in range(0, len(ballast), 4096):
        ballast[i] = 1
    child = subprocess.Popen([drivers.driver], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
    _, usage = wait_for(child.pid, drivers.driver, TIME_LIMIT)
    child.returncode = 0
    print(f"started by this process ({resource.getrusage(resource.RUSAGE_SELF).ru_maxrss} KiB at its peak), "
          f"the driver on no script reports {usage.ru_maxrss} KiB")


if __name__ == "__main__":
    main()
