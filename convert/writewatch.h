#pragma once

#include "core/filedescriptor.h"

#include <QHash>

// Sees writes to the files of a run (its sources and its WAVs) from the moment each is
// checked until its source is removed, whatever the file's times do: on FAT and exFAT, and
// on many FUSE file systems, a write of the same size moves no time a stamp could compare.
// One inotify watch on each file's inode (not on the folder) for IN_MODIFY, which the
// kernel raises for every write and truncation that goes through it, on every file system.
// Our own renames, links and removals raise no IN_MODIFY. A watch also keeps the inode in
// the kernel's cache, so a FUSE file system cannot hand the same file a new inode number
// once the cache is dropped. Not seen: a write through a shared mapping, and a write made by
// another machine on a share; the stamps are what see those where the times move.
class WriteWatch {
public:
    // What the watch can say of a file since its watch was set.
    enum class Seen : quint8 {
        Nothing, // no write
        Written,
        Unknown, // no watch (none could be set, or it ended), or events were lost
    };

    WriteWatch() = default;
    WriteWatch(const WriteWatch &) = delete;
    WriteWatch &operator=(const WriteWatch &) = delete;

    // Starts watching what fd is open on (a regular file); its watch number, or -1 when no
    // watch could be set (no inotify, the limit of watches reached, no /proc).
    int watch(int fd);
    // Reads what happened so far, so that the kernel's queue never fills.
    void update();
    Seen seen(int watchNumber) const;
    // Stops watching everything (the run and its removal are over).
    void reset();

private:
    FileDescriptor queue;
    QHash<int, Seen> events; // watches with something to say
    bool lost = false; // the queue overflowed: nothing can be said
    bool unavailable = false; // inotify could not be started
};

// Whether a write always moves the file's change time by an amount a stamp sees, on the file
// system of fd: not on FAT and exFAT (the kernel's drivers keep times in steps of 2 s and
// 10 ms), nor on FUSE (the daemon's times, which fusefat never moves on a write).
bool timesShowWrites(int fd);
