#!/usr/bin/env bash
# Windows stage: cross-build dorv.exe and its Windows unit tests with
# mingw-w64, run the tests under wine, then upload to pyftpdlib on
# 127.0.0.1:21 with dorv.exe and compare the bytes that arrived and the exit
# statuses with those of the Linux build.
#
# Everything that runs wine runs inside a private network namespace with a
# wine prefix of its own: wine's sockets are made by its wineserver, so a
# wineserver started outside the namespace would put them on the host's
# network.
#
#   .ci/windows.sh            (DORV_WIN_BUILD=dir to build elsewhere than build-win)
set -uo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${DORV_WIN_BUILD:-$ROOT/build-win}
export WINEDEBUG=-all
export WINEPREFIX=$BUILD/wineprefix
export WINEDLLOVERRIDES="mscoree,mshtml=" # no Mono or Gecko prompts while the prefix is made

inside() { # the part that runs in the namespace
    set -u
    ip link set lo up
    # The prefix and its wineserver are made here, so wine's sockets belong
    # to this namespace.
    timeout 120 wine wineboot -i >/dev/null 2>&1
    local fails=0 checks=0
    check() { # name, then a command that succeeds when the check holds
        local name=$1
        shift
        checks=$((checks + 1))
        if "$@"; then
            echo "ok - $name"
        else
            echo "FAIL - $name"
            fails=$((fails + 1))
        fi
    }

    echo "--- unit tests under wine"
    check "windows unit tests" timeout 120 wine "$BUILD/tests/dorv_win_tests.exe" --gtest_brief=1

    echo "--- uploads under wine"
    local work=$BUILD/e2e
    rm -rf "$work"
    mkdir -p "$work/root" "$work/local/tree/sub/deeper" "$work/local/tree/empty-dir"
    cd "$work/local" || return 1
    head -c 300000 /dev/urandom >single.bin
    printf 'line one\r\nline two\n\032after ctrl-z\n' >tree/text.txt
    head -c 70000 /dev/urandom >tree/sub/b.bin
    : >tree/sub/deeper/empty.bin
    /usr/bin/python3 -m pyftpdlib -i 127.0.0.1 -p 21 -w -d "$work/root" -u u -P p \
        >"$work/server.log" 2>&1 &
    local server=$!
    for _ in $(seq 50); do
        (exec 3<>/dev/tcp/127.0.0.1/21) 2>/dev/null && break
        sleep 0.1
    done

    local exe=$BUILD/dorv.exe host=$BUILD/host/dorv
    run_win() { timeout 120 wine "$exe" "$@" >"$work/out.txt" 2>"$work/err.txt"; }
    status_is() { # expected status, then the arguments of both builds
        local want=$1 got_win got_linux
        shift
        run_win "$@"
        got_win=$?
        timeout 120 "$host" "$@" >/dev/null 2>"$work/err-linux.txt"
        got_linux=$?
        echo "    windows $got_win, linux $got_linux, wanted $want: $(head -c 200 "$work/err.txt" | tr -d '\r' | head -1)"
        [ "$got_win" = "$want" ] && [ "$got_linux" = "$want" ]
    }
    arrived() { cmp -s "$1" "$2"; }
    same_files() { # every regular file below $1 arrived below $2, and nothing else did
        [ "$(cd "$1" && find . -type f | sort)" = "$(cd "$2" && find . -type f | sort)" ] || return 1
        (cd "$1" && find . -type f | while read -r f; do cmp -s "$f" "$2/$f" || exit 1; done)
    }

    run_win -u u -p p -h 127.0.0.1 -i single.bin -d passive -w 0 -r 1
    check "single file, passive: status 0" [ $? = 0 ]
    check "single file, passive: bytes" arrived single.bin "$work/root/passive/single.bin"

    run_win -u u -p p -h 127.0.0.1 -i single.bin -d active/deep -w 0 -r 1 -t
    check "single file, active: status 0" [ $? = 0 ]
    check "single file, active: bytes" arrived single.bin "$work/root/active/deep/single.bin"

    run_win -u u -p p -h localhost -i tree -d trees/ -w 0 -r 1
    check "tree: status 0" [ $? = 0 ]
    check "tree: same files and bytes" same_files tree "$work/root/trees/tree"

    check "version: status 0" status_is 0 -v
    check "usage error: status 2" status_is 2 -u u -p p -h 127.0.0.1 -i single.bin
    check "missing -i path: status 1" status_is 1 -u u -p p -h 127.0.0.1 -i no-such -d x
    check "missing -i path: message" grep -q "Cannot stat local file!" "$work/err.txt"
    check "unresolvable host: status 1" status_is 1 -u u -p p -h no-such-host.invalid -i single.bin -d x
    # Nothing listens on 127.0.0.2: the one attempt fails and the run ends.
    check "refused connection, attempts out: status 255" \
        status_is 255 -u u -p p -h 127.0.0.2 -i single.bin -d x -w 0 -r 1
    check "refused connection: socket error text" grep -q "client: can't bind to local address: ." "$work/err.txt"

    kill "$server" 2>/dev/null
    wait "$server" 2>/dev/null
    wineserver -k 2>/dev/null
    if [ "$fails" = 0 ]; then
        echo "windows: PASS ($checks checks)"
    else
        echo "windows: FAIL ($fails of $checks checks failed)"
    fi
    [ "$fails" = 0 ]
}

