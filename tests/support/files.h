#pragma once

// Whole-file reads and writes, folder listings and removals by byte path, for tests, the
// benchmark and the fuzz target (Qt Core only): QDir cannot see names that are not UTF-8.

#include <QByteArray>
#include <QByteArrayList>

// The POSIX file calls that tests use beside these helpers.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Fixtures {

// Creates or truncates path and writes bytes; false when any of it failed.
bool writeFile(const QByteArray &path, const QByteArray &bytes);

// The whole of path; empty when it cannot be read.
QByteArray readFile(const QByteArray &path);

// Makes the file at path size bytes long, the bytes past its end a hole that takes no room.
// False when the file system cannot (too large for it, no holes): the caller skips.
inline bool makeSparse(const QByteArray &path, qint64 size)
{
    struct stat info;
    return ::truncate(path.constData(), off_t(size)) == 0 && ::stat(path.constData(), &info) == 0 &&
        info.st_size == size && info.st_blocks * 512 < 1024 * 1024;
}

// Removes path and all below it, as bytes: QDir cannot see names that are not UTF-8.
void removeTree(const QByteArray &path);

// The names in folder, as bytes, sorted; "." and ".." left out.
QByteArrayList entryNames(const QByteArray &folder);

} // namespace Fixtures
