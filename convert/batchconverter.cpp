// The batch engine works on the chosen folder through one directory descriptor (openat,
// fstatat, renameat, unlinkat) rather than through QDir and QFile: Qt's file classes take
// paths, and a path is looked up again at every call, so a folder link pointed elsewhere or
// a file swapped under a name would redirect what is written or removed.
#include "convert/batchconverter.h"

#include "convert/privatefolder.h"
#include "convert/removal.h"
#include "convert/wavflusher.h"
#include "convert/wavplacement.h"
#include "convert/writewatch.h"

#include <QSet>

#include <csignal>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Where another process of ours finds what our descriptor fd is open on.
QByteArray procPath(int fd)
{
    return "/proc/" + QByteArray::number(::getpid()) + "/fd/" + QByteArray::number(fd);
}

// Whether the decoder can be given its paths through our descriptors (/proc/PID/fd/N): its
// input then opens the very file checked here (a FIFO swapped in cannot block it), and its
// output goes through our private folder's descriptor, so no folder link and no name is
// looked up again. Where /proc does not lead to our descriptors (not mounted, hidepid), it
// gets the folder's path and the names: a folder link pointed elsewhere during a decode could
// then redirect its input, but its output would not land in our private folder, so nothing
// is renamed into place, and nothing outside the folder opened here is touched.
bool reachesOurDescriptors(int folderFd)
{
    struct stat viaProc, direct;
    return ::fstat(folderFd, &direct) == 0 &&
        ::stat(procPath(folderFd).constData(), &viaProc) == 0 && viaProc.st_dev == direct.st_dev &&
        viaProc.st_ino == direct.st_ino;
}

} // namespace

// One run: the sources in list order, each decoded while the one before it is placed.
struct BatchConverter::Run {
    Run(BatchConverter &engine, BatchObserver &observer, const QByteArray &decoder, RunFiles &files,
        const QByteArray &folderPath, const QList<QByteArray> &names, std::stop_token stop)
        : observer(observer), decoder(decoder), folderFd(files.folder.get()), watch(files.watch),
          folderPath(folderPath), names(names), stop(std::move(stop)), flusher(engine.wavSync)
    {
    }

    BatchObserver &observer;
    const QByteArray &decoder;
    int folderFd; // the chosen folder, open
    WriteWatch &watch; // on the run's sources and WAVs, until the removal
    QByteArray folderPath;
    const QList<QByteArray> &names;
    std::stop_token stop;
    DecoderProcess process;
    PrivateFolder privateFolder;
    WavFlusher flusher;
    Status noRoom;
    bool throughProc = false;
    BatchReport report;
    // Of the WAV names that more than one source maps to, those converted so far.
    QSet<QByteArrayView> shared;
    QSet<QByteArrayView> written;
    // The source whose decoder has ended and whose WAV is not placed yet.
    std::optional<WavPlacement> decoded;
    // The source whose decoder runs while the one before is placed.
    WavPlacement *decoding = nullptr;
    DecoderOutcome decodedOutcome;
    // The source placed last, whose output (if it was not put in place) is still there.
    std::optional<WavPlacement> settled;

    void convert(qsizetype j);
    std::optional<SourceReport> decode(qsizetype j);
    void place();
    void removeSettled();
    void record(const SourceReport &source);
    bool stopped() const { return stop.stop_requested(); }
    void markUnflushed();
    QByteArray pathThrough(int fd, const QByteArray &fallback) const
    {
        return throughProc ? procPath(fd) : fallback;
    }
};

// Either the source gets a decoder, which runs while the source before is placed, or it is
// reported at once, after that one.
void BatchConverter::Run::convert(qsizetype j)
{
    const QByteArray &name = names[j];
    const QByteArrayView stem = stemOf(name);
    if (shared.contains(stem))
        place(); // whether it took the shared name decides this one
    std::optional<SourceReport> now;
    if (written.contains(stem)) {
        // Song.mpc and Song.MPC share Song.wav: decoding the second would replace the
        // first one's WAV after its source was already counted as converted.
        now = SourceReport(name, SourceOutcome::NameTaken);
    } else if (!noRoom.ok()) {
        now = SourceReport(name, SourceOutcome::NoRoom, noRoom.code());
    } else {
        now = decode(j);
    }
    if (!now)
        return;
    place();
    if (stopped())
        return;
    if (now->outcome == SourceOutcome::NotStarted)
        observer.startFailed(*now);
    record(*now);
}

