#!/usr/bin/env bash
# Runs clang-tidy over every C++ source file of the project (the libraries, the binding layer, the native
# tests and the benchmarks' native helpers) with the checks of .clang-tidy (tests/native and bench/native
# add their own exceptions), through the compile commands of a clang configuration of its own (build/tidy,
# configured here and never built, so that it can run beside scripts/clang.sh). Any finding fails the
# script.
# Usage: bash scripts/tidy.sh [--module | source files]   (default: every source file the build compiles;
#        --module: only the module's own code, the libraries and the binding layer, as CI checks it)
# Environment: ROZUDE_JOBS=N (parallel clang-tidy processes).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
cd "$root"
clang_build="$root/build/tidy"

bash "$root/scripts/setup.sh" --deps-only
command -v clang-tidy >/dev/null || die "clang-tidy not found: run scripts/setup.sh --deps-only"
configure_clang_build

if (($# > 0)) && [[ "$1" != --module ]]; then
    sources=()
    for file in "$@"; do sources+=("$(realpath "$file")"); done
else
    # With --module, the native tests and the benchmarks' helpers are left out.
    mapfile -t sources < <("$venv/bin/python" -c '
import json, sys
commands = json.load(open(sys.argv[1], encoding="utf-8"))
root, module_only = sys.argv[2] + "/", sys.argv[3] == "--module"
left_out = (root + "tests/", root + "bench/") if module_only else ()
print("\n".join(sorted({c["file"] for c in commands
                         if c["file"].startswith(root) and not c["file"].startswith(left_out)})))
' "$clang_build/compile_commands.json" "$root" "${1:-}")
fi
((${#sources[@]} > 0)) || die "no source files to check"

# One log a file, so that the findings of files checked side by side do not interleave.
logs="$clang_build/tidy"
rm -rf "$logs"
mkdir -p "$logs"
tidy_one() {
    local log
    log="$1/$(printf '%s' "${3#"$root"/}" | tr / _).log"
    clang-tidy -p "$2" --quiet "$3" >"$log" 2>&1 || mv "$log" "$log.failed"
}
export -f tidy_one
export root
say "clang-tidy over ${#sources[@]} files ($jobs at a time)"
start=$SECONDS
printf '%s\0' "${sources[@]}" | xargs -0 -n 1 -P "$jobs" bash -c 'tidy_one "$@"' _ "$logs" "$clang_build"

# A finding counts where it stands in the project's own files, and a compiler error wherever it stands.
# The analyzer follows some paths from our code into Eigen's vector kernels and reports there the values it
# lost track of: those findings stand in Eigen's headers, and are left out.
findings_of() {
    awk -v root="$root/" '/^[^ ]+:[0-9]+:[0-9]+: (warning|error): .*\]$/ {
        ours = index($0, root) == 1 && index($0, root ".venv/") != 1 && index($0, root "build/") != 1
        if (ours || /\[clang-diagnostic-/) print "ours " $0; else print "foreign " $0
    }' "$1"
}
shopt -s nullglob
failing=()
foreign=0
for log in "$logs"/*.failed; do
    found="$(findings_of "$log")"
    if grep -q '^ours ' <<<"$found" || [[ -z "$found" ]]; then
        failing+=("$log")
    else
        foreign=$((foreign + $(wc -l <<<"$found")))
    fi
done
if ((${#failing[@]} > 0)); then
    # A header's finding comes once from each file that includes it: the full logs, then each finding once.
    for log in "${failing[@]}"; do
        grep -v -E '^[0-9]+ (warning|error)s? (and [0-9]+ errors? )?generated\.$' "$log" >&2 || true
    done
    printf '\nfindings:\n' >&2
    for log in "${failing[@]}"; do findings_of "$log"; done | sed -n 's/^ours //p' | sort -u >&2
    die "clang-tidy failed on ${#failing[@]} of ${#sources[@]} files (logs in ${logs#"$root"/})"
fi
if ((foreign > 0)); then
    say "left out: $foreign analyzer findings inside headers not the project's (Eigen's vector kernels)"
fi
say "clang-tidy: ${#sources[@]} files, no findings ($((SECONDS - start))s)"
