#!/usr/bin/env bash
# Runs the demo program from a build folder (default: build).
set -euo pipefail
build=${1:-build}
"$build/demo"