if [ "${1:-}" = --inside ]; then
    inside
    exit
fi

step() { echo "=== $*"; }
fail() {
    echo "windows: FAIL ($*)"
    exit 1
}

if ! command -v x86_64-w64-mingw32-g++-posix >/dev/null || ! command -v wine >/dev/null; then
    step "installing mingw-w64 and wine"
    export DEBIAN_FRONTEND=noninteractive
    apt-get install -y -qq g++-mingw-w64-x86-64 wine64 cmake libgtest-dev python3-pyftpdlib \
        iproute2 util-linux >/dev/null || fail "cannot install the cross tools"
fi

jobs=$(nproc)
LOGS=$BUILD/logs
mkdir -p "$LOGS"
step "cross-building dorv.exe"
cmake -S "$ROOT" -B "$BUILD" -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64.cmake" \
    -DCMAKE_BUILD_TYPE=Release >"$LOGS/configure.log" 2>&1 || fail "configure, see $LOGS/configure.log"
build() { # log name, then the build's arguments; the log's tail on failure
    local log=$LOGS/$1.log
    shift
    cmake --build "$@" -j "$jobs" >"$log" 2>&1 || { tail -40 "$log"; return 1; }
    grep -E "warning:" "$log" | sed 's/^/    /'
    return 0
}
build build "$BUILD" || fail "cross build"
step "cross-building the Windows unit tests"
cmake -S "$ROOT/tests/windows" -B "$BUILD/tests" -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64.cmake" \
    -DCMAKE_BUILD_TYPE=Release >"$LOGS/tests-configure.log" 2>&1 || fail "test configure, see $LOGS/tests-configure.log"
build tests-build "$BUILD/tests" || fail "test build"
step "building the Linux dorv to compare exit statuses"
cmake -S "$ROOT" -B "$BUILD/host" -DDORV_TESTS=OFF -DCMAKE_BUILD_TYPE=Release >/dev/null || fail "host configure"
build host-build "$BUILD/host" --target dorv || fail "host build"
x86_64-w64-mingw32-objdump -p "$BUILD/dorv.exe" | grep "DLL Name" | grep -viqE "kernel32|msvcrt|ws2_32" &&
    fail "dorv.exe needs a DLL beyond the system's"

step "wine, in a private network namespace"
if [ "$(id -u)" = 0 ]; then ns=(unshare -n); else ns=(unshare -rn); fi
"${ns[@]}" bash "$0" --inside
