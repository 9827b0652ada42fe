#pragma once

#include "core/status.h"

#include <QByteArray>

#include <sys/stat.h>
#include <sys/types.h>

// Which file stands somewhere and whether it was written since: enough to tell a source
// that was replaced or rewritten, or a WAV that is no longer the one a run put there.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    long long modifiedNs = 0;
    long long changedNs = 0;

    static FileIdentity of(const struct stat &info);
    // The same file (device and inode), whatever happened to it.
    bool sameFile(const FileIdentity &other) const
    {
        return device == other.device && inode == other.inode;
    }
    bool operator==(const FileIdentity &) const = default;
};

// The identity of what fd is open on.
Result<FileIdentity> identityOf(int fd);
// The identity of the regular file at name in the folder open at dirFd (flags as fstatat's);
// EINVAL for anything but a regular file.
Result<FileIdentity> identityAt(int dirFd, const QByteArray &name, int flags);
