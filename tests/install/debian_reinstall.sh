#!/usr/bin/env bash
# The administrator's settings through the package's life, on this machine's real dpkg:
# installs the package, changes the decoder path with the program's own settings writer
# through /usr/lib/quendro/Quendro.ini (the link to the conffile /etc/quendro/Quendro.ini),
# reinstalls, upgrades to a higher version (the same package repacked), and finds the
# change each time without a conffile question; restores the file after the administrator
# deleted it, with the command the manual page gives; then purges, which removes it. Leaves the
# system as it found it: it runs only where quendro is not installed and installing it adds
# no other package, and purges it at the end, whatever happened.
# Exit status 77 (skipped) when not root, or when the system is not in that state.
# Usage: debian_reinstall.sh DEB SETTINGSWRITER WORK_DIR
set -euo pipefail
deb=$1 writer=$2 work=$3

if [ "$(id -u)" -ne 0 ]; then
    echo "SKIP: installing the package needs root"
    exit 77
fi
[ -f "$deb" ] || { echo "FAIL: no $deb: the debian_package_build test did not make it"; exit 1; }
# One run at a time on a machine: two checkouts' suites installing, changing and purging the
# same system package at once would see each other's files (the checks below included).
lock=/run/lock/quendro-debian-reinstall.lock
[ -d /run/lock ] || lock=/tmp/quendro-debian-reinstall.lock
exec 9>"$lock"
if ! flock -w 300 9; then
    echo "SKIP: another run of this test held the machine's package for 5 minutes"
    exit 77
fi
status=$(dpkg-query -W -f='${db:Status-Abbrev}' quendro 2>/dev/null || true)
if [ -n "${status// /}" ] && [ "${status:1:1}" != n ]; then
    echo "SKIP: quendro is installed on this machine (dpkg status '$status'); this test would replace it"
    exit 77
fi
if [ -e /etc/quendro ] || [ -e /usr/lib/quendro ]; then
    echo "SKIP: /etc/quendro or /usr/lib/quendro is there already; this test would change it"
    exit 77
fi

export DEBIAN_FRONTEND=noninteractive
apt=(apt-get -q -y --no-install-recommends -o DPkg::Lock::Timeout=300)
rm -rf "$work"
mkdir -p "$work"
# apt's download user must be able to read the package.
cp "$deb" "$work/quendro.deb"
chmod 644 "$work/quendro.deb"
chmod 755 "$work"
deb=$work/quendro.deb

others=$("${apt[@]}" install --simulate "$deb" </dev/null 2>/dev/null |
    sed -n 's/^Inst \([^ ]*\) .*/\1/p' | grep -vx quendro || true)
if [ -n "$others" ]; then
    echo "SKIP: installing the package would also install: $(echo $others)"
    exit 77
fi

installed=false
cleanup() {
    if $installed || dpkg-query -W quendro >/dev/null 2>&1; then
        "${apt[@]}" purge quendro </dev/null >"$work/cleanup.log" 2>&1 ||
            dpkg --purge quendro >>"$work/cleanup.log" 2>&1 || true
    fi
}
trap cleanup EXIT

failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}
# apt_step NAME ARGS...: runs apt-get, fails on an error or a conffile question.
apt_step() {
    local name=$1
    shift
    if ! "${apt[@]}" "$@" </dev/null >"$work/$name.log" 2>&1; then
        echo "FAIL: apt-get $* failed:"
        tail -20 "$work/$name.log"
        exit 1
    fi
    if grep -q "Configuration file '/etc/quendro/Quendro.ini'" "$work/$name.log"; then
        fail "$name: dpkg asked about the conffile"
    fi
}
# expect_settings WHEN CONTENT: the link in place, the conffile holding CONTENT, and
# nothing else in either folder.
expect_settings() {
    local when=$1 wanted=$2
    [ "$(readlink /usr/lib/quendro/Quendro.ini)" = /etc/quendro/Quendro.ini ] ||
        fail "$when: /usr/lib/quendro/Quendro.ini is not the link to /etc/quendro/Quendro.ini"
    [ -f /etc/quendro/Quendro.ini ] && [ ! -L /etc/quendro/Quendro.ini ] ||
        fail "$when: /etc/quendro/Quendro.ini is not a plain file"
    [ "$(cat /etc/quendro/Quendro.ini 2>/dev/null)" = "$wanted" ] ||
        fail "$when: /etc/quendro/Quendro.ini holds '$(cat -A /etc/quendro/Quendro.ini 2>&1)'"
    [ "$(ls -A /etc/quendro | paste -sd,)" = Quendro.ini ] ||
        fail "$when: /etc/quendro holds $(ls -A /etc/quendro | paste -sd,)"
    [ "$(ls -A /usr/lib/quendro | paste -sd,)" = Quendro,Quendro.ini,mppdec.exe ] ||
        fail "$when: /usr/lib/quendro holds $(ls -A /usr/lib/quendro | paste -sd,)"
}

