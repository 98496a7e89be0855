# Helpers shared by the set-up and test scripts (sourced, not run).
# They locate the tree and a working CMake, and print progress and errors in one style.

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
jobs="${ROZUDE_JOBS:-$(nproc)}"
werror="${ROZUDE_WERROR:-OFF}"
venv="$root/.venv"
# The build that the set-up installs into the venv and whose native tests run_tests.sh runs: build/native
# for users; CI builds in a folder of its own (ROZUDE_BUILD_DIR=build/ci) so that a user's build is left alone.
build_rel="${ROZUDE_BUILD_DIR:-build/native}"
build_dir="$root/$build_rel"

say() { printf '==> %s\n' "$*"; }
die() { printf '%s: error: %s\n' "$(basename "$0")" "$*" >&2; exit 1; }

# A CMake that runs, with its ctest beside it: a pyenv shim on PATH may point at a Python version that has
# no cmake, so the Debian one is the fallback.
find_cmake() {
    local candidate
    for candidate in "$(command -v cmake 2>/dev/null)" /usr/bin/cmake; do
        if [[ -n "$candidate" ]] && "$candidate" --version >/dev/null 2>&1 &&
            "$(dirname "$candidate")/ctest" --version >/dev/null 2>&1; then
            cmake="$candidate"
            ctest="$(dirname "$candidate")/ctest"
            return
        fi
    done
    die "no working cmake and ctest found"
}

# The ctest of the CMake that configured a build directory (scikit-build-core may pick a different CMake
# from the one on PATH).
ctest_for() {
    local configured
    configured="$(sed -n 's/^CMAKE_COMMAND:INTERNAL=//p' "$1/CMakeCache.txt" 2>/dev/null)"
    if [[ -n "$configured" && -x "$(dirname "$configured")/ctest" ]]; then
        ctest="$(dirname "$configured")/ctest"
    else
        find_cmake
    fi
}

# The absolute path of one of the compiler's runtime libraries (a sanitizer runtime, libstdc++), to preload
# into the uninstrumented Python.
runtime_library() {
    local path
    path="$(readlink -f "$(g++ -print-file-name="$1")")"
    [[ "$path" == /* && -f "$path" ]] || die "$1 not found (g++ -print-file-name=$1)"
    echo "$path"
}

# The clang build (build/clang): the project and its native tests built with clang++, its compile commands
# exported for clang-tidy (scripts/clang.sh builds it, scripts/tidy.sh reads them). Configuring again is cheap.
clang_build="$root/build/clang"
configure_clang_build() {
    command -v clang++ >/dev/null || die "clang++ not found: run scripts/setup.sh --deps-only"
    find_cmake
    "$cmake" -S "$root" -B "$clang_build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=clang++ \
        -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DROZUDE_BUILD_TESTS=ON -DROZUDE_WERROR="$werror" \
        -DPython_EXECUTABLE="$venv/bin/python" >/dev/null
}

# Runs the native tests (ctest) and the pytest suite (in parts, pytest_in_parts) against the module of a
# build folder. A native failure does not stop the Python run: both results go to the log, and either fails.
# Usage: test_build <build folder> [extra pytest arguments]
test_build() {
    local build="$1" module module_dir imported native_status=0 status=0
    shift
    module="$(find "$build" -name 'vorn_rozude_native*.so' -print -quit)"
    [[ -n "$module" ]] || die "$build holds no vorn_rozude_native module"
    module_dir="$(dirname "$module")"

    say "native tests (ctest, ${build#"$root"/})"
    "$ctest" --test-dir "$build" --output-on-failure --no-tests=error --parallel "$jobs" || native_status=$?

    imported="$(PYTHONPATH="$module_dir" "$venv/bin/python" -c 'import vorn_rozude_native as m; print(m.__file__)')"
    [[ "$imported" == "$module_dir"/* ]] || die "Python imported $imported instead of the module in $module_dir"
    say "Python tests (pytest in $((${#test_parts[@]} + 1)) parts side by side, module $imported)"
    pytest_in_parts "$build/pytest" env PYTHONPATH="$module_dir" "$venv/bin/python" -- "$@" || status=$?
    if ((native_status != 0)); then
        die "native tests failed (ctest, ${build#"$root"/})"
    fi
    return "$status"
}

# Runs the pytest suite in parts side by side, a process each, for the builds CI checks beside the test
# command (clang, portable, AddressSanitizer): run as one process, a suite keeps one processor busy long
# after the rest of a CI run has ended, and a sanitized one for many times longer. The parts are folders
# of tests/, the last every folder the others leave out; each part writes a log of its own under LOG_DIR,
# printed in order once all have ended.
# Usage: pytest_in_parts LOG_DIR COMMAND... -- PYTEST_ARGS...   (COMMAND runs Python: the part's
# arguments follow it). Returns the first failing part's status; dies when no part collected a test.
test_parts=("tests/frame" "tests/boundary tests/physics")
pytest_in_parts() {
    local logs="$1" i status=0 code collected=0 part folder arg ignored=" "
    shift
    local command=()
    while (($# > 0)) && [[ "$1" != "--" ]]; do command+=("$1"); shift; done
    (($# > 0)) && shift
    # pytest collects a folder named on its command line even when an --ignore names it too: a part's
    # folder that the arguments leave out is dropped from the part here.
    for arg in "$@"; do
        [[ "$arg" == --ignore=* ]] && ignored+="${arg#--ignore=} "
    done
    rm -rf "$logs"
    mkdir -p "$logs"
    local rest=() runs=()
    for part in "${test_parts[@]}"; do
        for folder in $part; do rest+=("--ignore=$root/$folder"); done
    done
    # Started with job control on: a background process of a script without it ignores SIGINT, and so
    # would the Ctrl-C tests' children. Each part is then a process group of its own, ended with the
    # script if it stops early.
    pytest_part_pids=()
    set -m
    trap 'kill -- ${pytest_part_pids[*]/#/-} 2>/dev/null || true' EXIT
    for ((i = 0; i <= ${#test_parts[@]}; i++)); do
        local folders=()
        if ((i < ${#test_parts[@]})); then
            for folder in ${test_parts[$i]}; do
                [[ "$ignored" == *" $folder "* ]] || folders+=("$root/$folder")
            done
            ((${#folders[@]} > 0)) || continue
        else
            folders=("$root/tests" "${rest[@]}")
        fi
        "${command[@]}" -m pytest "${folders[@]}" "$@" >"$logs/part-$i.log" 2>&1 &
        pytest_part_pids+=($!)
        runs+=("$i")
    done
    set +m
    for ((i = 0; i < ${#runs[@]}; i++)); do
        code=0
        wait "${pytest_part_pids[$i]}" || code=$?
        say "pytest part $((i + 1)) of ${#runs[@]} (exit status $code)"
        cat "$logs/part-${runs[$i]}.log"
        ((code == 5)) && continue
        collected=1
        ((code == 0 || status != 0)) || status=$code
    done
    trap - EXIT
    ((collected)) || die "pytest collected no tests"
    return "$status"
}
