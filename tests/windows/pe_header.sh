#!/bin/sh
# Fails unless the module's PE header asks for Windows 6.0 (Vista) or later,
# both as the OS and as the subsystem version: the module imports Vista's
# functions, and a header that says 4.0 lets an older loader try it.
set -eu
module=$1
dump=$(i686-w64-mingw32-objdump -p "$module") || { echo "objdump cannot read $module"; exit 1; }
status=0
for field in MajorOSystemVersion MinorOSystemVersion MajorSubsystemVersion MinorSubsystemVersion; do
  value=$(printf '%s\n' "$dump" | awk -v f="$field" '$1 == f { print $2 }')
  case $field in Major*) want=6 ;; *) want=0 ;; esac
  if [ "$value" != "$want" ]; then
    echo "$module: $field is '$value', want $want"
    status=1
  fi
done
exit $status
