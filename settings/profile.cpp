#include "settings/profile.h"

#include <QFile>
#include <QFileInfo>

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
    qsizetype start; // first byte
    qsizetype end; // one past the last byte before the line ending
    qsizetype next; // one past the line ending
    QByteArrayView text;
};

// Splits on CR LF, LF or a lone CR.
QList<Line> splitLines(QByteArrayView content)
{
    QList<Line> lines;
    qsizetype pos = 0;
    const qsizetype n = content.size();
    // A UTF-8 byte-order mark belongs to no line's text.
    if (content.startsWith("\xEF\xBB\xBF"))
        pos = 3;
    while (pos < n) {
        qsizetype end = pos;
        while (end < n && content[end] != '\n' && content[end] != '\r')
            ++end;
        qsizetype next = end;
        if (next < n && content[next] == '\r')
            ++next;
        if (next < n && content[next] == '\n' && (next == end || content[end] == '\r'))
            ++next;
        lines.append({pos, end, next, content.sliced(pos, end - pos)});
        pos = next;
    }
    return lines;
}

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
    qsizetype sectionLine = -1; // index of the section's header line
    qsizetype lastContentLine = -1; // last non-blank line of the section (header included)
    qsizetype keyLine = -1; // index of the key's line
    qsizetype equals = -1; // offset of '=' in the content
};

Location locate(const QList<Line> &lines, QByteArrayView section, QByteArrayView key)
{
    Location loc;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const auto name = sectionName(lines[i].text);
        if (name) {
            if (loc.sectionLine >= 0)
                break; // the first section of that name ends here
            if (sameName(*name, section)) {
                loc.sectionLine = i;
                loc.lastContentLine = i;
            }
            continue;
        }
        if (loc.sectionLine < 0)
            continue;
        if (!trimmed(lines[i].text).isEmpty())
            loc.lastContentLine = i;
        const qsizetype eq = lines[i].text.indexOf('=');
        if (eq < 0 || loc.keyLine >= 0)
            continue;
        if (sameName(trimmed(lines[i].text.first(eq)), key)) {
            loc.keyLine = i;
            loc.equals = lines[i].start + eq;
        }
    }
    return loc;
}

QByteArrayView lineEndingOf(QByteArrayView content, const QList<Line> &lines)
{
    for (const Line &l : lines)
        if (l.next > l.end)
            return content.sliced(l.end, l.next - l.end);
    return "\r\n";
}

} // namespace

std::optional<QByteArray> lookup(QByteArrayView content, QByteArrayView section, QByteArrayView key)
{
    const QList<Line> lines = splitLines(content);
    const Location loc = locate(lines, section, key);
    if (loc.keyLine < 0)
        return std::nullopt;
    const Line &l = lines[loc.keyLine];
    return trimmed(content.sliced(loc.equals + 1, l.end - loc.equals - 1)).toByteArray();
}

