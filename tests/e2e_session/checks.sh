# Sourced by the session test scripts: named checks that count failures in FAILS, and polling.
FAILS=${FAILS:-0}

check() {  # check NAME COMMAND...
  local name=$1
  shift
  if "$@"; then
    echo "PASS $name"
  else
    echo "FAIL $name"
    FAILS=$((FAILS + 1))
  fi
}
until_true() {  # until_true SECONDS COMMAND...: polls every 0.2 s
  local n=$(($1 * 5))
  shift
  for _ in $(seq "$n"); do "$@" && return 0; sleep 0.2; done
  return 1
}
