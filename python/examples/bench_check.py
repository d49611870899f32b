"""A bench test: the board takes its image, proven by reading it back.

    BENCH_PORT=/dev/ttyUSB0 BENCH_IMAGE=app.BIN pytest bench_check.py

Without BENCH_PORT it runs against a virtual device (the fixture of the
package's pytest plugin, ``kelvor_mcu_update.testing``), and without
BENCH_IMAGE against a sample image.
"""

from __future__ import annotations

import os
from pathlib import Path

import pytest

import kelvor_mcu_update as kmu
from kelvor_mcu_update.testing import make_image


@pytest.fixture
def board_port(request: pytest.FixtureRequest) -> str:
    """The board's port: BENCH_PORT, or a virtual device's."""
    named = os.environ.get("BENCH_PORT")
    if named:
        return named
    device = request.getfixturevalue("virtual_device")
    port: str = device.port
    return port


@pytest.fixture
def image(tmp_path: Path) -> kmu.Image:
    """The image under test: BENCH_IMAGE, or a sample of 32 KiB."""
    named = os.environ.get("BENCH_IMAGE")
    if named:
        return kmu.Image.load(named)
    return make_image(tmp_path / "bench.BIN", app_size=32 * 1024)


def test_the_board_takes_its_image(board_port: str, image: kmu.Image) -> None:
    with kmu.Session(port=board_port) as board:
        assert board.info.board.startswith("KVB-520"), board.info.summary()
        assert image.size <= board.info.flash_size
        result = board.flash(image, verify=True)
    assert result.verified and result.info_block_read_back
    assert result.retries == 0, f"{result.retries} blocks needed a retry: check the cable"