// Starts the decoder for source j and, while it runs, places the one before; then waits.
// The report of a source that never got a decoder, or nothing.
std::optional<SourceReport> BatchConverter::Run::decode(qsizetype j)
{
    // Each source's output has a name of its own: the one before may still be there.
    const PlacementPlace where {folderFd, &privateFolder, &flusher, &watch};
    WavPlacement next(where, names[j], "decoding-" + QByteArray::number(j) + ".wav");
    if (next.failed())
        return next.report();
    const QByteArray input = pathThrough(next.sourceFd(), folderPath + '/' + names[j]);
    const QByteArray output =
        pathThrough(privateFolder.fd(), folderPath + '/' + privateFolder.name()) + '/' +
        next.outputName();
    if (const Status started = process.start(decoder, {input, output}, stop); !started.ok()) {
        next.fail(SourceOutcome::NotStarted, started.code());
        next.removeOutput();
        return next.report();
    }
    decoding = &next;
    place();
    decoding = nullptr;
    const DecoderOutcome outcome = process.wait();
    next.noteRoomAtExit();
    removeSettled();
    if (stopped()) {
        next.fail(SourceOutcome::Signal, SIGKILL);
        next.removeOutput();
        return std::nullopt;
    }
    decoded.emplace(std::move(next));
    decodedOutcome = outcome;
    return std::nullopt;
}

// Checks and places the source whose decoder has ended, if any.
void BatchConverter::Run::place()
{
    if (!decoded)
        return;
    if (stopped()) {
        decoded->fail(SourceOutcome::Signal, SIGKILL);
        decoded->removeOutput();
        decoded.reset();
        return;
    }
    decoded->finish(decodedOutcome, report.sources, decoding);
    record(decoded->report());
    removeSettled();
    settled.emplace(std::move(*decoded));
    decoded.reset();
}

// The output of a source placed before (if it did not take the WAV's name) goes once the
// next decoder has ended: until then a disk it filled stays full, as that decoder found it.
void BatchConverter::Run::removeSettled()
{
    if (settled)
        settled->removeOutput();
    settled.reset();
}

void BatchConverter::Run::record(const SourceReport &source)
{
    if (source.converted() && shared.contains(stemOf(source.name)))
        written.insert(stemOf(source.name));
    report.sources.append(source);
    observer.sourceDone(int(report.sources.size()));
}

// The sources whose WAVs the flusher could not make durable.
void BatchConverter::Run::markUnflushed()
{
    for (const WavFlusher::Failure &failure : flusher.failures())
        for (SourceReport &source : report.sources)
            if (source.converted() && source.name == failure.name) {
                const int code = failure.status.code();
                source.flushError = quint16(code > 0 && code <= 0xffff ? code : EIO);
                break;
            }
}

BatchConverter::BatchConverter(SyncFunction sync) : sync(sync ? sync : &syncToDisk), wavSync(sync)
{
}

Result<BatchReport> BatchConverter::run(const QByteArray &decoder, const QByteArray &folderPath,
                                        BatchObserver &observer, std::stop_token stop)
{
    if (running)
        return Status::fromErrno(EBUSY);
    auto files = std::make_shared<RunFiles>();
    FileDescriptor &folder = files->folder;
    folder.reset(::open(folderPath.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder.isOpen())
        return Status::lastError();
    PrivateFolder::removeLeftovers(folder.get());
    const Result<QList<QByteArray>> listed = listSources(folder.get());
    if (!listed.ok())
        return listed.status();

    Run run(*this, observer, decoder, *files, folderPath, *listed, stop);
    run.throughProc = reachesOurDescriptors(folder.get());
    run.shared = sharedStems(*listed);
    run.report.sources.reserve(listed->size());
    running = true;
    observer.batchStarted(int(listed->size()));
    if (!listed->isEmpty())
        run.noRoom = run.privateFolder.make(folder.get());
    for (qsizetype j = 0; j < listed->size() && !run.stopped(); ++j)
        run.convert(j);
    run.place();
    run.removeSettled();
    if (!run.stopped()) {
        run.report.flushFailure = run.flusher.finish();
        run.markUnflushed();
    }
    run.privateFolder.remove();
    running = false;
    const bool aborted = run.stopped();
    run.report.aborted = aborted;
    // The removal goes through the folder the sources were converted in, and asks the watch
    // on them; a stopped run's report removes nothing, so it keeps neither.
    if (!aborted)
        run.report.files = std::move(files);
    return std::move(run.report);
}

RemovalReport BatchConverter::removeConverted(const BatchReport &report, std::stop_token stop)
{
    if (!report.files)
        return {};
    return ::removeConverted(report.files->folder.get(), report, report.files->watch, sync, stop);
}
