/*
 * Passes byte paths straight to POSIX calls, so names in any encoding work. Failure shows only as
 * false or as an empty result, so readers give the same answer for a missing path as for an empty
 * one.
 */
#include "support/files.h"

#include <algorithm>
#include <ftw.h>

namespace Fixtures {

bool writeFile(const QByteArray &path, const QByteArray &bytes)
{
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    const bool ok = ::write(fd, bytes.constData(), size_t(bytes.size())) == bytes.size();
    ::close(fd);
    return ok;
}

QByteArray readFile(const QByteArray &path)
{
    QByteArray out;
    const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return out;
    char buffer[65536];
    ssize_t n;
    // Reads until nothing more comes instead of asking for the size first: files under /proc
    // report a size of 0.
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
        out.append(buffer, n);
    ::close(fd);
    return out;
}

// FTW_DEPTH visits a folder after its contents, so it is empty when removed; FTW_PHYS removes
// links without following them. Returning 0 keeps the walk going past an entry that cannot be
// removed.
void removeTree(const QByteArray &path)
{
    ::nftw(
        path.constData(),
        [](const char *p, const struct stat *, int, struct FTW *) { return ::remove(p), 0; }, 16,
        FTW_DEPTH | FTW_PHYS);
}

QByteArrayList entryNames(const QByteArray &folder)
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
