#include "convert/wavflusher.h"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <system_error>
#include <vector>

namespace {

// Whether an error of sync_file_range only says that the file system cannot do it (the
// fsync after it still makes the file durable).
bool unsupported(int error)
{
    return error == EINVAL || error == ESPIPE || error == ENOSYS || error == EOPNOTSUPP;
}

} // namespace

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

void WavFlusher::add(int fd, const QByteArray &name)
{
    FileDescriptor copy(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (copy.isOpen()) {
        // The disk writes it while the next sources decode: the burst's fsync then finds
        // its data written, and its blocks allocated in a commit that is still to come.
        ::sync_file_range(copy.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
    }
    const std::lock_guard lock(mutex);
    if (!copy.isOpen()) {
        failed.append({name, Status::lastError()});
        return;
    }
    waiting.push_back({std::move(copy), name});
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
    return failed.isEmpty() ? Status() : failed.first().status;
}

QList<WavFlusher::Failure> WavFlusher::failures() const
{
    const std::lock_guard lock(mutex);
    return failed;
}

void WavFlusher::flushAll()
{
    // How long a burst gathers, and how many WAVs end its gathering early. WAVs that come
    // while a burst is flushed wait for the next one, so a slow disk gets larger bursts.
    constexpr auto kGathering = std::chrono::milliseconds(40);
    constexpr size_t kBurst = 64;
    std::unique_lock lock(mutex);
    for (;;) {
        changed.wait(lock, [this] { return stopping || !waiting.empty(); });
        changed.wait_for(lock, kGathering,
                         [this] { return stopping || finishing || waiting.size() >= kBurst; });
        if (stopping)
            return;
        std::deque<Waiting> burst;
        burst.swap(waiting);
        busy = true;
        lock.unlock();
        const QList<Failure> burstFailed = flushBurst(burst);
        burst.clear();
        lock.lock();
        busy = false;
        failed.append(burstFailed);
        changed.notify_all();
    }
}

QList<WavFlusher::Failure> WavFlusher::flushBurst(std::deque<Waiting> &burst) const
{
    const size_t n = burst.size();
    std::vector<Status> status(n);
    // The data first, one file after the other: this waits for the disk's writes alone, and
    // once they are done every WAV's changes are in the journal's running transaction.
    for (size_t i = 0; i < n; ++i)
        if (::sync_file_range(burst[i].fd.get(), 0, 0,
                              SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE |
                                  SYNC_FILE_RANGE_WAIT_AFTER) != 0 &&
            !unsupported(errno))
            status[i] = Status::lastError(); // reported once: the fsync would not see it
    // Then every fsync at the same moment, so that all of them wait for one commit.
    std::vector<std::thread> threads;
    threads.reserve(n);
    for (size_t i = 1; i < n; ++i) {
        try {
            threads.emplace_back([&, i] {
                if (const Status s = sync(burst[i].fd.get()); status[i].ok())
                    status[i] = s;
            });
        } catch (const std::system_error &) {
            // No thread to be had: this one goes after the others, at a flush of its own.
            if (const Status s = sync(burst[i].fd.get()); status[i].ok())
                status[i] = s;
        }
    }
    if (n > 0)
        if (const Status s = sync(burst[0].fd.get()); status[0].ok())
            status[0] = s;
    for (std::thread &t : threads)
        t.join();
    QList<Failure> burstFailed;
    for (size_t i = 0; i < n; ++i)
        if (!status[i].ok())
            burstFailed.append({burst[i].name, status[i]});
    return burstFailed;
}
