#!/bin/sh
# Runs a command in a network namespace of its own with only the loopback interface up, so that
# the WebRTC peers it makes gather and reach nothing but 127.0.0.1.
exec unshare -rn sh -c 'ip link set lo up && exec "$0" "$@"' "$@"
