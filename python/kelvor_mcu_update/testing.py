"""A pytest plugin: virtual devices for your own tests, no hardware needed.

Installed with the package, pytest loads it by itself (entry point
``pytest11``). It runs ``kelvor-mcu-sim``, the toolkit's virtual device, on a
pseudo-terminal: the device's firmware as the library meets it on a real
line, with scripted faults if you want them.

Fixtures:
    virtual_device: one device, started with the options of the test's
        ``@pytest.mark.virtual_device(...)`` marker (keywords of
        :class:`VirtualDevice`), stopped at teardown.
    virtual_devices: a factory, ``virtual_devices(**options)``, for several;
        all are stopped at teardown.

::

    import kelvor_mcu_update as kmu
    import pytest

    @pytest.mark.virtual_device(mode=1, faults=["boot:write:no-reply x1 @10"])
    def test_line_script_survives_a_lost_reply(virtual_device, tmp_path):
        image = kmu.testing.make_image(tmp_path / "app.BIN", app_size=64 * 1024)
        run_my_line_script(port=virtual_device.port, image=image)
        assert virtual_device.stop()[kmu.testing.APP_OFFSET:][:64 * 1024] == image.application()

The program is found through ``KELVOR_MCU_SIM``, then the wheel's copy,
then beside the library (``bin/``), then on the PATH.
"""

from __future__ import annotations

import os
import signal
import subprocess
import tempfile
import time
from pathlib import Path
from typing import Callable, Iterator, Sequence

import pytest

from . import _protocol as p
from . import _tools
from ._image import Image, PathLike

APP_OFFSET = p.APP_IMAGE_OFFSET
"""Where the application starts in a flash dump (and in a flat image)."""

_START_LIMIT_S = 20.0  # generous: a loaded machine under sanitizers


def sim_path() -> str:
    """The virtual device's program, or a skip of the test when there is none."""
    found = _tools.find_tool(_tools.SIM_NAME)
    if found is None:
        pytest.skip(f"{_tools.SIM_NAME} not found (set {_tools.VARIABLES[_tools.SIM_NAME]})")
    return found


def make_image(
    path: PathLike, *, app_size: int = 200 * 1024, version: str = "KV520V01", seed: int = 1
) -> Image:
    """Writes the virtual device's sample image (`app_size` application bytes
    after the 64 KiB boot area, `version` at the info block, content from
    `seed`) to `path` and loads it."""
    run = subprocess.run(
        [sim_path(), "--make-image", os.fspath(path), "--app-size", str(app_size),
         "--image-version", version, "--seed", str(seed)],
        stdin=subprocess.DEVNULL,
        capture_output=True,
        env=_tools.tool_environment(),
        check=False,
        timeout=60,
    )
    if run.returncode != 0:
        raise RuntimeError(f"{_tools.SIM_NAME} --make-image failed: {run.stderr.decode(errors='replace')}")
    return Image.load(path)


