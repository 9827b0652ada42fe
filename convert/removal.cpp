// The removal of converted sources: each is checked again right before it goes, against
// the stamps the run took of it and of its WAV, through the folder's descriptor.
#include "convert/removal.h"

#include "convert/sourcelist.h"
#include "convert/wavfile.h"
#include "convert/writewatch.h"
#include "core/filedescriptor.h"
#include "core/fileidentity.h"

#include <QHash>

#include <fcntl.h>
#include <optional>
#include <unistd.h>

namespace {

// Why a file whose watch saw what it says must stay: written, or Unwatched where nothing
// watched it and its times cannot show a write; nothing when its stamp may decide.
std::optional<KeepReason> watched(WriteWatch::Seen seen, bool timesShowWrites, KeepReason written)
{
    if (seen == WriteWatch::Seen::Written)
        return written;
    if (seen == WriteWatch::Seen::Unknown && !timesShowWrites)
        return KeepReason::Unwatched;
    return std::nullopt;
}

// Why source must stay, the source compared with stamp; nothing when it may go. now gets
// what the source's name leads to.
std::optional<KeepReason> whyKeep(int dir, const SourceReport &source, const FileStamp &stamp,
                                  const WriteWatch &watch, struct stat *now)
{
    const WriteWatch::Seen sourceSeen = watch.seen(source.sourceWatch);
    if (sourceSeen == WriteWatch::Seen::Written ||
        ::fstatat(dir, source.name.constData(), now, 0) != 0 || !S_ISREG(now->st_mode))
        return KeepReason::SourceChanged;
    // Before the stamp: where the times show nothing, a FUSE file system may also give an
    // unwatched file another inode number once its cache is dropped.
    if (const auto why =
            watched(sourceSeen, source.sourceTimesShowWrites, KeepReason::SourceChanged))
        return why;
    if (FileStamp::of(FileIdentity::of(*now)) != stamp)
        return KeepReason::SourceChanged;
    const auto isOurWav = [&](const Result<FileIdentity> &id) {
        return id.ok() && id->device == source.wav.device && id->inode == source.wav.inode;
    };
    const QByteArray wavName = wavNameFor(source.name);
    if (!isOurWav(identityAt(dir, wavName, AT_SYMLINK_NOFOLLOW)))
        return KeepReason::WavGone;
    const FileDescriptor wav(::openat(dir, wavName.constData(),
                                      O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    const Result<FileIdentity> wavNow =
        wav.isOpen() ? identityOf(wav.get()) : Result<FileIdentity>(Status::lastError());
    if (!isOurWav(wavNow))
        return KeepReason::WavGone;
    if (checkWav(wav.get()) != WavState::Whole)
        return KeepReason::WavNotWhole;
    if (const auto why =
            watched(watch.seen(source.wavWatch), source.wavTimesShowWrites, KeepReason::WavChanged))
        return why;
    // Written in place (cp over it, even with the same size and times), or a new file that
    // took its freed inode number.
    if (FileStamp::of(*wavNow) != source.wav)
        return KeepReason::WavChanged;
    return std::nullopt;
}

// The sources of report that may go, in list order; the others' reasons in kept.
QList<qsizetype> checkAll(int dir, const BatchReport &report, const WriteWatch &watch,
                          QList<std::optional<KeepReason>> &kept)
{
    QList<qsizetype> toRemove;
    for (qsizetype j = 0; j < report.sources.size(); ++j) {
        const SourceReport &source = report.sources[j];
        struct stat now;
        if (source.converted() && !(kept[j] = whyKeep(dir, source, source.source, watch, &now)))
            toRemove.append(j);
    }
    return toRemove;
}

// Removing one name of a file that has others (x.mpc and y.mpc, hard links) moves that
// file's change time: its later names are then compared with the file as our removal left
// it. Their stamps are the one just checked (every name of it was found as that stamp says,
// and each of our removals moves them all), so a change by another before our removal keeps
// them all, and one after it is seen against the new stamp.
class OurRemovals {
public:
    explicit OurRemovals(const BatchReport &report) : report(report) { }
    FileStamp stampOf(qsizetype j) const
    {
        const auto refreshed = after.constFind(j);
        return refreshed != after.cend() ? *refreshed : report.sources[j].source;
    }
    // file: the removed name's file, open, if it has other names; now: as it was checked;
    // the sources still to go: toRemove from index from on.
    void removed(const FileDescriptor &file, const struct stat &now,
                 const QList<qsizetype> &toRemove, qsizetype from)
    {
        // What the descriptor shows is the file as our removal left it, if it is the file
        // checked (the name may have been swapped between the check and the opening).
        struct stat left;
        if (!file.isOpen() || ::fstat(file.get(), &left) != 0 || left.st_dev != now.st_dev ||
            left.st_ino != now.st_ino)
            return;
        for (qsizetype m : toRemove.sliced(from)) {
            const FileStamp &stamp = report.sources[m].source;
            if (stamp.device == now.st_dev && stamp.inode == now.st_ino)
                after.insert(m, FileStamp::of(FileIdentity::of(left)));
        }
    }

private:
    const BatchReport &report;
    QHash<qsizetype, FileStamp> after;
};

} // namespace

RemovalReport removeConverted(int dir, const BatchReport &report, WriteWatch &watch,
                              SyncFunction sync, const std::stop_token &stop)
{
    RemovalReport removal;
    if (report.aborted || dir < 0)
        return removal;
    if (!report.flushFailure.ok()) {
        removal.flushFailure = report.flushFailure;
        return removal;
    }
    const qsizetype count = report.sources.size();
    QList<std::optional<KeepReason>> kept(count);
    watch.update();
    const QList<qsizetype> toRemove = checkAll(dir, report, watch, kept);
    // Each WAV was made durable as it took its name; the names are, once the folder is.
    if (!toRemove.isEmpty()) {
        removal.flushFailure = sync(dir);
        if (!removal.flushFailure.ok())
            return removal;
    }

    // Each source is checked again right before it goes.
    OurRemovals ours(report);
    for (qsizetype i = 0; i < toRemove.size() && !stop.stop_requested(); ++i) {
        const SourceReport &source = report.sources[toRemove[i]];
        struct stat now;
        watch.update();
        if ((kept[toRemove[i]] = whyKeep(dir, source, ours.stampOf(toRemove[i]), watch, &now)))
            continue;
        // Only a file with other names is followed through its removal.
        const FileDescriptor file(now.st_nlink > 1
                                      ? ::openat(dir, source.name.constData(),
                                                 O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)
                                      : -1);
        if (::unlinkat(dir, source.name.constData(), 0) != 0) {
            removal.failedName = source.name;
            removal.failure = Status::lastError();
            break;
        }
        removal.removed.append(source.name);
        ours.removed(file, now, toRemove, i + 1);
    }
    for (qsizetype j = 0; j < count; ++j)
        if (kept[j])
            removal.kept.append({report.sources[j].name, *kept[j]});
    return removal;
}
