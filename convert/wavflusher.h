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
// dozen milliseconds' worth at a time (more when the disk is slower than the decoder): first
// every WAV's data is waited for, then all of them are flushed at the same moment, each fsync
// on a thread of its own. On ext4 each fsync of a new file waits for a journal commit; fsyncs
// that overlap share one commit, while one that comes after the commit of its changes still
// costs a flush of the disk's cache, which a slow disk (or a throttled one: so many writes a
// second) pays as dearly as a commit. finish() flushes what is left at once and waits for it;
// a flush that failed makes it fail (and, since a failed flush may have lost data, nothing
// that run converted may be relied on), and failures() names the WAVs.
class WavFlusher {
public:
    // A WAV whose data may not have reached the disk, by the name the run gave it.
    struct Failure {
        QByteArray name;
        Status status;
    };

    explicit WavFlusher(SyncFunction sync);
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
    QList<Failure> flushBurst(std::deque<Waiting> &burst) const;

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
