/*
 * Measures a font's letters and scales dialog units to its pixels, all in integers.
 */
#include "app/dialogunits.h"

#include <QFont>
#include <QFontMetrics>

int dialogBaseWidth(const QFont &font)
{
    const QFontMetrics metrics(font);
    const int letters = metrics.horizontalAdvance(
        QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    // Rounds half up: 390 pixels give 15, then 8.
    return (letters / 26 + 1) / 2;
}

QPoint dialogUnitsToPixels(const QFont &font, int x, int y)
{
    return QPoint(x * dialogBaseWidth(font) / 4, y * QFontMetrics(font).height() / 8);
}
