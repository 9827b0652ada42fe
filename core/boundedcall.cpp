#include "core/boundedcall.h"

#include <QSet>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace BoundedCall {

namespace {

// The paths some work is inside of now. Never destroyed: a thread still stuck at exit uses it.
struct Inside {
    std::mutex mutex;
    QSet<QByteArray> paths;
};

Inside &insideNow()
{
    static auto *paths = new Inside;
    return *paths;
}

// The calls the work on this thread has made so far, for the one waiting for it.
thread_local std::atomic<int> *callsMade = nullptr;

} // namespace

bool inside(const QByteArray &path, const std::function<void()> &call)
{
    Inside &in = insideNow();
    {
        const std::lock_guard lock(in.mutex);
        if (in.paths.contains(path))
            return false;
        in.paths.insert(path);
    }
    call();
    if (callsMade)
        ++*callsMade;
    const std::lock_guard lock(in.mutex);
    in.paths.remove(path);
    return true;
}

bool runWithin(std::chrono::milliseconds wait, std::function<void()> work)
{
    struct Progress {
        std::mutex mutex;
        std::condition_variable given;
        bool done = false;
        std::atomic<int> calls = 0;
    };
    auto progress = std::make_shared<Progress>();
    std::thread worker([progress, work = std::move(work)] {
        callsMade = &progress->calls;
        work();
        const std::lock_guard lock(progress->mutex);
        progress->done = true;
        progress->given.notify_all();
    });
    std::unique_lock lock(progress->mutex);
    for (int seen = -1; !progress->done && progress->calls != seen;) {
        seen = progress->calls;
        progress->given.wait_for(lock, wait, [&] { return progress->done; });
    }
    const bool done = progress->done;
    lock.unlock();
    if (!done) {
        worker.detach(); // inside a call that does not return; it ends with the program
        return false;
    }
    worker.join();
    return true;
}

} // namespace BoundedCall
