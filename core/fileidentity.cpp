/*
 * Reduces a stat result, taken from an open descriptor or a name in a folder, to a comparable
 * FileIdentity.
 */
#include "core/fileidentity.h"

#include <fcntl.h>

FileIdentity FileIdentity::of(const struct stat &info)
{
    FileIdentity id;
    id.device = info.st_dev;
    id.inode = info.st_ino;
    id.size = info.st_size;
    // One nanosecond count: 2 s and 5 ns give 2000000005.
    id.modifiedNs = info.st_mtim.tv_sec * 1000000000LL + info.st_mtim.tv_nsec;
    id.changedNs = info.st_ctim.tv_sec * 1000000000LL + info.st_ctim.tv_nsec;
    return id;
}

Result<FileIdentity> identityOf(int fd)
{
    struct stat info;
    if (::fstat(fd, &info) != 0)
        return Status::lastError();
    return FileIdentity::of(info);
}

Result<FileIdentity> identityAt(int dirFd, const QByteArray &name, int flags)
{
    struct stat info;
    if (::fstatat(dirFd, name.constData(), &info, flags) != 0)
        return Status::lastError();
    // With AT_SYMLINK_NOFOLLOW a link is refused here too; identityOf has no such check.
    if (!S_ISREG(info.st_mode))
        return Status::fromErrno(EINVAL);
    return FileIdentity::of(info);
}
