#!/usr/bin/env bash
# The fault stage: what the ctest suite does not run itself.
#   1. the fuzz targets (.ci/fuzz.sh);
#   2. valgrind memcheck over a plain build: the in-process memory cases
#      (a 300-name listing, a nested tree upload) and the built dorv
#      uploading a 12-file nested tree to pyftpdlib;
#   3. the peak memory of a 1 GiB upload: under 4 MiB, and no more than
#      that of a 4 KiB one; and of an unchanged re-run (-j 8 -N) of one
#      directory of 20,000 files, whose listing each session needs: under
#      16 MiB.
# Exits non-zero when any part fails.
#   FUZZ_SECONDS  time per fuzz target (default 60)
#   FAULT_BUILD   the plain build directory (default build-plain)
set -uo pipefail
cd "$(dirname "$0")/.."
root=$PWD
. tools/deps.sh
need_packages cmake g++ make libgtest-dev libssl-dev nlohmann-json3-dev openssl python3-pyftpdlib python3-openssl valgrind iproute2 util-linux

status=0
fail() {
    echo "FAULT STAGE FAILURE: $*"
    status=1
}

.ci/fuzz.sh || fail "fuzzing"

build=$(realpath -m "${FAULT_BUILD:-build-plain}")
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDORV_SANITIZE=OFF >/dev/null &&
    cmake --build "$build" -j"$(nproc)" >/dev/null || {
    fail "plain build"
    exit 1
}
dorv=$build/dorv
tests=$build/tests/dorv_tests
vg=(valgrind -q --error-exitcode=99 --leak-check=full
    --show-leak-kinds=definite,indirect,possible --errors-for-leak-kinds=definite,indirect,possible)

# In-process memory cases under memcheck (the test main enters its own
# network namespace, so the tree upload's server is private to it).
if "${vg[@]}" "$tests" --gtest_filter='FaultMemory.*' >"$build/vg_cases.log" 2>&1; then
    echo "valgrind: $(grep -c '^\[       OK' "$build/vg_cases.log") memory cases clean"
else
    fail "valgrind over the memory cases"
    tail -40 "$build/vg_cases.log"
fi

# The built program under memcheck, and its peak memory, against a
# pyftpdlib in a private network namespace of this script's own.
work=$(mktemp -d /tmp/dorv-fault-stage-XXXXXX)
trap 'rm -rf "$work"' EXIT
cat >"$work/net.sh" <<'INNER'
set -u
dorv=$1 work=$2
shift 2
vg=("$@")
ip link set lo up
mkdir -p "$work/root"
/usr/bin/python3 -m pyftpdlib -i 127.0.0.1 -p 21 -w -d "$work/root" -u u -P p >"$work/server.log" 2>&1 &
server=$!
for _ in $(seq 100); do
    (exec 3<>/dev/tcp/127.0.0.1/21) 2>/dev/null && break
    sleep 0.1
done
rc=0

# A nested tree of 12 files (each file costs the 3-second pause).
for f in a b sub/c sub/d sub/e/f sub/e/g sub/e/h/i sub/e/h/j k/l k/m/n k/m/o/p q; do
    mkdir -p "$work/tree/$(dirname "$f")"
    head -c $((RANDOM * 7 + 1)) /dev/urandom >"$work/tree/$f"
done
mkdir -p "$work/tree/empty/deeper"
(cd "$work" && "${vg[@]}" "$dorv" -u u -p p -h 127.0.0.1 -i tree -d t -w 0 -r 2) >"$work/vg_tree.log" 2>&1
vrc=$?
if [ $vrc -ne 0 ]; then
    echo "valgrind tree upload: exit $vrc"
    grep -v '^[0-9]*%' "$work/vg_tree.log" | tail -40
    rc=1
elif ! diff -r "$work/tree" "$work/root/t/tree" >/dev/null 2>&1; then
    # Empty directories are not files: compare the files only.
    if [ "$(cd "$work/tree" && find . -type f -exec sha256sum {} + | sort)" != \
         "$(cd "$work/root/t/tree" && find . -type f -exec sha256sum {} + | sort)" ]; then
        echo "valgrind tree upload: the server's tree differs"
        rc=1
    fi
