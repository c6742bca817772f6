#!/bin/bash
# The resident set of a C program that does nothing but one HTTPS GET with Debian's libcurl,
# against a local TLS server: the floor under the manager's idle RSS (not run in CI).
#   bench/curl_floor.sh
set -euo pipefail
cd "$(dirname "$0")/.."
work=$(mktemp -d)
trap 'kill $server 2>/dev/null || true; rm -rf "$work"' EXIT
gcc -O2 -Wall -Werror bench/curl_floor.c -o "$work/curl_floor" -lcurl
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 \
    -subj /CN=localhost -addext subjectAltName=DNS:localhost \
    -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
port=$((20000 + RANDOM % 20000))
openssl s_server -quiet -www -accept "$port" -cert "$work/cert.pem" -key "$work/key.pem" \
    >/dev/null 2>&1 &
server=$!
for _ in $(seq 50); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
    sleep 0.1
done
"$work/curl_floor" "https://localhost:$port/" "$work/cert.pem"
