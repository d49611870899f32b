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


# Where the command line names its own options and variables, the package names its arguments.
_OWN_NAMES = {"--force": "force=True", "KELVOR_MCU_UNLOCK_WORD": "unlock_word", "KELVOR_MCU_FINISH_SEAL": "finish_seal"}


def in_python_terms(message: str) -> str:
    """The command line's message with its option names as the package says them."""
    for theirs, ours in _OWN_NAMES.items():
        message = message.replace(theirs, ours)
    return message
