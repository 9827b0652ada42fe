/*
 * Wraps errno as a Status and gets its text from Qt.
 */
#include "core/status.h"

#include <cerrno>

QString systemErrorText(int code)
{
    return qt_error_string(code);
}

Status Status::lastError()
{
    return fromErrno(errno);
}
