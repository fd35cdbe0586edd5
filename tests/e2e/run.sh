#!/bin/sh
# Runs one of the browser tests (SCRIPT.mjs HOST_BINARY, or SCRIPT.mjs RUNNER... HOST_BINARY for a
# host that another program runs) in a network namespace of its own with only loopback up. Without
# the tests' Node packages (tests/e2e/node_modules, which scripts/setup.sh --tests installs with npm
# ci) it is skipped, with the reason, through ctest's skip code 77; on CI, which runs the set-up,
# their absence is a failure instead.
# With --host-net first it runs on this machine's network (the page still reaches the host on
# 127.0.0.1 alone): for the Windows host under Wine, whose sockets the Wine server makes, in the
# namespace that server was started in; a server started in a namespace of this run's would also
# serve the other Wine programs of the same prefix from there.
here=$(cd "$(dirname "$0")" && pwd)
own_net=1
if [ "${1:-}" = --host-net ]; then
  own_net=0
  shift
fi
if [ ! -f "$here/node_modules/playwright-core/package.json" ]; then
  reason="tests/e2e/node_modules is missing: run scripts/setup.sh --tests BUILD_DIR (it installs them with npm ci in tests/e2e)"
  if [ "${CI:-}" = true ]; then
    echo "FAIL $reason"
    exit 1
  fi
  # As GoogleTest words a skip, so that scripts/ci-times.sh --skips lists the reason.
  echo "$0: Skipped"
  echo "$reason"
  echo "[  SKIPPED ] $1"
  exit 77
fi
script=$1
shift
[ $own_net = 1 ] || exec node "$here/$script" "$@"
exec unshare -rn sh -c 'ip link set lo up && exec node "$@"' sh "$here/$script" "$@"
