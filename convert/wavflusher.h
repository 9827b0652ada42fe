#pragma once

#include "core/filedescriptor.h"
#include "core/status.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

// Makes the WAVs a run puts in place durable, one after another, on a thread of its own:
// a WAV's flush takes about as long as a small decoder's whole run, so the run hands each
// one over as it takes its name and goes on with the next source. finish() waits for the
// last; a flush that failed makes it fail (and, since a failed flush may have lost data,
// nothing that run converted may be relied on).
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
    bool busy = false; // a flush is in progress
    bool stopping = false;
    std::thread worker; // started with the first WAV
};
