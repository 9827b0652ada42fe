#pragma once

#include "core/status.h"
#include "settings/initext.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <optional>

// The settings file read and written with the rules of initext.h: read whole and bounded,
// replaced as a whole (a new file, then a rename), never through a file we may not write.
namespace IniFile {

// The largest file read or written. A settings file holds one path; a bigger one is
// damaged or not ours, and since a write must copy every other byte of it, reading it
// whole would cost its full size in memory and time. Such a file is refused with EFBIG.
constexpr qint64 kMaxFileSize = 16 * 1024 * 1024;

// The value of key in section of file, cut to bufferSize - 1 bytes; nullopt when the file,
// the section or the key is missing. Fails when something is at file but cannot be read:
// a folder (EISDIR), not a regular file (EINVAL), larger than kMaxFileSize (EFBIG), or
// what the system says.
Result<std::optional<QByteArray>> readValue(const QString &file, QByteArrayView section,
                                            QByteArrayView key, qsizetype bufferSize);

// Like GetPrivateProfileString: the value, cut to bufferSize - 1 bytes, or defaultValue
// when the file, the section or the key is missing, or the file cannot be read.
QByteArray readString(const QString &file, QByteArrayView section, QByteArrayView key,
                      const QByteArray &defaultValue, qsizetype bufferSize);

// Sets key in section of file. The file is replaced as a whole (new file, then rename), so
// a crash half-way leaves the old file intact. A value holding a line break is refused
// with EINVAL. A file we may not write (no write permission bits, or another user's file)
// is left alone (EACCES), as is one that is or would become too large (EFBIG).
Status writeString(const QString &file, QByteArrayView section, QByteArrayView key,
                   QByteArrayView value);

// Replaces file (following symbolic links) with exactly bytes, through a new file and a
// rename; keeps the old file's permissions, and refuses a file we may not write as
// writeString does. The new file gets its name only once it is whole (where the file
// system allows it), so a write killed half-way leaves nothing behind.
Status writeFileAtomically(const QString &file, QByteArrayView bytes);

// The file that writing to file really changes: symbolic links followed, a dangling one to
// the file the write would create. An error names it, not a link the user never wrote.
QString writtenFile(const QString &file);

} // namespace IniFile
