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

# Runs the native tests (ctest) and the pytest suite against the module of a build folder. A native failure
# does not stop the Python run: both results go to the log, and either fails.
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
    say "Python tests (pytest, module $imported)"
    PYTHONPATH="$module_dir" "$venv/bin/python" -m pytest "$root/tests" "$@" || status=$?
    if ((status == 5)); then
        die "pytest collected no tests"
    fi
    if ((native_status != 0)); then
        die "native tests failed (ctest, ${build#"$root"/})"
    fi
    return "$status"
}
