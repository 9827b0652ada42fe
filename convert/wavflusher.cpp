#include "convert/wavflusher.h"

#include <chrono>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>
#include <vector>

namespace {

// Whether a syncfs of the file system fd lies on makes every file of it durable, data and
// names, as an fsync of each would: local file systems on a disk whose sync commits their
// journal (or log, or tree) and flushes the disk's cache. Not FUSE, NFS or an overlay,
// whose syncfs may not reach what lies behind them, nor FAT, whose syncfs does not flush.
bool syncfsIsWhole(int fd)
{
    struct statfs fs;
    if (::fstatfs(fd, &fs) != 0)
        return false;
    switch (static_cast<unsigned long>(fs.f_type)) {
    case EXT4_SUPER_MAGIC: // also ext2 and ext3
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
        return true;
    default:
        return false;
    }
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

QList<WavFlusher::Failure> WavFlusher::flushBurst(const std::deque<Waiting> &burst) const
{
    const size_t n = burst.size();
    std::vector<Status> status(n);
    // One syncfs for the burst where it flushes them all: every WAV of the burst on one
    // such file system (those of a run are in one folder).
    bool together = !sync && n > 0 && syncfsIsWhole(burst[0].fd.get());
    struct stat first;
    together = together && ::fstat(burst[0].fd.get(), &first) == 0;
    for (size_t i = 1; together && i < n; ++i) {
        struct stat info;
        together = ::fstat(burst[i].fd.get(), &info) == 0 && info.st_dev == first.st_dev;
    }
    if (together) {
        const Status all = ::syncfs(burst[0].fd.get()) == 0 ? Status() : Status::lastError();
        for (Status &s : status)
            s = all;
    } else {
        const SyncFunction flush = sync ? sync : &syncToDisk;
        for (size_t i = 0; i < n; ++i)
            status[i] = flush(burst[i].fd.get());
    }

    QList<Failure> burstFailed;
    for (size_t i = 0; i < n; ++i)
        if (!status[i].ok())
            burstFailed.append({burst[i].name, status[i]});
    return burstFailed;
}
