#!/usr/bin/env bash
# Fuzzes the readers of outside input with libFuzzer in the instrumented fuzz build (build/fuzz,
# clang: every library compiled with libFuzzer's coverage, AddressSanitizer and UBSan; only the
# fuzz targets and the libraries they link are built). Targets: config (the reactor
# configuration's JSON), npz (the weight archives as both surrogates load them), npy (one NPY
# member's stream). All targets run at once, one process each.
#
# Usage:
#   bash scripts/fuzz.sh ci [SECONDS]        bounded run of every target (default 45 s) from its
#                                            committed corpus; new inputs go to a temporary folder;
#                                            fails on any finding (crash, hang, leak, blow-up)
#   bash scripts/fuzz.sh campaign [SECONDS] [TARGET...]
#                                            long run (default 3600 s) into build/fuzz/campaign/,
#                                            findings into build/fuzz/findings/, logs beside them;
#                                            a target goes on past a finding and keeps them all
#   bash scripts/fuzz.sh merge [TARGET...]   minimises what the campaigns found into the committed
#                                            corpora (libFuzzer's -merge=1: only inputs that add
#                                            coverage are added)
#   bash scripts/fuzz.sh build               the fuzz build alone
# A finding is replayed by giving its file to the target:
#   build/fuzz/tests/native/fuzz/fuzz_<target> <file>
# Environment: ROZUDE_JOBS=N (parallel compile jobs), ROZUDE_WERROR=1, ROZUDE_FUZZ_BUILD=<folder>
# (default build/fuzz).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
cd "$root"

# ROZUDE_FUZZ_BUILD names another build folder (relative to the tree), so that a campaign's
# programs stay as they were while the tree is rebuilt elsewhere.
fuzz_build="$root/${ROZUDE_FUZZ_BUILD:-build/fuzz}"
fuzz_dir="$root/tests/native/fuzz"
all_targets=(config npz npy)

# The limits that make a blow-up or a hang a finding. A target's input is at most max_len bytes;
# what a reader allocates at once must stay in proportion to it (malloc_limit_mb: one block; an
# NPZ member may deflate about a thousandfold, and its float64 array is copied once for a
# column-major member), the process within rss_limit_mb, and one input within timeout seconds
# (a few milliseconds is usual; an archive that decodes to the readers' whole budget takes about
# a second under the sanitizers).
limits() {
    case "$1" in
    config | npy) echo "-max_len=16384 -malloc_limit_mb=64 -rss_limit_mb=1024 -timeout=10" ;;
    npz) echo "-max_len=65536 -malloc_limit_mb=512 -rss_limit_mb=2048 -timeout=25" ;;
    *) die "unknown fuzz target: $1 (targets: ${all_targets[*]})" ;;
    esac
}

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:halt_on_error=1:detect_stack_use_after_return=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

build_fuzz() {
    command -v clang++ >/dev/null || die "clang++ not found: run scripts/setup.sh --deps-only"
    find_cmake
    say "building the fuzz targets in ${fuzz_build#"$root"/} (libraries instrumented for libFuzzer, ASan, UBSan)"
    "$cmake" -S "$root" -B "$fuzz_build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_CXX_COMPILER=clang++ -DROZUDE_FUZZ=ON -DROZUDE_BUILD_TESTS=ON \
        -DROZUDE_WERROR="$werror" >/dev/null
    local targets=()
    for t in "${all_targets[@]}"; do targets+=(--target "fuzz_$t"); done
    "$cmake" --build "$fuzz_build" --parallel "$jobs" "${targets[@]}"
}

# The last coverage line of a libFuzzer log, and its count of inputs run (the final statistics, or
# in fork mode the count that starts its last progress line).
summary() {
    local log="$1" cov runs
    cov="$(grep -Eo 'cov: [0-9]+ ft: [0-9]+' "$log" | tail -n 1 || true)"
    runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)"
    [[ -n "$runs" ]] || runs="$(grep -Eo '^#[0-9]+' "$log" | tail -n 1 | tr -d '#' || true)"
    echo "${cov:-no coverage line}, ${runs:-?} inputs"
}

