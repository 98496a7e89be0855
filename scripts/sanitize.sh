#!/usr/bin/env bash
# Builds vorn_rozude_native and the native test programs once with AddressSanitizer and UBSan (build/asan)
# and runs the native tests and the pytest suite against that build. The build has the test-only refusal
# injection, so that the suite's sweep of refused allocations runs where a leak or a use after free on a
# refusal path shows; it refuses nothing until a test asks it to.
# Usage: bash scripts/sanitize.sh [extra pytest arguments]
# Environment: ROZUDE_JOBS=N (parallel compile jobs).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
cd "$root"

build="$root/build/asan"

# The venv and its packages (NumPy, pytest, ...) are shared with the normal build.
bash "$root/scripts/setup.sh" --deps-only
find_cmake

say "building the sanitized module and native tests in build/asan"
# Warnings are enforced by the normal build; GCC's sanitizer instrumentation can raise spurious ones
# (-Wmaybe-uninitialized, -Wstringop-overflow), so this build never turns them into errors.
# Line tables (-g1) are all a report needs to name its source lines, and the build takes a quarter less
# time than with full debug information.
"$cmake" -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DROZUDE_SANITIZE=ON -DROZUDE_REFUSAL_INJECTION=ON \
    -DROZUDE_BUILD_TESTS=ON -DROZUDE_WERROR=OFF \
    -DPython_EXECUTABLE="$venv/bin/python" >/dev/null
"$cmake" --build "$build" --parallel "$jobs"

module="$(find "$build" -name 'vorn_rozude_native*.so' -print -quit)"
[[ -n "$module" ]] || die "the sanitized build produced no vorn_rozude_native module"
module_dir="$(dirname "$module")"

# Python itself is not instrumented, so the ASan runtime must come first in the process, ahead of libc's
# malloc; the UBSan runtime is loaded as a dependency of the module. libstdc++ is preloaded too: ASan
# intercepts __cxa_throw and finds the real one only in libraries present at start-up, and python3.12 does not
# link libstdc++, so without it the first C++ throw (ours or another extension's) aborts the process.
preload="$(runtime_library libasan.so) $(runtime_library libstdc++.so)"

export ASAN_OPTIONS="detect_leaks=0:halt_on_error=1:check_initialization_order=1:detect_stack_use_after_return=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

# The native tests run beside the Python tests, their output printed when they end. A failure in either
# does not stop the other: both results go to the log, and either fails the script.
"$ctest" --test-dir "$build" --output-on-failure --no-tests=error --parallel "$jobs" >"$build/ctest.log" 2>&1 &
native_pid=$!

# Tests can tell the sanitized run by ROZUDE_SANITIZE=1 (native tests by __SANITIZE_ADDRESS__), for example to
# skip a huge allocation: ASan reports that as fatal instead of throwing std::bad_alloc.
# PYTHONMALLOC=malloc lets ASan see Python's objects.
sanitized=(
    env LD_PRELOAD="$preload" PYTHONMALLOC=malloc ROZUDE_SANITIZE=1
    PYTHONPATH="$module_dir${PYTHONPATH:+:$PYTHONPATH}"
)

imported="$("${sanitized[@]}" "$venv/bin/python" -c 'import vorn_rozude_native as m; print(m.__file__)')"
[[ "$imported" == "$module_dir"/* ]] ||
    die "Python imported $imported instead of the sanitized module in $module_dir"
say "Python tests under ASan/UBSan (pytest in $((${#test_parts[@]} + 1)) parts side by side, module $imported)"

# --capture=sys leaves file descriptor 2 alone, so a sanitizer report that ends the process reaches the log
# instead of dying with pytest's captured output.
status=0
pytest_in_parts "$build/pytest" "${sanitized[@]}" "$venv/bin/python" -- --capture=sys "$@" || status=$?
native_status=0
wait "$native_pid" || native_status=$?
say "native tests under ASan/UBSan (ctest, build/asan)"
cat "$build/ctest.log"
if ((native_status != 0)); then
    die "native tests failed (ctest, build/asan)"
fi
exit "$status"
