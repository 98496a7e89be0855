#!/usr/bin/env bash
# Sets everything up (scripts/setup.sh), then runs all tests: the native C++ programs through ctest and the
# Python suite through pytest against the module installed in .venv.
# Usage: bash scripts/run_tests.sh [extra pytest arguments]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
cd "$root"

bash "$root/scripts/setup.sh"
ctest_for "$build_dir"

say "native tests (ctest, $build_rel)"
# A failure here does not stop the Python run: both results go to the log, and either fails the script.
native_status=0
"$ctest" --test-dir "$build_dir" --output-on-failure --no-tests=error --parallel "$jobs" ||
    native_status=$?

say "Python tests (pytest)"
status=0
"$venv/bin/python" -m pytest "$root/tests" "$@" || status=$?
if ((status == 5)); then
    die "pytest collected no tests"
fi
if ((native_status != 0)); then
    die "native tests failed (ctest, $build_rel)"
fi
exit "$status"
