"""tools/scale-sim itself: what the tests and the docs rely on."""

import os

from simulators import ScaleSim


def test_a_stopped_serial_sim_leaves_a_link_taken_over_by_another(tmp_path):
    link = str(tmp_path / "scale")
    first = ScaleSim(["serial", "--link", link, "--silent"])
    first_tty = os.readlink(link)
    second = ScaleSim(["serial", "--link", link, "--silent"])
    try:
        second_tty = os.readlink(link)
        assert second_tty != first_tty
        first.stop()
        assert os.readlink(link) == second_tty
    finally:
        first.stop()
        second.stop()
    assert not os.path.lexists(link)
