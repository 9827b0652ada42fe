#pragma once

#include "core/status.h"

#include <QByteArray>
#include <QList>

#include <functional>
#include <utility>

// An owned file descriptor, closed with its owner.
class FileDescriptor {
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) : fd(fd) { }
    FileDescriptor(FileDescriptor &&other) noexcept : fd(std::exchange(other.fd, -1)) { }
    FileDescriptor &operator=(FileDescriptor &&other) noexcept;
    ~FileDescriptor() { reset(); }
    void reset(int newFd = -1);
    // Gives the descriptor up without closing it.
    int release() { return std::exchange(fd, -1); }
    int get() const { return fd; }
    bool isOpen() const { return fd >= 0; }

private:
    int fd = -1;
};

// What makes what a descriptor is open on durable: a file's data, a folder's names.
using SyncFunction = Status (*)(int fd);
// fsync, as a Status.
Status syncToDisk(int fd);

// The names of the folder open at dirFd that pass keep (all but "." and ".." when none is
// given), as bytes, in the order the directory lists them. dirFd is left as it was.
Result<QList<QByteArray>> listNames(int dirFd,
                                    const std::function<bool(const char *)> &keep = nullptr);