fi
[ $rc -eq 0 ] && echo "valgrind: dorv uploaded a 12-file tree, no error, no leak"

# Peak resident memory: 1 GiB (sparse, so the disk is not the limit) and 4 KiB.
truncate -s 1G "$work/big.bin"
head -c 4096 /dev/urandom >"$work/small.bin"
# The child's own peak: measured from a small C parent, because the high
# mark of a forked interpreter would count in the child's figure too.
cat >"$work/peak.c" <<'C'
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
int main(int argc, char **argv) {
    (void)argc;
    pid_t pid = fork();
    if (pid == 0) {
        execv(argv[1], argv + 1);
        _exit(127);
    }
    int st;
    struct rusage ru;
    if (wait4(pid, &st, 0, &ru) != pid) return 1;
    printf("%d %ld\n", WIFEXITED(st) ? WEXITSTATUS(st) : -1, ru.ru_maxrss);
    return 0;
}
C
cc -O2 -o "$work/peak" "$work/peak.c" || exit 1
peak() { "$work/peak" "$@" 2>/dev/null | tail -n 1; }
read -r brc big < <(peak "$dorv" -u u -p p -h 127.0.0.1 -i "$work/big.bin" -d rss -w 0 -r 1)
read -r src small < <(peak "$dorv" -u u -p p -h 127.0.0.1 -i "$work/small.bin" -d rss -w 0 -r 1)
bsize=$(stat -c %s "$work/root/rss/big.bin" 2>/dev/null || echo 0)
echo "peak memory: 1 GiB upload ${big} KiB, 4 KiB upload ${small} KiB (exit $brc, $src; ${bsize} bytes arrived)"
if [ "$brc" -ne 0 ] || [ "$src" -ne 0 ] || [ "$bsize" -ne 1073741824 ]; then
    echo "peak memory: an upload failed"
    rc=1
elif [ $((big - small)) -gt 512 ]; then
    echo "peak memory: the 1 GiB upload took $((big - small)) KiB more than the 4 KiB one"
    rc=1
elif [ "$big" -ge 4096 ]; then
    echo "peak memory: the 1 GiB upload took ${big} KiB, not under 4 MiB"
    rc=1
fi

# An unchanged re-run of one large directory over eight sessions: the
# server's copies have the local sizes and times, so nothing is sent.
/usr/bin/python3 - "$work/wide" <<'PY'
import os, sys
os.makedirs(sys.argv[1])
for i in range(20000):
    with open(os.path.join(sys.argv[1], "file%06d.dat" % i), "wb") as f:
        f.write(b"w" * (1 + i % 300))
PY
mkdir -p "$work/root/n"
cp -a "$work/wide" "$work/root/n/wide"
touch "$work/listed"
read -r wrc wide < <(cd "$work" && peak "$dorv" -u u -p p -h 127.0.0.1 -i wide -d n -w 0 -r 1 -j 8 -N -q)
written=$(find "$work/root/n/wide" -type f -newer "$work/listed" | wc -l)
echo "peak memory: -j 8 -N re-run of 20,000 files in one directory ${wide} KiB (exit $wrc, $written written again)"
if [ "$wrc" -ne 0 ] || [ "$written" -ne 0 ]; then
    echo "peak memory: the re-run failed or sent files again"
    rc=1
elif [ "$wide" -ge 16384 ]; then
    echo "peak memory: the re-run took ${wide} KiB, not under 16 MiB"
    rc=1
fi
kill $server
wait $server 2>/dev/null
exit $rc
INNER
flags=-n
[ "$(id -u)" -eq 0 ] || flags=-rn
unshare $flags bash "$work/net.sh" "$dorv" "$work" "${vg[@]}" || fail "program memory checks"

[ $status -eq 0 ] && echo "fault stage: all passed"
exit $status
