#include "app/dialogunits.h"

#include <QFont>
#include <QFontMetrics>

int DialogBaseWidth(const QFont &font)
{
    const QFontMetrics metrics(font);
    const int letters = metrics.horizontalAdvance(
        QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    return (letters / 26 + 1) / 2;
}

QPoint DialogUnitsToPixels(const QFont &font, int x, int y)
{
    return QPoint(x * DialogBaseWidth(font) / 4, y * QFontMetrics(font).height() / 8);
}
