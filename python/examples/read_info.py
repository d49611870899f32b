"""Print what a device says it is.

    python read_info.py [PORT]

Without PORT it asks every USB serial port (``auto``) and reads each device found.
"""

from __future__ import annotations

import sys

import kelvor_mcu_update as kmu


def show(info: kmu.DeviceInfo) -> None:
    """The facts, one per line, named as ``kelvor-mcu-update info`` names them."""
    rows = [
        ("Port", info.port),
        ("Identification", info.id_text),
        ("Mode", f"{info.mode} ({info.mode_name})"),
        ("Board", info.board),
        ("Serial", info.serial),
        ("Flash size", f"{info.flash_size:,} bytes"),
        ("Flash base", f"0x{info.flash_base:08X}"),
        ("Application at", f"0x{info.app_base:08X}"),
        ("Block size", f"{info.block_size:,} bytes"),
    ]
    for name, value in rows:
        print(f"{name:<16}{value}")


def main(argv: list[str]) -> int:
    """Reads the device on argv[1], or on every port that answers; the exit code."""
    ports = argv[1:] or [port.path for port in kmu.find_devices("auto", identify=False)]
    if not ports:
        print("no device answered on the USB serial ports", file=sys.stderr)
        return kmu.ConnectError.exit_code
    for path in ports:
        try:
            with kmu.Session(port=path) as session:
                show(session.info)
        except kmu.Error as error:
            print(f"{path}: {error}", file=sys.stderr)
            return error.exit_code
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
