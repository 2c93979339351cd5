# Sourced by the client's shell tests (tray, pkexec, windows end to end).

# wait_for TENTHS COMMAND...: runs COMMAND every 0.1 s until it succeeds, at most TENTHS times.
wait_for() {
  local tries=$1
  shift
  for _ in $(seq 1 "$tries"); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}

# start_xvfb WORKDIR SIZE: a private X server (its pid joins the caller's pids array), so that
# clicks and the tray never meet another test's windows; exports DISPLAY. -displayfd reports
# the display number the server chose. Returns non-zero when it does not come up.
start_xvfb() {
  local work=$1 size=$2
  exec 3>"$work/display"
  Xvfb -displayfd 3 -screen 0 "$size" -nolisten tcp >"$work/xvfb.log" 2>&1 &
  pids+=($!)
  exec 3>&-
  wait_for 100 test -s "$work/display" || return 1
  export DISPLAY=":$(head -n1 "$work/display")"
}
