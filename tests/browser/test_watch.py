"""The live weight in Chromium: the example extension's page watches a
simulated scale settle, through connectNative, and stops watching."""

import json
import os
import subprocess
import time

import pytest

from conftest import PYTHON, ROOT, TEST_HOST, _first_line
from procs import running, working_in

# Empty, an item placed that settles with motion, then stays.
PLAY = "0@0.5,1500~@1.2,1500@60"


def js(value):
    return json.dumps(value)


def play_scale(net, link):
    """A scale-sim that plays PLAY; returns (its config, the process)."""
    args = ["tcp", "--port", "0"] if link == "tcp" else ["serial"]
    proc = net.start([PYTHON, str(ROOT / "tools" / "scale-sim"), *args,
                      "--play", PLAY, "--play-once", "--interval", "0.05"],
                     stdout=subprocess.PIPE)
    where = _first_line(proc, "scale-sim")
    if link == "tcp":
        config = {"type": "IP", "hostname": "127.0.0.1",
                  "portNo": int(where.rsplit(":", 1)[1]),
                  "weightPosition": 6, "weightLength": 7}
    else:
        config = {"type": "SERIAL", "portName": where, "weightPosition": 7,
                  "weightLength": 7}
    config["assumedDecimal"] = 2
    return config, proc


def hosts_of(session):
    return [p for p in working_in(session.bin)
            if _exe(p) == str(session.brantel)]


def _exe(pid):
    try:
        return os.readlink(f"/proc/{pid}/exe")
    except OSError:
        return ""


@pytest.mark.parametrize("link", ["tcp", "serial"])
def test_example_page_shows_the_weight_settle_and_takes_it(session, link):
    config, sim = play_scale(session.net, link)
    page_url = f"chrome-extension://{session.example_id}/page.html"
    target = session.browser.send("Target.createTarget",
                                  {"url": page_url})["targetId"]
    page = session.browser.attach(target)
    try:
        for _ in range(300):
            if session.browser.evaluate(
                    page, "location.href + ' ' + document.readyState") == (
                        page_url + " complete"):
                break
            time.sleep(0.1)
        # Watches until the page shows 15.00 as stable, noting what it
        # showed on the way; then takes the weight.
        seen = session.browser.evaluate(page, f"""
          (async () => {{
            const $ = (s) => document.querySelector(s);
            $('#host').value = {js(TEST_HOST)};
            $('#scale-config').value = {js(json.dumps(config))};
            $('#watch').click();
            const shown = [];
            for (let i = 0; i < 600; i++) {{
              const now = [$('#live-weight').textContent,
                           $('#live-stable').textContent,
                           Number($('#live-weight').dataset.seq ?? 0)];
              const last = shown[shown.length - 1];
              if (!last || last[2] !== now[2]) shown.push(now);
              if (now[0] === '15.00' && now[1] === 'stable') {{
                $('#take').click();
                return {{shown, taken: $('#taken').textContent}};
              }}
              await new Promise(r => setTimeout(r, 20));
            }}
            return {{shown, taken: null, out: $('#live-out').textContent}};
          }})()""")
        assert seen["taken"] == "15.00", seen
        shown = seen["shown"]
        assert ["0.00", "stable"] in [s[:2] for s in shown], shown
        moving = [s[0] for s in shown if s[1] == "in motion"]
        assert len(set(moving)) >= 3, shown
        seqs = [s[2] for s in shown]
        assert seqs == sorted(seqs) and len(seqs) >= 5, shown

        hosts = hosts_of(session)
        assert len(hosts) == 1, hosts
        session.browser.evaluate(page, "document.querySelector('#unwatch')"
                                       ".click()")
        left = time.monotonic()
        while running(hosts[0]):
            # The figure is 1 s; the bound leaves room for a busy
            # machine.
            assert time.monotonic() - left < 1.5, "the host did not end"
            time.sleep(0.01)
        print(f"host ended {time.monotonic() - left:.3f} s after the stop")
        # The page saw the call end as aborted, not as a failure.
        for _ in range(100):
            out = session.browser.evaluate(
                page, "document.querySelector('#live-out').textContent")
            if out and out != "…":
                break
            time.sleep(0.05)
        assert "aborted" in out, out
    finally:
        session.browser.send("Target.closeTarget", {"targetId": target})
        sim.terminate()
        sim.wait(10)


def test_send_native_message_gets_the_first_reading_and_the_host_ends(
        session):
    config, sim = play_scale(session.net, "tcp")
    try:
        message = {"command": "WatchWeight", "requestData": config}
        got = session.browser.evaluate(
            session.client, f"raw({js(TEST_HOST)}, {js(message)})")
        reading = got["reply"]["responseData"]
        assert (reading["seq"], reading["weight"]) == (1, 0), got
        left = time.monotonic()
        while hosts_of(session):
            assert time.monotonic() - left < 1.5, "the host did not end"
            time.sleep(0.01)
    finally:
        sim.terminate()
        sim.wait(10)
