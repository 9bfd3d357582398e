#!/usr/bin/env bash
# Builds the Debian package, has lintian check it, installs it on this
# machine with dpkg -i, and checks what a user gets: the installed dorv runs
# and tells the package's version, man finds its page, the licence and the
# changelog are where Debian keeps them, and cmake --install lays out the
# same files under a prefix. Needs root (dpkg).
#   DORV_PKG_BUILD  build directory (default build-pkg)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=$(realpath -m "${DORV_PKG_BUILD:-build-pkg}")
export DEBIAN_FRONTEND=noninteractive

fail() {
    echo "package: FAIL: $*" >&2
    exit 1
}

# Runs a build step quietly; its output is shown only when it fails.
quiet() {
    local log
    log=$(mktemp)
    if ! "$@" >"$log" 2>&1; then
        cat "$log" >&2
        rm -f "$log"
        fail "$*"
    fi
    rm -f "$log"
}

# What the build and the checks need: dpkg-shlibdeps (dpkg-dev) and file for
# the package's Depends, man-db for man -w, lintian for Debian's checks.
missing=()
command -v cmake >/dev/null || missing+=(cmake)
command -v c++ >/dev/null || missing+=(g++)
command -v make >/dev/null || command -v ninja >/dev/null || missing+=(make)
command -v dpkg-shlibdeps >/dev/null || missing+=(dpkg-dev)
command -v file >/dev/null || missing+=(file)
command -v man >/dev/null || missing+=(man-db)
command -v gzip >/dev/null || missing+=(gzip)
dpkg-query -W -f='${Status}' libssl-dev 2>/dev/null | grep -q 'ok installed' || missing+=(libssl-dev)
dpkg-query -W -f='${Status}' nlohmann-json3-dev 2>/dev/null | grep -q 'ok installed' || missing+=(nlohmann-json3-dev)
command -v lintian >/dev/null || missing+=(lintian)
if [ ${#missing[@]} -gt 0 ]; then
    apt-get update -qq
    apt-get install -y -qq "${missing[@]}" >/dev/null
fi

# Minimal images tell dpkg to leave manual pages out (path-exclude in
# /etc/dpkg/dpkg.cfg.d/). A --path-include given on the command line comes
# after those and wins, so dorv's own page is installed without changing the
# machine's settings for other packages.
dpkg_opts=()
if grep -Eqs '^[[:space:]]*path-exclude[[:space:]=]+/usr/share/man' /etc/dpkg/dpkg.cfg /etc/dpkg/dpkg.cfg.d/*; then
    echo "package: dpkg excludes /usr/share/man here; including dorv's page explicitly"
    dpkg_opts+=(--path-include='/usr/share/man/man1/dorv.1*')
fi

# Minimised images also divert man to a stub that only says so; the real
# one is then where the diversion put it.
man="man"
if [ "$(dpkg-divert --truename /usr/bin/man)" != /usr/bin/man ]; then
    man=$(dpkg-divert --truename /usr/bin/man)
    echo "package: man is diverted here; using $man"
fi

generator=()
if [ ! -f "$build/CMakeCache.txt" ] && command -v ninja >/dev/null; then generator=(-G Ninja); fi
quiet cmake -S "$root" -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release -DDORV_TESTS=OFF
quiet cmake --build "$build"
rm -f "$build"/dorv_*.deb
(cd "$build" && quiet cpack -G DEB)

shopt -s nullglob
debs=("$build"/dorv_*_"$(dpkg --print-architecture)".deb)
shopt -u nullglob
[ ${#debs[@]} -eq 1 ] || fail "expected one dorv_<version>_<arch>.deb in $build, found ${#debs[@]}"
deb=${debs[0]}
version=$(dpkg-deb -f "$deb" Version)
[ "$(basename "$deb")" = "dorv_${version}_$(dpkg --print-architecture).deb" ] ||
    fail "package file name $(basename "$deb") does not follow dorv_<version>_<arch>.deb"
for field in Maintainer Description Section Depends; do
    [ -n "$(dpkg-deb -f "$deb" "$field")" ] || fail "control field $field is empty"
done
# -e links OpenSSL: the package must pull in its library.
dpkg-deb -f "$deb" Depends | grep -q 'libssl3' ||
    fail "Depends lacks libssl3: $(dpkg-deb -f "$deb" Depends)"

# Debian's own checks: no error and no warning. Informational and pedantic
# findings are shown too, but do not fail the stage. lintian only advises
# against running as root; that line is left out.
findings=$(lintian --fail-on error,warning --info --pedantic "$deb" 2>&1) ||
    fail "lintian: $(grep -v 'running with root privileges' <<<"$findings")"
findings=$(grep -v 'running with root privileges' <<<"$findings" || true)
if [ -n "$findings" ]; then
    echo "package: lintian notes (not failing):"
    sed 's/^/    /' <<<"$findings"
fi

# lintian checks the machine-readable copyright format (fields, licence
# paragraphs) only in a source package, so a throwaway one is made around
# the file; of its findings, those about the copyright file count.
dep5=$(mktemp -d)
srcdir=$dep5/dorv-$version
mkdir -p "$srcdir/debian/source"
cp "$root/packaging/debian/copyright" "$root/packaging/debian/changelog" "$srcdir/debian/"
echo '3.0 (native)' >"$srcdir/debian/source/format"
cat >"$srcdir/debian/control" <<EOF
Source: dorv
Section: net
Priority: optional
Maintainer: $(dpkg-deb -f "$deb" Maintainer)
Standards-Version: 4.6.2

Package: dorv
Architecture: any
Description: $(dpkg-deb -f "$deb" Description | head -n 1)
 The source package only carries the copyright file for lintian.
EOF
printf '#!/usr/bin/make -f\n%%:\n\tdh $@\n' >"$srcdir/debian/rules"
chmod +x "$srcdir/debian/rules"
(cd "$dep5" && quiet dpkg-source -b "dorv-$version")
copyright_findings=$(lintian --pedantic "$dep5/dorv_$version.dsc" 2>&1 | grep -i 'copyright' || true)
rm -rf "$dep5"
[ -z "$copyright_findings" ] || fail "lintian on the copyright file: $copyright_findings"

# A dorv that was installed before stays installed (at this version); one
# installed only for the check is removed again afterwards.
was_installed=0
if dpkg-query -W -f='${Status}' dorv 2>/dev/null | grep -q 'ok installed'; then was_installed=1; fi
prefix=$(mktemp -d)
cleanup() {
    rm -rf "$prefix"
    if [ "$was_installed" = 0 ]; then dpkg -r dorv >/dev/null 2>&1 || true; fi
}
trap cleanup EXIT

dpkg "${dpkg_opts[@]}" -i "$deb" >/dev/null || fail "dpkg -i $deb"
for f in /usr/bin/dorv /usr/share/man/man1/dorv.1.gz /usr/share/doc/dorv/copyright \
    /usr/share/doc/dorv/changelog.gz; do
    dpkg -L dorv | grep -qx "$f" || fail "the package does not list $f"
    [ -f "$f" ] || fail "$f was not installed"
done
got=$(/usr/bin/dorv -v) || fail "/usr/bin/dorv -v exited with $?"
[ "$got" = "dorv version: $version" ] || fail "/usr/bin/dorv -v printed '$got', not 'dorv version: $version'"
# The README's commands and file names name this version.
stale=$(grep -noE 'dorv( version: |[_ -])[0-9]+\.[0-9]+\.[0-9]+' "$root/README.md" | grep -vF -- "$version" || true)
[ -z "$stale" ] || fail "README.md names another version than $version: $stale"
# The package's version is the changelog's latest entry, and the licence is
# the one the copyright file names.
latest=$(zcat /usr/share/doc/dorv/changelog.gz | head -n 1)
[[ "$latest" == "dorv ($version) "* ]] || fail "the changelog's latest entry is '$latest', not version $version"
grep -qx 'License: Expat' /usr/share/doc/dorv/copyright || fail "the copyright file names no Expat (MIT) licence"
page=$("$man" -w dorv) || fail "man -w dorv found no page"
[ "$page" = /usr/share/man/man1/dorv.1.gz ] || fail "man -w dorv gave $page"
# The page must render, with its sections, and without groff warnings.
warnings=$(MANWIDTH=80 "$man" dorv 2>&1 >/dev/null) || fail "man dorv failed"
[ -z "$warnings" ] || fail "man dorv warned: $warnings"
rendered=$(MANWIDTH=80 "$man" -P cat dorv 2>/dev/null)
for section in SYNOPSIS OPTIONS "EXIT STATUS" LIMITS EXAMPLES; do
    grep -q "^$section" <<<"$rendered" || fail "man dorv has no $section section"
done
# The page's footer names the version, and it tells what -v prints.
grep -q "^dorv $version " <<<"$(tail -n 1 <<<"$rendered")" || fail "man dorv's footer does not name dorv $version"
grep -q "dorv version: $version" <<<"$rendered" || fail "man dorv does not show what -v prints ($version)"
# Every option the program's usage lists, by its letter and its long name
# ("-u --user"; "--help" has a long name only), has an entry of its own in
# the page's OPTIONS section naming the same two, and the README's table a
# row; no entry or row names an option, or a pairing, the program lacks.
help_text=$(/usr/bin/dorv --help)
usage_opts=$(sed -nE 's/^\t(-[A-Za-z]), (--[a-z][-a-z]*)\)\*? .*/\1 \2/p; s/^\t(--[a-z][-a-z]*)\)\*? .*/\1/p' <<<"$help_text" | sort)
[ -n "$usage_opts" ] || fail "dorv --help lists no options"
[ "$(wc -l <<<"$usage_opts")" = "$(grep -c $'^\t-' <<<"$help_text")" ] ||
    fail "dorv --help has option lines not of the form '-X, --name)' or '--name)'"
grep -qx -- '--help' <<<"$usage_opts" || fail "dorv --help does not list --help"
grep -q -- ' --version$' <<<"$usage_opts" || fail "dorv --help does not list --version"
page_heads=$(sed -n '/^\.SH OPTIONS/,/^\.SH /p' "$root/man/dorv.1" |
    awk 'prev == ".TP" && /^\.BI? "?\\-/ { print } { prev = $0 }' |
    sed -E 's/^\.BI? //; s/[\\"]//g')
page_opts=$(sed -nE 's/^(-[A-Za-z]), (--[a-z][-a-z]*)( .*)?$/\1 \2/p; s/^(--[a-z][-a-z]*)( .*)?$/\1/p' <<<"$page_heads" | sort)
[ "$(wc -l <<<"$page_opts")" = "$(wc -l <<<"$page_heads")" ] ||
    fail "the manual page has option entries not of the form '-X, --name' or '--name': $(grep -vE '^(-[A-Za-z], )?--[a-z]' <<<"$page_heads" | tr '\n' ' ')"
[ "$usage_opts" = "$page_opts" ] ||
    fail "the manual page's option entries differ from dorv --help: $(diff <(echo "$usage_opts") <(echo "$page_opts") | grep '^[<>]' | tr '\n' ' ')"
# The README's table of options likewise: "| `-u user`, `--user=user` |".
readme_rows=$(awk '/^\| Option \| Meaning/ { on = 1; next } on && !/^\|/ { exit } on && !/^\|---/' "$root/README.md")
readme_opts=$(sed -nE 's/^\| `(-[A-Za-z])( [a-z]+)?`, `(--[a-z][-a-z]*)(=[a-z]+)?` \|.*/\1 \3/p; s/^\| `(--[a-z][-a-z]*)(=[a-z]+)?` \|.*/\1/p' <<<"$readme_rows" | sort)
[ "$(wc -l <<<"$readme_opts")" = "$(wc -l <<<"$readme_rows")" ] ||
    fail "the README's table of options has rows not of the form '| \`-X value\`, \`--name=value\` |' or '| \`--name\` |'"
[ "$usage_opts" = "$readme_opts" ] ||
    fail "the README's table of options differs from dorv --help: $(diff <(echo "$usage_opts") <(echo "$readme_opts") | grep '^[<>]' | tr '\n' ' ')"

quiet cmake --install "$build" --prefix "$prefix"
[ -x "$prefix/bin/dorv" ] || fail "cmake --install put no executable bin/dorv"
shopt -s nullglob
pages=("$prefix"/share/man/man1/dorv.1*)
shopt -u nullglob
[ ${#pages[@]} -eq 1 ] || fail "cmake --install put ${#pages[@]} pages under share/man/man1, not one"
[ "$("$prefix/bin/dorv" -v)" = "dorv version: $version" ] || fail "the prefix's dorv -v is wrong"

[ -f "$prefix/share/doc/dorv/copyright" ] || fail "cmake --install put no share/doc/dorv/copyright"

echo "package: PASS $(basename "$deb"): lintian clean; installs /usr/bin/dorv ($got), $page," \
    "the copyright file and changelog.gz; cmake --install gives bin/dorv and share/man/man1/$(basename "${pages[0]}")"
