#!/bin/bash
# Measures kelpos-manager under real systemd in the end-to-end container (not run in CI):
#   - CPU of the manager's unit (its cgroup's cpu.stat, children included) over 120 s of steady
#     state with 10 apps of 3 running units each, for the packaged manager and for a build
#     whose status loop asks systemd once per unit and takes every unit's summary;
#   - idle memory after start (RSS, anonymous), its threads, and the stripped binary's size;
#   - the time from a publish on the simulator to the job's POST on the actions socket, over
#     200 jobs (median and p99), split at the simulator's reply.
#
#   bench/manager_bench.sh        (needs root; builds build-perunit/ for the comparison)
#   bench/manager_bench.sh latency   (the publish -> POST part alone)
set -euo pipefail
cd "$(dirname "$0")/.."
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD/..} CMAKE_CXX_COMPILER_LAUNCHER=ccache
[ -x build/src/cmd/kelpos-manager ] || scripts/build plain
ls build-deb/kelpos-manager_*.deb >/dev/null 2>&1 || scripts/build deb
export KELPOS_E2E_MACHINE=${KELPOS_E2E_MACHINE:-kelpos-e2e-bench}
if [ "${1:-}" = latency ]; then
    exec /usr/bin/python3 bench/manager_bench.py latency
fi
cmake -S . -B build-perunit -G Ninja -DCMAKE_INSTALL_PREFIX=/usr -DKELPOS_TESTS=OFF \
    -DKELPOS_PER_UNIT_APP_STATUS=ON >/dev/null
ninja -C build-perunit kelpos-manager >/dev/null
exec /usr/bin/python3 bench/manager_bench.py build-perunit/src/cmd/kelpos-manager
