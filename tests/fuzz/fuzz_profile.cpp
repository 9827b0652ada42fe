// Fuzzes the settings reader and writer. Input: two bytes giving the value's length
// (little-endian, modulo 1024), the value, then the settings file's content.
// Properties checked on every input:
// - reading never fails, whatever the content;
// - a value with a line break or NUL is refused and the file stays as it was;
// - otherwise, after the write a read gives the value (trimmed, cut to 499 bytes), the file
//   on disk is exactly what the in-memory rewrite gives, and every line other than the
//   key's own is still there, byte for byte and in order (only one line changes, or one or
//   two lines are added).
#include "settings/inifile.h"
#include "support/files.h"

#include <QByteArray>
#include <QDir>
#include <QFileInfo>
#include <QList>
#include <QTemporaryDir>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace {

[[noreturn]] void fail(const char *what)
{
    std::fprintf(stderr, "property violated: %s\n", what);
    std::abort();
}

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\v' || c == '\f';
}

QByteArray trimmed(QByteArray s)
{
    qsizetype b = 0, e = s.size();
    while (b < e && isBlank(s[b]))
        ++b;
    while (e > b && isBlank(s[e - 1]))
        --e;
    return s.sliced(b, e - b);
}

// A line with its ending; the ending is CR LF, LF or a lone CR. Written here from scratch
// so that the check does not share the code under test.
struct RawLine {
    QByteArray text;
    QByteArray ending;
    bool operator==(const RawLine &) const = default;
};

QList<RawLine> rawLines(const QByteArray &s)
{
    QList<RawLine> lines;
    qsizetype i = 0;
    while (i < s.size()) {
        RawLine line;
        while (i < s.size() && s[i] != '\r' && s[i] != '\n')
            line.text += s[i++];
        if (i + 1 < s.size() && s[i] == '\r' && s[i + 1] == '\n') {
            line.ending = "\r\n";
            i += 2;
        } else if (i < s.size()) {
            line.ending = QByteArray(1, s[i++]);
        }
        lines.append(line);
    }
    return lines;
}

// Whether text, ignoring leading blanks and letter case, is "MPC" then blanks and '='.
bool isKeyLine(QByteArray text)
{
    text = trimmed(text);
    const qsizetype eq = text.indexOf('=');
    return eq >= 0 && trimmed(text.first(eq)).compare("MPC", Qt::CaseInsensitive) == 0;
}

void checkOtherLinesKept(const QByteArray &before, const QByteArray &after, bool keyExisted)
{
    // The byte-order mark is not part of any line; take it off both.
    const QByteArray bom = "\xEF\xBB\xBF";
    const bool hasBom = before.startsWith(bom);
    if (hasBom != after.startsWith(bom))
        fail("byte-order mark added or lost");
    const QList<RawLine> b = rawLines(hasBom ? before.sliced(3) : before);
    const QList<RawLine> a = rawLines(hasBom ? after.sliced(3) : after);

    if (keyExisted) {
        if (a.size() != b.size())
            fail("the number of lines changed when a key was rewritten");
        int changed = 0;
        for (qsizetype i = 0; i < a.size(); ++i) {
            if (a[i] == b[i])
                continue;
            if (++changed > 1 || a[i].ending != b[i].ending || !isKeyLine(b[i].text) ||
                !isKeyLine(a[i].text))
                fail("a line other than the key's changed");
        }
        return;
    }
    // Every line of before, in order, with one or two lines added; a last line without a
    // line break may gain one.
    qsizetype j = 0;
    for (qsizetype i = 0; i < b.size(); ++i) {
        while (j < a.size() && !(a[j] == b[i]) &&
               !(i == b.size() - 1 && b[i].ending.isEmpty() && a[j].text == b[i].text))
            ++j;
        if (j == a.size())
            fail("a line was lost or changed when a key was added");
        ++j;
    }
    const qsizetype added = a.size() - b.size();
    if (added < 1 || added > 2)
        fail("a key was added with an unexpected number of lines");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // On a tmpfs where there is one: the write's fsync calls then cost next to nothing.
    static QTemporaryDir dir((QFileInfo(QStringLiteral("/dev/shm")).isWritable()
                                  ? QStringLiteral("/dev/shm")
                                  : QDir::tempPath()) +
                             QStringLiteral("/quendro-fuzz-XXXXXX"));
    static const QString file = dir.filePath(QStringLiteral("Quendro.ini"));
    static const QByteArray path = QFile::encodeName(file);
    if (size < 2)
        return 0;
    const size_t valueSize = std::min<size_t>((data[0] | data[1] << 8) % 1024, size - 2);
    const QByteArray value(reinterpret_cast<const char *>(data + 2), qsizetype(valueSize));
    const QByteArray content(reinterpret_cast<const char *>(data + 2 + valueSize),
                             qsizetype(size - 2 - valueSize));

    const std::optional<QByteArray> old = IniText::lookup(content, "SETTINGS", "MPC");
    if (!Fixtures::writeFile(path, content))
        fail("cannot set up the settings file");
    const QByteArray read = IniFile::readString(file, "SETTINGS", "MPC", "DUNNO", 500);
    if (read != (old ? old->first(qMin<qsizetype>(old->size(), 499)) : QByteArray("DUNNO")))
        fail("reading the file differs from reading its content");

    const Status written = IniFile::writeString(file, "SETTINGS", "MPC", value);
    if (value.contains('\r') || value.contains('\n') || value.contains('\0')) {
        if (written.code() != EINVAL)
            fail("a value with a line break or NUL was not refused");
        if (Fixtures::readFile(path) != content)
            fail("a refused write changed the file");
        return 0;
    }
    if (!written.ok())
        fail("the write failed");

    const QByteArray after = IniText::replace(content, "SETTINGS", "MPC", value);
    if (Fixtures::readFile(path) != after)
        fail("the file differs from the in-memory rewrite");
    const QByteArray expected = trimmed(value).first(qMin<qsizetype>(trimmed(value).size(), 499));
    if (IniFile::readString(file, "SETTINGS", "MPC", "DUNNO", 500) != expected)
        fail("a read after the write does not give the value written");
    checkOtherLinesKept(content, after, old.has_value());
    return 0;
}
