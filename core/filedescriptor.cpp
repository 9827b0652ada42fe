/*
 * Moves and closes owned descriptors, syncs them, and lists a folder through a duplicate
 * descriptor, turning errno into a Status on failure.
 */
#include "core/filedescriptor.h"

#include <QByteArrayView>

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

FileDescriptor &FileDescriptor::operator=(FileDescriptor &&other) noexcept
{
    // Without this check a self-move would leave fd at -1 and leak the open descriptor.
    if (this != &other)
        reset(std::exchange(other.fd, -1));
    return *this;
}

void FileDescriptor::reset(int newFd)
{
    if (fd >= 0)
        ::close(fd);
    fd = newFd;
}

Status syncToDisk(int fd)
{
    return ::fsync(fd) == 0 ? Status() : Status::lastError();
}

Result<QList<QByteArray>> listNames(int dirFd, const std::function<bool(const char *)> &keep)
{
    // A copy of the descriptor: the directory stream takes it over and closes it.
    const int copy = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0)
        return Status::lastError();
    DIR *dir = ::fdopendir(copy);
    if (!dir) {
        // Taken before close, which may overwrite errno.
        const Status error = Status::lastError();
        ::close(copy);
        return error;
    }
    ::rewinddir(dir);
    QList<QByteArray> names;
    // readdir returns null both at the end and on an error, so errno is zeroed before each call;
    // keep may change it too.
    errno = 0;
    while (const dirent *entry = ::readdir(dir)) {
        const QByteArrayView name(entry->d_name);
        if (keep ? keep(entry->d_name) : name != "." && name != "..")
            names.append(name.toByteArray());
        errno = 0;
    }
    const Status error = Status::lastError();
    ::closedir(dir);
    if (!error.ok())
        return error;
    return names;
}
