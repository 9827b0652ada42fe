#pragma once

#include <QPoint>

class QFont;

// Dialog units: a quarter of the font's average letter width across, an eighth of its height
// down. Windows laid out in them keep their proportions at any font or scale.

// The horizontal base: the rounded average width of the 52 letters. A font's own "average
// character width" is often far narrower than its letters.
int dialogBaseWidth(const QFont &font);

// x, y dialog units in pixels of font.
QPoint dialogUnitsToPixels(const QFont &font, int x, int y);
