#!/usr/bin/env bash
# Runs the native tests and the Python files that touch privileges (named below) as a user without root,
# as users run them: a test must expect only what it could set up, and skip what needs root naming the
# privilege. A test that passes only as root fails here.
#
# As a user without root: builds the module and the native tests in build/unprivileged (a plain build
# beside the others, whose module is not installed into the venv), runs the native tests (ctest) and
# the Python files against that build's module.
# As root: runs the same as another user (uid ROZUDE_UNPRIVILEGED_UID, by default 65534, "nobody") on
# a copy of the tree that this user owns, build/unprivileged-run/tree (its venv, its packages and its
# build/unprivileged inside it), beside a copy of the interpreter's prefix: the venv's interpreter may
# lie under root's home, which no other user may enter. That user gets a home, a pip cache and a
# TMPDIR of its own in build/unprivileged-run (in a folder of /tmp, removed afterwards, where it
# cannot enter build/).
# Usage: bash scripts/unprivileged.sh [extra pytest arguments]
# Environment: ROZUDE_JOBS=N (parallel compile jobs and ctest's), ROZUDE_WERROR=1,
#   ROZUDE_UNPRIVILEGED_UID (as root: the user to run as).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
cd "$root"

# The Python files that touch privileges, each with what it needs (a few seconds in all without
# root: most of their cases skip, naming the privilege).
privileged_tests=(
    # Sized calls in a memory group of their own (tests/memory_group.py), which only root can make:
    # without root those cases skip with that reason.
    tests/*/test_memory_limits.py
    # Sizes against the memory bound, a long text in a 1 GiB group: memory groups as above.
    tests/boundary/test_memory_bound.py
    tests/boundary/test_long_texts.py
    # The account in a memory group, and the ledger's segments in /dev/shm: memory groups as above,
    # and a tmpfs of its own on /dev/shm (unshare -m, root's).
    tests/frame/test_memory_account.py
    # A weight archive that its reader may not read (chmod 0): runs only without root, which reads
    # any file.
    tests/ml/test_npz.py
)

if ((EUID != 0)); then
    bash "$root/scripts/setup.sh" --deps-only
    find_cmake
    build="$root/build/unprivileged"
    say "building the module and native tests in build/unprivileged as $(id -un 2>/dev/null || id -u)"
    "$cmake" -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DROZUDE_BUILD_TESTS=ON \
        -DROZUDE_WERROR="$werror" -DPython_EXECUTABLE="$venv/bin/python" >/dev/null
    "$cmake" --build "$build" --parallel "$jobs"
    module="$(find "$build" -name 'vorn_rozude_native*.so' -print -quit)"
    [[ -n "$module" ]] || die "build/unprivileged holds no vorn_rozude_native module"
    module_dir="$(dirname "$module")"

    say "native tests (ctest, build/unprivileged) as uid $EUID"
    native_status=0
    "$ctest" --test-dir "$build" --output-on-failure --no-tests=error --parallel "$jobs" || native_status=$?
    # ctest shows the output of failed tests only: the cases that passing ones skipped, with the reason.
    skips="$(grep -h '^skipped: ' "$build/Testing/Temporary/LastTest.log" 2>/dev/null | sort | uniq -c)" || true
    if [[ -n "$skips" ]]; then
        say "cases the native tests skipped as uid $EUID:"
        printf '%s\n' "$skips"
    fi

    say "the Python files that touch privileges (pytest) as uid $EUID"
    status=0
    PYTHONPATH="$module_dir" "$venv/bin/python" -m pytest "${privileged_tests[@]}" "$@" || status=$?
    if ((status == 5)); then
        die "pytest collected no tests"
    fi
    if ((native_status != 0)); then
        die "native tests failed as uid $EUID (ctest, build/unprivileged)"
    fi
    exit "$status"
fi

# --- As root: the same as another user ----------------------------------------------------------------
command -v setpriv >/dev/null || die "setpriv (util-linux) not found"
uid="${ROZUDE_UNPRIVILEGED_UID:-65534}"
[[ "$uid" =~ ^[1-9][0-9]*$ ]] || die "ROZUDE_UNPRIVILEGED_UID must be a user id other than 0, not '$uid'"
gid="$(getent passwd "$uid" | cut -d: -f4)" || true
gid="${gid:-$uid}"
name="$(getent passwd "$uid" | cut -d: -f1)" || true
name="${name:-uid$uid}"

# Root's own PATH entries under its home (pyenv's shims, for one) are closed to that user.
user_path=""
IFS=: read -r -a entries <<<"$PATH"
for entry in "${entries[@]}"; do
    [[ -n "$entry" && "$entry" != "$HOME" && "$entry" != "$HOME"/* ]] && user_path+=":$entry"
done

staging="$root/build/unprivileged-run"
# The user's environment: root's, less what points into root's home or at root's Python, with a home,
# a TMPDIR and a first PATH entry (the interpreter's copy) of its own.
as_user() {
    env -u VIRTUAL_ENV -u PYTHONHOME -u PYTHONPATH -u PYENV_ROOT -u PYENV_VERSION -u PIP_CONFIG_FILE \
        HOME="$staging/home" USER="$name" LOGNAME="$name" TMPDIR="$staging/tmp" \
        XDG_CACHE_HOME="$staging/home/.cache" XDG_CONFIG_HOME="$staging/home/.config" \
        PATH="$staging/python/bin$user_path" LD_LIBRARY_PATH="$staging/python/lib" \
        setpriv --reuid="$uid" --regid="$gid" --clear-groups -- "$@"
}

mkdir -p "$staging"
chmod 755 "$staging"
if ! as_user test -x "$staging"; then
    # A folder above the tree is closed to other users (a clone in root's home): a folder in /tmp
    # instead, removed afterwards, and built anew on every run.
    staging="$(mktemp -d /tmp/rozude-unprivileged.XXXXXX)"
    trap 'rm -rf "$staging"' EXIT
    chmod 755 "$staging"
    say "uid $uid cannot enter $root/build: running in $staging"
    as_user test -x "$staging" || die "uid $uid cannot enter $staging either"
fi

bash "$root/scripts/setup.sh" --deps-only
prefix="$("$venv/bin/python" -c 'import sys; print(sys.base_prefix)')"
# The interpreter's prefix without its own tests and packages (the venv has its own); its interpreter
# finds libpython in the copy through LD_LIBRARY_PATH, ahead of a run path into root's home.
read -r stdlib executable < <("$venv/bin/python" -c '
import os, sys, sysconfig
print(os.path.relpath(sysconfig.get_path("stdlib"), sys.base_prefix), f"python{sys.version_info[0]}.{sys.version_info[1]}")')
say "copying the interpreter's prefix ($prefix) for uid $uid"
rm -rf "$staging/python"
mkdir -p "$staging/python"
tar -C "$prefix" --exclude="./$stdlib/test" --exclude="./$stdlib/site-packages" -cf - . |
    tar -C "$staging/python" -xf -
chmod -R a+rX "$staging/python"
[[ -x "$staging/python/bin/$executable" ]] || die "the copy of $prefix has no bin/$executable"
libpython="$(as_user ldd "$staging/python/bin/$executable" | awk '/libpython/ { print $3 }')"
[[ -z "$libpython" || "$libpython" == "$staging/python/"* ]] ||
    die "the interpreter's copy loads libpython from '$libpython', not from the copy"
as_user "$executable" -c 'import sys; sys.exit(0)' || die "uid $uid cannot run the interpreter's copy"

# The tree as it is here (tracked files with their changes, and new ones git does not ignore), laid
# anew on every run; the copy's venv and build folder are kept, so that a second run is incremental.
say "copying the tree to $staging/tree for uid $uid"
mkdir -p "$staging/tree" "$staging/home" "$staging/tmp"
find "$staging/tree" -mindepth 1 -maxdepth 1 ! -name build ! -name .venv -exec rm -rf {} +
git -C "$root" ls-files -z --cached --others --exclude-standard |
    while IFS= read -r -d '' file; do
        if [[ -e "$file" || -L "$file" ]]; then printf '%s\0' "$file"; fi
    done |
    tar -C "$root" --null -T - -cf - | tar -C "$staging/tree" -xf -
chown -R "$uid:$gid" "$staging/tree" "$staging/home" "$staging/tmp"

say "running the tests as uid $uid ($name)"
cd "$staging/tree"
as_user bash scripts/unprivileged.sh "$@"
