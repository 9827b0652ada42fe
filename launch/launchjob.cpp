#include "launch/launchjob.h"

#include <QCoreApplication>

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace {

// The launches' threads, joined as the application object goes: a launch outlives its job and
// its window, but not Qt, which its helpers' event loops use.
struct Launch {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
};

struct Launches {
    std::mutex mutex;
    std::list<Launch> threads;
};

Launches &launches()
{
    static Launches all;
    return all;
}

void joinLaunches()
{
    std::list<Launch> threads;
    {
        const std::lock_guard lock(launches().mutex);
        threads.swap(launches().threads);
    }
    for (Launch &launch : threads)
        launch.thread.join();
}

} // namespace

// What the job and its thread share; the thread holds it too, so that a launch that outlives
// its job still has it.
struct LaunchJob::Shared {
    std::mutex mutex;
    LaunchJob *owner = nullptr; // null once the job is destroyed
};

LaunchJob::LaunchJob(QObject *parent) : QObject(parent), shared(std::make_shared<Shared>())
{
    shared->owner = this;
}

LaunchJob::~LaunchJob()
{
    const std::lock_guard lock(shared->mutex);
    shared->owner = nullptr;
}

bool LaunchJob::start(const QString &url, const LaunchOptions &options)
{
    if (running)
        return false;
    running = true;
    const std::lock_guard lock(launches().mutex);
    static const bool joinedAtExit = (qAddPostRoutine(joinLaunches), true);
    Q_UNUSED(joinedAtExit);
    // Those that have ended go now, so the list holds only launches still going.
    launches().threads.remove_if([](Launch &launch) {
        if (!*launch.ended)
            return false;
        launch.thread.join();
        return true;
    });
    Launch &launch = launches().threads.emplace_back();
    launch.thread = std::thread([shared = shared, url, options, ended = launch.ended] {
        const LaunchResult result = LaunchUrl(url, options);
        *ended = true;
        const std::lock_guard lock(shared->mutex);
        if (LaunchJob *job = shared->owner)
            QMetaObject::invokeMethod(
                job,
                [job, result] {
                    job->running = false;
                    emit job->finished(result);
                },
                Qt::QueuedConnection);
    });
    return true;
}
