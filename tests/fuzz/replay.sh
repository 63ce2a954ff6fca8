#!/usr/bin/env bash
# Replays a fuzz target's seeds and its committed inputs (regressions/FAMILY)
# through its replay program, in a private network namespace.
#   replay.sh PROGRAM FAMILY
set -euo pipefail
program=$1 family=$2
here=$(cd "$(dirname "$0")" && pwd)
seeds=$(mktemp -d)
trap 'rm -rf "$seeds"' EXIT
python3 "$here/make_seeds.py" "$seeds"
inputs=("$seeds/$family")
[ -d "$here/regressions/$family" ] && inputs+=("$here/regressions/$family")
"$here/in_namespace.sh" "$program" "${inputs[@]}"
