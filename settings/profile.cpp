// The settings file is written with POSIX calls rather than QSaveFile: the new file must get
// a name only once it is whole (O_TMPFILE + linkat, so a killed write leaves nothing behind),
// keep the old file's permissions and owner, refuse a file the user may not write instead of
// renaming over it, and report the exact errno of whatever failed.
#include "settings/profile.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Profile {
namespace {

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\v' || c == '\f';
}

QByteArrayView trimmed(QByteArrayView s)
{
    qsizetype b = 0, e = s.size();
    while (b < e && isBlank(s[b]))
        ++b;
    while (e > b && isBlank(s[e - 1]))
        --e;
    return s.sliced(b, e - b);
}

bool sameName(QByteArrayView a, QByteArrayView b)
{
    return a.size() == b.size() && qstrnicmp(a.data(), b.data(), a.size()) == 0;
}

struct Line {
    qsizetype start = 0; // first byte
    qsizetype end = 0; // one past the last byte before the line ending
    qsizetype next = 0; // one past the line ending
    QByteArrayView text;
};

constexpr QByteArrayView kByteOrderMark = "\xEF\xBB\xBF";

// Where the first line starts: a UTF-8 byte-order mark belongs to no line's text.
qsizetype firstLineStart(QByteArrayView content)
{
    return content.startsWith(kByteOrderMark) ? kByteOrderMark.size() : 0;
}

// Steps through the lines of content, split on CR LF, LF or a lone CR. Lines are not
// collected: a file of millions of empty lines costs no more memory than its bytes.
class LineScanner {
public:
    explicit LineScanner(QByteArrayView content)
        : content(content), pos(firstLineStart(content)) { }

    bool next(Line *line)
    {
        const qsizetype n = content.size();
        if (pos >= n)
            return false;
        qsizetype end = pos;
        while (end < n && content[end] != '\n' && content[end] != '\r')
            ++end;
        qsizetype next = end;
        if (next < n && content[next] == '\r')
            ++next;
        if (next < n && content[next] == '\n' && (next == end || content[end] == '\r'))
            ++next;
        *line = {pos, end, next, content.sliced(pos, end - pos)};
        pos = next;
        return true;
    }

private:
    QByteArrayView content;
    qsizetype pos;
};

// The section name of a header line, or nullopt for any other line.
std::optional<QByteArrayView> sectionName(QByteArrayView lineText)
{
    const QByteArrayView t = trimmed(lineText);
    if (!t.startsWith('['))
        return std::nullopt;
    QByteArrayView inner = t.sliced(1);
    const qsizetype close = inner.lastIndexOf(']');
    if (close >= 0)
        inner = inner.first(close);
    return trimmed(inner);
}

struct Location {
    bool hasSection = false;
    Line lastContentLine; // last non-blank line of the section (its header included)
    bool hasKey = false;
    Line keyLine;
    qsizetype equals = -1; // offset of '=' in the content
};

Location locate(QByteArrayView content, QByteArrayView section, QByteArrayView key)
{
    Location loc;
    LineScanner lines(content);
    Line line;
    while (lines.next(&line)) {
        const auto name = sectionName(line.text);
        if (name) {
            if (loc.hasSection)
                break; // the first section of that name ends here
            if (sameName(*name, section)) {
                loc.hasSection = true;
                loc.lastContentLine = line;
            }
            continue;
        }
        if (!loc.hasSection)
            continue;
        if (!trimmed(line.text).isEmpty())
            loc.lastContentLine = line;
        const qsizetype eq = line.text.indexOf('=');
        if (eq < 0 || loc.hasKey)
            continue;
        if (sameName(trimmed(line.text.first(eq)), key)) {
            loc.hasKey = true;
            loc.keyLine = line;
            loc.equals = line.start + eq;
        }
    }
    return loc;
}

// The ending of the file's first line that has one; CR LF when none has.
QByteArrayView firstLineEnding(QByteArrayView content)
{
    for (qsizetype i = firstLineStart(content); i < content.size(); ++i) {
        if (content[i] == '\n')
            return "\n";
        if (content[i] == '\r')
            return i + 1 < content.size() && content[i + 1] == '\n' ? "\r\n" : "\r";
    }
    return "\r\n";
}

// Whether the file has a last line without a line break after it.
bool lastLineUnended(QByteArrayView content)
{
    return content.size() > firstLineStart(content) && !content.endsWith('\n') &&
        !content.endsWith('\r');
}

} // namespace

std::optional<QByteArray> lookup(QByteArrayView content, QByteArrayView section, QByteArrayView key)
{
    const Location loc = locate(content, section, key);
    if (!loc.hasKey)
        return std::nullopt;
    const Line &l = loc.keyLine;
    return trimmed(content.sliced(loc.equals + 1, l.end - loc.equals - 1)).toByteArray();
}

QByteArray replace(QByteArrayView content, QByteArrayView section, QByteArrayView key,
                   QByteArrayView value)
{
    const Location loc = locate(content, section, key);
    const QByteArrayView eol = firstLineEnding(content);
    QByteArray out;
    out.reserve(content.size() + key.size() + value.size() + section.size() + 8);

    if (loc.hasKey) {
        // Keep the key as written and the blanks after '='; the rest of the line is the value.
        const Line &l = loc.keyLine;
        qsizetype valueStart = loc.equals + 1;
        while (valueStart < l.end && isBlank(content[valueStart]))
            ++valueStart;
        out.append(content.first(valueStart));
        out.append(value);
        out.append(content.sliced(l.end));
        return out;
    }

    QByteArray keyLine = key.toByteArray() + '=' + value.toByteArray();
    if (loc.hasSection) {
        const Line &after = loc.lastContentLine;
        if (after.next == after.end) {
            // The section ends the file without a final line break: keep it that way.
            out.append(content);
            out.append(eol);
            out.append(keyLine);
        } else {
            // The new line ends like the line before it. The file's first ending could be a
            // lone CR, which would join an LF that follows into one CR LF and lose a line.
            out.append(content.first(after.next));
            out.append(keyLine);
            out.append(content.sliced(after.end, after.next - after.end));
            out.append(content.sliced(after.next));
        }
        return out;
    }

    out.append(content);
    if (lastLineUnended(content))
        out.append(eol);
    out.append('[');
    out.append(section);
    out.append(']');
    out.append(eol);
    out.append(keyLine);
    out.append(eol);
    return out;
}

namespace {

// Reads a whole regular file of at most kMaxFileSize bytes. ENOENT for a missing file.
Status readWholeFile(const QByteArray &path, QByteArray *content, struct stat *info)
{
    // O_NONBLOCK: a FIFO in the file's place must not hang the program.
    const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return Status::lastError();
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
    ::close(fd);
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
    const int dirFd = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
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
    std::optional<QByteArray> value = lookup(content, section, key);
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
    const QByteArray updated = replace(content, section, key, value);
    if (exists && updated == content)
        return {};
    // What could not be read back must not be written either.
    if (updated.size() > kMaxFileSize)
        return Status::fromErrno(EFBIG);
    return replaceFile(target, updated, exists ? &info : nullptr);
}

} // namespace Profile
