# Sourced by scripts/test.sh: starts the services the tests need and remembers
# which ones it started, so that only those are stopped again.
_started_pids=()

test_services_start() {
  # A virtual X display for the client's window tests.
  if [ -z "${DISPLAY:-}" ] && command -v Xvfb >/dev/null; then
    # -displayfd: the server picks a free display number and reports it once it accepts
    # clients, so a display left by another run is never taken for this one.
    local f i
    f=$(mktemp /tmp/cea-xvfb-display.XXXXXX)
    Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$f" >"$f.log" 2>&1 &
    _started_pids+=($!)
    for i in $(seq 1 300); do
      [ -s "$f" ] && break
      sleep 0.1
    done
    if ! [ -s "$f" ]; then
      echo "test services: Xvfb did not start" >&2
      cat "$f.log" >&2
      rm -f "$f" "$f.log"
      return 1
    fi
    export DISPLAY=":$(head -n1 "$f")"
    export CEA_XVFB_STARTED=1
    rm -f "$f" "$f.log"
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
