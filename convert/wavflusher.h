#pragma once

#include "core/filedescriptor.h"
#include "core/status.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

// Makes the WAVs a run puts in place durable, on a thread of its own: the run hands each one
// over as it takes its name and goes on with the next source. They are flushed in bursts, a
// few dozen milliseconds' worth at a time: on ext4 each fsync of a new file waits for a
// journal commit, and a commit holds up the next decoder's writes, but the first fsync of a
// burst commits the others' changes too. finish() flushes what is left at once and waits for
// it; a flush that failed makes it fail (and, since a failed flush may have lost data, nothing
// that run converted may be relied on).
class WavFlusher {
public:
    explicit WavFlusher(SyncFunction sync);
    WavFlusher(const WavFlusher &) = delete;
    WavFlusher &operator=(const WavFlusher &) = delete;
    // Drops what is not flushed yet, after the flush in progress.
    ~WavFlusher();

    // Flushes what fd is open on (a copy of the descriptor is taken).
    void add(int fd);
    // Waits until everything added is flushed; the first failure, if any.
    Status finish();

private:
    void flushAll();

    SyncFunction sync;
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<FileDescriptor> waiting;
    Status failure;
    bool busy = false; // a burst is being flushed
    bool finishing = false; // finish() waits: no more gathering
    bool stopping = false;
    std::thread worker; // started with the first WAV
};
