// The private folder works through descriptors only (openat, unlinkat, renameat2), and
// follows no link: what a decoder or another program puts in it cannot lead a removal out.
#include "convert/privatefolder.h"

#include <QRandomGenerator>

#include <cctype>
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

// Private folders are ".quendro-" and six letters or digits, made like mkdtemp makes them.
constexpr QByteArrayView kPrivatePrefix = ".quendro-";
constexpr int kPrivateRandom = 6;

bool isPrivateName(QByteArrayView name)
{
    if (name.size() != kPrivatePrefix.size() + kPrivateRandom || !name.startsWith(kPrivatePrefix))
        return false;
    for (char c : name.sliced(kPrivatePrefix.size()))
        if (!std::isalnum(static_cast<unsigned char>(c)))
            return false;
    return true;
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
    constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    FileDescriptor inner(::openat(dirFd, name, kFlags));
    if (!inner.isOpen() && errno == EACCES &&
        ::fchmodat(dirFd, name, S_IRWXU, AT_SYMLINK_NOFOLLOW) == 0)
        inner.reset(::openat(dirFd, name, kFlags));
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

} // namespace

Status PrivateFolder::make(int folderFd)
{
    // A fresh name no one else uses, made through the folder's descriptor (mkdtemp takes a
    // path), readable and writable by us alone whatever the umask lets through, so that no
    // other user can put a file of theirs in it. The lock tells a run in another window that
    // this folder is in use, so that it does not clean it up as a leftover; it goes with the
    // descriptor, even on SIGKILL. The mark comes under the lock, before anything else.
    static constexpr char kLetters[] =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    for (int attempt = 0; attempt < 100; ++attempt) {
        QByteArray name = kPrivatePrefix.toByteArray();
        for (int i = 0; i < kPrivateRandom; ++i)
            name += kLetters[QRandomGenerator::global()->bounded(int(sizeof kLetters - 1))];
        if (::mkdirat(folderFd, name.constData(), 0700) != 0) {
            if (errno == EEXIST)
                continue;
            return Status::lastError();
        }
        // What the name leads to now may no longer be what mkdirat made: a link put there
        // meanwhile is not followed, and a folder of another user is not taken.
        FileDescriptor made(
            ::openat(folderFd, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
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
            removeFolderIfStill(folderFd, name, state);
            return marked;
        }
        parentFd = folderFd;
        dir = std::move(made);
        folderName = name;
        return {};
    }
    return Status::fromErrno(EEXIST);
}

void PrivateFolder::remove()
{
    if (!dir.isOpen())
        return;
    // Whatever the decoder left in it goes too; the mark last, so that what cannot be
    // removed now (a mount inside) is tried again by a later run. The decoder may have
    // removed or replaced the mark: the folder is ours all the same.
    FolderState state;
    if (stateOf(dir.get(), &state) && emptyTree(dir.get(), kMarkName)) {
        removeTreeAt(dir.get(), kMarkName);
        removeFolderIfStill(parentFd, folderName, state);
    }
    dir.reset();
}

void PrivateFolder::removeEntry(const char *name) const
{
    if (dir.isOpen())
        removeTreeAt(dir.get(), name);
}

// Removes the private folders that runs killed before they could clean up left in the
// folder open at dirFd, whatever their decoder left in them: only folders of our name
// pattern that carry our mark, owned by us, in the same place as the folder (a file system
// mounted at such a name is not ours), and that no running conversion holds (its lock).
// On an overlay a folder's files may report another device than the folder, but its
// folders report the overlay's, as the folder does; where devices still differ the leftover
// stays: keeping it is the safe side. A folder that a run of an earlier version left has no
// mark, and stays.
void PrivateFolder::removeLeftovers(int dirFd)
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