QByteArray replace(QByteArrayView content, QByteArrayView section, QByteArrayView key,
                   QByteArrayView value)
{
    const QList<Line> lines = splitLines(content);
    const Location loc = locate(lines, section, key);
    const QByteArrayView eol = lineEndingOf(content, lines);
    QByteArray out;
    out.reserve(content.size() + key.size() + value.size() + section.size() + 8);

    if (loc.keyLine >= 0) {
        // Keep the key as written and the spaces after '='; the rest of the line is the value.
        const Line &l = lines[loc.keyLine];
        qsizetype valueStart = loc.equals + 1;
        while (valueStart < l.end && isBlank(content[valueStart]))
            ++valueStart;
        out.append(content.first(valueStart));
        out.append(value);
        out.append(content.sliced(l.end));
        return out;
    }

    QByteArray keyLine = key.toByteArray() + '=' + value.toByteArray();
    if (loc.sectionLine >= 0) {
        const Line &after = lines[loc.lastContentLine];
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
    if (!lines.isEmpty() && lines.constLast().next == lines.constLast().end)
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

// Reads a whole regular file. Returns 0, ENOENT, or another errno.
int readWholeFile(const QByteArray &path, QByteArray *content, struct stat *info)
{
    // O_NONBLOCK: a FIFO in the file's place must not hang the program.
    const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return errno;
    int result = 0;
    if (::fstat(fd, info) != 0) {
        result = errno;
    } else if (S_ISDIR(info->st_mode)) {
        result = EISDIR;
    } else if (!S_ISREG(info->st_mode)) {
        result = EINVAL;
    } else {
        content->clear();
        char buffer[65536];
        for (;;) {
            const ssize_t got = ::read(fd, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0) {
                result = errno;
                break;
            }
            if (got == 0)
                break;
            content->append(buffer, got);
        }
    }
    ::close(fd);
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

int writeAll(int fd, QByteArrayView bytes)
{
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, size_t(bytes.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        done += n;
    }
    return 0;
}

QByteArray tempName(const QByteArray &folder, const QByteArray &base, int attempt)
{
    return folder + (folder.endsWith('/') ? "" : "/") + '.' + base + ".new-" +
        QByteArray::number(::getpid()) + '-' + QByteArray::number(attempt);
}

// Writes bytes to a new file in folder and names it *temp. Where the system allows it, the
// file has no name until it is whole (O_TMPFILE, then a link), so that a program killed
// half-way leaves nothing behind; otherwise it is written under its name. 0 or an errno.
int writeNewFile(const QByteArray &folder, const QByteArray &base, QByteArrayView bytes,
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
                return errno;
        }
        if (fd < 0)
            return EEXIST;
    }
    int result = 0;
    // The new file keeps the old one's owner where we may set it (a run as root in a
    // user's folder must not leave a settings file that user cannot write); failing that,
    // it is ours, as any new file would be.
    if (old && (old->st_uid != ::geteuid() || old->st_gid != ::getegid()))
        (void)!::fchown(fd, old->st_uid, old->st_gid);
    if (old && ::fchmod(fd, old->st_mode & 07777) != 0)
        result = errno;
    if (result == 0)
        result = writeAll(fd, bytes);
    if (result == 0 && ::fsync(fd) != 0)
        result = errno;
    bool linkFailed = false;
    if (result == 0 && anonymous) {
        const QByteArray self = "/proc/self/fd/" + QByteArray::number(fd);
        result = EEXIST;
        for (int attempt = 0; attempt < 100 && result == EEXIST; ++attempt) {
            *temp = tempName(folder, base, attempt);
            const int linked = ::linkat(AT_FDCWD, self.constData(), AT_FDCWD, temp->constData(),
                                        AT_SYMLINK_FOLLOW);
            result = linked == 0 ? 0 : errno;
        }
        if (result != 0) {
            temp->clear();
            linkFailed = result != EEXIST; // no /proc, say: write it under its name instead
        }
    }
    if (::close(fd) != 0 && result == 0)
        result = errno;
    if (result != 0 && !temp->isEmpty())
        ::unlink(temp->constData());
    if (linkFailed)
        return writeNewFile(folder, base, bytes, old, false, temp);
    return result;
}

int replaceFile(const QByteArray &target, QByteArrayView bytes, const struct stat *old)
{
    const qsizetype slash = target.lastIndexOf('/');
    const QByteArray folder = slash > 0 ? target.first(slash) : (slash == 0 ? "/" : ".");
    const QByteArray base = slash >= 0 ? target.sliced(slash + 1) : target;
    QByteArray temp;
    int result = writeNewFile(folder, base, bytes, old, true, &temp);
    if (result == 0 && ::rename(temp.constData(), target.constData()) != 0) {
        result = errno;
        ::unlink(temp.constData());
    }
    if (result != 0)
        return result;
    // Make the rename itself durable.
    const int dirFd = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
    return 0;
}

} // namespace

QByteArray readString(const QString &file, QByteArrayView section, QByteArrayView key,
                      const QByteArray &defaultValue, qsizetype bufferSize)
{
    QByteArray content;
    struct stat info;
    if (readWholeFile(QFile::encodeName(file), &content, &info) != 0)
        return defaultValue;
    std::optional<QByteArray> value = lookup(content, section, key);
    if (!value)
        return defaultValue;
    if (bufferSize > 0 && value->size() > bufferSize - 1)
        value->truncate(bufferSize - 1);
    return *value;
}

int writeFileAtomically(const QString &file, QByteArrayView bytes)
{
    const QByteArray target = writeTarget(QFile::encodeName(file));
    struct stat info;
    const bool exists = ::stat(target.constData(), &info) == 0;
    // Only a missing file is created; a link loop or the like is an error, not a file to
    // replace the link with.
    if (!exists && errno != ENOENT)
        return errno;
    if (exists && S_ISDIR(info.st_mode))
        return EISDIR;
    return replaceFile(target, bytes, exists ? &info : nullptr);
}

WriteResult writeString(const QString &file, QByteArrayView section, QByteArrayView key,
                        QByteArrayView value)
{
    if (value.contains('\n') || value.contains('\r') || value.contains('\0'))
        return {EINVAL};
    const QByteArray target = writeTarget(QFile::encodeName(file));
    QByteArray content;
    struct stat info;
    const int readError = readWholeFile(target, &content, &info);
    if (readError != 0 && readError != ENOENT)
        return {readError};
    const bool exists = readError == 0;
    if (exists && (info.st_mode & 0222) == 0)
        return {EACCES};
    const QByteArray updated = replace(content, section, key, value);
    if (exists && updated == content)
        return {};
    return {replaceFile(target, updated, exists ? &info : nullptr)};
}

} // namespace Profile
