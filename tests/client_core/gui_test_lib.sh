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

# gui_test_cleanup: the EXIT trap of the tray tests: ends the processes in pids and removes $work.
gui_test_cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null; done
  rm -rf "$work"
}

# private_home WORKDIR: HOME, configuration and runtime folders of the test's own.
private_home() {
  export HOME=$1/home XDG_CONFIG_HOME=$1/home/.config XDG_RUNTIME_DIR=$1/run
  mkdir -p "$HOME" "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
}

# start_fake_agent WORKDIR FAKEAGENT: the fake agent for the client to poll (its pid joins pids);
# exports CEA_CONNECT_AGENT_URL. Returns non-zero when it does not come up.
start_fake_agent() {
  "$2" >"$1/agent.out" 2>&1 &
  pids+=($!)
  wait_for 50 grep -q listening "$1/agent.out" || return 1
  CEA_CONNECT_AGENT_URL=$(awk '/listening/ {print $2}' "$1/agent.out")
  export CEA_CONNECT_AGENT_URL
}

# client_windows: the client's mapped windows as "w h absx absy" lines.
client_windows() {
  xwininfo -root -tree 2>/dev/null | grep '("corvane-connect"' |
    sed -E 's/.* ([0-9]+)x([0-9]+)[+-][0-9-]+[+-][0-9-]+ +\+?(-?[0-9]+)\+?(-?[0-9]+)$/\1 \2 \3 \4/'
}
# has_main_window: the client window is mapped (the menu is far smaller).
has_main_window() { client_windows | awk '$1 >= 300 && $2 >= 400 {f=1} END {exit !f}'; }
