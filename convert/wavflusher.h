#pragma once

#include "core/filedescriptor.h"
#include "core/status.h"

#include <QByteArray>
#include <QList>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

// Makes the WAVs a run puts in place durable, on a thread of its own: the run hands each one
// over as it takes its name and goes on with the next source. Its write-back starts at once,
// so that the disk writes it while the next sources decode. They are flushed in bursts, a few
// dozen milliseconds' worth at a time (more while a slow disk is still flushing the one
// before): first every WAV's data is waited for, then the burst is made durable. On a local
// file system whose syncfs commits and flushes everything (ext4, XFS, Btrfs) that is one
// syncfs for the whole burst: each fsync there costs a flush of the disk's cache at least,
// even after another fsync's commit took its changes, and a disk that can do few writes a
// second pays for each as for a commit. Elsewhere (FUSE, NFS, an overlay, tmpfs), and with a
// stand-in for fsync, each WAV is flushed by itself. finish() flushes what is left at once
// and waits for it; a flush that failed makes it fail (and, since a failed flush may have
// lost data, nothing that run converted may be relied on), and failures() names the WAVs.
class WavFlusher {
public:
    // A WAV whose data may not have reached the disk, by the name the run gave it.
    struct Failure {
        QByteArray name;
        Status status;
    };

    // sync: what flushes one WAV; none for the real disk (fsync, or syncfs for a burst).
    explicit WavFlusher(SyncFunction sync = nullptr);
    WavFlusher(const WavFlusher &) = delete;
    WavFlusher &operator=(const WavFlusher &) = delete;
    // Drops what is not flushed yet, after the flush in progress.
    ~WavFlusher();

    // Flushes what fd is open on (a copy of the descriptor is taken); name is what a failure
    // is told by.
    void add(int fd, const QByteArray &name = {});
    // Waits until everything added is flushed, the burst in progress included; the first
    // failure, if any.
    Status finish();
    // Every WAV that could not be flushed so far, in the order their flushes ended.
    QList<Failure> failures() const;

private:
    struct Waiting {
        FileDescriptor fd;
        QByteArray name;
    };
    void flushAll();
    QList<Failure> flushBurst(const std::deque<Waiting> &burst) const;

    SyncFunction sync;
    mutable std::mutex mutex;
    std::condition_variable changed;
    std::deque<Waiting> waiting;
    QList<Failure> failed;
    bool busy = false; // a burst is being flushed
    bool finishing = false; // finish() waits: no more gathering
    bool stopping = false;
    std::thread worker; // started with the first WAV
};
