#!/usr/bin/env bash
# Lints the Python files of the tests, benchmarks, examples and scripts with ruff (the rules are in
# pyproject.toml, [tool.ruff]). Any finding fails the script; the files are checked, never rewritten.
# Usage: bash scripts/lint.sh [extra ruff check arguments]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
cd "$root"

bash "$root/scripts/setup.sh" --deps-only
"$venv/bin/ruff" check --no-cache "$@" tests bench examples scripts
say "ruff: no findings"
