# Installs the Debian packages named as arguments when any is missing.
# Sourced by the other tools; uses sudo when not root.
need_packages() {
    local missing=()
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    local sudo=""
    [ "$(id -u)" -eq 0 ] || sudo=sudo
    echo "Installing: ${missing[*]}"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
}

# Runs a command in a private network namespace with loopback up, so a
# server there can take port 21 without touching the host's network.
in_private_net() {
    local flags=-n
    [ "$(id -u)" -eq 0 ] || flags=-rn
    unshare $flags sh -c 'ip link set lo up && exec "$@"' sh "$@"
}

# Unpacks a Debian package into a directory once, without installing it
# (for a server whose package conflicts with one that is installed). The
# directory is complete when it holds .unpacked.
need_unpacked() {
    local package=$1 dir=$2
    [ -e "$dir/.unpacked" ] && return 0
    local sudo=""
    [ "$(id -u)" -eq 0 ] || sudo=sudo
    local tmp
    tmp=$(mktemp -d)
    echo "Unpacking $package into $dir"
    # apt's sandbox user must be able to write the downloaded file.
    chmod 755 "$tmp"
    (cd "$tmp" && apt-get download -qq "$package" 2>/dev/null) ||
        { $sudo apt-get update -qq && (cd "$tmp" && apt-get download -qq "$package"); }
    $sudo rm -rf "$dir.new"
    $sudo mkdir -p "$dir.new"
    $sudo dpkg -x "$tmp"/"${package}"_*.deb "$dir.new"
    $sudo touch "$dir.new/.unpacked"
    $sudo rm -rf "$dir"
    $sudo mv "$dir.new" "$dir"
    rm -rf "$tmp"
}
