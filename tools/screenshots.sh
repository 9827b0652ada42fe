#!/usr/bin/env bash
# Remakes the README's screenshots under a real X server (Xvfb with openbox), as a user
# would see the windows: the main window and the About box, and the About box once more on
# a dark colour scheme (GTK's Adwaita dark, through Qt's GTK platform theme).
# Needs: xvfb openbox xdotool imagemagick qt6-gtk-platformtheme gnome-themes-extra
# (installed when missing).
set -euo pipefail
QUENDRO_PACKAGES="xvfb openbox xdotool imagemagick x11-utils qt6-gtk-platformtheme gnome-themes-extra"
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
quendro_build "$QUENDRO_BUILD"

out=$QUENDRO_ROOT/docs/images
mkdir -p "$out"
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT

# The program in a folder of its own with the decoder link beside it, so the shots show a
# first start with the decoder found.
mkdir "$work/Quendro"
cp "$QUENDRO_BUILD/app/Quendro" "$work/Quendro/Quendro"
ln -s "$(command -v mpcdec)" "$work/Quendro/mppdec.exe"

# A display of its own: Xvfb picks a free number and tells it.
exec {displayfd}<> <(:)
Xvfb -displayfd "$displayfd" -screen 0 640x400x24 -nolisten tcp >/dev/null 2>&1 &
read -r -u "$displayfd" number
export DISPLAY=:$number
openbox >/dev/null 2>&1 &
sleep 1
xsetroot -solid '#5a6b7d' 2>/dev/null || true

# window TITLE: the id of the visible window of that title, once it is there.
window() {
    xdotool search --sync --onlyvisible --name "^$1\$" | head -n 1
}

# shot NAME TITLE: that window, with the window manager's frame.
shot() {
    local id
    id=$(window "$2")
    sleep 0.5
    import -window "$id" -frame "$out/$1.png"
}

# about NAME: opens the About box from the keyboard, as a user would (Tab from Convert to
# About, Space), and takes its picture.
about() {
    xdotool windowactivate --sync "$(window Quendro)"
    xdotool key --delay 100 Tab space
    shot "$1" "A propos de Quendro"
}

"$work/Quendro/Quendro" >/dev/null 2>&1 &
program=$!
shot main-window Quendro
about about-box
kill "$program"
wait "$program" 2>/dev/null || true

QT_QPA_PLATFORMTHEME=gtk3 GTK_THEME=Adwaita:dark "$work/Quendro/Quendro" >/dev/null 2>&1 &
program=$!
window Quendro >/dev/null
about about-box-dark
kill "$program"
wait "$program" 2>/dev/null || true
echo "Screenshots in $out"
