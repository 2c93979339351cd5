# Sourced by scripts/test.sh: starts the services the tests need and remembers
# which ones it started, so that only those are stopped again.
_started_pids=()

test_services_start() {
  # A virtual X display for the client's window tests.
  if [ -z "${DISPLAY:-}" ] && command -v Xvfb >/dev/null; then
    local d=:97
    Xvfb "$d" -screen 0 1280x1024x24 -nolisten tcp >/tmp/cea-xvfb.log 2>&1 &
    _started_pids+=($!)
    export DISPLAY=$d
    export CEA_XVFB_STARTED=1
    for _ in $(seq 1 50); do
      [ -e "/tmp/.X11-unix/X${d#:}" ] && break
      sleep 0.1
    done
  fi
}

test_services_stop() {
  local p
  for p in "${_started_pids[@]}"; do
    kill "$p" 2>/dev/null || true
  done
  for p in "${_started_pids[@]}"; do
    wait "$p" 2>/dev/null || true
  done
}
