#!/usr/bin/env bash
# Run by run.sh as root inside a fresh minimal Debian 12, with this repository in
# /srv/quendro.git: the README's path, followed as written.
#  1. Root installs git, as the README's first lines say.
#  2. An ordinary user (no sudo on a minimal system) clones it into their home and runs
#     ./start.sh --build-only: it must stop and print the apt-get line to run as root. Root
#     runs that line exactly as printed, and the user's ./start.sh --build-only then builds.
#  3. Root clones it into /root/quendro and runs ./start.sh --build-only, tools/package.sh
#     and ./test.sh --setup-only, which install what the package and the tests need.
#  4. The user runs tools/package.sh and ./test.sh --setup-only with what root installed.
#  5. Root runs the package's own tests (debian/tests) with autopkgtest on the installed
#     package, and the user the whole ./test.sh (unless QUENDRO_FRESH_USER_TESTS=setup).
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
user=newcomer
repo=/srv/quendro.git
log=/var/log/newcomer
mkdir -p "$log"

started=$SECONDS
step_started=""
# step TEXT: ends the step before (its time) and names the next.
step() {
    [ -n "$step_started" ] && echo "   ($((SECONDS - step_started)) s)"
    echo "== $*"
    step_started=$SECONDS
}
last=""
fail() {
    [ -n "$last" ] && tail -n 30 "$log/$last.log"
    echo "FAIL: $* (logs: $log in the fresh system)"
    exit 1
}
# as_user NAME COMMAND: runs COMMAND in the user's home with a login's plain environment,
# its output in $log/NAME.log.
as_user() {
    last=$1
    shift
    runuser -u "$user" -- env -i HOME=/home/$user USER=$user LOGNAME=$user \
        PATH=/usr/local/bin:/usr/bin:/bin LANG=C.UTF-8 CI="${CI:-}" \
        bash -c "cd && $*" </dev/null >"$log/$last.log" 2>&1
}
# as_root NAME COMMAND: the same for root, in /root.
as_root() {
    last=$1
    shift
    (cd /root && bash -c "$*") </dev/null >"$log/$last.log" 2>&1
}
# The number of packages an apt-get log says it installed.
installed_count() {
    sed -n 's/.* \([0-9]*\) newly installed.*/\1/p' "$log/$1.log" | tail -n 1
}

step "root: apt-get install git"
as_root update "apt-get update -q" || fail "apt-get update"
as_root git "apt-get install -y git" || fail "apt-get install git"
useradd -m -s /bin/bash "$user"
# The user's own copy to clone from, as from a server: git refuses another user's
# repository.
cp -a "$repo" /srv/quendro-$user.git
chown -R "$user:" /srv/quendro-$user.git

step "user: git clone, ./start.sh --build-only without the packages"
as_user user-clone "git clone -q /srv/quendro-$user.git quendro" || fail "the user's git clone"
if as_user user-start-hint "cd quendro && ./start.sh --build-only"; then
    fail "./start.sh --build-only passed for a user without the packages or sudo"
fi
line=$(sed -n 's/^  \(apt-get .*\)$/\1/p' "$log/user-start-hint.log")
[ "$(wc -l <<<"$line")" -eq 1 ] && [ -n "$line" ] ||
    fail "./start.sh printed no apt-get line to run as root"
case $line in
*" install --no-install-recommends "*) ;;
*) fail "the printed line installs Recommends too: $line" ;;
esac

step "root: the printed line, as printed: $line"
# Yes to apt's question, and nothing else added to the line.
echo 'APT::Get::Assume-Yes "true";' >/etc/apt/assume-yes.conf
APT_CONFIG=/etc/apt/assume-yes.conf as_root hint "$line" || fail "the printed line failed"
echo "   it installed $(installed_count hint) packages"

step "user: ./start.sh --build-only"
as_user user-start "cd quendro && ./start.sh --build-only" || fail "the user's ./start.sh --build-only"
[ -x /home/$user/quendro/build/app/Quendro ] || fail "the user's build made no program"

step "root: git clone into /root/quendro, ./start.sh --build-only"
as_root root-clone "git clone -q $repo quendro" || fail "root's git clone"
as_root root-start "cd quendro && ./start.sh --build-only" || fail "root's ./start.sh --build-only"
[ -x /root/quendro/build/app/Quendro ] || fail "root's build made no program"

step "root: tools/package.sh"
as_root root-package "cd quendro && tools/package.sh" || fail "root's tools/package.sh"
echo "   it installed $(installed_count root-package) packages"
arch=$(dpkg --print-architecture)
ls /root/quendro/build/quendro_*_"$arch".deb /root/quendro/build/quendro-dbgsym_*_"$arch".deb >/dev/null ||
    fail "root's tools/package.sh left no package in build/"

step "root: ./test.sh --setup-only"
as_root root-setup "cd quendro && ./test.sh --setup-only" || fail "root's ./test.sh --setup-only"
echo "   it installed $(installed_count root-setup) packages"

step "user: tools/package.sh"
as_user user-package "cd quendro && tools/package.sh" || fail "the user's tools/package.sh"
ls /home/$user/quendro/build/quendro_*_"$arch".deb >/dev/null || fail "the user's tools/package.sh left no package"
cmp /root/quendro/build/quendro_*_"$arch".deb /home/$user/quendro/build/quendro_*_"$arch".deb ||
    fail "root's and the user's packages differ"

step "user: ./test.sh --setup-only"
as_user user-setup "cd quendro && ./test.sh --setup-only" || fail "the user's ./test.sh --setup-only"
grep -q '^Installing' "$log/user-setup.log" && fail "root's ./test.sh --setup-only left packages out"

# The last two both run, whatever the other gives.
failures=0
step "root: autopkgtest on root's package"
deb=$(ls /root/quendro/build/quendro_*_"$arch".deb)
# Exit status 0: every test passed, none skipped.
if ! as_root autopkgtest-install "apt-get install -y -q --no-install-recommends autopkgtest"; then
    echo "FAIL: apt-get install autopkgtest"
    failures=$((failures + 1))
elif ! as_root autopkgtest "autopkgtest $deb /root/quendro -- null" ||
    ! grep -qE '^convert-folder +PASS' "$log/autopkgtest.log"; then
    tail -n 30 "$log/autopkgtest.log"
    echo "FAIL: autopkgtest"
    failures=$((failures + 1))
else
    echo "   autopkgtest: convert-folder PASS"
fi

if [ "${QUENDRO_FRESH_USER_TESTS:-full}" != setup ]; then
    step "user: ./test.sh"
    if as_user user-test "cd quendro && ./test.sh"; then
        tail -n 1 "$log/user-test.log"
    else
        grep -E '\*\*\*Failed|\(Failed\)|Timeout|^FAIL|^quendro: ' "$log/user-test.log" | tail -n 40
        echo "FAIL: the user's ./test.sh"
        failures=$((failures + 1))
    fi
fi
[ "$failures" -eq 0 ] || { last=""; fail "$failures of the last steps"; }
step "all done in $((SECONDS - started)) s"
