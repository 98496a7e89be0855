#!/usr/bin/env bash
# Sets up a machine for vorn_rozude_native: Debian build packages, the project's Python 3.12 venv (.venv),
# the Python dependencies, and the module and native test programs built in build/native (or
# $ROZUDE_BUILD_DIR), the module installed into the venv.
#
# Idempotent: a second run installs nothing and rebuilds incrementally.
# Usage: bash scripts/setup.sh [--deps-only]
#   --deps-only        stop after the venv and its packages (no build)
# Environment:
#   ROZUDE_WERROR=1    treat compiler warnings as errors (CI sets this)
#   ROZUDE_JOBS=N      parallel compile jobs (default: number of cores)
#   ROZUDE_BUILD_DIR   the build folder, relative to the repository (default: build/native; CI: build/ci)
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
cd "$root"

deps_only=0
for arg in "$@"; do
    case "$arg" in
        --deps-only) deps_only=1 ;;
        *) die "unknown argument '$arg'" ;;
    esac
done

# --- Debian packages ------------------------------------------------------------------------------
# gcc ships the AddressSanitizer and UBSan runtimes with g++, so the sanitizer build needs nothing more;
# clang-format checks the C++ style (scripts/format.sh); clang builds the project a second time, with its
# fuzzing and sanitizer runtimes (scripts/clang.sh), and clang-tidy checks the C++ (scripts/tidy.sh).
debian_packages=(build-essential g++ cmake ninja-build pkg-config libeigen3-dev libfftw3-dev zlib1g-dev
    clang-format clang libclang-rt-dev clang-tidy)

install_debian_packages() {
    local missing=() pkg
    for pkg in "${debian_packages[@]}"; do
        if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q '^install ok installed$'; then
            missing+=("$pkg")
        fi
    done
    if ((${#missing[@]} == 0)); then
        say "Debian packages present"
        return
    fi
    say "installing Debian packages: ${missing[*]}"
    local sudo=()
    if ((EUID != 0)); then
        command -v sudo >/dev/null || die "need root (or sudo) to install: ${missing[*]}"
        sudo=(sudo)
    fi
    export DEBIAN_FRONTEND=noninteractive
    "${sudo[@]}" apt-get update -q
    "${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
}

# --- Python 3.12 ------------------------------------------------------------------------------------
is_python312() {
    command -v "$1" >/dev/null 2>&1 || return 1
    "$1" -c 'import sys; sys.exit(0 if sys.version_info[:2] == (3, 12) else 1)' >/dev/null 2>&1
}

find_python312() {
    local candidate
    # A pyenv shim named python3.12 exists even when 3.12 is not the active version, so run it to be sure.
    if is_python312 python3.12; then
        command -v python3.12
        return
    fi
    local pyenv_root="${PYENV_ROOT:-$HOME/.pyenv}"
    if command -v pyenv >/dev/null 2>&1; then
        pyenv_root="$(pyenv root)"
    fi
    for candidate in $(ls -d "$pyenv_root"/versions/3.12*/bin/python3.12 2>/dev/null | sort -V -r); do
        if is_python312 "$candidate"; then
            echo "$candidate"
            return
        fi
    done
    return 1
}

ensure_venv() {
    if [[ -x "$venv/bin/python" ]] && is_python312 "$venv/bin/python"; then
        say "venv present: $venv"
        return
    fi
    local python
    python="$(find_python312)" || die "Python 3.12 not found. Install it (for example 'pyenv install 3.12'
or a python3.12 package) so that 'python3.12' runs, then run this script again."
    say "creating venv $venv with $python"
    rm -rf "$venv"
    "$python" -m venv "$venv"
}

# --- Python packages --------------------------------------------------------------------------------
ensure_python_packages() {
    if "$venv/bin/python" "$root/scripts/requirements.py" check; then
        say "Python packages present"
        return
    fi
    say "installing Python packages"
    local requirements
    mapfile -t requirements < <("$venv/bin/python" "$root/scripts/requirements.py" list)
    "$venv/bin/python" -m pip install -q --disable-pip-version-check "${requirements[@]}"
    "$venv/bin/python" "$root/scripts/requirements.py" check --verbose ||
        die "Python packages still missing after pip install"
}

# --- Builds -----------------------------------------------------------------------------------------
# One CMake build in build/native serves both: pip installs the module from it, and it holds the native test
# programs for ctest (some of them embed the interpreter and drive the binding layer, so they need the same
# Python). The build directory persists, so a second run recompiles only what changed.

# Shows the build's progress from pip's verbose output: a line at every tenth of the compile steps (with the
# file being built), and every compiler warning or error; the whole output goes to the log.
show_build_progress() {
    awk '
        /^ *\[[0-9]+\/[0-9]+\] / {
            counts = $1; gsub(/[^0-9\/]/, "", counts); split(counts, c, "/")
            done = c[1] + 0; total = c[2] + 0
            if (done == 0) next
            percent = int(100 * done / total)
            if (percent >= next_percent || done == total) {
                name = $NF; sub(/CMakeFiles\/[^\/]*\.dir\//, "", name); sub(/\.o$/, "", name)
                printf "    %3d%% (%d/%d) %s\n", percent, done, total, name; fflush()
                next_percent = percent - percent % 10 + 10
            }
            next
        }
        /ninja: no work to do/ { print "    nothing to recompile"; fflush(); idle = 1; next }
        / (warning|error): / { print; fflush() }
        END { if (!idle && total > 0 && next_percent <= 100) printf "    100%% (%d/%d) built\n", total, total }
    '
}

build_and_install() {
    say "building vorn_rozude_native and the native tests in $build_rel, installing into the venv" \
        "(ROZUDE_WERROR=$werror, $jobs jobs)"
    mkdir -p "$build_dir"
    local log="$build_dir/setup-build.log" status=0
    # Made before pip starts, so that the tail below finds it however the two are scheduled.
    : >"$log"
    ROZUDE_WERROR="$werror" ROZUDE_SANITIZE=OFF CMAKE_BUILD_PARALLEL_LEVEL="$jobs" \
        "$venv/bin/python" -m pip install -v --disable-pip-version-check --no-cache-dir --no-build-isolation \
        --no-deps -Cbuild-dir="$build_rel" -Ccmake.define.ROZUDE_BUILD_TESTS=ON . >"$log" 2>&1 &
    local pip_pid=$!
    # Follow the log while pip runs, so that the progress shows as it happens.
    tail -n +1 -f --pid="$pip_pid" "$log" | show_build_progress
    wait "$pip_pid" || status=$?
    if ((status != 0)); then
        tail -n 40 "$log" >&2
        die "building and installing the module failed (the whole output: $build_rel/setup-build.log)"
    fi
}

install_debian_packages
ensure_venv
ensure_python_packages
if ((deps_only)); then
    exit 0
fi
build_and_install
version="$(cd /tmp && "$venv/bin/python" -c 'import vorn_rozude_native as m; print(m.__version__)')" ||
    die "the installed module does not import"
say "setup done: .venv/bin/python imports vorn_rozude_native $version"
