// The settings file's text, as bytes: finding one key's value, and rewriting one key's line
// while every other byte stays as it was.
#include "settings/initext.h"

namespace IniText {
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

} // namespace IniText
