#!/usr/bin/env bash
# Started where there is no display to show on (none named, or one that is not there), the real
# client says so and ends with status 1: no abort, no core dump.
#
# usage: no_display_test.sh <corvane-connect>
set -uo pipefail
app=$1
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
fails=0
for display in "" ":65000"; do
  out=$(env -i HOME="$home" PATH=/usr/bin:/bin ${display:+DISPLAY=$display} "$app" 2>&1)
  rc=$?
  if [ "$rc" -ne 1 ] || [[ "$out" != *"no display to show on, not started"* ]]; then
    echo "FAIL: DISPLAY='$display': exit status $rc: $out"
    fails=$((fails + 1))
  else
    echo "ok: DISPLAY='$display': status 1, said why"
  fi
done
exit $fails
