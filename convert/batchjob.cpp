#include "convert/batchjob.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

// What the job and its thread share. The thread holds it too, so that a thread left behind
// by a destroyed job (stuck in a file system that does not answer) still has what it uses.
struct BatchJob::Shared {
    explicit Shared(SyncFunction sync) : converter(sync) { }

    // Runs call(job) on the job's thread, unless the job is gone by then.
    template<typename Call> void post(Call call)
    {
        const std::lock_guard lock(mutex);
        if (owner)
            QMetaObject::invokeMethod(
                owner, [job = owner, call = std::move(call)] { call(job); }, Qt::QueuedConnection);
    }

    BatchConverter converter;
    std::mutex mutex;
    std::condition_variable changed;
    BatchJob *owner = nullptr; // null once the job is destroyed
    bool killed = false;
    bool boxShown = false;
    bool done = true; // the thread has nothing more to do
};

// The engine's observer on the job's thread: passes each event on to the job's thread.
class BatchJob::Relay final : public BatchObserver {
public:
    explicit Relay(Shared &shared) : shared(shared) { }

    void batchStarted(int count) override
    {
        {
            // A kill that came before the run had begun is applied now.
            const std::lock_guard lock(shared.mutex);
            if (shared.killed)
                shared.converter.abort();
        }
        shared.post([count](BatchJob *job) { emit job->started(count); });
    }
    void startFailed(const SourceReport &source) override
    {
        // The box comes before the next file: wait until it was shown and closed.
        std::unique_lock lock(shared.mutex);
        shared.boxShown = false;
        if (shared.owner)
            QMetaObject::invokeMethod(
                shared.owner, [job = shared.owner, source] { emit job->startFailed(source); },
                Qt::QueuedConnection);
        shared.changed.wait(lock,
                            [this] { return shared.boxShown || shared.killed || !shared.owner; });
    }
    void sourceDone(int done) override
    {
        shared.post([done](BatchJob *job) { emit job->progress(done); });
    }

private:
    Shared &shared;
};

BatchJob::BatchJob(SyncFunction sync, QObject *parent)
    : QObject(parent), shared(std::make_shared<Shared>(sync))
{
    shared->owner = this;
}

BatchJob::~BatchJob()
{
    {
        const std::lock_guard lock(shared->mutex);
        shared->owner = nullptr;
    }
    const bool ended = killAndWait();
    if (worker.joinable()) {
        if (ended)
            worker.join();
        else
            worker.detach();
    }
}

bool BatchJob::killAndWait()
{
    // Not kill(): this may run on any thread, and only the owner's knows whether a run is on.
    std::unique_lock lock(shared->mutex);
    shared->killed = true;
    shared->changed.notify_all();
    lock.unlock();
    shared->converter.abort();
    lock.lock();
    // A second is enough for a killed decoder to go and its output to be removed; a thread
    // still inside a file call after that is left to end with the program.
    return shared->changed.wait_for(lock, std::chrono::seconds(1), [this] { return shared->done; });
}

void BatchJob::launch(std::function<void(Shared &)> work)
{
    if (worker.joinable())
        worker.join(); // it has ended: running was cleared by its last event
    {
        const std::lock_guard lock(shared->mutex);
        shared->killed = false;
        shared->done = false;
    }
    running = true;
    worker = std::thread([shared = shared, work = std::move(work)] {
        work(*shared);
        const std::lock_guard lock(shared->mutex);
        shared->done = true;
        shared->changed.notify_all();
    });
}

void BatchJob::start(const QByteArray &decoder, const QByteArray &folder)
{
    if (running)
        return;
    launch([decoder, folder](Shared &shared) {
        Relay relay(shared);
        Result<BatchReport> report = shared.converter.run(decoder, folder, relay);
        shared.post([report = std::move(report)](BatchJob *job) {
            job->running = false;
            emit job->finished(report);
        });
    });
}

void BatchJob::startRemoval(const BatchReport &report)
{
    if (running)
        return;
    launch([report](Shared &shared) {
        RemovalReport removal = shared.converter.removeConverted(report);
        shared.post([removal = std::move(removal)](BatchJob *job) {
            job->running = false;
            emit job->removalFinished(removal);
        });
    });
}

void BatchJob::startFailureShown()
{
    const std::lock_guard lock(shared->mutex);
    shared->boxShown = true;
    shared->changed.notify_all();
}

void BatchJob::kill()
{
    if (!running)
        return;
    {
        const std::lock_guard lock(shared->mutex);
        shared->killed = true;
        shared->changed.notify_all();
    }
    shared->converter.abort();
}
