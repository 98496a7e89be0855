# Helpers shared by the set-up and test scripts (sourced, not run).
# They locate the tree and a working CMake, and print progress and errors in one style.

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
jobs="${ROZUDE_JOBS:-$(nproc)}"
werror="${ROZUDE_WERROR:-OFF}"
venv="$root/.venv"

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
