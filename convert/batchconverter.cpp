// The batch engine works on the chosen folder through one directory descriptor (openat,
// fstatat, renameat, unlinkat) rather than through QDir and QFile: Qt's file classes take
// paths, and a path is looked up again at every call, so a folder link pointed elsewhere or
// a file swapped under a name would redirect what is written or removed.
#include "convert/batchconverter.h"

#include <QHash>
#include <QRandomGenerator>
#include <QSet>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <numeric>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

namespace {

// The decoder's output inside the private folder. It is renamed onto the WAV's name once
// the decoder exited 0 and the file is whole.
constexpr char kOutputName[] = "decoding.wav";
// Private folders are ".quendro-" and six letters or digits, made like mkdtemp makes them.
constexpr QByteArrayView kPrivatePrefix = ".quendro-";
constexpr int kPrivateRandom = 6;

QByteArray joinPath(const QByteArray &folder, const QByteArray &name)
{
    return folder + '/' + name;
}

bool isSourceName(const char *name)
{
    const size_t length = std::strlen(name);
    return length >= 4 && qstrnicmp(name + length - 4, ".mpc", 4) == 0;
}

// The part of a source name that its WAV name shares: the name less its last three bytes.
QByteArrayView stemOf(const QByteArray &name)
{
    return QByteArrayView(name).first(name.size() - 3);
}

// The stems that more than one source name has (Song.mpc and Song.MPC both give Song.wav).
// Found by sorting indices rather than by a set of every name, so that a large folder
// costs four bytes a file for a moment instead of a hash node a file for the whole run;
// the set holds only the (rare) shared stems.
QSet<QByteArrayView> sharedStems(const QList<QByteArray> &names)
{
    std::vector<quint32> order(size_t(names.size()));
    std::iota(order.begin(), order.end(), 0u);
    std::sort(order.begin(), order.end(),
              [&](quint32 a, quint32 b) { return stemOf(names[a]) < stemOf(names[b]); });
    QSet<QByteArrayView> shared;
    for (size_t i = 1; i < order.size(); ++i) {
        const QByteArrayView stem = stemOf(names[order[i]]);
        if (stem == stemOf(names[order[i - 1]]))
            shared.insert(stem);
    }
    return shared;
}

bool isPrivateName(QByteArrayView name)
{
    if (name.size() != kPrivatePrefix.size() + kPrivateRandom || !name.startsWith(kPrivatePrefix))
        return false;
    for (char c : name.sliced(kPrivatePrefix.size()))
        if (!std::isalnum(static_cast<unsigned char>(c)))
            return false;
    return true;
}

// Removes the private folders that runs killed before they could clean up left in the
// folder: only folders of our name pattern, owned by us, that no running conversion holds
// (its lock), and that hold nothing but our output file.
void removeLeftovers(int dirFd)
{
    const Result<QList<QByteArray>> names =
        listNames(dirFd, [](const char *name) { return isPrivateName(name); });
    if (!names.ok())
        return;
    for (const QByteArray &name : *names) {
        FileDescriptor leftover(
            ::openat(dirFd, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat info;
        if (!leftover.isOpen() || ::fstat(leftover.get(), &info) != 0 ||
            info.st_uid != ::geteuid() || ::flock(leftover.get(), LOCK_EX | LOCK_NB) != 0)
            continue;
        const Result<QList<QByteArray>> inside = listNames(leftover.get(), [](const char *n) {
            return qstrcmp(n, ".") != 0 && qstrcmp(n, "..") != 0;
        });
        if (!inside.ok())
            continue;
        bool ours = true;
        for (const QByteArray &entry : *inside) {
            struct stat entryInfo;
            ours = ours && entry == kOutputName &&
                ::fstatat(leftover.get(), entry.constData(), &entryInfo, AT_SYMLINK_NOFOLLOW) ==
                    0 &&
                S_ISREG(entryInfo.st_mode);
        }
        if (!ours)
            continue;
        for (const QByteArray &entry : *inside)
            ::unlinkat(leftover.get(), entry.constData(), 0);
        ::unlinkat(dirFd, name.constData(), AT_REMOVEDIR);
    }
}

// Whether the file that old describes still stands at name in dirFd, unwritten.
bool isStill(int dirFd, const QByteArray &name, const struct stat &old)
{
    const Result<FileIdentity> now = identityAt(dirFd, name, AT_SYMLINK_NOFOLLOW);
    const FileIdentity was = FileIdentity::of(old);
    return now.ok() && now->sameFile(was) && now->size == was.size &&
        now->modifiedNs == was.modifiedNs;
}

// ENOSPC when the file system of dirFd has no room left for us (so a WAV cut off there was
// most likely cut by the full disk), 0 otherwise.
int diskFullError(int dirFd)
{
    struct statvfs room;
    return ::fstatvfs(dirFd, &room) == 0 && room.f_bavail == 0 ? ENOSPC : 0;
}

// Where another process of ours finds what our descriptor fd is open on.
QByteArray procPath(int fd)
{
    return "/proc/" + QByteArray::number(::getpid()) + "/fd/" + QByteArray::number(fd);
}

// Removes name in the folder open at dirFd, and everything below it when it is a folder,
// following no link.
void removeTreeAt(int dirFd, const char *name)
{
    if (::unlinkat(dirFd, name, 0) == 0 || (errno != EISDIR && errno != EPERM))
        return;
    const FileDescriptor inner(
        ::openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!inner.isOpen())
        return;
    const Result<QList<QByteArray>> entries = listNames(
        inner.get(), [](const char *n) { return qstrcmp(n, ".") != 0 && qstrcmp(n, "..") != 0; });
    if (entries.ok())
        for (const QByteArray &entry : *entries)
            removeTreeAt(inner.get(), entry.constData());
    ::unlinkat(dirFd, name, AT_REMOVEDIR);
}

int syncToDisk(int fd)
{
    return ::fsync(fd);
}

} // namespace

Result<QList<QByteArray>> listSources(int folderFd)
{
    return listNames(folderFd, isSourceName);
}

QByteArray wavNameFor(const QByteArray &name)
{
    return name.first(name.size() - 3) + "wav";
}

BatchConverter::BatchConverter(SyncFunction sync) : sync(sync ? sync : &syncToDisk) { }

void BatchConverter::abort()
{
    aborted = true;
    process.kill();
}

QByteArray BatchConverter::pathThrough(int fd, const QByteArray &fallback) const
{
    return throughProc ? procPath(fd) : fallback;
}

Status BatchConverter::makePrivateFolder()
{
    // A fresh name no one else uses, made through the folder's descriptor (mkdtemp takes a
    // path). The lock tells a run in another window that this folder is in use, so that it
    // does not clean it up as a leftover; it goes with the descriptor, even on SIGKILL.
    static constexpr char letters[] =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    for (int attempt = 0; attempt < 100; ++attempt) {
        QByteArray name = kPrivatePrefix.toByteArray();
        for (int i = 0; i < kPrivateRandom; ++i)
            name += letters[QRandomGenerator::global()->bounded(int(sizeof letters - 1))];
        if (::mkdirat(folder.get(), name.constData(), 0700) != 0) {
            if (errno == EEXIST)
                continue;
            return Status::lastError();
        }
        FileDescriptor made(::openat(folder.get(), name.constData(),
                                     O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat info;
        if (!made.isOpen() || ::flock(made.get(), LOCK_EX) != 0 || ::fstat(made.get(), &info) != 0)
            return Status::lastError();
        if (info.st_nlink == 0)
            continue; // another run took it for a leftover before we held the lock
        privateFolder = std::move(made);
        privateName = name;
        return {};
    }
    return Status::fromErrno(EEXIST);
}

void BatchConverter::removePrivateFolder()
{
    if (!privateFolder.isOpen())
        return;
    removeTreeAt(privateFolder.get(), kOutputName);
    ::unlinkat(folder.get(), privateName.constData(), AT_REMOVEDIR);
    privateFolder.reset();
}

SourceReport BatchConverter::convertOne(const QByteArray &decoder, const QByteArray &name,
                                        QList<SourceReport> &earlier)
{
    SourceReport report {name, SourceOutcome::NotStarted};
    const QByteArray wavName = wavNameFor(name);
    const int dir = folder.get();

    // What stands at the WAV name now is left alone unless a whole new WAV replaces it.
    struct stat old;
    const bool hadOld = ::fstatat(dir, wavName.constData(), &old, AT_SYMLINK_NOFOLLOW) == 0;
    const bool olderWav = hadOld && S_ISREG(old.st_mode);
    const auto fail = [&](SourceOutcome outcome, int code = 0) {
        report.outcome = outcome;
        report.code = code;
        // Said only while true: not once our rename replaced it, nor when another did.
        report.olderWavKept = olderWav && isStill(dir, wavName, old);
        removeTreeAt(privateFolder.get(), kOutputName);
        return report;
    };
    if (hadOld && S_ISDIR(old.st_mode))
        return fail(SourceOutcome::TakenByFolder);

    // Only a regular file goes to the decoder (a FIFO would block it for ever). Links are
    // followed: a link to a regular file is decoded, and the removal takes the link only.
    struct stat info;
    if (::fstatat(dir, name.constData(), &info, 0) != 0)
        return fail(SourceOutcome::Unreadable, errno);
    if (!S_ISREG(info.st_mode))
        return fail(SourceOutcome::NotRegular);
    const FileDescriptor source(
        ::openat(dir, name.constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!source.isOpen())
        return fail(SourceOutcome::Unreadable, errno);
    const Result<FileIdentity> before = identityOf(source.get());
    if (!before.ok() || !before->sameFile(FileIdentity::of(info)))
        return fail(SourceOutcome::Changed);
    if (!privateFolder.isOpen())
        return fail(SourceOutcome::NoRoom, EACCES);

    // The decoder reads the very file checked above and writes into our private folder.
    const QByteArray input = pathThrough(source.get(), joinPath(folderPath, name));
    const QByteArray output =
        pathThrough(privateFolder.get(), joinPath(folderPath, privateName)) + '/' + kOutputName;
    const DecoderOutcome outcome = process.run(decoder, {input, output});
    if (aborted)
        return fail(SourceOutcome::Signal, SIGKILL);
    if (outcome.kind == DecoderOutcome::NotStarted)
        return fail(SourceOutcome::NotStarted, outcome.code);

    // The file read must be unchanged, and still the one the name leads to.
    const Result<FileIdentity> after = identityOf(source.get());
    const Result<FileIdentity> named = identityAt(dir, name, 0);
    if (!after.ok() || *after != *before || !named.ok() || *named != *before)
        return fail(SourceOutcome::Changed);

    if (outcome.kind == DecoderOutcome::Signalled)
        return fail(SourceOutcome::Signal, outcome.code);
    if (outcome.code != 0)
        return fail(SourceOutcome::ExitStatus, outcome.code);
    const FileDescriptor wav(::openat(privateFolder.get(), kOutputName,
                                      O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat wavInfo;
    if (!wav.isOpen() || ::fstat(wav.get(), &wavInfo) != 0 || !S_ISREG(wavInfo.st_mode))
        return fail(SourceOutcome::NoWav, diskFullError(privateFolder.get()));
    // Another name of the output is another file: what it holds is not this decoding
    // alone, and it may be another source's WAV, or change through that name.
    if (wavInfo.st_nlink != 1)
        return fail(SourceOutcome::LinkedOutput);
    switch (checkWav(wav.get())) {
    case WavState::Whole:
        break;
    case WavState::TooLarge:
        return fail(SourceOutcome::TooLarge);
    case WavState::Unannounced:
        return fail(SourceOutcome::Unannounced);
    case WavState::Missing:
    case WavState::CutShort:
        return fail(SourceOutcome::CutShort, diskFullError(privateFolder.get()));
    }

    // A file with other names at the WAV name loses one by the rename, which moves its
    // change time: it is followed through the rename (see below).
    FileDescriptor replaced;
    struct stat replacedBefore;
    if (olderWav && old.st_nlink > 1) {
        replaced.reset(::openat(dir, wavName.constData(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (replaced.isOpen() && ::fstat(replaced.get(), &replacedBefore) != 0)
            replaced.reset();
    }
    // The rename replaces whatever entry holds the name (a file, a link, a dangling link)
    // without following it; a folder there refuses it.
    if (::renameat(privateFolder.get(), kOutputName, dir, wavName.constData()) != 0) {
        const int error = errno;
        if (error == EISDIR || error == ENOTEMPTY || error == EEXIST)
            return fail(SourceOutcome::TakenByFolder);
        return fail(SourceOutcome::NotPlaced, error);
    }
    // A source converted earlier that is that file (b.wav a hard link of a.mpc) is compared
    // at the removal with the file as our rename left it, if it matched it right before:
    // our own rename is no change of it, another's change still is.
    struct stat replacedAfter;
    if (replaced.isOpen() && ::fstat(replaced.get(), &replacedAfter) == 0) {
        const SourceStamp before = SourceStamp::of(FileIdentity::of(replacedBefore));
        for (SourceReport &done : earlier)
            if (done.converted() && done.source == before)
                done.source = SourceStamp::of(FileIdentity::of(replacedAfter));
    }
    // Renaming over a hard link of the source changes the source's link count and ctime:
    // what the removal compares with is taken now.
    const Result<FileIdentity> placed = identityOf(source.get());
    const Result<FileIdentity> wavPlaced = identityOf(wav.get());
    if (!placed.ok() || !wavPlaced.ok() || !placed->sameFile(*before) ||
        placed->size != before->size || placed->modifiedNs != before->modifiedNs)
        return fail(SourceOutcome::Changed);
    // The WAV's own stamp, taken from its descriptor after the rename (which moves its
    // change time): on an overlay its device is its layer's, not the folder's.
    report.outcome = SourceOutcome::Converted;
    report.source = SourceStamp::of(*placed);
    report.wav = SourceStamp::of(*wavPlaced);
    return report;
}

Result<BatchReport> BatchConverter::run(const QByteArray &decoder, const QByteArray &chosenFolder,
                                        BatchObserver &observer)
{
    if (running)
        return Status::fromErrno(EBUSY);
    folderPath = chosenFolder;
    folder.reset(::open(chosenFolder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder.isOpen())
        return Status::lastError();
    // The decoder gets its paths through our descriptors (/proc/PID/fd/N): its input opens
    // the very file checked here (a FIFO swapped in cannot block it), and its output goes
    // through our private folder's descriptor, so no folder link and no name is looked up
    // again. Where /proc does not lead to our descriptors (not mounted, hidepid), it gets
    // the folder's path and the names: a folder link pointed elsewhere during a decode could
    // then redirect its input, but its output would not land in our private folder, so
    // nothing is renamed into place, and nothing outside the folder opened here is touched.
    struct stat viaProc, direct;
    if (::fstat(folder.get(), &direct) != 0)
        return Status::lastError();
    throughProc = ::stat(procPath(folder.get()).constData(), &viaProc) == 0 &&
        viaProc.st_dev == direct.st_dev && viaProc.st_ino == direct.st_ino;

    removeLeftovers(folder.get());
    Result<QList<QByteArray>> listed = listSources(folder.get());
    if (!listed.ok())
        return listed.status();
    const QList<QByteArray> &names = *listed;
    const int count = int(names.size());

    running = true;
    aborted = false;
    process.allowStart();
    observer.batchStarted(count);
    Status noRoom;
    if (count > 0)
        noRoom = makePrivateFolder();

    BatchReport report;
    report.sources.reserve(count);
    // Of the WAV names that more than one source maps to (see sharedStems), those converted
    // so far. Views into names.
    const QSet<QByteArrayView> shared = sharedStems(names);
    QSet<QByteArrayView> written;
    for (int j = 0; j < count && !aborted; ++j) {
        const QByteArray &name = names[j];
        const QByteArrayView wavStem = stemOf(name);
        SourceReport source;
        if (!shared.isEmpty() && written.contains(wavStem)) {
            // Song.mpc and Song.MPC share Song.wav: decoding the second would replace the
            // first one's WAV after its source was already counted as converted.
            source = {name, SourceOutcome::NameTaken};
        } else if (!noRoom.ok()) {
            source = {name, SourceOutcome::NoRoom, noRoom.code()};
        } else {
            source = convertOne(decoder, name, report.sources);
            if (source.converted() && shared.contains(wavStem))
                written.insert(wavStem);
        }
        if (aborted)
            break;
        if (source.outcome == SourceOutcome::NotStarted)
            observer.startFailed(source);
        report.sources.append(source);
        observer.sourceDone(j + 1);
    }
    removePrivateFolder();
    running = false;
    report.aborted = aborted;
    if (aborted)
        folder.reset();
    return report;
}

QString BatchConverter::whyKeep(const SourceReport &source, const SourceStamp &stamp,
                                FileDescriptor *wav, struct stat *now) const
{
    const int dir = folder.get();
    if (::fstatat(dir, source.name.constData(), now, 0) != 0 || !S_ISREG(now->st_mode) ||
        SourceStamp::of(FileIdentity::of(*now)) != stamp)
        return QStringLiteral("changed since it was converted");
    const auto isOurWav = [&](const Result<FileIdentity> &id) {
        return id.ok() && id->device == source.wav.device && id->inode == source.wav.inode;
    };
    const QByteArray wavName = wavNameFor(source.name);
    if (!isOurWav(identityAt(dir, wavName, AT_SYMLINK_NOFOLLOW)))
        return QStringLiteral("its WAV is gone");
    wav->reset(::openat(dir, wavName.constData(),
                        O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    const Result<FileIdentity> wavNow =
        wav->isOpen() ? identityOf(wav->get()) : Result<FileIdentity>(Status::lastError());
    if (!isOurWav(wavNow))
        return QStringLiteral("its WAV is gone");
    if (checkWav(wav->get()) != WavState::Whole)
        return QStringLiteral("its WAV is no longer whole");
    // Written in place (cp over it, even with the same size and times), or a new file that
    // took its freed inode number.
    if (SourceStamp::of(*wavNow) != source.wav)
        return QStringLiteral("its WAV was changed since it was converted");
    return {};
}

RemovalReport BatchConverter::removeConverted(const BatchReport &report)
{
    RemovalReport removal;
    if (report.aborted || !folder.isOpen())
        return removal;
    const qsizetype count = report.sources.size();
    QList<QString> keptBecause(count);
    QList<qsizetype> toRemove;

    // First make durable every WAV whose source is about to go, then the folder that names
    // them, all before the first removal. One fsync per WAV rather than one syncfs: on an idle
    // ext4 disk syncfs took about half as long (100 fresh 176 KB WAVs: 25 ms against 50 ms),
    // but it writes back everything dirty on the whole file system, other programs' files
    // included, so its cost is not ours to bound while the window waits; and a FUSE file
    // system (a network share) may not pass it on at all, where fsync reaches the server.
    // Writing a folder of WAVs to disk takes as long as the disk needs (seconds for an
    // album); it runs on the batch job's thread, so the window keeps painting meanwhile.
    [&] {
        for (qsizetype j = 0; j < count; ++j) {
            const SourceReport &source = report.sources[j];
            if (!source.converted())
                continue;
            FileDescriptor wav;
            struct stat now;
            keptBecause[j] = whyKeep(source, source.source, &wav, &now);
            if (!keptBecause[j].isEmpty())
                continue;
            if (sync(wav.get()) != 0) {
                removal.flushFailure = Status::lastError();
                return;
            }
            toRemove.append(j);
        }
        if (!toRemove.isEmpty() && sync(folder.get()) != 0)
            removal.flushFailure = Status::lastError();
    }();
    if (!removal.flushFailure.ok()) {
        folder.reset();
        return removal;
    }

    // Each source is checked again right before it goes. Removing one name of a file that
    // has others (x.mpc and y.mpc, hard links) moves that file's change time: its later
    // names are then compared with the file as our removal left it. Their stamps are the
    // one just checked (the flush pass found every name of it as that stamp says, and each
    // of our removals moves them all), so a change by another before our removal keeps
    // them all, and one after it is seen against the new stamp.
    QHash<qsizetype, SourceStamp> afterOurRemoval;
    const auto stampOf = [&](qsizetype j) {
        const auto refreshed = afterOurRemoval.constFind(j);
        return refreshed != afterOurRemoval.cend() ? *refreshed : report.sources[j].source;
    };
    for (qsizetype i = 0; i < toRemove.size(); ++i) {
        if (aborted)
            break; // the program is closing: what was not removed yet stays
        const qsizetype j = toRemove[i];
        const SourceReport &source = report.sources[j];
        FileDescriptor wav;
        struct stat now;
        keptBecause[j] = whyKeep(source, stampOf(j), &wav, &now);
        if (!keptBecause[j].isEmpty())
            continue;
        // Only a file with other names is followed through its removal.
        const FileDescriptor file(now.st_nlink > 1
                                      ? ::openat(folder.get(), source.name.constData(),
                                                 O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)
                                      : -1);
        if (::unlinkat(folder.get(), source.name.constData(), 0) != 0) {
            removal.failedName = source.name;
            removal.failure = Status::lastError();
            break;
        }
        removal.removed.append(source.name);
        // What the descriptor shows is the file as our removal left it, if it is the file
        // checked (the name may have been swapped between the check and the opening).
        struct stat left;
        if (!file.isOpen() || ::fstat(file.get(), &left) != 0 || left.st_dev != now.st_dev ||
            left.st_ino != now.st_ino)
            continue;
        for (qsizetype m = i + 1; m < toRemove.size(); ++m) {
            const SourceStamp &later = report.sources[toRemove[m]].source;
            if (later.device == now.st_dev && later.inode == now.st_ino)
                afterOurRemoval.insert(toRemove[m], SourceStamp::of(FileIdentity::of(left)));
        }
    }
    for (qsizetype j = 0; j < count; ++j)
        if (!keptBecause[j].isEmpty())
            removal.kept.append({report.sources[j].name, keptBecause[j]});
    folder.reset();
    return removal;
}
