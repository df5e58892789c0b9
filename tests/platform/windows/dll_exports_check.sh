#!/usr/bin/env bash
# kestro.dll exports exactly the library's five entry points, by name and
# nothing else (no functions of the library, its dependencies or the C++
# runtime linked into it).
#   dll_exports_check.sh OBJDUMP DLL
set -euo pipefail
objdump=$1
dll=$2
expected=$(printf '%s\n' KestroInstance KestroInterfaceVersion KestroIsUTF8 KestroMessageInstance KestroPythonInstance)
# The export name table: "[ordinal] name" lines after "[Ordinal/Name Pointer] Table".
actual=$("$objdump" -p "$dll" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' |
  sed -n 's/^[[:space:]]*\[[[:space:]]*[0-9]*\][[:space:]]*\([^[:space:]]*\).*/\1/p' | sort)
if [ "$actual" != "$expected" ]; then
  echo "kestro.dll exports:"
  echo "${actual:-(none)}"
  echo "expected exactly:"
  echo "$expected"
  exit 1
fi
# An entry exported by ordinal alone would be missing from the name table:
# the address table holds as many entries as there are names.
entries=$("$objdump" -p "$dll" | sed -n '/^Export Address Table/,/^$/p' | grep -cE '^[[:space:]]*\[[[:space:]]*[0-9]+\]' || true)
if [ "$entries" != 5 ]; then
  echo "kestro.dll has $entries exported addresses, expected 5"
  exit 1
fi
echo "kestro.dll exports exactly the five entry points"
