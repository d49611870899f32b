"""Sessions against the real library and virtual devices on pseudo-terminals."""

from __future__ import annotations

import json
import threading
from pathlib import Path
from typing import Callable

import pytest

import kelvor_mcu_update as kmu
from kelvor_mcu_update.testing import APP_OFFSET, VirtualDevice
from support import cli_error, in_python_terms, run_cli

Devices = Callable[..., VirtualDevice]

# In update mode unless a test says otherwise: no 5 s wait for the mode switch.
pytestmark = pytest.mark.virtual_device(mode=1)


def test_connect_reads_what_the_command_line_reads(virtual_devices: Devices, cli: str) -> None:
    device = virtual_devices(mode=1)
    shown = json.loads(run_cli(cli, "info", "--json", "--port", device.port).stdout.splitlines()[-1])
    with kmu.Session(port=device.port) as session:
        info = session.info
    record = shown["device_info"]
    assert (info.port, info.id_text, info.mode) == (shown["port"], shown["id_text"], shown["mode"])
    assert (info.board, info.serial) == (record["text_c"], record["text_d"])
    assert (info.flash_size, info.flash_base, info.app_base, info.block_size) == (
        record["flash_size"], record["flash_base"], record["application_base"], record["block_size"])
    assert (info.text_a, info.text_b, info.text_e, info.byte_e) == (
        record["text_a"], record["text_b"], record["text_e"], record["byte_e"])
    assert info.id_text.startswith(kmu.FAMILY_CODE) and info.board.startswith("KVB-520")
    assert info.flash_size > 0 and info.block_size == kmu.BLOCK_SIZE
    assert info.summary() == f"{info.id_text} on {device.port}, update mode, board {info.board}"


def test_flash_writes_verifies_and_reports_every_step(virtual_devices: Devices, sample: kmu.Image) -> None:
    device = virtual_devices()  # in its application: the library switches it over
    reports: list[kmu.Progress] = []
    with kmu.Session(port=device.port) as session:
        assert session.info.mode == 0
        result = session.flash(sample, verify=True, progress=reports.append)
    assert (result.verified, result.proven, result.proving, result.info_block_read_back) == (True, True, False, True)
    assert (result.bytes, result.blocks, result.retries, result.stray_replies, result.time_outs) == (
        65536, 128, 0, 0, 0)
    assert (result.version, result.sha256, result.port) == (sample.version, sample.sha256, device.port)
    assert result.seconds > 0
    stages = [r.stage for r in reports]
    assert [s for i, s in enumerate(stages) if i == 0 or stages[i - 1] != s] == ["erase", "write", "verify", "finish"]
    writes = [r for r in reports if r.stage == "write" and r.percent is not None]
    assert len(writes) == 128 and writes[-1].percent == 100
    assert [r.done for r in writes] == [512 * n for n in range(1, 129)]
    assert {r.total for r in reports} == {65536} and {r.port for r in reports} == {device.port}
    assert all(r.result == 1 and r.retry == 0 for r in reports)
    assert device.application(sample.application_length) == sample.application()


def test_flash_iter_yields_the_reports_and_returns_the_result(virtual_device: VirtualDevice, sample: kmu.Image) -> None:
    with kmu.Session(port=virtual_device.port) as session:
        steps = session.flash_iter(sample)
        reports = []
        while True:
            try:
                reports.append(next(steps))
            except StopIteration as end:
                result = end.value
                break
    assert isinstance(result, kmu.Result) and not result.verified and not result.proving
    assert sum(1 for r in reports if r.stage == "write" and r.percent is not None) == 128
    assert virtual_device.application(sample.application_length) == sample.application()


