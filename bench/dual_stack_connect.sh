#!/bin/bash
# The time to connect on dual stack when IPv4 packets are lost (a device whose IPv4 route is
# dead): libcurl's happy eyeballs, as the agent's HTTP client uses it, against a name with an
# IPv4 address sorted first that never answers and an IPv6 one that does. In a network
# namespace of its own inside scripts/sandbox; the host's network is not touched (not run in CI).
#   scripts/sandbox bench/dual_stack_connect.sh [ROUNDS]
set -euo pipefail
rounds=${1:-10}
ip=/usr/sbin/ip
work=$(mktemp -d)
unshare --net sleep infinity &
holder=$!
trap 'kill $holder $server 2>/dev/null || true; rm -rf "$work"' EXIT
server=""
sleep 0.2
in_ns() { nsenter --net="/proc/$holder/ns/net" -- "$@"; }
in_ns $ip link set lo up
in_ns $ip link add d0 type veth peer name d1
in_ns $ip addr add 10.232.0.1/24 dev d0
in_ns $ip addr add fd00:232::1/64 dev d0 nodad
in_ns $ip link set d0 up
in_ns $ip link set d1 up
# frames for 10.232.0.2 go to a hardware address no one has: lost, as on a dead route
in_ns $ip neigh add 10.232.0.2 lladdr 02:00:00:00:02:32 dev d0 nud permanent
printf '10.232.0.2 dual.test\nfd00:232::1 dual.test\n' >"$work/hosts"
printf 'precedence ::ffff:0:0/96 100\n' >"$work/gai.conf"  # IPv4 first
in_ns python3 -m http.server --bind fd00:232::1 8080 --directory "$work" >/dev/null 2>&1 &
server=$!
sleep 1
measure() {
    in_ns unshare --mount sh -c "mount --bind $work/hosts /etc/hosts &&
        mount --bind $work/gai.conf /etc/gai.conf &&
        curl -s -o /dev/null -m 60 $1 -w '%{time_connect} %{remote_ip}\n' http://dual.test:8080/hosts"
}
echo "dual stack, IPv4 lost: connect time (s) and the address that answered"
for _ in $(seq "$rounds"); do measure ""; done
echo "IPv6 alone:"
measure -6
