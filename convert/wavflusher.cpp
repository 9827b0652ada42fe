#include "convert/wavflusher.h"

#include <chrono>
#include <fcntl.h>

WavFlusher::WavFlusher(SyncFunction sync) : sync(sync) { }

WavFlusher::~WavFlusher()
{
    {
        const std::lock_guard lock(mutex);
        stopping = true;
        waiting.clear();
    }
    changed.notify_all();
    if (worker.joinable())
        worker.join();
}

void WavFlusher::add(int fd)
{
    FileDescriptor copy(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    const std::lock_guard lock(mutex);
    if (!copy.isOpen()) {
        if (failure.ok())
            failure = Status::lastError();
        return;
    }
    waiting.push_back(std::move(copy));
    if (!worker.joinable())
        worker = std::thread([this] { flushAll(); });
    changed.notify_all();
}

Status WavFlusher::finish()
{
    std::unique_lock lock(mutex);
    finishing = true;
    changed.notify_all();
    changed.wait(lock, [this] { return waiting.empty() && !busy; });
    finishing = false;
    return failure;
}

void WavFlusher::flushAll()
{
    // How long a burst gathers, and how many WAVs end its gathering early.
    constexpr auto kGathering = std::chrono::milliseconds(40);
    constexpr size_t kBurst = 64;
    std::unique_lock lock(mutex);
    for (;;) {
        changed.wait(lock, [this] { return stopping || !waiting.empty(); });
        changed.wait_for(lock, kGathering,
                         [this] { return stopping || finishing || waiting.size() >= kBurst; });
        if (stopping)
            return;
        std::deque<FileDescriptor> burst;
        burst.swap(waiting);
        busy = true;
        lock.unlock();
        Status flushed;
        for (const FileDescriptor &wav : burst)
            if (const Status status = sync(wav.get()); flushed.ok())
                flushed = status;
        burst.clear();
        lock.lock();
        busy = false;
        if (failure.ok())
            failure = flushed;
        changed.notify_all();
    }
}