# Runs every named target for `seconds` at once and waits for all; 0 only if none found anything.
# Usage: run_targets <seconds> <output corpus root> <findings root> <extra libFuzzer flags> <target>...
run_targets() {
    local seconds="$1" out_root="$2" findings_root="$3" extra="$4" status=0 t
    shift 4
    local -A pids=()
    for t in "$@"; do
        mkdir -p "$out_root/$t" "$findings_root/$t"
        # shellcheck disable=SC2046
        "$fuzz_build/tests/native/fuzz/fuzz_$t" $(limits "$t") $extra -max_total_time="$seconds" \
            -print_final_stats=1 -dict="$fuzz_dir/$t.dict" \
            -artifact_prefix="$findings_root/$t/" "$out_root/$t" "$fuzz_dir/corpus/$t" \
            >"$findings_root/$t.log" 2>&1 &
        pids[$t]=$!
    done
    for t in "$@"; do
        local code=0
        wait "${pids[$t]}" || code=$?
        # A campaign goes on past its findings and ends with 0: the inputs it kept tell.
        if ((code == 0)) && [[ -n "$(ls -A "$findings_root/$t")" ]]; then code=1; fi
        if ((code == 0)); then
            say "fuzz_$t: clean after ${seconds}s ($(summary "$findings_root/$t.log"))"
        else
            status=1
            say "fuzz_$t: FINDING (exit $code, $(summary "$findings_root/$t.log")); the log's end:"
            tail -n 60 "$findings_root/$t.log"
            say "fuzz_$t: the input is in ${findings_root#"$root"/}/$t/"
            ls "$findings_root/$t"
        fi
    done
    return "$status"
}

mode="${1:-ci}"
shift || true
case "$mode" in
build)
    build_fuzz
    ;;
ci)
    seconds="${1:-45}"
    build_fuzz
    scratch="$(mktemp -d)"
    trap 'rm -rf "$scratch"' EXIT
    say "fuzzing ${all_targets[*]} for ${seconds}s each, all at once"
    # The findings and logs go to the build folder, where CI's output and a developer can find them.
    rm -rf "$fuzz_build/ci"
    run_targets "$seconds" "$scratch" "$fuzz_build/ci" "" "${all_targets[@]}" ||
        die "the fuzz targets found inputs that break their readers (above)"
    ;;
campaign)
    seconds="${1:-3600}"
    shift || true
    targets=("$@")
    ((${#targets[@]} > 0)) || targets=("${all_targets[@]}")
    build_fuzz
    say "campaign: ${targets[*]} for ${seconds}s each, all at once (logs in ${fuzz_build#"$root"/}/findings)"
    # One worker process per target, which goes on past a finding: every crash, hang, leak and
    # blow-up of the hour is kept, not only the first.
    run_targets "$seconds" "$fuzz_build/campaign" "$fuzz_build/findings" \
        "-fork=1 -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1" "${targets[@]}"
    ;;
merge)
    targets=("$@")
    ((${#targets[@]} > 0)) || targets=("${all_targets[@]}")
    [[ -x "$fuzz_build/tests/native/fuzz/fuzz_${targets[0]}" ]] || build_fuzz
    for t in "${targets[@]}"; do
        before="$(find "$fuzz_dir/corpus/$t" -type f | wc -l)"
        # shellcheck disable=SC2046
        "$fuzz_build/tests/native/fuzz/fuzz_$t" $(limits "$t") -merge=1 \
            "$fuzz_dir/corpus/$t" "$fuzz_build/campaign/$t" >"$fuzz_build/merge-$t.log" 2>&1 ||
            { tail -n 30 "$fuzz_build/merge-$t.log"; die "merging the $t corpus failed"; }
        after="$(find "$fuzz_dir/corpus/$t" -type f | wc -l)"
        say "corpus/$t: $before inputs, $((after - before)) added"
    done
    ;;
*)
    die "unknown mode '$mode' (ci, campaign, merge, build)"
    ;;
esac
