"""bench/fleet keeps working: a fleet of five devices with short windows and a short outage,
the summary's shape and sanity. Runs from the host (each device starts a sandbox of its own)."""

import importlib.util
import json
import os
import subprocess
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
DEVICES, WINDOW, OUTAGE, AFTER = 5, 3, 2, 6


def test_a_small_fleet_is_measured_and_plotted(tmp_path):
    if os.geteuid() != 0:
        pytest.skip("the fleet's sandboxes need root")
    for name in ("kelpos-manager", "kelpos-manager-actions"):
        assert (REPO / "build" / "src" / "cmd" / name).exists(), f"{name} is not built"
    done = subprocess.run(
        [str(REPO / "bench" / "fleet"), "--devices", str(DEVICES), "--window", str(WINDOW),
         "--outage", str(OUTAGE), "--after", str(AFTER), "--settle", "1", "--start-limit", "60",
         "--poll-timeout", "1",
         "--out", str(tmp_path)], capture_output=True, text=True, timeout=180, check=False)
    assert done.returncode == 0, done.stdout + done.stderr
    summary = json.loads((tmp_path / "summary.json").read_text())
    assert (summary["devices"], summary["window_seconds"], summary["outage_seconds"],
            summary["after_seconds"]) == (DEVICES, WINDOW, OUTAGE, AFTER)
    assert (tmp_path / "devices" / str(DEVICES - 1) / "manager.log").exists()

    for ttl in ("ttl_unset", "ttl_60"):
        costs = summary["per_device_per_day"][ttl]
        for key in ("api_requests", "api_bytes", "pubnub_requests", "pubnub_bytes"):
            assert costs[key] >= 0, (ttl, costs)
        assert sum(costs["routes"].values()) == costs["api_requests"] + costs["pubnub_requests"]
        assert costs["routes"]["subscribe"] > 0  # polls of 1 s: several in the window
        # every request's connection was recorded: no request without its bytes
        for side in ("api", "pubnub"):
            assert (costs[f"{side}_requests"] > 0) == (costs[f"{side}_bytes"] > 0), (ttl, costs)

    # the actions service's start-up report and the first full ping's share its connection
    per_report = summary["bytes_per_report"]
    assert per_report["reports_on_kept_connections"] >= 2 * DEVICES
    assert 500 < per_report["kept_connection"] < per_report["fresh_connection"]
    assert per_report["handshake"] > 1000  # certificates and key shares

    # kept connections: every report after the first on the same one
    assert summary["requests_per_connection"]["ttl_60"]["newdevice"] >= 2

    for run in ("jitter", "no_jitter"):
        load = summary["outage"][run]
        assert len(load["series"]) == AFTER
        assert load["requests"] == sum(load["series"]) > 0, (run, load)  # the fleet came back
        assert load["peak"] == max(load["series"]) >= load["p99"] > 0

    if importlib.util.find_spec("matplotlib"):
        assert summary["plot"] == str(tmp_path / "outage.png")
        assert (tmp_path / "outage.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    else:
        assert summary["plot"] is None
    assert "requests/s" in done.stdout
