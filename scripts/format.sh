#!/usr/bin/env bash
# Formats every C++ file of the repository with clang-format (.clang-format at the root), or with --check
# lists the files that differ from that style and fails.
# Usage: bash scripts/format.sh [--check]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
cd "$root"

check=0
for arg in "$@"; do
    case "$arg" in
        --check) check=1 ;;
        *) die "unknown argument '$arg'" ;;
    esac
done

command -v clang-format >/dev/null || die "clang-format not found: run scripts/setup.sh --deps-only"
mapfile -t files < <(git ls-files -- '*.cpp' '*.hpp')
((${#files[@]} > 0)) || die "no C++ files found"

if ((check == 0)); then
    clang-format -i "${files[@]}"
    say "formatted ${#files[@]} files"
    exit 0
fi

unformatted=()
for file in "${files[@]}"; do
    if ! clang-format --dry-run --Werror "$file" >/dev/null 2>&1; then
        unformatted+=("$file")
    fi
done
if ((${#unformatted[@]} > 0)); then
    printf '  %s\n' "${unformatted[@]}" >&2
    die "${#unformatted[@]} files differ from .clang-format (bash scripts/format.sh fixes them)"
fi
say "format check: ${#files[@]} files follow .clang-format"
