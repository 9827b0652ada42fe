#include "convert/wavflusher.h"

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
    changed.wait(lock, [this] { return waiting.empty() && !busy; });
    return failure;
}

void WavFlusher::flushAll()
{
    std::unique_lock lock(mutex);
    for (;;) {
        changed.wait(lock, [this] { return stopping || !waiting.empty(); });
        if (stopping)
            return;
        FileDescriptor next = std::move(waiting.front());
        waiting.pop_front();
        busy = true;
        lock.unlock();
        const Status flushed = sync(next.get());
        next.reset();
        lock.lock();
        busy = false;
        if (failure.ok())
            failure = flushed;
        changed.notify_all();
    }
}
