#include "core/boundedcall.h"

#include <QFile>
#include <QSet>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <sys/types.h>
#include <unistd.h>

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

// The state of thread tid of this process, as /proc shows it: R running or waiting for a
// processor, D waiting for the disk, S asleep in a call (a share's answer, a pipe...), 0 when
// it cannot be read.
char threadState(pid_t tid)
{
    QFile stat(QStringLiteral("/proc/self/task/%1/stat").arg(tid));
    if (!stat.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray line = stat.read(512);
    // pid (comm) state ...: comm may hold spaces and parentheses, so look after the last ')'.
    const qsizetype close = line.lastIndexOf(')');
    return close >= 0 && close + 2 < line.size() ? line[close + 2] : 0;
}

// How many waits in a row a call may spend waiting for the disk: a busy or slow disk (an
// fsync behind a large write-back) is slow, not gone.
constexpr int kDiskWaits = 10;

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
        std::atomic<pid_t> tid = 0;
    };
    auto progress = std::make_shared<Progress>();
    std::thread worker([progress, work = std::move(work)] {
        callsMade = &progress->calls;
        progress->tid = ::gettid();
        work();
        const std::lock_guard lock(progress->mutex);
        progress->done = true;
        progress->given.notify_all();
    });
    std::unique_lock lock(progress->mutex);
    // Waited for while its calls keep returning, while it computes, and for a while as it waits
    // for the disk; given up when a call sleeps through a whole wait.
    for (int seen = -1, diskWaits = 0; !progress->done;) {
        if (progress->calls != seen) {
            seen = progress->calls;
            diskWaits = 0;
        } else if (const char state = threadState(progress->tid); state == 'D') {
            if (++diskWaits >= kDiskWaits)
                break;
        } else if (state != 'R') {
            break;
        }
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
