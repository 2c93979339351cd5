# Sourced by the shell tests: named checks that count failures in FAILS, and polling for a state
# with a time limit. The limits callers give are generous on purpose: on a loaded machine with
# few cores a step may take many times as long as on an idle one, and a wait returns as soon as
# the state is there.
FAILS=${FAILS:-0}

check() {  # check NAME COMMAND...: PASS or FAIL NAME; a failure counts in FAILS
  local name=$1
  shift
  if "$@"; then
    echo "PASS $name"
  else
    echo "FAIL $name"
    FAILS=$((FAILS + 1))
  fi
}

until_true() {  # until_true SECONDS COMMAND...: runs COMMAND every 0.1 s until it succeeds or SECONDS have passed
  local end=$((SECONDS + $1))
  shift
  while :; do
    "$@" && return 0
    [ "$SECONDS" -lt "$end" ] || return 1
    sleep 0.1
  done
}
