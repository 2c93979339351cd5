# Sourced by the shell tests: named checks that count failures in FAILS, and polling for a state
# with a time limit. The limits callers give are generous on purpose: on a loaded machine with
# few cores a step may take many times as long as on an idle one, and a wait returns as soon as
# the state is there.
FAILS=${FAILS:-0}
# Debian's own interpreter and tools first: theirs are the packages scripts/install-deps.sh
# installs, and a version manager's shims earlier in PATH take seconds to start each time.
PATH=/usr/bin:$PATH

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

netns_down() {  # netns_down NS...: ends every process left in each network namespace and deletes it
  local ns _
  for ns in "$@"; do
    ip netns pids "$ns" 2>/dev/null | xargs -r kill -KILL 2>/dev/null
    # A deletion can fail while another test adds or deletes a namespace at the same moment.
    for _ in 1 2 3 4 5; do
      ip netns del "$ns" 2>/dev/null
      [ -e "/run/netns/$ns" ] || break
      sleep 0.2
    done
  done
}
unix_listening() {  # unix_listening PATH: a stream socket at PATH takes connections (its file appears before that)
  ss -xlnH 2>/dev/null | awk -v p="$1" '$2 == "LISTEN" && $5 == p {f=1} END {exit !f}'
}
