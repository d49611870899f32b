"""The pytest plugin's fixtures, as a user's tests use them."""

from __future__ import annotations

import importlib.metadata
from typing import Callable

import pytest

import kelvor_mcu_update as kmu
from kelvor_mcu_update.testing import VirtualDevice


@pytest.mark.virtual_device(mode=1, flash_size=0x20000)
def test_the_marker_sets_the_devices_options(virtual_device: VirtualDevice) -> None:
    with kmu.Session(port=virtual_device.port) as session:
        assert (session.info.mode, session.info.flash_size) == (1, 0x20000)
    flash = virtual_device.stop()
    assert len(flash) == 0x20000 and virtual_device.flash == flash and not virtual_device.running


def test_a_preloaded_device_holds_its_image(virtual_devices: Callable[..., VirtualDevice], sample: kmu.Image) -> None:
    device = virtual_devices(mode=1, load=sample)
    assert device.stop()[: sample.size] == sample.data


@pytest.mark.virtual_device(mode=0)
def test_a_power_cycle_brings_the_device_back(virtual_device: VirtualDevice) -> None:
    assert virtual_device.power_cycle() == 0
    with kmu.Session(port=virtual_device.port) as session:
        assert session.info.mode == 0


@pytest.mark.virtual_device(mode=1, faults=["boot:erase:status:0x1"])
def test_faults_reach_the_device(virtual_device: VirtualDevice, sample: kmu.Image) -> None:
    with kmu.Session(port=virtual_device.port) as session:
        with pytest.raises(kmu.EraseError):
            session.flash(sample)


def test_an_installed_package_registers_the_plugin() -> None:
    try:
        entry_points = importlib.metadata.entry_points(group="pytest11")
    except Exception:  # pragma: no cover
        entry_points = importlib.metadata.EntryPoints()
    ours = [ep for ep in entry_points if ep.value == "kelvor_mcu_update.testing"]
    try:
        importlib.metadata.distribution("kelvor-mcu-update")
    except importlib.metadata.PackageNotFoundError:
        pytest.skip("the package is not installed (running from the source tree)")
    assert [ep.name for ep in ours] == ["kelvor_mcu_update.testing"]
