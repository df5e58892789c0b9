#!/bin/sh
# Compiles a public header alone, as the first and only include of a source
# that sees no folder but the public include root.
#   header_alone.sh COMPILER INCLUDE_ROOT kestro/NAME.h
set -eu
[ $# -eq 3 ] || { echo "usage: header_alone.sh COMPILER INCLUDE_ROOT HEADER" >&2; exit 2; }
[ -f "$2/$3" ] || { echo "header_alone.sh: no $2/$3" >&2; exit 2; }
printf '#include <%s>\n' "$3" | "$1" -std=c++17 -Wall -Wextra -Werror -I "$2" -x c++ -c - -o /dev/null
echo "$3 compiles alone"
