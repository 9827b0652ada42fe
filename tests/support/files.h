#pragma once

// Whole-file reads and writes, folder listings and removals by byte path, for tests and the
// fuzz target (Qt Core only): QDir cannot see names that are not UTF-8.

#include <QByteArray>
#include <QByteArrayList>

#include <algorithm>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Fixtures {

inline bool writeFile(const QByteArray &path, const QByteArray &bytes)
{
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    const bool ok = ::write(fd, bytes.constData(), size_t(bytes.size())) == bytes.size();
    ::close(fd);
    return ok;
}

inline QByteArray readFile(const QByteArray &path)
{
    QByteArray out;
    const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return out;
    char buffer[65536];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
        out.append(buffer, n);
    ::close(fd);
    return out;
}

// Makes the file at path size bytes long, the bytes past its end a hole that takes no room.
// False when the file system cannot (too large for it, no holes): the caller skips.
inline bool makeSparse(const QByteArray &path, qint64 size)
{
    struct stat info;
    return ::truncate(path.constData(), off_t(size)) == 0 && ::stat(path.constData(), &info) == 0 &&
        info.st_size == size && info.st_blocks * 512 < 1024 * 1024;
}

// Removes path and all below it, as bytes: QDir cannot see names that are not UTF-8.
inline void removeTree(const QByteArray &path)
{
    ::nftw(
        path.constData(),
        [](const char *p, const struct stat *, int, struct FTW *) { return ::remove(p), 0; }, 16,
        FTW_DEPTH | FTW_PHYS);
}

// The names in folder, as bytes, sorted; "." and ".." left out.
inline QByteArrayList entryNames(const QByteArray &folder)
{
    QByteArrayList names;
    if (DIR *dir = ::opendir(folder.constData())) {
        while (const dirent *e = ::readdir(dir))
            if (qstrcmp(e->d_name, ".") != 0 && qstrcmp(e->d_name, "..") != 0)
                names.append(QByteArray(e->d_name));
        ::closedir(dir);
    }
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace Fixtures
