#!/usr/bin/env bash
# Builds vorn_rozude_native and the native tests with clang++ (build/clang), beside the GCC build, and runs
# the native tests (the fuzz targets' corpus replays among them: they need clang) and the pytest suite against
# that build. Results must be the same as GCC's: both compile with -ffp-contract=off.
# Usage: bash scripts/clang.sh [extra pytest arguments]
# Environment: ROZUDE_JOBS=N (parallel compile jobs), ROZUDE_WERROR=1.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
cd "$root"

bash "$root/scripts/setup.sh" --deps-only
configure_clang_build
say "building the module and native tests with clang++ in build/clang"
"$cmake" --build "$clang_build" --parallel "$jobs"
test_build "$clang_build" "$@"