installed=true
apt_step install install "$deb"
expect_settings "installed" $'[SETTINGS]\r\nMPC=/usr/lib/quendro/mppdec.exe\r'

# Root chooses another decoder, as Settings would store it: through the program's path.
changed=$'[SETTINGS]\r\nMPC=/usr/bin/mpcdec\r'
"$writer" /usr/lib/quendro/Quendro.ini /usr/bin/mpcdec ||
    fail "the settings writer could not write through the link"
expect_settings "changed" "$changed"

apt_step reinstall install --reinstall "$deb"
expect_settings "after the reinstall" "$changed"

# An upgrade: the same package under a higher Debian revision (its conffile unchanged, as in most
# upgrades). dpkg keeps the administrator's file.
mkdir "$work/upgrade"
dpkg-deb -R "$deb" "$work/upgrade/tree"
version=$(dpkg-deb --field "$deb" Version)
sed -i "s/^Version: .*/Version: ${version%-*}-9999/" "$work/upgrade/tree/DEBIAN/control"
dpkg-deb --root-owner-group -b "$work/upgrade/tree" "$work/upgrade/quendro-next.deb" >/dev/null
chmod 644 "$work/upgrade/quendro-next.deb"
chmod 755 "$work/upgrade"
apt_step upgrade install "$work/upgrade/quendro-next.deb"
[ "$(dpkg-query -W -f='${Version}' quendro)" = "${version%-*}-9999" ] || fail "the upgrade did not happen"
expect_settings "after the upgrade" "$changed"

# The administrator deletes the file. dpkg keeps that deletion through a plain reinstall, as it
# keeps any change to a conffile; the command the manual page and the README give puts the
# package's own file back.
next=$work/upgrade/quendro-next.deb
rm /etc/quendro/Quendro.ini
apt_step reinstall-after-deletion install --reinstall "$next"
[ ! -e /etc/quendro/Quendro.ini ] ||
    fail "a plain reinstall brought the deleted settings file back: the manual page says it does not"
# dpkg says what it does with the missing conffile: not a question, so no apt_step here.
if ! "${apt[@]}" install --reinstall -o Dpkg::Options::=--force-confmiss "$next" </dev/null \
    >"$work/restore.log" 2>&1; then
    echo "FAIL: the reinstall with --force-confmiss failed:"
    tail -20 "$work/restore.log"
    exit 1
fi
expect_settings "after the reinstall with --force-confmiss" $'[SETTINGS]\r\nMPC=/usr/lib/quendro/mppdec.exe\r'

apt_step purge purge quendro
installed=false
status=$(dpkg-query -W -f='${db:Status-Abbrev}' quendro 2>/dev/null || true)
[ -z "${status// /}" ] || [ "${status:1:1}" = n ] ||
    fail "after the purge dpkg still has quendro as '$status'"
for gone in /etc/quendro /usr/lib/quendro /usr/bin/quendro; do
    [ ! -e "$gone" ] && [ ! -L "$gone" ] || fail "after the purge $gone is still there"
done

[ "$failures" -eq 0 ] || { echo "logs: $work"; exit 1; }
echo "the administrator's decoder path survived a reinstall and an upgrade; a deleted file came back with --force-confmiss; the purge removed it"
