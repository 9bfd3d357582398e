#!/usr/bin/env bash
# Windows stage: cross-build dorv.exe and its Windows unit tests with
# mingw-w64, run the tests under wine, then upload to pyftpdlib on
# 127.0.0.1:21 with dorv.exe and compare the bytes that arrived and the exit
# statuses with those of the Linux build; then the same over TLS (-e) to
# pyftpdlib and vsftpd. The release ZIP is made with CPack, unpacked, and
# the dorv.exe inside runs too.
#
# Everything that runs wine runs inside a private network namespace with a
# wine prefix of its own: wine's sockets are made by its wineserver, so a
# wineserver started outside the namespace would put them on the host's
# network.
#
# The release ZIP it checks is build-win/dorv-<version>-win64.zip. Run as
# root (or with sudo at hand) it installs what it lacks with apt-get.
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
    # One wineserver for the whole stage, rather than one that ends a few
    # seconds after each program and starts again with the next.
    wineserver -p
    trap 'wineserver -k 2>/dev/null' EXIT # it would outlive the stage else
    local fails=0 checks=0
    check() { # name, then a command that succeeds when the check holds
        local name=$1
        shift
        checks=$((checks + 1))
        if "$@"; then
            echo "ok - $name"
        else
            echo "FAIL - $name"
            # What the last run of dorv.exe said, so that a CI log shows why.
            [ -s "${work:-}/err.txt" ] && tr -d '\r' <"$work/err.txt" | head -5 | sed 's/^/    stderr: /'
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

    # In a terminal (a pseudo-terminal wine gives its console to), the
    # progress is one line redrawn in place; through the pipe above it was
    # the percentages of every build.
    timeout 120 /usr/bin/python3 -c '
import os, pty, sys
pid, fd = pty.fork()
if pid == 0:
    os.execvp("wine", ["wine"] + sys.argv[1:-1])
out = b""
while True:
    try:
        d = os.read(fd, 65536)
    except OSError:
        break
    if not d:
        break
    out += d
_, st = os.waitpid(pid, 0)
open(sys.argv[-1] + ".tty", "wb").write(out)
sys.exit(os.waitstatus_to_exitcode(st))
' "$exe" -u u -p p -h 127.0.0.1 -i single.bin -d console -w 0 -r 1 -l 150K "$work/out.txt"
    check "single file in a console: status 0" [ $? = 0 ]
    check "single file in a console: bytes" arrived single.bin "$work/root/console/single.bin"
    check "single file in a console: the line redrawn with bytes, size and rate" \
        [ "$(grep -aoE '[0-9]+%  [0-9.]+ (B|KiB) of 293.0 KiB  ([0-9.]+ (B|KiB)/s|--/s)' "$work/out.txt.tty" | wc -l)" -ge 2 ]
    check "single file in a console: ends as off a terminal" grep -aq '\[Upload finished\]' "$work/out.txt.tty"

    run_win -u u -p p -h 127.0.0.1 -i single.bin -d active/deep -w 0 -r 1 -t
    check "single file, active: status 0" [ $? = 0 ]
    check "single file, active: bytes" arrived single.bin "$work/root/active/deep/single.bin"

    run_win -u u -p p -h localhost -i tree -d trees/ -w 0 -r 1
    check "tree: status 0" [ $? = 0 ]
    check "tree: same files and bytes" same_files tree "$work/root/trees/tree"

    # One session; a link back into the tree; a path beyond MAX_PATH.
    local deep=tree2
    while [ ${#deep} -lt 300 ]; do deep=$deep/dddddddddddddddddddddddddddddddddddddddd; done
    mkdir -p "$deep" tree2/sub
    head -c 5000 /dev/urandom >"$deep/deep.bin"
    echo b >tree2/sub/b.txt
    ln -s .. tree2/sub/up
    run_win -u u -p p -h 127.0.0.1 -i tree2 -d session -w 0 -r 1 -s
    check "tree, one session, link loop, deep path: status 0" [ $? = 0 ]
    check "tree, one session: loop named once" [ "$(tr -d '\r' <"$work/err.txt")" = "Skipped a link back to a directory being walked:tree2/sub/up" ]
    rm tree2/sub/up
    check "tree, one session: same files and bytes" same_files tree2 "$work/root/session/tree2"
    # Sessions side by side, each on a thread of its own; one directory lies
    # beyond MAX_PATH, where the file calls convert each path for the system.
    local deep3=tree3/d
    while [ ${#deep3} -lt 1500 ]; do deep3=$deep3/eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee; done
    mkdir -p tree3/a tree3/b/c "$deep3/x" "$deep3/y"
    for i in $(seq 1 8); do
        head -c $((i * 3000)) /dev/urandom >"tree3/f$i"
        head -c $((i * 700)) /dev/urandom >"tree3/a/g$i"
        head -c $((i * 90)) /dev/urandom >"tree3/b/c/h$i"
    done
    for i in $(seq 1 16); do
        head -c $((i * 500)) /dev/urandom >"$deep3/x/k$i"
        head -c $((i * 300)) /dev/urandom >"$deep3/y/m$i"
    done
    run_win -D -u u -p p -h 127.0.0.1 -i tree3 -d parallel -w 0 -r 2 -j 4
    check "tree, 4 sessions side by side: status 0" [ $? = 0 ]
    check "tree, 4 sessions side by side: same files and bytes" same_files tree3 "$work/root/parallel/tree3"
    check "tree, 4 sessions side by side: more than one session traced" \
        [ "$(tr -d '\r' <"$work/out.txt" | sed -n 's/^\[\([0-9]*\)\] ---->USER.*/\1/p' | sort -u | wc -l)" -gt 1 ]
    # '\' separates the file name of -i from its directory, after a drive
    # and in a relative path. The drive path is one in the prefix's C:, not
    # the unix path through Z:, which Windows cannot name when the clone's
    # own path holds a character it refuses (such as '|', '?' or a final
    # '.').
    mkdir -p "$WINEPREFIX/drive_c/dorv-in"
    cp single.bin "$WINEPREFIX/drive_c/dorv-in/"
    run_win -u u -p p -h 127.0.0.1 -i 'C:\dorv-in\single.bin' -d backslash -w 0 -r 1
    check "-i with a drive and '\\': status 0" [ $? = 0 ]
    check "-i with a drive and '\\': stored under its file name" arrived single.bin "$work/root/backslash/single.bin"
    run_win -u u -p p -h 127.0.0.1 -i 'tree\sub\b.bin' -d backslash-relative -w 0 -r 1
    check "-i relative with '\\': status 0" [ $? = 0 ]
    check "-i relative with '\\': stored under its file name" arrived tree/sub/b.bin "$work/root/backslash-relative/b.bin"

    check "version: status 0" status_is 0 -v
    check "usage error: status 2" status_is 2 -u u -p p -h 127.0.0.1 -i single.bin
    check "missing -i path: status 1" status_is 1 -u u -p p -h 127.0.0.1 -i no-such -d x
    check "missing -i path: message" grep -q "Cannot stat local file!" "$work/err.txt"
    check "unresolvable host: status 1" status_is 1 -u u -p p -h no-such-host.invalid -i single.bin -d x
    # Nothing listens on 127.0.0.2: the one attempt fails and the run ends.
    check "refused connection, attempts out: status 255" \
        status_is 255 -u u -p p -h 127.0.0.2 -i single.bin -d x -w 0 -r 1
    check "refused connection: address, port and the system's text" grep -q "client: could not connect to 127.0.0.2:21: ." "$work/err.txt"

    echo "--- the release ZIP"
    # Unpacked by the outer part into zip-check/dorv-<version>-win64/.
    local zipped=$BUILD/zip-check/dorv-$version-win64
    zip_holds() { [ "$(cd "$zipped" && find . -type f | sort | tr '\n' ' ')" = "$1" ]; }
    plain_page() { grep -q "^SYNOPSIS" "$1" && ! grep -q $'[\b\033]' "$1"; }
    zip_version() { [ "$(timeout 120 wine "$zipped/dorv.exe" -v | tr -d '\r')" = "dorv version: $version" ]; }
    check "ZIP: dorv.exe, LICENSE.txt, README.md, dorv.txt and nothing else" \
        zip_holds "./LICENSE.txt ./README.md ./dorv.exe ./dorv.txt "
    check "ZIP: the licence" cmp -s "$zipped/LICENSE.txt" "$ROOT/LICENSE"
    check "ZIP: the manual page as plain text" plain_page "$zipped/dorv.txt"
    check "ZIP: the manual page is this version's" grep -q "dorv version: $version" "$zipped/dorv.txt"
    check "ZIP: dorv.exe -v prints dorv version: $version" zip_version
    timeout 120 wine "$zipped/dorv.exe" -u u -p p -h 127.0.0.1 -i single.bin -d from-zip -w 0 -r 1 \
        >"$work/out.txt" 2>"$work/err.txt"
    check "ZIP: upload, status 0" [ $? = 0 ]
    check "ZIP: upload, bytes" arrived single.bin "$work/root/from-zip/single.bin"

    kill "$server" 2>/dev/null
    wait "$server" 2>/dev/null

    echo "--- uploads over TLS under wine"
    tls_checks
    wineserver -k 2>/dev/null
    if [ "$fails" = 0 ]; then
        echo "windows: PASS ($checks checks)"
    else
        echo "windows: FAIL ($fails of $checks checks failed)"
    fi
    [ "$fails" = 0 ]
}

# Explicit FTPS with dorv.exe: certificates made here with openssl (RSA
# keys: wine's Schannel speaks TLS 1.2 only, and vsftpd's cipher list
# offers it nothing for an EC key), then
# pyftpdlib's TLS handler and vsftpd with its usual FTPS settings. wine's
# Schannel completes the handshake but does not resume a session on the
# data connection, which vsftpd requires by default: there the check is
# that the run ends at once with a clear refusal; with that requirement
# off, the upload must arrive whole.
tls_checks() {
    local tls=$work/tls
    mkdir -p "$tls/pyroot"
    (
        cd "$tls" || exit 1
        openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key \
            -out ca.pem -days 30 -subj "/CN=dorv test CA" \
            -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign &&
            openssl req -new -newkey rsa:2048 -nodes -keyout good.key \
                -out good.csr -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 &&
            openssl x509 -req -in good.csr -out good.pem -CA ca.pem -CAkey ca.key \
                -CAcreateserial -days 30 -copy_extensions copy && chmod 644 ./*.key
    ) >"$tls/openssl.log" 2>&1
    check "TLS: test certificates made" [ -s "$tls/good.pem" ]

    cat >"$tls/ftpd.py" <<PY
import sys
from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import TLS_FTPHandler
from pyftpdlib.servers import FTPServer
a = DummyAuthorizer()
a.add_user("u", "p", "$tls/pyroot", perm="elradfmwMT")
h = TLS_FTPHandler
h.authorizer, h.certfile, h.keyfile = a, "$tls/good.pem", "$tls/good.key"
h.tls_control_required = h.tls_data_required = True
FTPServer(("127.0.0.1", 21), h).serve_forever()
PY
    /usr/bin/python3 "$tls/ftpd.py" >"$tls/pyftpdlib.log" 2>&1 &
    local py=$!
    wait_port21
    local ca=(-e -c "$tls/ca.pem")
    run_win "${ca[@]}" -u u -p p -h 127.0.0.1 -i single.bin -d tls -w 0 -r 1
    check "TLS to pyftpdlib, passive: status 0" [ $? = 0 ]
    check "TLS to pyftpdlib, passive: bytes" arrived single.bin "$tls/pyroot/tls/single.bin"
    run_win "${ca[@]}" -u u -p p -h 127.0.0.1 -i tree -d tlstree -w 0 -r 1 -t
    check "TLS to pyftpdlib, tree, active: status 0" [ $? = 0 ]
    check "TLS to pyftpdlib, tree: same files and bytes" same_files tree "$tls/pyroot/tlstree/tree"
    run_win "${ca[@]}" -u u -p p -h 127.0.0.1 -i tree3 -d tlsparallel -w 0 -r 2 -j 4
    check "TLS to pyftpdlib, tree, 4 sessions side by side: status 0" [ $? = 0 ]
    check "TLS to pyftpdlib, tree, 4 sessions side by side: same files and bytes" \
        same_files tree3 "$tls/pyroot/tlsparallel/tree3"
    run_win -e -u u -p p -h 127.0.0.1 -i single.bin -d x -w 0
    check "TLS, private CA without -c: status 1" [ $? = 1 ]
    check "TLS, private CA without -c: message" \
        grep -q "not trusted for 127.0.0.1" "$work/err.txt"
    kill "$py" 2>/dev/null
    wait "$py" 2>/dev/null

    if [ "$(id -u)" != 0 ] || [ ! -x /usr/sbin/vsftpd ]; then
        echo "skip - vsftpd over TLS (needs root and Debian's vsftpd)"
        return
    fi
    # vsftpd logs in a local account through PAM: one of our own.
    local pass
    pass=$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')
    id dorvwin >/dev/null 2>&1 || useradd -M -d / -s /bin/sh -c "dorv windows stage" dorvwin
    echo "dorvwin:$pass" | chpasswd
    # vsftpd's session runs as that account, which may not reach the build
    # tree (a checkout under /root): its root is a directory of its own.
    local vsroot
    vsroot=$(mktemp -d /tmp/dorv-win-vsroot-XXXXXX) || return 1
    chown dorvwin "$vsroot"
    mkdir -p /var/run/vsftpd/empty
    vsftpd_tls() { # extra configuration lines, then runs vsftpd in the background
        printf '%s\n' listen=YES listen_ipv6=NO listen_address=127.0.0.1 listen_port=21 \
            background=NO anonymous_enable=NO local_enable=YES write_enable=YES \
            "local_root=$vsroot" chroot_local_user=YES allow_writeable_chroot=YES \
            pam_service_name=vsftpd secure_chroot_dir=/var/run/vsftpd/empty \
            seccomp_sandbox=NO isolate_network=NO isolate=NO ssl_enable=YES \
            "rsa_cert_file=$tls/good.pem" "rsa_private_key_file=$tls/good.key" \
            force_local_logins_ssl=YES force_local_data_ssl=YES "$@" >"$tls/vsftpd.conf"
        /usr/sbin/vsftpd "$tls/vsftpd.conf" >>"$tls/vsftpd.log" 2>&1 &
        vs=$!
        wait_port21
    }
    local vs
    vsftpd_tls
    run_win "${ca[@]}" -u dorvwin -p "$pass" -h 127.0.0.1 -i single.bin -d reuse -w 0
    check "TLS to vsftpd (session reuse required): status 1, no retries" [ $? = 1 ]
    check "TLS to vsftpd (session reuse required): clear refusal" \
        grep -q "refused TLS on the data connection (522" "$work/err.txt"
    kill "$vs" 2>/dev/null
    wait "$vs" 2>/dev/null
    vsftpd_tls require_ssl_reuse=NO
    run_win "${ca[@]}" -u dorvwin -p "$pass" -h 127.0.0.1 -i single.bin -d tls -w 0 -r 1
    check "TLS to vsftpd (no reuse required): status 0" [ $? = 0 ]
    check "TLS to vsftpd (no reuse required): bytes" arrived single.bin "$vsroot/tls/single.bin"
    kill "$vs" 2>/dev/null
    wait "$vs" 2>/dev/null
    rm -rf "$vsroot"
}

wait_port21() {
    for _ in $(seq 50); do
        (exec 3<>/dev/tcp/127.0.0.1/21) 2>/dev/null && return
        sleep 0.1
    done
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

# Everything the stage needs, so that a fresh clone on a fresh Debian
# machine runs it as it stands: the cross compiler and wine, a host
# compiler for the Linux build it compares with, GoogleTest's sources for
# the Windows unit tests, pyftpdlib with TLS for the servers, the
# namespace tools, and groff and col (bsdextrautils) to render the manual
# page for the ZIP. vsftpd is optional (its TLS case is skipped without it).
# On a fresh machine apt's package lists are empty: they are fetched first.
need=(g++-mingw-w64-x86-64 wine wine64 cmake make g++ libgtest-dev libssl-dev nlohmann-json3-dev openssl
    python3-pyftpdlib python3-openssl iproute2 util-linux groff-base bsdextrautils)
missing=()
for p in "${need[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    step "installing ${missing[*]}"
    sudo=()
    [ "$(id -u)" = 0 ] || sudo=(sudo)
    export DEBIAN_FRONTEND=noninteractive
    "${sudo[@]}" apt-get update -qq || fail "apt-get update"
    "${sudo[@]}" apt-get install -y -qq "${missing[@]}" >/dev/null || fail "cannot install ${missing[*]}"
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
x86_64-w64-mingw32-objdump -p "$BUILD/dorv.exe" | grep "DLL Name" | grep -viqE "kernel32|msvcrt|ws2_32|secur32|crypt32" &&
    fail "dorv.exe needs a DLL beyond the system's"

step "making the release ZIP and unpacking it"
# The version the ZIP must carry is the one the same source prints on Linux.
version=$("$BUILD/host/dorv" -v | sed -n 's/^dorv version: //p')
[ -n "$version" ] || fail "the Linux build printed no version"
rm -f "$BUILD"/dorv-*-win64.zip
(cd "$BUILD" && cpack -G ZIP >"$LOGS/cpack.log" 2>&1) || fail "cpack, see $LOGS/cpack.log"
[ -f "$BUILD/dorv-$version-win64.zip" ] || fail "cpack made no dorv-$version-win64.zip"
rm -rf "$BUILD/zip-check"
mkdir -p "$BUILD/zip-check"
(cd "$BUILD/zip-check" && cmake -E tar xf "$BUILD/dorv-$version-win64.zip") || fail "cannot unpack the ZIP"
export version

step "wine, in a private network namespace"
if [ "$(id -u)" = 0 ]; then ns=(unshare -n); else ns=(unshare -rn); fi
"${ns[@]}" bash "$0" --inside
