#!/usr/bin/env bash
# The README's commands as a newcomer runs them, on a fresh minimal Debian 12
# (debootstrap --variant=minbase bookworm, from this machine's own apt sources): root and an
# ordinary user each clone this repository into their home and run them there (inside.sh
# says in which order, and what each must show). Needs root: it builds the system and enters
# it with chroot, in a mount namespace of its own, so that its /proc, /dev and /sys mounts
# end with it whatever happens.
#
# The bare system is kept as a tarball in $QUENDRO_FRESH_CACHE (default
# /var/cache/quendro/fresh-debian), named by what debootstrap was given, and the packages
# apt downloads are kept there too: a second run builds nothing and downloads nothing it
# already has, but still installs every package, as a fresh system must.
# Exit status 77 (skipped) when not root.
# Usage: tests/newcomer/run.sh [WORK_DIR]
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source_tree=$(cd "$here/../.." && pwd)
suite=bookworm

if [ "$(id -u)" -ne 0 ]; then
    echo "SKIP: building a Debian system and entering it with chroot needs root"
    exit 77
fi
QUENDRO_PACKAGES="debootstrap git" source "$source_tree/tools/setup.sh"

# The first Debian mirror this machine's apt knows for the suite (one-line or deb822 form).
mirror=$(
    cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null |
        sed -n "s,^deb \(\[[^]]*\] \)\?\([^ ]*\) $suite .*,\2,p"
    for f in /etc/apt/sources.list.d/*.sources; do
        [ -f "$f" ] || continue
        awk -v suite="$suite" '
            /^[ \t]*$/ { if (uri != "" && ok) print uri; uri = ""; ok = 0; next }
            tolower($1) == "uris:" { uri = $2 }
            tolower($1) == "suites:" { for (i = 2; i <= NF; i++) if ($i == suite) ok = 1 }
            END { if (uri != "" && ok) print uri }' "$f"
    done
)
mirror=$(head -n 1 <<<"$mirror")
[ -n "$mirror" ] || { echo "FAIL: no apt source for $suite in /etc/apt/sources.list*"; exit 1; }
host=$(sed -E 's,^[a-z]+://([^/]+).*,\1,' <<<"$mirror")

cache=${QUENDRO_FRESH_CACHE:-/var/cache/quendro/fresh-debian}
mkdir -p "$cache/archives"
key=$(printf '%s\n' "$suite" minbase "$mirror" "$(dpkg-query -W -f='${Version}' debootstrap)" |
    sha256sum | cut -c1-16)
tarball=$cache/$suite-minbase-$key.tar

work=${1:-}
own_work=false
if [ -z "$work" ]; then
    work=$(mktemp -d /var/tmp/quendro-fresh.XXXXXX)
    own_work=true
fi
mkdir -p "$work"
work=$(cd "$work" && pwd)
target=$work/root
ns_pid=""
cleanup() {
    local status=$?
    set +e
    [ -n "$ns_pid" ] && kill -KILL "$ns_pid" 2>/dev/null && wait "$ns_pid" 2>/dev/null
    # The mounts live in the namespace and end with it; should any be seen here, they go
    # first, and the removal never crosses into another file system.
    if [ -d "$target" ]; then
        findmnt -rn -o TARGET | grep -F "$target" | sort -r | while read -r m; do
            umount -l "$m" || true
        done
        rm -rf --one-file-system "$target"
    fi
    exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP

started=$SECONDS
rm -rf --one-file-system "$target"
if [ -f "$tarball" ]; then
    echo "== The minimal $suite system, from $tarball"
    mkdir "$target"
    tar -C "$target" -xpf "$tarball"
else
    echo "== A minimal $suite system from $mirror (debootstrap --variant=minbase)"
    if ! debootstrap --variant=minbase "$suite" "$target" "$mirror" >"$work/debootstrap.log" 2>&1; then
        tail -20 "$work/debootstrap.log"
        echo "FAIL: debootstrap failed (log: $work/debootstrap.log)"
        exit 1
    fi
    # Written under another name and renamed, so that a run beside this one never reads
    # half a tarball.
    partial=$(mktemp "$cache/.partial.XXXXXX")
    tar -C "$target" -cpf "$partial" .
    mv "$partial" "$tarball"
fi
echo "   ($((SECONDS - started)) s)"

# apt inside sees the Debian sources this machine uses (deb822 or one-line files that name
# the mirror's host), the settings that let it read them, and the name server.
rm -f "$target/etc/apt/sources.list"
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] && grep -q "://$host/" "$f" && cp "$f" "$target/etc/apt/sources.list.d/host-$(basename "$f")"
done
[ -e "$target/etc/apt/sources.list.d/host-sources.list" ] &&
    mv "$target/etc/apt/sources.list.d/host-sources.list" "$target/etc/apt/sources.list.d/host.list"
apt-config dump | grep -E '^Acquire::(Check-Valid-Until|Check-Date|https?::Proxy) ' \
    >"$target/etc/apt/apt.conf.d/50host" || true
cp -L /etc/resolv.conf "$target/etc/resolv.conf" 2>/dev/null || true
# The packages earlier runs downloaded, copied in (linked where the file system allows) in
# place of debootstrap's own: each run has its own apt cache and lock.
find "$target/var/cache/apt/archives" -maxdepth 1 -name '*.deb' -delete
cp -al "$cache/archives/." "$target/var/cache/apt/archives/" 2>/dev/null ||
    cp -a "$cache/archives/." "$target/var/cache/apt/archives/"

# The repository as committed, which both users clone.
git clone -q --bare "$source_tree" "$target/srv/quendro.git"
chmod -R a+rX "$target/srv/quendro.git"
cp "$here/inside.sh" "$target/srv/inside.sh"

echo "== The README's commands in the fresh system"
unshare --mount --propagation private --pid --fork --kill-child -- bash -c '
    set -e
    mount -t proc proc "$1/proc"
    mount --rbind /dev "$1/dev"
    mount --rbind /sys "$1/sys"
    exec chroot "$1" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 \
        CI="$2" QUENDRO_FRESH_USER_TESTS="$3" HOME=/root bash /srv/inside.sh
' _ "$target" "${CI:-}" "${QUENDRO_FRESH_USER_TESTS:-}" </dev/null &
ns_pid=$!
status=0
wait "$ns_pid" || status=$?
ns_pid=""
rm -rf "$work/logs"
cp -r "$target/var/log/newcomer" "$work/logs" 2>/dev/null || true

# What was downloaded this time, for the next run.
for f in "$target"/var/cache/apt/archives/*.deb; do
    b=$(basename "$f")
    [ -f "$f" ] && [ ! -e "$cache/archives/$b" ] || continue
    cp "$f" "$cache/archives/.$b" && mv "$cache/archives/.$b" "$cache/archives/$b"
done

echo "== Fresh $suite system: $((SECONDS - started)) s in all"
[ "$status" -eq 0 ] || { echo "FAIL: the README's commands failed in the fresh system (logs: $work/logs)"; exit 1; }
$own_work && rm -rf --one-file-system "$work"
echo "the README's commands work on a fresh minimal $suite, as root and as an ordinary user"
