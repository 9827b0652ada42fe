#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <optional>

// One key of an INI file, read and written the way the Windows profile-string calls treat
// it: section and key names match without regard to letter case, spaces around names and
// values do not count, the first section and the first key of a name win. A write changes
// that one key's line (or adds it) and leaves every other byte of the file as it was, line
// endings included. No library does this last part, hence this module.
namespace Profile {

// The value of key in section, trimmed; nullopt when the section or key is missing.
std::optional<QByteArray> lookup(QByteArrayView content, QByteArrayView section,
                                 QByteArrayView key);

// content with key in section set to value (which must hold no line break): the key's line
// rewritten in place, or the key added at the end of its section, or the section added at
// the end of the file. A key added inside its section ends like the line before it; other
// new lines take the file's first line ending (CR LF in an empty file).
QByteArray replace(QByteArrayView content, QByteArrayView section, QByteArrayView key,
                   QByteArrayView value);

// Like GetPrivateProfileString: the value, cut to bufferSize - 1 bytes, or defaultValue
// when the file, the section or the key is missing (or the file cannot be read).
QByteArray readString(const QString &file, QByteArrayView section, QByteArrayView key,
                      const QByteArray &defaultValue, qsizetype bufferSize);

struct WriteResult {
    int error = 0; // errno, 0 on success
    bool ok() const { return error == 0; }
};

// Sets key in section of file. The file is replaced as a whole (new file, then rename), so
// a crash half-way leaves the old file intact. A value holding a line break is refused
// with EINVAL. A file that has no write permission bits is left alone (EACCES).
WriteResult writeString(const QString &file, QByteArrayView section, QByteArrayView key,
                        QByteArrayView value);

// Replaces file (following symbolic links) with exactly bytes, through a new file and a
// rename; keeps the old file's permissions. The new file gets its name only once it is
// whole (where the file system allows it), so a write killed half-way leaves nothing
// behind. Returns 0 or an errno.
int writeFileAtomically(const QString &file, QByteArrayView bytes);

} // namespace Profile
