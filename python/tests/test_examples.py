"""The examples, run as a user runs them, against virtual devices."""

from __future__ import annotations

import csv
import subprocess
import sys
from pathlib import Path
from typing import Callable

import kelvor_mcu_update as kmu
from kelvor_mcu_update.testing import VirtualDevice

EXAMPLES = Path(__file__).resolve().parents[1] / "examples"


def _run(*args: str, cwd: Path | None = None) -> subprocess.CompletedProcess[str]:
    return subprocess.run(
        [sys.executable, *args], stdin=subprocess.DEVNULL, capture_output=True, text=True, cwd=cwd, timeout=600,
        check=False,
    )


def test_read_info(virtual_device: VirtualDevice) -> None:
    run = _run(str(EXAMPLES / "read_info.py"), virtual_device.port)
    assert run.returncode == 0, run.stderr
    lines = {line[:16].strip(): line[16:] for line in run.stdout.splitlines()}
    assert lines["Port"] == virtual_device.port
    assert lines["Identification"].startswith("KV520")
    assert lines["Application at"] == "0x08010000"


def test_line_station_flashes_every_answering_device_and_writes_a_csv(
    virtual_devices: Callable[..., VirtualDevice], sample: kmu.Image, tmp_path: Path
) -> None:
    good = [virtual_devices(mode=1, args=["--link", str(tmp_path / f"ttyLINE{n}")]) for n in range(3)]
    bad = virtual_devices(mode=1, faults=["boot:write:status@2"], args=["--link", str(tmp_path / "ttyLINE3")])
    table = tmp_path / "station.csv"
    run = _run(str(EXAMPLES / "line_station.py"), sample.name, "--ports", f"auto:{tmp_path}/ttyLINE*",
               "--verify", "--retries", "1", "--csv", str(table))
    assert run.returncode == 10, run.stdout + run.stderr
    rows = {row["port"]: row for row in csv.DictReader(table.open())}
    assert len(rows) == 4
    for n in range(3):
        row = rows[str(tmp_path / f"ttyLINE{n}")]
        assert (row["outcome"], row["exit_code"], row["verified"]) == ("ok", "0", "True")
        assert row["id_text"].startswith("KV520") and row["serial"]
    failed = rows[str(tmp_path / "ttyLINE3")]
    assert (failed["outcome"], failed["exit_code"]) == ("write", "6")
    assert failed["message"].startswith("writing block 3 of 128")
    for device in good:
        assert device.application(sample.application_length) == sample.application()
    assert bad.application(512 * 2) == sample.application()[: 512 * 2]


def test_bench_check_passes_on_a_virtual_board(tmp_path: Path) -> None:
    run = _run("-m", "pytest", "-q", "-p", "no:cacheprovider", "-p", "kelvor_mcu_update.testing",
               str(EXAMPLES / "bench_check.py"), cwd=tmp_path)
    assert run.returncode == 0, run.stdout + run.stderr
    assert "1 passed" in run.stdout
