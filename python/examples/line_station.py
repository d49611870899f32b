"""A production line station: flash every answering device at once and write a CSV.

    python line_station.py IMAGE [--ports PATTERN]... [--verify] [--retries N] [--csv FILE]

PATTERN is ``auto`` (every USB serial port, the default), ``auto:GLOB`` or a
port's name. Each device gets its own session in its own thread; each runs
at its line's full rate. One CSV row per device; the exit code is 0 when
every device took the image, 10 when some failed (as ``kelvor-mcu-update``'s
runs over several ports), or the single device's stage code.
"""

from __future__ import annotations

import argparse
import concurrent.futures
import csv
import sys
import threading
from dataclasses import dataclass

import kelvor_mcu_update as kmu

SOME_FAILED = 10


@dataclass
class Row:
    """One device's line in the CSV."""

    port: str
    id_text: str = ""
    serial: str = ""
    outcome: str = "ok"  # or the stage that failed
    exit_code: int = 0
    verified: bool = False
    retries: int = 0
    stray_replies: int = 0
    seconds: float = 0.0
    message: str = ""


_print_lock = threading.Lock()


def say(text: str) -> None:
    """One line, whole, whichever thread prints it."""
    with _print_lock:
        print(text, flush=True)


def flash_one(port: kmu.Port, image: kmu.Image, verify: bool, retries: int) -> Row:
    """Flashes one device; its row, whatever happened."""
    row = Row(port.path, port.id_text, port.serial)
    quarter: dict[str, int] = {}

    def progress(report: kmu.Progress) -> None:
        if report.percent is None:
            return
        step = report.percent // 25
        if quarter.get(report.stage, -1) < step:
            quarter[report.stage] = step
            say(f"{report.port}: {report.stage} {report.percent} %")

    try:
        with kmu.Session(port=port.path, retries=retries) as session:
            row.id_text, row.serial = session.info.id_text, session.info.serial
            result = session.flash(image, verify=verify, progress=progress)
        row.verified, row.retries, row.stray_replies = result.verified, result.retries, result.stray_replies
        row.seconds = round(result.seconds, 3)
        say(f"{port.path}: done in {result.seconds:.1f} s")
    except kmu.Error as error:
        row.outcome, row.exit_code, row.message = error.stage or "error", error.exit_code, error.message
        say(f"{port.path}: failed: {error.message}")
    return row


def main(argv: list[str]) -> int:
    """Runs the station; the exit code."""
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("image")
    parser.add_argument("--ports", action="append", default=[], metavar="PATTERN")
    parser.add_argument("--verify", action="store_true")
    parser.add_argument("--retries", type=int, default=2)
    parser.add_argument("--csv", default="-", metavar="FILE")
    options = parser.parse_args(argv[1:])

    try:
        image = kmu.Image.load(options.image)
    except kmu.ImageError as error:
        print(f"line_station: {error}", file=sys.stderr)
        return error.exit_code
    ports = [port for pattern in options.ports or ["auto"] for port in kmu.find_devices(pattern)]
    if not ports:
        print("line_station: no device answered", file=sys.stderr)
        return kmu.ConnectError.exit_code
    say(f"{image.name}: version {image.version}, {image.blocks} blocks, to {len(ports)} device(s)")

    with concurrent.futures.ThreadPoolExecutor(max_workers=len(ports)) as pool:
        rows = list(pool.map(lambda port: flash_one(port, image, options.verify, options.retries), ports))

    out = sys.stdout if options.csv == "-" else open(options.csv, "w", newline="", encoding="utf-8")
    try:
        writer = csv.writer(out)
        writer.writerow(list(Row.__dataclass_fields__))
        for row in rows:
            writer.writerow(list(vars(row).values()))
    finally:
        if out is not sys.stdout:
            out.close()
    failed = [row for row in rows if row.exit_code]
    if not failed:
        return 0
    return failed[0].exit_code if len(rows) == 1 else SOME_FAILED


if __name__ == "__main__":
    sys.exit(main(sys.argv))
