#!/usr/bin/env bash
# Remakes the README's screenshots under a real X server (Xvfb with openbox), as a user
# would see the windows. Needs: xvfb openbox xdotool imagemagick (installed when missing).
set -euo pipefail
QUENDRO_PACKAGES="xvfb openbox xdotool imagemagick x11-utils"
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
quendro_build "$QUENDRO_BUILD"

out=$QUENDRO_ROOT/docs/images
mkdir -p "$out"
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT

# The program in a folder of its own, so the shots show a first start with the decoder found.
cmake --install "$QUENDRO_BUILD" --prefix "$work/Quendro" >/dev/null

export DISPLAY=:97
Xvfb "$DISPLAY" -screen 0 640x400x24 -nolisten tcp >/dev/null 2>&1 &
sleep 1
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

"$work/Quendro/Quendro" >/dev/null 2>&1 &
shot main-window Quendro

# The About box, opened as a user would from the keyboard: Tab from Convert to About, Space.
xdotool windowactivate --sync "$(window Quendro)"
xdotool key --delay 100 Tab space
shot about-box "A propos de Quendro"
echo "Screenshots in $out"
