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

module="$(find "$build" -name 'vorn_rozude_native*.so' -print -quit)"
[[ -n "$module" ]] || die "the portable build produced no vorn_rozude_native module"
module_dir="$(dirname "$module")"

say "native tests (ctest, build/portable)"
native_status=0
"$ctest" --test-dir "$build" --output-on-failure --no-tests=error --parallel "$jobs" || native_status=$?

imported="$(PYTHONPATH="$module_dir" "$venv/bin/python" -c 'import vorn_rozude_native as m; print(m.__file__)')"
[[ "$imported" == "$module_dir"/* ]] ||
    die "Python imported $imported instead of the portable module in $module_dir"
say "Python tests (pytest in $((${#test_parts[@]} + 1)) parts side by side, module $imported)"
status=0
pytest_in_parts "$build/pytest" env PYTHONPATH="$module_dir" "$venv/bin/python" -- "$@" || status=$?
if ((native_status != 0)); then
    die "native tests failed (ctest, build/portable)"
fi
exit "$status"
