#!/usr/bin/env bash
# Builds vorn_rozude_native and the native tests without the x86 instruction-set versions of the vector
# kernels (build/portable, ROZUDE_X86_PATHS=OFF): the one path every other machine gets. Runs the native
# tests and the pytest suite against that build; results must be the same as on the x86 paths.
# Usage: bash scripts/portable.sh [extra pytest arguments]
# Environment: ROZUDE_JOBS=N (parallel compile jobs), ROZUDE_WERROR=1.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
cd "$root"

build="$root/build/portable"

bash "$root/scripts/setup.sh" --deps-only
find_cmake

say "building the portable module and native tests in build/portable"
"$cmake" -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DROZUDE_X86_PATHS=OFF \
    -DROZUDE_BUILD_TESTS=ON -DROZUDE_WERROR="$werror" -DPython_EXECUTABLE="$venv/bin/python" >/dev/null
"$cmake" --build "$build" --parallel "$jobs"

test_build "$build" "$@"
