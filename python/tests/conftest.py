"""Shared fixtures: the built programs, the source tree, sample images, and a watchdog per test.

The package under test is whichever `import kelvor_mcu_update` finds (the
source tree through PYTHONPATH, or an installed wheel); the library is
whichever it loads (KELVOR_MCU_LIBRARY for a build tree).
"""

from __future__ import annotations

import faulthandler
import os
from pathlib import Path
from typing import Iterator

import pytest

import kelvor_mcu_update as kmu
from kelvor_mcu_update import _tools

pytest_plugins = ["kelvor_mcu_update.testing"]

# Far above any test's need on a loaded machine: a hang dumps every thread's
# stack and ends the run instead of stalling it.
WATCHDOG_S = 300


@pytest.fixture(autouse=True)
def watchdog() -> Iterator[None]:
    faulthandler.dump_traceback_later(WATCHDOG_S, exit=True)
    yield
    faulthandler.cancel_dump_traceback_later()


@pytest.fixture(scope="session")
def source_dir() -> Path:
    """The source tree (KELVOR_SOURCE_DIR, else the one this file is in)."""
    named = os.environ.get("KELVOR_SOURCE_DIR")
    folder = Path(named) if named else Path(__file__).resolve().parents[2]
    if not (folder / "DLL_source" / "include" / "Kelvor_MCU_Update_Ext.h").is_file():
        pytest.skip("the source tree is not at hand (set KELVOR_SOURCE_DIR)")
    return folder


@pytest.fixture(scope="session")
def cli() -> str:
    """The command line the package uses (KELVOR_MCU_UPDATE_CLI for a build tree, a wheel's own copy)."""
    path = _tools.find_tool(_tools.CLI_NAME)
    if not path:
        pytest.skip("kelvor-mcu-update not found (set KELVOR_MCU_UPDATE_CLI)")
    return path


@pytest.fixture(scope="session")
def images(tmp_path_factory: pytest.TempPathFactory) -> Path:
    return tmp_path_factory.mktemp("images")


@pytest.fixture(scope="session")
def sample(images: Path) -> kmu.Image:
    """A 64 KiB application (128 blocks) of the family."""
    return kmu.testing.make_image(images / "sample.BIN", app_size=64 * 1024, seed=7)


@pytest.fixture(scope="session")
def other_sample(images: Path) -> kmu.Image:
    """Another application of another size, so two devices end up different."""
    return kmu.testing.make_image(images / "other.BIN", app_size=40 * 1024 + 100, seed=8)
