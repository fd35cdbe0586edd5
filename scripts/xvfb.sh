# An X server without a screen (Xvfb, 1920x1200, 24-bit colour) for the game window, sourced by
# scripts/test.sh and scripts/run.sh: xvfb_start starts one on a free display, waits until it
# takes clients and exports DISPLAY; xvfb_stop ends it. It has no window manager.
xvfb_pid=

xvfb_start() {
  local fifo num=
  fifo=$(mktemp -u)
  mkfifo "$fifo"
  # Xvfb writes its display number to the descriptor once it is ready.
  Xvfb -displayfd 3 -screen 0 1920x1200x24 -nolisten tcp 3>"$fifo" >/dev/null 2>&1 &
  xvfb_pid=$!
  read -r num <"$fifo" || true
  rm -f "$fifo"
  if [ -z "$num" ]; then
    echo "xvfb: the X server did not start" >&2
    return 1
  fi
  export DISPLAY=":$num"
}

xvfb_stop() {
  if [ -n "$xvfb_pid" ]; then
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
    xvfb_pid=
  fi
}
