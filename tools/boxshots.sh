#!/usr/bin/env bash
# Takes a picture of every box and chooser the program shows (tests/gui/tst_realboxes shows
# them, with the program's own texts) on a 1280x800 screen, to look at:
#   - under X (Xvfb with openbox) at 100 % and 200 %, light and dark (GTK's Adwaita dark,
#     through Qt's GTK platform theme);
#   - on Wayland (weston's headless compositor, where Qt draws the title bars itself) at
#     100 % and 200 %, when weston is there.
# Usage: tools/boxshots.sh [DIR]   (default: build/boxshots), one PNG a box and setting.
# Needs: xvfb openbox imagemagick qt6-gtk-platformtheme gnome-themes-extra weston
# (installed when missing).
set -euo pipefail
QUENDRO_PACKAGES="xvfb openbox imagemagick x11-utils qt6-gtk-platformtheme gnome-themes-extra weston"
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
quendro_build "$QUENDRO_BUILD"

out=$(realpath -m "${1:-$QUENDRO_BUILD/boxshots}")
mkdir -p "$out"
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT
boxes=$QUENDRO_BUILD/tests/gui/tst_realboxes

# The command tst_realboxes runs while each box is up: one picture, named after the setting
# ($SHOT_SETTING) and the box.
cat >"$work/shot" <<'EOF'
#!/bin/sh
name=$SHOT_SETTING-$(printf '%s' "$1" | tr -c 'A-Za-z0-9.\n-' '_')
if [ -n "${WAYLAND_DISPLAY:-}" ]; then
    cd "$SHOT_WORK" && rm -f wayland-screenshot-*.png && weston-screenshooter >/dev/null 2>&1 &&
        mv wayland-screenshot-*.png "$SHOT_OUT/$name.png"
else
    import -window root "$SHOT_OUT/$name.png"
fi
EOF
chmod +x "$work/shot"
export SHOT_OUT=$out SHOT_WORK=$work QUENDRO_BOXES_ON_SCREEN=$work/shot
# The boxes at the platform's font, and the choosers.
tests=(boxFitsCaptionTextAndScreen:summary boxFitsCaptionTextAndScreen:question
    boxFitsCaptionTextAndScreen:failures boxFitsCaptionTextAndScreen:kept
    boxFitsCaptionTextAndScreen:Settings "boxFitsCaptionTextAndScreen:start-up box"
    "boxFitsCaptionTextAndScreen:launch error" chooserFitsTheScreen)

# Under X: a display of its own, which Xvfb picks and tells.
exec {displayfd}<> <(:)
Xvfb -displayfd "$displayfd" -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
read -r -u "$displayfd" number
openbox --display ":$number" >/dev/null 2>&1 &
sleep 1
for scale in 1 2; do
    DISPLAY=:$number QT_QPA_PLATFORM=xcb QT_SCALE_FACTOR=$scale SHOT_SETTING=x11-${scale}00 \
        "$boxes" "${tests[@]}" >"$work/x11-$scale.log" 2>&1 || true
    DISPLAY=:$number QT_QPA_PLATFORM=xcb QT_SCALE_FACTOR=$scale SHOT_SETTING=x11-dark-${scale}00 \
        QT_QPA_PLATFORMTHEME=gtk3 GTK_THEME=Adwaita:dark \
        "$boxes" "${tests[@]}" >"$work/x11-dark-$scale.log" 2>&1 || true
done

# On weston, headless, drawn by its pixman renderer so that it can take pictures.
if command -v weston >/dev/null; then
    mkdir -m 700 "$work/runtime"
    for scale in 1 2; do
        XDG_RUNTIME_DIR=$work/runtime weston --backend=headless-backend.so --use-pixman \
            --socket=boxshots --width=$((1280 / scale)) --height=$((800 / scale)) \
            --scale=$scale --debug --idle-time=0 >"$work/weston-$scale.log" 2>&1 &
        weston=$!
        for _ in $(seq 100); do [ -S "$work/runtime/boxshots" ] && break; sleep 0.05; done
        # Qt's Wayland plugin crashes in a line edit on a compositor with no input device:
        # the boxes only there.
        XDG_RUNTIME_DIR=$work/runtime WAYLAND_DISPLAY=boxshots QT_QPA_PLATFORM=wayland \
            SHOT_SETTING=wayland-${scale}00 "$boxes" "${tests[@]:0:7}" >"$work/wayland-$scale.log" 2>&1 || true
        kill "$weston"
        wait "$weston" 2>/dev/null || true
    done
fi
grep -h '^FAIL' "$work"/*.log || true
echo "Pictures in $out"
