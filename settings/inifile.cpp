// The settings file is written with POSIX calls rather than QSaveFile: the new file must get
// a name only once it is whole (O_TMPFILE + linkat, so a killed write leaves nothing behind),
// keep the old file's permissions and owner, refuse a file the user may not write instead of
// renaming over it, and report the exact errno of whatever failed.
#include "settings/inifile.h"

#include "core/filedescriptor.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace IniFile {

namespace {

// Reads a whole regular file of at most kMaxFileSize bytes. ENOENT for a missing file.
Status readWholeFile(const QByteArray &path, QByteArray *content, struct stat *info)
{
    // O_NONBLOCK: a FIFO in the file's place must not hang the program.
    const FileDescriptor file(::open(path.constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!file.isOpen())
        return Status::lastError();
    const int fd = file.get();
    Status result;
    if (::fstat(fd, info) != 0) {
        result = Status::lastError();
    } else if (S_ISDIR(info->st_mode)) {
        result = Status::fromErrno(EISDIR);
    } else if (!S_ISREG(info->st_mode)) {
        result = Status::fromErrno(EINVAL);
    } else if (info->st_size > kMaxFileSize) {
        result = Status::fromErrno(EFBIG);
    } else {
        // Bounded by the limit, not by the size seen: the file may grow while it is read.
        content->clear();
        content->reserve(qsizetype(info->st_size));
        char buffer[65536];
        for (;;) {
            const ssize_t got = ::read(fd, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0) {
                result = Status::lastError();
                break;
            }
            if (got == 0)
                break;
            if (content->size() + got > kMaxFileSize) {
                result = Status::fromErrno(EFBIG);
                break;
            }
            content->append(buffer, got);
        }
    }
    if (!result.ok())
        content->clear();
    return result;
}

// The file that writing to path really changes: symbolic links followed, dangling ones
// included (writing then creates the target, as writing through the link would).
QByteArray writeTarget(const QByteArray &path)
{
    QByteArray current = path;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat info;
        if (::lstat(current.constData(), &info) != 0 || !S_ISLNK(info.st_mode))
            return current;
        QByteArray target(PATH_MAX, '\0');
        const ssize_t n = ::readlink(current.constData(), target.data(), target.size());
        if (n <= 0)
            return current;
        target.truncate(n);
        if (!target.startsWith('/')) {
            const qsizetype slash = current.lastIndexOf('/');
            target.prepend(slash >= 0 ? current.first(slash + 1) : QByteArray());
        }
        current = target;
    }
    return current;
}

// Whether we may change the existing file target. A rename needs only the folder's
// rights, so without this another user's file in a folder we may write would be replaced
// by one of ours. A file without write permission bits counts as read-only even for root,
// as it does for the Windows calls.
Status checkWritable(const QByteArray &target, const struct stat &info)
{
    if ((info.st_mode & 0222) == 0)
        return Status::fromErrno(EACCES);
    if (::faccessat(AT_FDCWD, target.constData(), W_OK, AT_EACCESS) != 0)
        return Status::lastError();
    return {};
}

Status writeAll(int fd, QByteArrayView bytes)
{
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, size_t(bytes.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return Status::lastError();
        done += n;
    }
    return {};
}

QByteArray tempName(const QByteArray &folder, const QByteArray &base, int attempt)
{
    return folder + (folder.endsWith('/') ? "" : "/") + '.' + base + ".new-" +
        QByteArray::number(::getpid()) + '-' + QByteArray::number(attempt);
}

// Writes bytes to a new file in folder and names it *temp. Where the system allows it, the
// file has no name until it is whole (O_TMPFILE, then a link), so that a program killed
// half-way leaves nothing behind; otherwise it is written under its name.
Status writeNewFile(const QByteArray &folder, const QByteArray &base, QByteArrayView bytes,
                    const struct stat *old, bool anonymous, QByteArray *temp)
{
    temp->clear();
    int fd = -1;
    if (anonymous) {
        fd = ::open(folder.constData(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
        if (fd < 0)
            return writeNewFile(folder, base, bytes, old, false, temp);
    } else {
        for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
            *temp = tempName(folder, base, attempt);
            fd = ::open(temp->constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd < 0 && errno != EEXIST)
                return Status::lastError();
        }
        if (fd < 0)
            return Status::fromErrno(EEXIST);
    }
    Status result;
    // The new file keeps the old one's owner where we may set it (a run as root in a
    // user's folder must not leave a settings file that user cannot write); failing that,
    // it is ours, as any new file would be.
    if (old && (old->st_uid != ::geteuid() || old->st_gid != ::getegid()))
        (void)!::fchown(fd, old->st_uid, old->st_gid);
    if (old && ::fchmod(fd, old->st_mode & 07777) != 0)
        result = Status::lastError();
    if (result.ok())
        result = writeAll(fd, bytes);
    if (result.ok() && ::fsync(fd) != 0)
        result = Status::lastError();
    bool linkFailed = false;
    if (result.ok() && anonymous) {
        const QByteArray self = "/proc/self/fd/" + QByteArray::number(fd);
        result = Status::fromErrno(EEXIST);
        for (int attempt = 0; attempt < 100 && result.code() == EEXIST; ++attempt) {
            *temp = tempName(folder, base, attempt);
            const int linked = ::linkat(AT_FDCWD, self.constData(), AT_FDCWD, temp->constData(),
                                        AT_SYMLINK_FOLLOW);
            result = linked == 0 ? Status() : Status::lastError();
        }
        if (!result.ok()) {
            temp->clear();
            linkFailed = result.code() != EEXIST; // no /proc, say: write it under its name instead
        }
    }
    if (::close(fd) != 0 && result.ok())
        result = Status::lastError();
    if (!result.ok() && !temp->isEmpty())
        ::unlink(temp->constData());
    if (linkFailed)
        return writeNewFile(folder, base, bytes, old, false, temp);
    return result;
}

Status replaceFile(const QByteArray &target, QByteArrayView bytes, const struct stat *old)
{
    const qsizetype slash = target.lastIndexOf('/');
    const QByteArray folder = slash > 0 ? target.first(slash) : (slash == 0 ? "/" : ".");
    const QByteArray base = slash >= 0 ? target.sliced(slash + 1) : target;
    QByteArray temp;
    Status result = writeNewFile(folder, base, bytes, old, true, &temp);
    if (result.ok() && ::rename(temp.constData(), target.constData()) != 0) {
        result = Status::lastError();
        ::unlink(temp.constData());
    }
    if (!result.ok())
        return result;
    // Make the rename itself durable.
    const FileDescriptor dir(::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.isOpen())
        ::fsync(dir.get());
    return {};
}

} // namespace

Result<std::optional<QByteArray>> readValue(const QString &file, QByteArrayView section,
                                            QByteArrayView key, qsizetype bufferSize)
{
    QByteArray content;
    struct stat info;
    const Status read = readWholeFile(QFile::encodeName(file), &content, &info);
    if (read.code() == ENOENT)
        return std::optional<QByteArray>();
    if (!read.ok())
        return read;
    std::optional<QByteArray> value = IniText::lookup(content, section, key);
    if (value && bufferSize > 0 && value->size() > bufferSize - 1)
        value->truncate(bufferSize - 1);
    return value;
}

QByteArray readString(const QString &file, QByteArrayView section, QByteArrayView key,
                      const QByteArray &defaultValue, qsizetype bufferSize)
{
    const Result<std::optional<QByteArray>> value = readValue(file, section, key, bufferSize);
    return value.ok() && value->has_value() ? **value : defaultValue;
}

Status writeFileAtomically(const QString &file, QByteArrayView bytes)
{
    if (bytes.size() > kMaxFileSize)
        return Status::fromErrno(EFBIG);
    const QByteArray target = writeTarget(QFile::encodeName(file));
    struct stat info;
    const bool exists = ::stat(target.constData(), &info) == 0;
    // Only a missing file is created; a link loop or the like is an error, not a file to
    // replace the link with.
    if (!exists && errno != ENOENT)
        return Status::lastError();
    if (exists && S_ISDIR(info.st_mode))
        return Status::fromErrno(EISDIR);
    if (exists) {
        if (const Status writable = checkWritable(target, info); !writable.ok())
            return writable;
    }
    return replaceFile(target, bytes, exists ? &info : nullptr);
}

QString writtenFile(const QString &file)
{
    return QFile::decodeName(writeTarget(QFile::encodeName(file)));
}

Status writeString(const QString &file, QByteArrayView section, QByteArrayView key,
                   QByteArrayView value)
{
    if (value.contains('\n') || value.contains('\r') || value.contains('\0'))
        return Status::fromErrno(EINVAL);
    const QByteArray target = writeTarget(QFile::encodeName(file));
    QByteArray content;
    struct stat info;
    const Status read = readWholeFile(target, &content, &info);
    if (!read.ok() && read.code() != ENOENT)
        return read;
    const bool exists = read.ok();
    if (exists) {
        if (const Status writable = checkWritable(target, info); !writable.ok())
            return writable;
    }
    const QByteArray updated = IniText::replace(content, section, key, value);
    if (exists && updated == content)
        return {};
    // What could not be read back must not be written either.
    if (updated.size() > kMaxFileSize)
        return Status::fromErrno(EFBIG);
    return replaceFile(target, updated, exists ? &info : nullptr);
}

} // namespace IniFile
