#pragma once

// One "MPC -> WAV" run driven through the scripted user interface, with a folder of real
// .mpc files and helpers to say what the boxes showed and what is left on disk.

#include "convert/batchconverter.h"
#include "settings/settingsfile.h"
#include "support/fixtures.h"
#include "support/scripteduserinterface.h"

#include <QMap>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <algorithm>
#include <dirent.h>
#include <ftw.h>

namespace Fixtures {

// Removes path and all below it, as bytes: QDir cannot see names that are not UTF-8.
inline void removeTree(const QByteArray &path)
{
    ::nftw(
        path.constData(),
        [](const char *p, const struct stat *, int, struct FTW *) { return ::remove(p), 0; }, 16,
        FTW_DEPTH | FTW_PHYS);
}

// The names in folder, as bytes, sorted; "." and ".." left out.
inline QByteArrayList entryNames(const QByteArray &folder)
{
    QByteArrayList names;
    if (DIR *dir = ::opendir(folder.constData())) {
        while (const dirent *e = ::readdir(dir))
            if (qstrcmp(e->d_name, ".") != 0 && qstrcmp(e->d_name, "..") != 0)
                names.append(QByteArray(e->d_name));
        ::closedir(dir);
    }
    std::sort(names.begin(), names.end());
    return names;
}

class RecordedProgress final : public ConversionProgress {
public:
    void setRange(int maximum) override
    {
        this->maximum = maximum;
        value = 0;
    }
    void setValue(int v) override { value = v; }
    void setBusy(bool b) override { busy = b; }
    int maximum = -1;
    int value = -1;
    bool busy = false;
};

struct BatchRun {
    ProgramFolder program;
    QTemporaryDir root;
    // The chosen folder: a folder of its own inside root, so that a test can mount on it.
    QByteArray folder;
    QMap<QByteArray, QByteArray> originals; // source name -> its bytes
    SettingsFile settings {program.programFile()};
    ScriptedUserInterface ui;
    BatchConverter converter {ui, settings};
    RecordedProgress progress;
    QString sourceFolder;

    explicit BatchRun(const QString &folderName = QStringLiteral("music"))
        : folder(QFile::encodeName(root.filePath(folderName)))
    {
        ::mkdir(folder.constData(), 0755);
    }
    ~BatchRun() { removeTree(folder); }

    QByteArray path(const QByteArray &name) const { return folder + '/' + name; }
    QByteArray wavOf(const QByteArray &name) const { return WavPathFor(folder, name); }

    // A real .mpc file; each name gets its own tone so that WAVs cannot be mixed up.
    void addSource(const QByteArray &name, double seconds = 1.0)
    {
        const QByteArray bytes = makeMpc(seconds, 300.0 + 40.0 * originals.size());
        writeFile(path(name), bytes);
        originals.insert(name, bytes);
    }

    // The sources in the order the run will meet them.
    QList<QByteArray> listed() const
    {
        int error = 0;
        return ListSources(folder, &error).value_or(QList<QByteArray>());
    }

    void run(MessageAnswer removal)
    {
        ui.folders.enqueue(QFile::decodeName(folder));
        ui.answers.enqueue(removal);
        converter.Run(nullptr, sourceFolder, progress);
    }

    QStringList texts() const
    {
        QStringList out;
        for (const auto &m : ui.messages())
            out.append(m.text);
        return out;
    }

    // The number in "%d wav file(s) created.", or -1 when that box was not shown.
    int createdCount() const
    {
        static const QRegularExpression summary(
            QStringLiteral("^(\\d+) wav file\\(s\\) created\\.$"));
        for (const QString &t : texts())
            if (const auto m = summary.match(t); m.hasMatch())
                return m.captured(1).toInt();
        return -1;
    }

    // The lines of the "not converted" box ("name: reason"), empty when it was not shown.
    QStringList failureLines() const
    {
        for (const auto &m : ui.messages())
            if (m.caption == QStringLiteral("Error") &&
                m.text.contains(QStringLiteral("not converted")))
                return m.text.section(QStringLiteral("\n\n"), 1).split(QLatin1Char('\n'));
        return {};
    }

    // Error boxes after the removal question: one per failed removal at most.
    QList<ScriptedUserInterface::Request> removalErrors() const
    {
        QList<ScriptedUserInterface::Request> out;
        bool asked = false;
        for (const auto &m : ui.messages()) {
            if (m.caption == QStringLiteral("Remove MPC Files."))
                asked = true;
            else if (asked)
                out.append(m);
        }
        return out;
    }

    // Whether name's WAV is exactly what the decoder writes when run by hand.
    bool hasRightWav(const QByteArray &name) const
    {
        const QByteArray wav = readFile(wavOf(name));
        return !wav.isEmpty() && wav == decodeByHand(originals.value(name));
    }

    bool sourceKept(const QByteArray &name) const
    {
        return exists(path(name)) && readFile(path(name)) == originals.value(name);
    }
};

// A decoder script that runs the real decoder; prelude runs before it, with "$1" and "$2"
// the source and WAV paths.
inline QString wrapDecoder(const QString &path, const QByteArray &prelude,
                           const QByteArray &after = QByteArray())
{
    const QByteArray real = QFile::encodeName(mpcdec());
    return writeScript(
        path, prelude + "\n'" + real + "' \"$1\" \"$2\"\nrc=$?\n" + after + "\nexit $rc\n");
}

} // namespace Fixtures