class VirtualDevice:
    """A ``kelvor-mcu-sim`` on its own pseudo-terminal.

    Args:
        mode: 0 (the application runs; the library then waits 5 s after
            switching it) or 1 (update mode); None: the program's default, 0.
        faults: scripted faults, each as ``--fault`` takes it, e.g.
            ``"boot:write:no-reply x1 @3"`` (see ``kelvor-mcu-sim --help``).
        baud: pace the line at this rate (None: as fast as the pty goes).
        flash_size: the device's flash in bytes.
        load: an image (file or :class:`Image`) the flash holds at start.
        args: further options for the program.
        unlock_word, finish_seal: the device's keys (None: the built-in ones).
        folder: where the flash dump and the program's output go (None: a
            temporary folder).
    """

    def __init__(
        self,
        *,
        mode: int | None = None,
        faults: Sequence[str] = (),
        baud: int | None = None,
        flash_size: int | None = None,
        load: Image | PathLike | None = None,
        args: Sequence[str] = (),
        unlock_word: str | None = None,
        finish_seal: str | None = None,
        folder: PathLike | None = None,
    ) -> None:
        self._temporary = tempfile.TemporaryDirectory(prefix="kelvor-sim-") if folder is None else None
        self.folder = Path(self._temporary.name if self._temporary else os.fspath(folder or "."))
        stem = self.folder / f"sim-{os.getpid()}-{id(self):x}"
        self._dump = stem.with_suffix(".flash")
        self._out_file = stem.with_suffix(".out")
        self._err_file = stem.with_suffix(".err")
        argv = [sim_path(), "--dump", str(self._dump)]
        if mode is not None:
            argv += ["--mode", str(mode)]
        for fault in faults:
            argv += ["--fault", fault.replace(" ", "")]
        if baud is not None:
            argv += ["--baud", str(baud)]
        if flash_size is not None:
            argv += ["--flash-size", str(flash_size)]
        if load is not None:
            if isinstance(load, Image):
                preload = stem.with_suffix(".load.BIN")
                preload.write_bytes(load.data)
                load = preload
            argv += ["--load", os.fspath(load)]
        argv += list(args)
        # The device reads the library's key settings from the environment: set
        # them as asked, never inherit them by accident.
        env = _tools.tool_environment({"KELVOR_MCU_UNLOCK_WORD": unlock_word, "KELVOR_MCU_FINISH_SEAL": finish_seal})
        self.flash: bytes | None = None
        """The whole flash from 0x08000000, once :meth:`stop` has run."""
        with open(self._out_file, "wb") as out, open(self._err_file, "wb") as err:
            # Output into files: no pipe can fill up and stall the device.
            self._process = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=out, stderr=err, env=env)
        self.port = self._first_line()
        """The pseudo-terminal's device path: the port to open."""

    def _first_line(self) -> str:
        deadline = time.monotonic() + _START_LIMIT_S
        while time.monotonic() < deadline:
            out = self.output
            if "\n" in out:
                return out.split("\n", 1)[0]
            if self._process.poll() is not None:
                break
            time.sleep(0.02)
        self._process.kill()
        self._process.wait()
        raise RuntimeError(f"{_tools.SIM_NAME} printed no port; it said: {self.errors}")

    @property
    def output(self) -> str:
        """What the program printed: the port, then a line per power cycle and its digest at exit."""
        return self._out_file.read_text(errors="replace")

    @property
    def errors(self) -> str:
        """What the program wrote to standard error."""
        return self._err_file.read_text(errors="replace")

    @property
    def running(self) -> bool:
        """Whether the program still runs."""
        return self._process.poll() is None

    def power_cycle(self) -> int:
        """Switches the device off and on; the mode it comes back in."""
        marker = "power-on mode "
        before = self.output.count(marker)
        self._process.send_signal(signal.SIGUSR1)
        deadline = time.monotonic() + _START_LIMIT_S
        while time.monotonic() < deadline:
            out = self.output
            if out.count(marker) > before and out.endswith("\n"):
                return int(out[out.rindex(marker) + len(marker) :].split()[0])
            time.sleep(0.02)
        raise RuntimeError(f"{_tools.SIM_NAME} did not come back from a power cycle: {self.errors}")

    def stop(self) -> bytes:
        """Stops the device and returns its whole flash (from 0x08000000)."""
        if self.flash is not None:
            return self.flash
        if self._process.poll() is None:
            self._process.terminate()
            try:
                self._process.wait(timeout=_START_LIMIT_S)
            except subprocess.TimeoutExpired:
                self._process.kill()
                self._process.wait()
                raise RuntimeError(f"{_tools.SIM_NAME} did not stop on SIGTERM: {self.errors}") from None
        if self._process.returncode != 0:
            raise RuntimeError(f"{_tools.SIM_NAME} ended with {self._process.returncode}: {self.errors}")
        self.flash = self._dump.read_bytes()
        return self.flash

    def application(self, length: int) -> bytes:
        """`length` bytes of the application area (from 0x08010000), stopping the device first."""
        return self.stop()[APP_OFFSET : APP_OFFSET + length]

    def close(self) -> None:
        """Stops the device if it runs and removes its temporary folder."""
        if self._process.poll() is None:
            self._process.kill()
            self._process.wait()
        if self._temporary is not None:
            self._temporary.cleanup()

    def __enter__(self) -> VirtualDevice:
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    def __repr__(self) -> str:
        return f"VirtualDevice({self.port!r}{'' if self.running else ', stopped'})"


def pytest_configure(config: pytest.Config) -> None:
    """Registers the marker that passes options to the ``virtual_device`` fixture."""
    config.addinivalue_line(
        "markers",
        "virtual_device(**options): options of the virtual_device fixture's device "
        "(mode, faults, baud, flash_size, load, args, unlock_word, finish_seal)",
    )


@pytest.fixture
def virtual_devices(tmp_path: Path) -> Iterator[Callable[..., VirtualDevice]]:
    """A factory of virtual devices: ``virtual_devices(mode=1, faults=[...])``.
    Every device it started is stopped at teardown."""
    started: list[VirtualDevice] = []

    def start(**options: object) -> VirtualDevice:
        options.setdefault("folder", tmp_path)
        device = VirtualDevice(**options)  # type: ignore[arg-type]
        started.append(device)
        return device

    yield start
    for device in started:
        device.close()


@pytest.fixture
def virtual_device(request: pytest.FixtureRequest, virtual_devices: Callable[..., VirtualDevice]) -> VirtualDevice:
    """One virtual device, with the options of the test's ``virtual_device`` marker.

    Open ``virtual_device.port``; ``virtual_device.stop()`` returns the
    device's whole flash for assertions (teardown stops it otherwise)."""
    marker = request.node.get_closest_marker("virtual_device")
    options = dict(marker.kwargs) if marker else {}
    return virtual_devices(**options)
