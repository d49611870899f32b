"""What the Python binding costs: rows of scripts/bench.sh's table.

    python3 python/bench/binding_bench.py [--app-kib N] [--rounds N] [--skip-paced]

paced: the write loop of one update through the binding against the same
loop of ``kelvor-mcu-update flash --json``, each on its own virtual device at
115200 baud (already in update mode), the same random image.
overhead: unpaced, the time the binding spends on each step's report (making
the Progress and calling a handler that does nothing), and whole updates
without and with a handler for context.
Needs KELVOR_MCU_LIBRARY, KELVOR_MCU_SIM and KELVOR_MCU_UPDATE_CLI (or an installed wheel).
"""

from __future__ import annotations

import argparse
import json
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))

import kelvor_mcu_update as kmu  # noqa: E402
from kelvor_mcu_update import _session, _tools  # noqa: E402
from kelvor_mcu_update.testing import VirtualDevice, make_image  # noqa: E402


def write_loop_seconds(session: kmu.Session, image: kmu.Image) -> float:
    """From the erase's report to the last block's, as the library reports them."""
    marks: dict[str, float] = {}

    def progress(report: kmu.Progress) -> None:
        now = time.perf_counter()
        if report.stage == "erase":
            marks["start"] = now
        elif report.stage == "write" and report.percent == 100:
            marks["end"] = now

    session.flash(image, progress=progress)
    return marks["end"] - marks["start"]


def run_seconds(session: kmu.Session, image: kmu.Image, handler: bool) -> float:
    """A whole unpaced update, with a handler that does nothing or without one."""
    started = time.perf_counter()
    session.flash(image, progress=(lambda report: None) if handler else None)
    return time.perf_counter() - started


def cli_write_loop_seconds(cli: str, port: str, image: kmu.Image) -> float:
    run = subprocess.run([cli, "flash", image.name, "--port", port, "--json"], capture_output=True, text=True,
                         check=True, timeout=600)
    start = end = 0.0
    for line in run.stdout.splitlines():
        event = json.loads(line)
        if event.get("event") == "stage" and event.get("stage") == "erase" and event.get("status") == "end":
            start = event["elapsed"]
        if event.get("event") == "progress" and event.get("stage") == "write" and event.get("percent") == 100:
            end = event["elapsed"]
    return end - start


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--app-kib", type=int, default=64)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--skip-paced", action="store_true")
    options = parser.parse_args()
    cli = _tools.find_tool(_tools.CLI_NAME)
    assert cli, "kelvor-mcu-update not found"
    with tempfile.TemporaryDirectory(prefix="kelvor-bench-py-") as folder:
        image = make_image(Path(folder) / "bench.BIN", app_size=options.app_kib * 1024, seed=3)
        if not options.skip_paced:
            with VirtualDevice(mode=1, baud=115200, folder=folder) as ours, \
                 VirtualDevice(mode=1, baud=115200, folder=folder) as theirs:
                with kmu.Session(port=ours.port) as session:
                    python_s = write_loop_seconds(session, image)
                cli_s = cli_write_loop_seconds(cli, theirs.port, image)
            print(f"| Python binding: write loop, {options.app_kib} KiB random, 115200 baud | "
                  f"{python_s:.2f} s, command line {cli_s:.2f} s: rate ratio {cli_s / python_s:.3f} | ≥ 0.99 |")
            # Two sessions from two threads of one process, each on its own paced line.
            with VirtualDevice(mode=1, baud=115200, folder=folder) as first, \
                 VirtualDevice(mode=1, baud=115200, folder=folder) as second:
                loops: dict[str, float] = {}

                def flash(port: str) -> None:
                    with kmu.Session(port=port) as session:
                        loops[port] = write_loop_seconds(session, image)

                threads = [threading.Thread(target=flash, args=(d.port,)) for d in (first, second)]
                for thread in threads:
                    thread.start()
                for thread in threads:
                    thread.join()
                pair = [loops[first.port], loops[second.port]]
            print(f"| Python binding: two sessions from two threads, write loops on two 115200 baud lines | "
                  f"{pair[0]:.2f} s and {pair[1]:.2f} s; rate against one session alone "
                  f"{python_s / max(pair):.3f} (worst) |  |")

        bare: list[float] = []
        handled: list[float] = []
        # A fresh device each run: a restarted one is back in its application, and the switch waits 5 s.
        for _ in range(options.rounds):
            for handler, times in ((False, bare), (True, handled)):
                with VirtualDevice(mode=1, folder=folder) as fresh, kmu.Session(port=fresh.port) as session:
                    times.append(run_seconds(session, image, handler))
        with VirtualDevice(mode=1, folder=folder) as device:
            # The binding's own share: turning each report into a Progress and calling the handler.
            spent = []
            original = _session.Session._on_progress

            def timed(self: kmu.Session, context: object, report: object) -> None:
                started = time.perf_counter()
                original(self, context, report)  # type: ignore[arg-type]
                spent.append(time.perf_counter() - started)

            setattr(_session.Session, "_on_progress", timed)
            try:
                with kmu.Session(port=device.port) as timed_session:
                    timed_session.flash(image, progress=lambda report: None)
            finally:
                setattr(_session.Session, "_on_progress", original)
        blocks = image.blocks
        print(f"| Python binding: its handling of each step's report (a Progress made, the handler called), "
              f"unpaced, {blocks} blocks | median {statistics.median(spent) * 1e6:.1f} µs, "
              f"p99 {sorted(spent)[int(len(spent) * 0.99)] * 1e6:.1f} µs |  |")
        # Context only: the line's own jitter is far larger than the handler's cost.
        print(f"| Python binding: whole unpaced update of {blocks} blocks without / with a progress handler "
              f"(median of {options.rounds}) | {statistics.median(bare) * 1e3:.0f} / "
              f"{statistics.median(handled) * 1e3:.0f} ms |  |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
