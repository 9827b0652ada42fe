// The batch engine works on the chosen folder through one directory descriptor (openat,
// fstatat, renameat, unlinkat) rather than through QDir and QFile: Qt's file classes take
// paths, and a path is looked up again at every call, so a folder link pointed elsewhere or
// a file swapped under a name would redirect what is written or removed.
#include "convert/batchconverter.h"

#include <QCoreApplication>
#include <QEventLoop>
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
#include <sys/sysmacros.h>
#include <thread>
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

// Runs work on a thread of its own while this thread's event loop goes on, user input held
// back, and returns once it is done; without an event loop (no application object), runs it
// here. work must touch nothing that the event loop's handlers use meanwhile.
template<typename Work> void runAside(Work work)
{
    if (!QCoreApplication::instance()) {
        work();
        return;
    }
    QEventLoop loop;
    std::thread worker([&] {
        work();
        QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
    });
    loop.exec(QEventLoop::ExcludeUserInputEvents);
    worker.join();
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

// The names of the folder open at dirFd that pass keep(), in directory order.
template<typename Keep> Result<QList<QByteArray>> listNames(int dirFd, Keep keep)
{
    const int copy = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0)
        return Status::lastError();
    DIR *dir = ::fdopendir(copy);
    if (!dir) {
        const Status error = Status::lastError();
        ::close(copy);
        return error;
    }
    ::rewinddir(dir);
    QList<QByteArray> names;
    errno = 0;
    while (const dirent *entry = ::readdir(dir)) {
        if (keep(entry->d_name))
            names.append(QByteArray(entry->d_name));
        errno = 0;
    }
    const Status error = Status::lastError();
    ::closedir(dir);
    if (!error.ok())
        return error;
    return names;
}

Result<FileIdentity> identityAt(int dirFd, const QByteArray &name, int flags)
{
    struct stat info;
    if (::fstatat(dirFd, name.constData(), &info, flags) != 0)
        return Status::lastError();
    if (!S_ISREG(info.st_mode))
        return Status::fromErrno(EINVAL);
    return FileIdentity::of(info);
}

Result<FileIdentity> identityOf(int fd)
{
    struct stat info;
    if (::fstat(fd, &info) != 0)
        return Status::lastError();
    return FileIdentity::of(info);
}

// Whether name is an entry of a folder listing other than "." and "..".
bool isEntry(const char *name)
{
    return qstrcmp(name, ".") != 0 && qstrcmp(name, "..") != 0;
}

// What the removals below look at in a folder. Two folders lie in the same place when they
// are on one file system and reached through one mount: a bind mount of the same disk
// shares st_dev, so the mount is compared too where the kernel tells it (Linux 5.8 on).
struct FolderState {
    dev_t device = 0;
    quint64 mount = 0; // 0 where not told
    ino_t inode = 0;
    uid_t owner = 0;
    mode_t mode = 0;
    nlink_t links = 0;
    bool samePlace(const FolderState &other) const
    {
        return device == other.device && mount == other.mount;
    }
};

bool stateOf(int fd, FolderState *state)
{
    struct statx info;
    if (::statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_MNT_ID,
                &info) == 0) {
        *state = {makedev(info.stx_dev_major, info.stx_dev_minor),
                  (info.stx_mask & STATX_MNT_ID) ? info.stx_mnt_id : 0,
                  info.stx_ino,
                  info.stx_uid,
                  info.stx_mode,
                  info.stx_nlink};
        return true;
    }
    struct stat plain;
    if (::fstat(fd, &plain) != 0)
        return false;
    *state = {plain.st_dev, 0, plain.st_ino, plain.st_uid, plain.st_mode, plain.st_nlink};
    return true;
}

// Opens the folder name in the folder open at dirFd when it is a folder (not a link to one)
// in the same place as where, and lets its owner, if that is us, write in it: a decoder may
// leave folders without write or search permission. Not open otherwise.
FileDescriptor openFolderIn(int dirFd, const char *name, const FolderState &where)
{
    constexpr int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    FileDescriptor inner(::openat(dirFd, name, flags));
    if (!inner.isOpen() && errno == EACCES &&
        ::fchmodat(dirFd, name, S_IRWXU, AT_SYMLINK_NOFOLLOW) == 0)
        inner.reset(::openat(dirFd, name, flags));
    FolderState state;
    if (!inner.isOpen() || !stateOf(inner.get(), &state) || !state.samePlace(where))
        return {};
    if (state.owner == ::geteuid() && (state.mode & S_IRWXU) != S_IRWXU)
        ::fchmod(inner.get(), (state.mode & 07777) | S_IRWXU);
    return inner;
}

