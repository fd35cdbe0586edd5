#!/usr/bin/env bash
# The Windows program's release check under Wine (tests/windows_updcheck.cpp) against the tests'
# HTTPS server on 127.0.0.1 (tests/updcheck_server.py, on this machine's Python), with a
# certificate made here for localhost (Wine's check of the server's name takes no address among
# the certificate's other names, as Windows' does: the tests name the server localhost), and a
# stand-in for the browser that notes the addresses it is given.
#
# usage: tests/windows_updcheck.sh WINDOWS_BIN WORK_DIR [gtest arguments]   (Wine's settings in the environment)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bin=$1 work=$2
rm -rf "$work"
mkdir -p "$work/server"
# A path as the Windows program names it (Wine's drive Z: is /).
win() { printf 'Z:%s' "${1//\//\\}"; }

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=localhost \
  -addext subjectAltName=DNS:localhost -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
coproc server { exec /usr/bin/python3 "$here/updcheck_server.py" "$work/server" "$work/cert.pem" "$work/key.pem"; }
trap 'kill "$server_PID" 2>/dev/null || true; wait "$server_PID" 2>/dev/null || true' EXIT
read -r port plain_port <&"${server[0]}"

cat >"$work/browser" <<EOF
#!/bin/sh
printf '%s\n' "\$*" >> "$work/opened"
EOF
chmod +x "$work/browser"

export KEZ_TEST_SERVER_ROOT=$(win "$work/server") KEZ_TEST_SERVER_PORT=$port KEZ_TEST_SERVER_PLAIN_PORT=$plain_port
export KEZ_TEST_CA=$(win "$work/cert.pem") KEZ_TEST_BROWSER=$work/browser KEZ_TEST_OPENED=$(win "$work/opened")
wine "$bin/windows_updcheck.exe" "${@:3}"
