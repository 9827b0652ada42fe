#!/usr/bin/env bash
# Installs the program into a folder of its own and starts it through bin/quendro on weston's
# headless Wayland compositor, reading the requests it sends (WAYLAND_DEBUG):
#  1. with the settings file as installed: one window, titled "Quendro", whose app_id is the
#     application id; no box, and the settings file is not written;
#  2. with a directory in the settings file's place: the "Could not write" box comes first,
#     captioned with the program file's name "Quendro", not the link's "quendro".
# Exit status 77 (skipped) when weston or Qt's Wayland plugin is not there.
# Usage: wayland_start.sh BUILD_DIR WORK_DIR APP_ID QT_PLUGIN_DIR
set -euo pipefail
build=$1 work=$2 id=$3 plugins=$4

if ! command -v weston >/dev/null; then
    echo "SKIP: weston is not installed (Debian package weston)"
    exit 77
fi
if [ ! -e "$plugins/platforms/libqwayland-generic.so" ]; then
    echo "SKIP: Qt's Wayland platform plugin is not installed (Debian package qt6-wayland)"
    exit 77
fi

rm -rf "$work"
mkdir -p "$work/runtime"
chmod 700 "$work/runtime"
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null

export XDG_RUNTIME_DIR=$work/runtime
unset DISPLAY WAYLAND_SOCKET
socket=quendro-test
weston_pid=""
weston_start=""
program_pid=""
program_start=""
# The start time of process $1 (field 22 of its stat; the name before may hold spaces), empty
# once it is gone. The shell collects its children as they end and their numbers pass to other
# programs (other tests run beside this one): a process is ours while its start time is the one
# taken when it was started.
started_at() {
    local s
    { read -r s <"/proc/$1/stat"; } 2>/dev/null || return 0
    s=${s##*) }
    set -- $s
    echo "${20}"
}
# runs PID START: whether PID is still the process started at START.
runs() { [ -n "$1" ] && [ "$(started_at "$1")" = "$2" ]; }
# stop PID START: SIGTERM to PID while it is that process, and its collection.
stop() {
    if runs "$1" "$2"; then kill "$1" 2>/dev/null || true; fi
    if [ -n "$1" ]; then wait "$1" 2>/dev/null || true; fi
}
cleanup() {
    stop "$program_pid" "$program_start"
    stop "$weston_pid" "$weston_start"
    return 0
}
trap cleanup EXIT

weston --backend=headless-backend.so --socket=$socket --idle-time=0 --no-config \
    >"$work/weston.log" 2>&1 &
weston_pid=$!
weston_start=$(started_at "$weston_pid")
for _ in $(seq 100); do
    [ -S "$XDG_RUNTIME_DIR/$socket" ] && break
    runs "$weston_pid" "$weston_start" || break
    sleep 0.05
done
if [ ! -S "$XDG_RUNTIME_DIR/$socket" ]; then
    echo "SKIP: weston's headless backend did not start:"
    tail -5 "$work/weston.log"
    exit 77
fi

failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

# run NAME: starts bin/quendro, waits until a window has its app_id (and a little longer for
# any second one), stops it, and leaves the request log in $work/NAME.log.
run() {
    local log=$work/$1.log
    WAYLAND_DISPLAY=$socket QT_QPA_PLATFORM=wayland WAYLAND_DEBUG=1 \
        QT_LOGGING_RULES='qt.qpa.*=false' "$prefix/bin/quendro" >"$log" 2>&1 &
    program_pid=$!
    program_start=$(started_at "$program_pid")
    local i
    for i in $(seq 200); do
        grep -q 'set_app_id(' "$log" && break
        runs "$program_pid" "$program_start" || break
        sleep 0.05
    done
    sleep 1
    if ! runs "$program_pid" "$program_start"; then
        fail "$1: the program ended on its own:"
        grep -v '^\[' "$log" | tail -5
    fi
    stop "$program_pid" "$program_start"
    program_pid=""
}
# The quoted arguments of one kind of request, one a line.
requests() {
    sed -n "s/.*-> xdg_toplevel@[0-9]*\.$2(\"\(.*\)\")$/\1/p" "$work/$1.log"
}

# The first window's minimum size.
min_size() {
    sed -n 's/.*-> xdg_toplevel@[0-9]*\.set_min_size(\(.*\))$/\1/p' "$work/$1.log" | head -1
}

settings=$prefix/lib/quendro/Quendro.ini
cp -p "$settings" "$work/Quendro.ini.installed"
run installed
titles=$(requests installed set_title | paste -sd,)
ids=$(requests installed set_app_id | sort -u | paste -sd,)
[ "$titles" = "Quendro" ] || fail "installed: windows titled '$titles', expected the main window alone"
[ "$ids" = "$id" ] || fail "installed: app_id '$ids', expected '$id'"
cmp -s "$settings" "$work/Quendro.ini.installed" || fail "installed: the settings file was written"
[ "$(stat -c %Y "$settings")" = "$(stat -c %Y "$work/Quendro.ini.installed")" ] ||
    fail "installed: the settings file was touched"

rm "$settings"
mkdir "$settings"
run unwritable
# The box is modal and comes before the main window is shown: the one window, sized unlike
# the main window.
titles=$(requests unwritable set_title | paste -sd,)
ids=$(requests unwritable set_app_id | sort -u | paste -sd,)
[ "$titles" = "Quendro" ] || fail "unwritable: windows titled '$titles', expected the box captioned Quendro"
[ "$(min_size unwritable)" != "$(min_size installed)" ] ||
    fail "unwritable: the window has the main window's size, $(min_size installed): no box"
[ "$ids" = "$id" ] || fail "unwritable: app_id '$ids', expected '$id'"

if [ "$failures" -ne 0 ]; then
    echo "request logs: $work/installed.log, $work/unwritable.log"
    exit 1
fi
echo "started on Wayland with app_id $id"
