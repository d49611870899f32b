"""Helpers the tests share: running the command line and reading its errors."""

from __future__ import annotations

import os
import subprocess


def run_cli(cli: str, *args: str, timeout: float = 120) -> subprocess.CompletedProcess[str]:
    """The command line, with the library's settings left to their defaults."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("KELVOR_MCU_") or k == "KELVOR_MCU_LIBRARY"}
    return subprocess.run(
        [cli, *args], stdin=subprocess.DEVNULL, capture_output=True, text=True, env=env, timeout=timeout, check=False
    )


def cli_error(run: subprocess.CompletedProcess[str]) -> str:
    """The message of the command line's error line(s), without its prefix."""
    prefix = "kelvor-mcu-update: error: "
    text = run.stderr
    assert prefix in text, f"no error in: {text!r}"
    return text[text.index(prefix) + len(prefix) :].rstrip("\n")