// Moves the folder name of the folder open at fromFd into the folder open at topFd, under a
// name of the form ".up-N" that nothing there has yet.
void moveUp(int fromFd, const char *name, int topFd, quint64 *counter)
{
    for (int attempt = 0; attempt < 1000; ++attempt) {
        const QByteArray up = ".up-" + QByteArray::number(++*counter);
        if (::renameat2(fromFd, name, topFd, up.constData(), RENAME_NOREPLACE) == 0)
            return;
        if (errno == EACCES && ::fchmodat(fromFd, name, S_IRWXU, AT_SYMLINK_NOFOLLOW) == 0)
            continue; // moving a folder writes its "..": it must be writable
        struct stat taken;
        if (errno == EINVAL && // no RENAME_NOREPLACE on this file system
            ::fstatat(topFd, up.constData(), &taken, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) {
            ::renameat(fromFd, name, topFd, up.constData());
            return;
        }
        if (errno != EEXIST && errno != EINVAL)
            return;
    }
}

// Removes everything in the folder open at topFd but the entry keep (if any), following no
// link and entering no folder in another place than top (another file system or mount).
// Folders are not entered recursively: each one's files are removed and the folders in it
// moved up into top, to be emptied in a later pass; so a tree of any depth that a decoder
// made costs two descriptors and no stack. Whether top holds nothing more but keep.
bool emptyTree(int topFd, const char *keep)
{
    FolderState top;
    if (!stateOf(topFd, &top))
        return false;
    if (top.owner == ::geteuid() && (top.mode & S_IRWXU) != S_IRWXU)
        ::fchmod(topFd, (top.mode & 07777) | S_IRWXU);
    quint64 moved = 0;
    int stalled = 0;
    for (;;) {
        const Result<QList<QByteArray>> entries = listNames(topFd, [keep](const char *n) {
            return isEntry(n) && !(keep && qstrcmp(n, keep) == 0);
        });
        if (!entries.ok())
            return false;
        if (entries->isEmpty())
            return true;
        bool progress = false;
        for (const QByteArray &entry : *entries) {
            if (::unlinkat(topFd, entry.constData(), 0) == 0) {
                progress = true;
                continue;
            }
            if (errno != EISDIR && errno != EPERM)
                continue;
            const FileDescriptor inner(openFolderIn(topFd, entry.constData(), top));
            if (!inner.isOpen())
                continue;
            const Result<QList<QByteArray>> names = listNames(inner.get(), isEntry);
            if (!names.ok())
                continue;
            for (const QByteArray &name : *names)
                if (::unlinkat(inner.get(), name.constData(), 0) != 0 &&
                    (errno == EISDIR || errno == EPERM))
                    moveUp(inner.get(), name.constData(), topFd, &moved);
            progress = ::unlinkat(topFd, entry.constData(), AT_REMOVEDIR) == 0 || progress;
        }
        // Something stays (a mount, what we may not remove) once a second pass in a row
        // removes nothing: one more pass gives an entry that changed meanwhile its turn.
        stalled = progress ? 0 : stalled + 1;
        if (stalled == 2)
            return false;
    }
}

// Removes name in the folder open at dirFd, and everything below it when it is a folder,
// following no link and entering no other file system or mount.
void removeTreeAt(int dirFd, const char *name)
{
    if (::unlinkat(dirFd, name, 0) == 0 || (errno != EISDIR && errno != EPERM))
        return;
    FolderState where;
    if (!stateOf(dirFd, &where))
        return;
    const FileDescriptor inner(openFolderIn(dirFd, name, where));
    if (inner.isOpen() && emptyTree(inner.get(), nullptr))
        ::unlinkat(dirFd, name, AT_REMOVEDIR);
}

// Removes the folder name in the folder open at dirFd if it is still the (empty) folder
// whose state was taken.
void removeFolderIfStill(int dirFd, const QByteArray &name, const FolderState &state)
{
    struct stat now;
    if (::fstatat(dirFd, name.constData(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISDIR(now.st_mode) && now.st_ino == state.inode && now.st_dev == state.device)
        ::unlinkat(dirFd, name.constData(), AT_REMOVEDIR);
}

// Every private folder carries this file, made right after the folder, while it is locked
// and before anything else is in it. Only a folder with it is taken for a leftover: a
// user's own folder that fits the name pattern has none. Its text names the folder it was
// made in, so a leftover that the user renamed to keep as their own is no longer one.
constexpr char kMarkName[] = "made-by-quendro";

QByteArray markText(QByteArrayView folderName)
{
    return "Quendro made this folder for one conversion run, and the next run in this "
           "folder removes it if it is left behind.\n" +
        folderName.toByteArray() + '\n';
}

Status makeMark(int dirFd, QByteArrayView folderName)
{
    const FileDescriptor mark(
        ::openat(dirFd, kMarkName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!mark.isOpen())
        return Status::lastError();
    const QByteArray text = markText(folderName);
    errno = 0;
    if (::write(mark.get(), text.constData(), size_t(text.size())) != text.size())
        return errno ? Status::lastError() : Status::fromErrno(ENOSPC);
    return {};
}

// Whether the folder open at dirFd, named folderName, carries our mark: a regular file (not
// a link to one) with exactly the text we write.
bool carriesMark(int dirFd, QByteArrayView folderName)
{
    const FileDescriptor mark(
        ::openat(dirFd, kMarkName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat info;
    const QByteArray text = markText(folderName);
    if (!mark.isOpen() || ::fstat(mark.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
        info.st_size != text.size())
        return false;
    QByteArray read(text.size() + 1, '\0');
    return ::read(mark.get(), read.data(), size_t(read.size())) == text.size() &&
        read.first(text.size()) == text;
}

// Removes the private folders that runs killed before they could clean up left in the
// folder open at dirFd, whatever their decoder left in them: only folders of our name
// pattern that carry our mark, owned by us, in the same place as the folder (a file system
// mounted at such a name is not ours), and that no running conversion holds (its lock).
// On an overlay a folder's files may report another device than the folder, but its
// folders report the overlay's, as the folder does; where devices still differ the leftover
// stays: keeping it is the safe side. A folder that a run of an earlier version left has no
// mark, and stays.
void removeLeftovers(int dirFd)
{
    FolderState folder;
    if (!stateOf(dirFd, &folder))
        return;
    const Result<QList<QByteArray>> names =
        listNames(dirFd, [](const char *name) { return isPrivateName(name); });
    if (!names.ok())
        return;
    for (const QByteArray &name : *names) {
        const FileDescriptor leftover(
            ::openat(dirFd, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        FolderState state;
        if (!leftover.isOpen() || !stateOf(leftover.get(), &state) || state.owner != ::geteuid() ||
            !state.samePlace(folder) || ::flock(leftover.get(), LOCK_EX | LOCK_NB) != 0 ||
            !carriesMark(leftover.get(), name))
            continue;
        // The mark goes last, so that a clean-up cut short is done by a later run.
        if (emptyTree(leftover.get(), kMarkName)) {
            removeTreeAt(leftover.get(), kMarkName);
            removeFolderIfStill(dirFd, name, state);
        }
    }
}

// Where another process of ours finds what our descriptor fd is open on.
QByteArray procPath(int fd)
{
    return "/proc/" + QByteArray::number(::getpid()) + "/fd/" + QByteArray::number(fd);
}

int syncToDisk(int fd)
{
    return ::fsync(fd);
}

} // namespace

FileDescriptor &FileDescriptor::operator=(FileDescriptor &&other) noexcept
{
    if (this != &other)
        reset(std::exchange(other.fd, -1));
    return *this;
}

void FileDescriptor::reset(int newFd)
{
    if (fd >= 0)
        ::close(fd);
    fd = newFd;
}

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
    if (!running)
        return;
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
    // path), readable and writable by us alone whatever the umask lets through, so that no
    // other user can put a file of theirs in it. The lock tells a run in another window that
    // this folder is in use, so that it does not clean it up as a leftover; it goes with the
    // descriptor, even on SIGKILL. The mark comes under the lock, before anything else.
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
        // What the name leads to now may no longer be what mkdirat made: a link put there
        // meanwhile is not followed, and a folder of another user is not taken.
        FileDescriptor made(::openat(folder.get(), name.constData(),
                                     O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!made.isOpen()) {
            if (errno == ELOOP || errno == ENOTDIR || errno == ENOENT)
                continue;
            return Status::lastError();
        }
        FolderState state;
        if (::flock(made.get(), LOCK_EX) != 0 || !stateOf(made.get(), &state))
            return Status::lastError();
        if (state.links == 0)
            continue; // another run took it for a leftover before we held the lock
        if (state.owner != ::geteuid())
            continue;
        if (const Status marked = makeMark(made.get(), name); !marked.ok()) {
            ::unlinkat(made.get(), kMarkName, 0);
            removeFolderIfStill(folder.get(), name, state);
            return marked;
        }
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
    // Whatever the decoder left in it goes too; the mark last, so that what cannot be
    // removed now (a mount inside) is tried again by a later run. The decoder may have
    // removed or replaced the mark: the folder is ours all the same.
    FolderState state;
    if (stateOf(privateFolder.get(), &state) && emptyTree(privateFolder.get(), kMarkName)) {
        removeTreeAt(privateFolder.get(), kMarkName);
        removeFolderIfStill(folder.get(), privateName, state);
    }
    privateFolder.reset();
}

SourceReport BatchConverter::convertOne(const QByteArray &decoder, const QByteArray &name)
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
        report.olderWavKept = olderWav;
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
        return fail(SourceOutcome::NoWav);
    if (checkWav(wav.get()) != WavState::Whole)
        return fail(SourceOutcome::CutShort);

    // The rename replaces whatever entry holds the name (a file, a link, a dangling link)
    // without following it; a folder there refuses it.
    if (::renameat(privateFolder.get(), kOutputName, dir, wavName.constData()) != 0) {
        const int error = errno;
        if (error == EISDIR || error == ENOTEMPTY || error == EEXIST)
            return fail(SourceOutcome::TakenByFolder);
        return fail(SourceOutcome::NotPlaced, error);
    }
    // Renaming over a hard link of the source changes the source's link count and ctime:
    // what the removal compares with is taken now.
    const Result<FileIdentity> placed = identityOf(source.get());
    const Result<FileIdentity> wavPlaced = identityOf(wav.get());
    if (!placed.ok() || !wavPlaced.ok() || !placed->sameFile(*before) ||
        placed->size != before->size || placed->modifiedNs != before->modifiedNs)
        return fail(SourceOutcome::Changed);
    if (wavPlaced->device != folderDevice)
        return fail(SourceOutcome::NotPlaced, EXDEV);
    report.outcome = SourceOutcome::Converted;
    report.source = SourceStamp::of(*placed);
    report.wavInode = wavPlaced->inode;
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
    folderDevice = direct.st_dev;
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
            source = convertOne(decoder, name);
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

QString BatchConverter::whyKeep(const SourceReport &source, FileDescriptor *wav) const
{
    const int dir = folder.get();
    const Result<FileIdentity> now = identityAt(dir, source.name, 0);
    if (!now.ok() || SourceStamp::of(*now) != source.source)
        return QStringLiteral("changed since it was converted");
    const auto isOurWav = [&](const Result<FileIdentity> &id) {
        return id.ok() && id->device == folderDevice && id->inode == source.wavInode;
    };
    const QByteArray wavName = wavNameFor(source.name);
    if (!isOurWav(identityAt(dir, wavName, AT_SYMLINK_NOFOLLOW)))
        return QStringLiteral("its WAV is gone");
    wav->reset(::openat(dir, wavName.constData(),
                        O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!wav->isOpen() || !isOurWav(identityOf(wav->get())))
        return QStringLiteral("its WAV is gone");
    if (checkWav(wav->get()) != WavState::Whole)
        return QStringLiteral("its WAV is no longer whole");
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
    // album), so it runs beside the event loop: the window keeps painting meanwhile.
    runAside([&] {
        for (qsizetype j = 0; j < count; ++j) {
            const SourceReport &source = report.sources[j];
            if (!source.converted())
                continue;
            FileDescriptor wav;
            keptBecause[j] = whyKeep(source, &wav);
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
    });
    if (!removal.flushFailure.ok()) {
        folder.reset();
        return removal;
    }

    // Each source is checked again right before it goes.
    for (qsizetype j : toRemove) {
        const SourceReport &source = report.sources[j];
        FileDescriptor wav;
        keptBecause[j] = whyKeep(source, &wav);
        if (!keptBecause[j].isEmpty())
            continue;
        if (::unlinkat(folder.get(), source.name.constData(), 0) != 0) {
            removal.failedName = source.name;
            removal.failure = Status::lastError();
            break;
        }
        removal.removed.append(source.name);
    }
    for (qsizetype j = 0; j < count; ++j)
        if (!keptBecause[j].isEmpty())
            removal.kept.append({report.sources[j].name, keptBecause[j]});
    folder.reset();
    return removal;
}
