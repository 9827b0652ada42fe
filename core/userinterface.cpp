#include "core/userinterface.h"

#include <QCoreApplication>
#include <QFileInfo>

QString applicationCaption()
{
    // Qt derives the application name from the executable's file name when none is set,
    // which is exactly the caption wanted here.
    const QString name = QCoreApplication::applicationName();
    if (!name.isEmpty())
        return name;
    return QFileInfo(QCoreApplication::applicationFilePath()).completeBaseName();
}
