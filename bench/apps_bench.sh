#!/bin/bash
# Time of a one-unit "local-deploy-app", from the POST to the publication of its final result,
# less the mandated waits: 5 seconds before the app's status is taken, and the one-second pause
# before the unit's summary in the final (full) status report; in the sandbox against the cloud
# simulator, with systemctl and systemd-escape as fakes (not run in CI).
#
#   bench/apps_bench.sh [PROGRAM] [ROUNDS]   (default: build/src/cmd/kelpos-manager-actions, 10)
set -euo pipefail
cd "$(dirname "$0")/.."
program=$(readlink -f "${1:-build/src/cmd/kelpos-manager-actions}")
rounds=${2:-10}
[ -x "$program" ] || { echo "no program at $program" >&2; exit 1; }

read -r -d '' bench <<'PY' || true
import json, statistics, sys, time
from pathlib import Path
sys.path[:0] = ["tests/actions", "tests/fakes", "tools/cloudsim"]
import os
os.environ["KELPOS_ACTIONS_BIN"] = sys.argv[1]
import cloudsim, fakes, test_apps_program as t

MANDATED_WAITS = 5.0 + 1.0
Path("/run/kelpos-fakes/bench-sim").mkdir(exist_ok=True)
with cloudsim.CloudSim("/run/kelpos-fakes/bench-sim", poll_timeout=0.5) as sim:
    # the program tests' fixtures, called as plain functions
    gen = t.service.__wrapped__(t.device.__wrapped__(sim))
    svc = next(gen)
    times = []
    for n in range(int(sys.argv[2])):
        t.extract_app(f"1.{n}")
        start = time.monotonic()
        t.post_job({"API_PROJECT_ACTION_ID": 1000 + n, "API_PROJECT_ACTION": "local-deploy-app",
                    "API_PROJECT_APP_NAME": "demo", "API_PROJECT_APP_FORMAT": "compressed"})
        job = t.result_of(sim, f"deploy-app/{1000 + n}")
        times.append(time.monotonic() - start - MANDATED_WAITS)
        assert job["API_PROJECT_ACTION_PROGRESS"]["RESULT"] == "SUCCESS", job
    print(f"local-deploy-app, one unit, to the final report without the {MANDATED_WAITS:.0f} s "
          "of mandated waits: "
          f"median {statistics.median(times) * 1000:.0f} ms, min {min(times) * 1000:.0f} ms, "
          f"max {max(times) * 1000:.0f} ms over {len(times)} deployments")
    svc.stop()
PY
exec scripts/sandbox /usr/bin/python3 -c "$bench" "$program" "$rounds"