def test_two_sessions_flash_two_devices_from_two_threads(
    virtual_devices: Devices, sample: kmu.Image, other_sample: kmu.Image
) -> None:
    devices = [virtual_devices(mode=1), virtual_devices(mode=1)]
    images = [sample, other_sample]
    # Each run waits at its first written block for the other's: both write loops run at once.
    both_writing = threading.Barrier(2, timeout=120)
    results: dict[int, kmu.Result] = {}
    failures: list[BaseException] = []

    def flash(index: int) -> None:
        met = False

        def progress(report: kmu.Progress) -> None:
            nonlocal met
            if report.stage == "write" and not met:
                met = True
                both_writing.wait()

        try:
            with kmu.Session(port=devices[index].port) as session:
                results[index] = session.flash(images[index], verify=True, progress=progress)
        except BaseException as error:
            failures.append(error)

    threads = [threading.Thread(target=flash, args=(i,)) for i in range(2)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert not failures
    for index in range(2):
        assert results[index].verified and results[index].port == devices[index].port
        assert devices[index].application(images[index].application_length) == images[index].application()


@pytest.mark.virtual_device(mode=1, args=["--write-time", "20"])
def test_cancel_from_another_thread_stops_the_run_and_the_next_run_succeeds(
    virtual_device: VirtualDevice, sample: kmu.Image
) -> None:
    writing = threading.Event()
    outcome: list[BaseException] = []
    with kmu.Session(port=virtual_device.port) as session:

        def run() -> None:
            try:
                session.flash(sample, progress=lambda r: writing.set() if r.stage == "write" else None)
            except BaseException as error:
                outcome.append(error)

        worker = threading.Thread(target=run)
        worker.start()
        assert writing.wait(120)
        session.cancel()
        worker.join()
        assert len(outcome) == 1 and isinstance(outcome[0], kmu.Cancelled)
        cancelled = outcome[0]
        assert (cancelled.stage, cancelled.exit_code, cancelled.device_changed) == ("write", 130, True)
        assert cancelled.code is not None and cancelled.code.name == "MCU_SESSION_STOPPED"
        assert cancelled.message == (
            "cancelled at the write stage. The device's application may be incomplete: run flash again.")
        # The stop held for that run only.
        assert session.flash(sample).bytes == sample.application_length
    assert virtual_device.application(sample.application_length) == sample.application()


def test_a_cancel_before_the_run_stops_it_before_the_erase(virtual_device: VirtualDevice, sample: kmu.Image) -> None:
    with kmu.Session(port=virtual_device.port) as session:
        session.cancel()
        with pytest.raises(kmu.Cancelled) as cancelled:
            session.flash(sample)
        assert cancelled.value.stage == "erase" and not cancelled.value.device_changed
        session.flash(sample)
    assert virtual_device.application(sample.application_length) == sample.application()


@pytest.mark.virtual_device(mode=1, args=["--write-time", "20"])
def test_leaving_flash_iter_early_cancels_the_run(virtual_device: VirtualDevice, sample: kmu.Image) -> None:
    with kmu.Session(port=virtual_device.port) as session:
        for report in session.flash_iter(sample):
            if report.stage == "write":
                break
        # The run has stopped: the session takes the next one at once.
        assert session.flash(sample).blocks == 128
    assert virtual_device.application(sample.application_length) == sample.application()


def test_an_exception_in_the_progress_handler_stops_the_run_and_is_raised(
    virtual_device: VirtualDevice, sample: kmu.Image
) -> None:
    class Enough(Exception):
        pass

    def progress(report: kmu.Progress) -> None:
        if report.stage == "write" and report.done >= 10 * 512:
            raise Enough()

    with kmu.Session(port=virtual_device.port) as session:
        with pytest.raises(Enough):
            session.flash(sample, progress=progress)
        assert session.flash(sample).blocks == 128


@pytest.mark.virtual_device(mode=1, faults=["boot:write:no-reply x1 @3"])
def test_a_lost_reply_makes_the_run_prove_its_writes(virtual_device: VirtualDevice, sample: kmu.Image) -> None:
    reports: list[kmu.Progress] = []
    with kmu.Session(port=virtual_device.port, retries=2) as session:
        result = session.flash(sample, progress=reports.append)
    assert (result.verified, result.proven, result.proving) == (False, True, True)
    assert result.retries >= 1 and result.time_outs >= 1
    assert any(r.retry == 1 and r.stage == "write" for r in reports)
    assert any(r.proving and r.stage == "verify" for r in reports)
    assert virtual_device.application(sample.application_length) == sample.application()


def _cli_flash(cli: str, device: VirtualDevice, image: kmu.Image, *args: str) -> tuple[int, str]:
    run = run_cli(cli, "flash", image.name, "--port", device.port, *args)
    return run.returncode, in_python_terms(cli_error(run))


# stage failures: device options, session and flash options, the class and the library's result
FAILURES = [
    ("unlock refused", ["boot:unlock:status:0x1"], 2, False, kmu.EraseError, "MCU_ENTER_UNLOCK_FAILED"),
    ("erase refused", ["boot:erase:status:0x1"], 2, False, kmu.EraseError, "MCU_ENTER_ERASE_FAILED"),
    ("block 6 refused", ["boot:write:statusx2@5"], 1, False, kmu.WriteError, "MCU_WRITE_FAILED"),
    ("block 4 not stored", ["boot:write:unstoredx1@3"], 2, True, kmu.VerifyError, "MCU_CHECK_MISMATCH"),
    ("read-back unanswered", ["info:read-flash:no-reply@7"], 0, True, kmu.VerifyError, "MCU_CHECK_READ_FAILED"),
    ("finish refused", ["boot:finish:status:0x1"], 2, False, kmu.FinishError, "MCU_FINISH_COMMAND_FAILED"),
    ("info block not stored", ["boot:write:unstoredx1@128"], 2, False, kmu.FinishError, "MCU_CHECK_MISMATCH"),
    ("restart unacknowledged", ["boot:reboot:no-reply"], 2, False, kmu.RebootError, "MCU_REBOOT_FAILED"),
]


@pytest.mark.parametrize(
    "faults, retries, verify, error, code",
    [case[1:] for case in FAILURES],
    ids=[case[0] for case in FAILURES],
)
def test_a_failed_stage_raises_its_class_with_the_command_lines_code_and_message(
    virtual_devices: Devices,
    cli: str,
    sample: kmu.Image,
    faults: list[str],
    retries: int,
    verify: bool,
    error: type[kmu.Error],
    code: str | None,
) -> None:
    expected_code, expected_message = _cli_flash(
        cli, virtual_devices(mode=1, faults=faults), sample, "--retries", str(retries), *(["--verify"] if verify else []))
    device = virtual_devices(mode=1, faults=faults)
    with kmu.Session(port=device.port, retries=retries) as session:
        with pytest.raises(kmu.Error) as raised:
            session.flash(sample, verify=verify)
    failure = raised.value
    assert type(failure) is error
    assert failure.exit_code == expected_code
    assert failure.message == expected_message
    assert failure.device_changed
    if code is not None:
        assert failure.code is not None and failure.code.name == code


@pytest.mark.parametrize(
    "options, code",
    [
        ({"args": ["--id", "silent", "--device-info", "silent"]}, "MCU_CONNECT_NO_DEVICE"),
        ({"args": ["--id", "wrong", "--device-info", "wrong"]}, "MCU_CONNECT_NO_DEVICE"),
        ({"args": ["--device-info", "silent"]}, "MCU_EXT_NO_ANSWER"),
    ],
    ids=["silent", "another family", "identification only"],
)
def test_connect_failures_say_what_the_command_line_says(
    virtual_devices: Devices, cli: str, sample: kmu.Image, options: dict[str, list[str]], code: str
) -> None:
    device = virtual_devices(mode=1, **options)
    with pytest.raises(kmu.ConnectError) as raised:
        kmu.Session(port=device.port)
    failure = raised.value
    expected_code, expected = _cli_flash(cli, device, sample)
    assert failure.exit_code == expected_code == 4
    assert failure.code is not None and failure.code.name == code
    # The command line names its own ways of choosing a port; the package leaves them out.
    for theirs in (" (choose another with --port PATH or KELVOR_MCU_PORT)", " with --port PATH or KELVOR_MCU_PORT"):
        expected = expected.replace(theirs, "")
    assert failure.message == expected
    assert not failure.device_changed


def test_a_missing_port(tmp_path: Path) -> None:
    with pytest.raises(kmu.ConnectError) as raised:
        kmu.Session(port=str(tmp_path / "ttyNONE"))
    assert raised.value.message == f"serial port {tmp_path / 'ttyNONE'} does not exist."
    assert raised.value.code is not None and raised.value.code.name == "MCU_CONNECT_PORT_FAILED"
    assert not raised.value.device_changed


def test_an_image_of_another_family_is_refused_unless_forced(
    virtual_devices: Devices, cli: str, images: Path
) -> None:
    foreign = kmu.testing.make_image(images / "KV999.BIN", app_size=4096, version="KV999V02")
    device = virtual_devices(mode=1)
    expected_code, expected = _cli_flash(cli, device, foreign)
    with kmu.Session(port=device.port) as session:
        with pytest.raises(kmu.ImageError) as refused:
            session.flash(foreign)
        assert refused.value.exit_code == expected_code
        assert refused.value.message == expected
        assert not refused.value.device_changed
        assert session.flash(foreign, force=True).version == "KV999V02"
    assert device.application(4096) == foreign.application()


def test_an_image_larger_than_the_devices_flash_is_refused(virtual_devices: Devices, cli: str, sample: kmu.Image) -> None:
    device = virtual_devices(mode=1, flash_size=100000)
    expected_code, expected = _cli_flash(cli, device, sample)
    with kmu.Session(port=device.port) as session:
        with pytest.raises(kmu.ImageError) as refused:
            session.flash(sample)
    assert (refused.value.exit_code, refused.value.message) == (expected_code, expected)
    assert device.stop()[APP_OFFSET:] == b"\xff" * (100000 - APP_OFFSET)


def test_the_wire_trace_is_written(virtual_device: VirtualDevice, sample: kmu.Image, tmp_path: Path) -> None:
    trace = tmp_path / "wire.log"
    with kmu.Session(port=virtual_device.port, trace=trace) as session:
        session.flash(sample)
        assert session.trace_problem == ""
    text = trace.read_text()
    assert f"port opened {virtual_device.port}" in text
    assert text.count("TX BOOT_WRITE") == 128 + 1  # and the info block


@pytest.mark.parametrize(
    "settings, error",
    [
        ({"unlock_word": "TOO LONG"}, kmu.SettingsError),
        ({"finish_seal": "00"}, kmu.SettingsError),
        ({"retries": -1}, kmu.SettingsError),
        ({"port": "socket://host"}, kmu.ConnectError),
    ],
)
def test_malformed_settings_are_refused_before_anything_is_sent(
    virtual_device: VirtualDevice, settings: dict[str, object], error: type[kmu.Error]
) -> None:
    arguments: dict[str, object] = {"port": virtual_device.port, **settings}
    with pytest.raises(error) as refused:
        kmu.Session(**arguments)  # type: ignore[arg-type]
    assert refused.value.code is None or refused.value.code.name.startswith("MCU_SESSION_")
    assert refused.value.exit_code == {kmu.SettingsError: 2, kmu.ConnectError: 4}[error]


def test_a_closed_session_refuses_work(virtual_device: VirtualDevice, sample: kmu.Image) -> None:
    session = kmu.Session(port=virtual_device.port)
    session.close()
    session.close()
    session.cancel()
    assert session.closed
    with pytest.raises(kmu.Error, match="closed"):
        session.flash(sample)


def test_find_devices_names_the_devices_that_answer(virtual_devices: Devices, tmp_path: Path) -> None:
    answering = [virtual_devices(mode=1, args=["--link", str(tmp_path / f"ttyKV{n}")]) for n in range(2)]
    virtual_devices(mode=1, args=["--link", str(tmp_path / "ttyKV9"), "--id", "silent", "--device-info", "silent"])
    found = kmu.find_devices(f"auto:{tmp_path}/ttyKV*")
    assert [port.path for port in found] == [str(tmp_path / "ttyKV0"), str(tmp_path / "ttyKV1")]
    assert all(port.id_text.startswith("KV520") and port.serial for port in found)
    assert len(answering) == 2
    assert [p.id_text for p in kmu.find_devices(f"auto:{tmp_path}/ttyKV*", identify=False)] == ["", ""]
