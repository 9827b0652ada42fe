#include "convert/batchjob.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

// One conversion or removal: what the job and that operation's thread share, made anew for
// each, so that nothing of one operation reaches the next. The thread holds it too, so that a
// thread left behind by a destroyed job (stuck in a file system that does not answer) still
// has what it uses.
struct BatchJob::Shared {
    explicit Shared(BatchJob *owner) : owner(owner) { }

    // Runs call(job) on the job's thread, unless the job is gone by then.
    template<typename Call> void post(Call call)
    {
        const std::lock_guard lock(mutex);
        if (owner)
            QMetaObject::invokeMethod(
                owner, [job = owner, call = std::move(call)] { call(job); }, Qt::QueuedConnection);
    }

    std::stop_source stop; // the operation's one stop request: kill()
    std::mutex mutex;
    std::condition_variable_any changed;
    BatchJob *owner; // null once the job is destroyed
    bool boxShown = false;
    bool done = false; // the thread has nothing more to do
};

// The engine's observer on the job's thread: passes each event on to the job's thread.
class BatchJob::Relay final : public BatchObserver {
public:
    explicit Relay(Shared &shared) : shared(shared) { }

    void batchStarted(int count) override
    {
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
        shared.changed.wait(lock, shared.stop.get_token(),
                            [this] { return shared.boxShown || !shared.owner; });
    }
    void sourceDone(int done) override
    {
        shared.post([done](BatchJob *job) { emit job->progress(done); });
    }

private:
    Shared &shared;
};

BatchJob::BatchJob(SyncFunction sync, QObject *parent) : QObject(parent), sync(sync) { }

BatchJob::~BatchJob()
{
    if (shared) {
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
    // The last operation's request is made whether it is still on or not.
    const std::shared_ptr<Shared> last = [this] {
        const std::lock_guard lock(lastMutex);
        return shared;
    }();
    if (!last)
        return true;
    last->stop.request_stop();
    std::unique_lock lock(last->mutex);
    last->changed.notify_all();
    // A second is enough for a killed decoder to go and its output to be removed; a thread
    // still inside a file call after that is left to end with the program.
    return last->changed.wait_for(lock, std::chrono::seconds(1), [&] { return last->done; });
}

void BatchJob::launch(std::function<void(Shared &)> work)
{
    if (worker.joinable())
        worker.join(); // it has ended: running was cleared by its last event
    {
        const std::lock_guard lock(lastMutex);
        shared = std::make_shared<Shared>(this);
    }
    running = true;
    worker = std::thread([shared = shared, work = std::move(work)] {
        work(*shared);
        const std::lock_guard lock(shared->mutex);
        shared->done = true;
        shared->changed.notify_all();
    });
}

void BatchJob::start(const QByteArray &decoder, const QByteArray &folderPath)
{
    if (running)
        return;
    launch([decoder, folderPath, sync = sync](Shared &shared) {
        BatchConverter converter(sync);
        Relay relay(shared);
        Result<BatchReport> report =
            converter.run(decoder, folderPath, relay, shared.stop.get_token());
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
    launch([report, sync = sync](Shared &shared) {
        RemovalReport removal =
            BatchConverter(sync).removeConverted(report, shared.stop.get_token());
        shared.post([removal = std::move(removal)](BatchJob *job) {
            job->running = false;
            emit job->removalFinished(removal);
        });
    });
}

void BatchJob::startFailureShown()
{
    if (!shared)
        return;
    const std::lock_guard lock(shared->mutex);
    shared->boxShown = true;
    shared->changed.notify_all();
}

void BatchJob::kill()
{
    // Stops the running operation for good: the next one has a request of its own.
    if (running)
        shared->stop.request_stop();
}
