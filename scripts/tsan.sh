#!/usr/bin/env bash
# Builds vorn_rozude_native and the phase library's native tests with ThreadSanitizer (build/tsan, -O1 -g,
# each vector kernel in its baseline version only) and runs them, then the Python tests of the code that
# runs on several threads or re-enters itself: the phase dynamics (worker pool, thread team, block queue,
# partial sums, forked children), turbulence and gyrokinetics (FFT plans made under the planner lock,
# per-thread generators and scratch) and the surrogates (the neural operator's scratch, re-entered from a
# signal handler). Any report fails the script: a data race, a lock-order inversion, a call in a signal
# handler that is not async-signal-safe.
# Usage: bash scripts/tsan.sh [extra pytest arguments]
# Environment: ROZUDE_JOBS=N (parallel compile jobs), ROZUDE_WERROR=1.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
cd "$root"

build="$root/build/tsan"
reports="$build/reports"
python_tests=(tests/phase tests/physics/turbulence tests/physics/gyrokinetics tests/ml)
# Tests with nothing for the sanitizer to find: single-threaded numerics that take half a minute or more
# here and check nothing about threads. The other builds run them, and the ASan job runs the signal case.
numerics_only=(
    tests/physics/gyrokinetics/test_step.py::test_halving_dt_cuts_the_error_sixteenfold
    tests/physics/gyrokinetics/test_step.py::test_step_matches_numpy_reference
    # A handler that steps the solver on the thread whose step it interrupts: four or more gyrokinetic
    # steps (some fifteen seconds each at -O1 here), all on one thread holding the interpreter's lock.
    tests/physics/gyrokinetics/test_signal_reentry.py::test_handler_steps_the_solver_during_a_step
)

bash "$root/scripts/setup.sh" --deps-only
find_cmake

say "building the thread-sanitized module and the phase native tests in build/tsan"
# -O1 keeps the instrumented code quick enough while its reports still point at source lines (line
# tables, -g1, are all a report needs, and compile faster than full debug information); with
# ROZUDE_WERROR=1 (CI) it also keeps the -O1 build free of warnings. ROZUDE_TSAN builds only the baseline
# version of each vector kernel.
"$cmake" -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DROZUDE_TSAN=ON -DROZUDE_BUILD_TESTS=ON \
    -DROZUDE_WERROR="$werror" -DPython_EXECUTABLE="$venv/bin/python" >/dev/null
native_tests=()
for source in "$root"/tests/native/phase/test_*.cpp; do
    native_tests+=("$(basename "$source" .cpp)")
done
((${#native_tests[@]} > 0)) || die "no native tests under tests/native/phase"
"$cmake" --build "$build" --parallel "$jobs" --target vorn_rozude_native "${native_tests[@]}"

module="$(find "$build" -name 'vorn_rozude_native*.so' -print -quit)"
[[ -n "$module" ]] || die "the thread-sanitized build produced no vorn_rozude_native module"
module_dir="$(dirname "$module")"

# Each process writes its reports to a file of its own under build/tsan/reports (tsan.<pid>), children
# included: a report in a child whose exit status a test does not look at still fails the script.
# halt_on_error ends a process at its first report, with exit status 66; second_deadlock_stack shows both
# orders of a lock-order inversion. die_after_fork=0: by default the runtime kills a forked child of a
# multi-threaded process as soon as it starts a thread, but a child starting a pool of its own is what the
# phase library does after fork (the parent's workers are not copied; a fork handler forgets them) and what
# its fork test checks.
rm -rf "$reports"
mkdir -p "$reports"
options=(halt_on_error=1 exitcode=66 second_deadlock_stack=1 die_after_fork=0
    "suppressions=$root/scripts/tsan.supp" "log_path=$reports/tsan")
export TSAN_OPTIONS="$(IFS=:; echo "${options[*]}")"

show_reports() {
    local report found=0
    for report in "$reports"/tsan.*; do
        [[ -e "$report" ]] || continue
        found=1
        printf '%s\n' "--- $report" >&2
        cat "$report" >&2
    done
    return "$found"
}

say "phase native tests under ThreadSanitizer (ctest, build/tsan)"
regex="^($(IFS='|'; echo "${native_tests[*]}"))\$"
native_status=0
"$ctest" --test-dir "$build" --output-on-failure --no-tests=error --parallel "$jobs" -R "$regex" ||
    native_status=$?

# Python is not instrumented: the TSan runtime must be in the process before the module is loaded.
# ROZUDE_SANITIZE=1 tells the tests that a sanitizer runs, as in scripts/sanitize.sh: they skip what cannot
# hold under one (gigabyte allocations, resident-memory figures, reaction times; under TSan a signal
# reaches Python's handler only when the thread next enters a function the runtime intercepts).
preload="$(runtime_library libtsan.so)"
sanitized=(env LD_PRELOAD="$preload" ROZUDE_SANITIZE=1 PYTHONPATH="$module_dir${PYTHONPATH:+:$PYTHONPATH}")
imported="$("${sanitized[@]}" "$venv/bin/python" -c 'import vorn_rozude_native as m; print(m.__file__)')"
[[ "$imported" == "$module_dir"/* ]] ||
    die "Python imported $imported instead of the thread-sanitized module in $module_dir"

say "Python tests under ThreadSanitizer (pytest, module $imported)"
status=0
"${sanitized[@]}" "$venv/bin/python" -m pytest -q "${python_tests[@]/#/$root/}" \
    "${numerics_only[@]/#/--deselect=}" "$@" || status=$?

show_reports || die "ThreadSanitizer reported (above)"
if ((status == 5)); then
    die "pytest collected no tests"
fi
if ((native_status != 0)); then
    die "native tests failed (ctest, build/tsan)"
fi
exit "$status"
