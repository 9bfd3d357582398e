#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan + UBSan), re-runs every kept
# regression input, then fuzzes each target for a bounded time, all targets
# at once. A crash fails the run; its input is copied to
# tests/fuzz/regressions/<target>/ so it can be committed as a case.
#   FUZZ_SECONDS  time per target (default 60)
#   FUZZ_BUILD    build directory (default build-fuzz)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
seconds=${FUZZ_SECONDS:-60}
build=$(realpath -m "${FUZZ_BUILD:-build-fuzz}")
targets=(options pasv_port size_reply mdtm_reply read_reply dir_pattern mlsd_line name_pattern log_line
    list_line)

. tools/deps.sh
need_packages clang libclang-rt-14-dev cmake make libssl-dev nlohmann-json3-dev

cmake -S tests/fuzz -B "$build" -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$build" -j"$(nproc)" >/dev/null

status=0
for t in "${targets[@]}"; do
    dir=$root/tests/fuzz/regressions/$t
    shopt -s nullglob
    cases=("$dir"/*)
    shopt -u nullglob
    [ ${#cases[@]} -eq 0 ] && continue
    if "$build/fuzz_$t" "${cases[@]}" >"$build/regress_$t.log" 2>&1; then
        echo "fuzz $t: ${#cases[@]} regression inputs pass"
    else
        echo "fuzz $t: a regression input fails again:"
        grep -E 'Running:|property broken|ERROR|SUMMARY' "$build/regress_$t.log" || true
        status=1
    fi
done

pids=()
for t in "${targets[@]}"; do
    work=$build/corpus/$t
    art=$build/artifacts/$t
    mkdir -p "$work" "$art"
    rm -f "$art"/*
    cp tests/fuzz/corpus/$t/* "$work"/
    "$build/fuzz_$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=12000 \
        -print_final_stats=1 -artifact_prefix="$art/" "$work" >"$build/fuzz_$t.log" 2>&1 &
    pids+=($!)
done

total=0
for i in "${!targets[@]}"; do
    t=${targets[$i]}
    rc=0
    wait "${pids[$i]}" || rc=$?
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$build/fuzz_$t.log" | tail -1)
    runs=${runs:-0}
    total=$((total + runs))
    shopt -s nullglob
    found=("$build/artifacts/$t"/*)
    shopt -u nullglob
    if [ "$rc" -ne 0 ] || [ ${#found[@]} -gt 0 ]; then
        status=1
        echo "fuzz $t: CRASH after $runs inputs (exit $rc)"
        grep -E 'property broken|ERROR:|SUMMARY|#[0-9]+ 0x' "$build/fuzz_$t.log" | head -20 || true
        mkdir -p "tests/fuzz/regressions/$t"
        for f in "${found[@]}"; do
            cp "$f" "tests/fuzz/regressions/$t/"
            echo "  input kept as tests/fuzz/regressions/$t/$(basename "$f") (base64: $(base64 -w0 "$f"))"
        done
    else
        echo "fuzz $t: $runs inputs in ${seconds}s, no crash"
    fi
done
echo "fuzz: $total inputs run in all"
exit $status
