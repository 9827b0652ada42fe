#pragma once

#include <QByteArray>
#include <QByteArrayView>

#include <optional>

// One key of an INI file, read and written the way the Windows profile-string calls treat
// it: section and key names match without regard to letter case, blanks (spaces, tabs)
// around names and values do not count, the first section and the first key of a name win.
// A write changes that one key's line (or adds it) and leaves every other byte of the file
// as it was, line endings included. No library does this last part, hence this module.
// These are the rules, on the file's bytes; inifile.h reads and writes the file.
namespace IniText {

// The value of key in section, trimmed; nullopt when the section or key is missing.
std::optional<QByteArray> lookup(QByteArrayView content, QByteArrayView section,
                                 QByteArrayView key);

// content with key in section set to value (which must hold no line break): the key's line
// rewritten in place, or the key added at the end of its section, or the section added at
// the end of the file. A key added inside its section ends like the line before it; other
// new lines take the file's first line ending (CR LF in an empty file).
QByteArray replace(QByteArrayView content, QByteArrayView section, QByteArrayView key,
                   QByteArrayView value);

} // namespace IniText
