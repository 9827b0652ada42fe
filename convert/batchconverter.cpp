#include "convert/batchconverter.h"

#include "convert/wavfile.h"
#include "core/status.h"
#include "core/userinterface.h"
#include "settings/settingsfile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <unistd.h>

namespace {

// A file name as text for a box: control characters (a line break in a name) shown as "?".
QString displayName(const QByteArray &name)
{
    QString text = QFile::decodeName(name);
    for (QChar &c : text)
        if (c.category() == QChar::Other_Control)
            c = QLatin1Char('?');
    return text;
}

// Where the folder chooser opens: the previous run's folder while it exists, else the home
// folder; never the working folder, which is "/" for a program started from the menu.
QString startFolder(const QString &previous)
{
    if (!previous.isEmpty() && previous != QStringLiteral("NOTHING") && QFileInfo(previous).isDir())
        return previous;
    return QDir::homePath();
}

QByteArray joinPath(const QByteArray &folder, const QByteArray &name)
{
    return folder + '/' + name;
}

} // namespace

std::optional<QList<QByteArray>> ListSources(const QByteArray &folder, int *error)
{
    DIR *dir = ::opendir(folder.constData());
    if (!dir) {
        if (error)
            *error = errno;
        return std::nullopt;
    }
    QList<QByteArray> names;
    while (const dirent *entry = ::readdir(dir)) {
        const size_t length = std::strlen(entry->d_name);
        if (length >= 4 && qstrnicmp(entry->d_name + length - 4, ".mpc", 4) == 0)
            names.append(QByteArray(entry->d_name, qsizetype(length)));
    }
    ::closedir(dir);
    return names;
}

QByteArray WavPathFor(const QByteArray &folder, const QByteArray &name)
{
    return joinPath(folder, name.first(name.size() - 3) + "wav");
}

QString SourceResult::reason() const
{
    switch (kind) {
    case Converted:
        return QStringLiteral("converted");
    case NotStarted:
        return QStringLiteral("could not start (%1)").arg(systemErrorText(code));
    case ExitStatus:
        return QStringLiteral("exit status %1").arg(code);
    case Signal:
        return QStringLiteral("ended by signal %1").arg(code);
    case NoWav:
        return QStringLiteral("no WAV written");
    case CutShort:
        return QStringLiteral("WAV cut short");
    case NameTaken:
        return QStringLiteral("its WAV name belongs to another file of this run");
    }
    return {};
}

BatchConverter::BatchConverter(UserInterface &ui, const SettingsFile &settings)
    : ui(ui), settings(settings)
{
}

void BatchConverter::Abort()
{
    if (!running)
        return;
    aborted = true;
    process.kill();
}

SourceResult BatchConverter::convertOne(const QByteArray &decoder, const QByteArray &folder,
                                        const QByteArray &name, const QByteArray &wavPath)
{
    const FileIdentity before = FileIdentity::of(wavPath);
    const DecoderOutcome outcome = process.run(decoder, {joinPath(folder, name), wavPath});
    if (aborted) {
        // Only a file this decoder wrote is removed; a WAV it never touched stays.
        const FileIdentity after = FileIdentity::of(wavPath);
        if (after.regular && after != before)
            ::unlink(wavPath.constData());
        return {SourceResult::Signal, SIGKILL};
    }
    switch (outcome.kind) {
    case DecoderOutcome::NotStarted:
        return {SourceResult::NotStarted, outcome.code};
    case DecoderOutcome::Signalled:
        return {SourceResult::Signal, outcome.code};
    case DecoderOutcome::Exited:
        if (outcome.code != 0)
            return {SourceResult::ExitStatus, outcome.code};
        break;
    }
    const FileIdentity after = FileIdentity::of(wavPath);
    if (!after.exists || !after.regular || after == before)
        return {SourceResult::NoWav, 0};
    if (CheckWav(wavPath) != WavState::Whole)
        return {SourceResult::CutShort, 0};
    return {SourceResult::Converted, 0};
}

void BatchConverter::Run(QWidget *owner, QString &sourceFolder, ConversionProgress &progress)
{
    if (running)
        return;
    const QString errorCaption = QStringLiteral("Error");

    QByteArray decoderPath = settings.ReadDecoderPath();
    if (!SettingsFile::PathExists(decoderPath))
        decoderPath = SettingsFile::kUnconfigured.toByteArray();
    if (decoderPath == SettingsFile::kUnconfigured) {
        ui.showMessage(owner, QStringLiteral("Check the .ini file."), errorCaption,
                       MessageIcon::Error, MessageButtons::Ok);
        return;
    }

    const std::optional<QString> chosen =
        ui.chooseFolder(owner, QStringLiteral("Choose a folder"), startFolder(sourceFolder));
    sourceFolder = chosen ? *chosen : QStringLiteral("NOTHING");
    if (sourceFolder == QStringLiteral("NOTHING"))
        return;

    const QByteArray folder = QFile::encodeName(sourceFolder);
    int listError = 0;
    const std::optional<QList<QByteArray>> found = ListSources(folder, &listError);
    if (!found) {
        ui.showMessage(owner,
                       QStringLiteral("Cannot read the folder \"%1\": %2.")
                           .arg(sourceFolder, systemErrorText(listError)),
                       errorCaption, MessageIcon::Error, MessageButtons::Ok);
        return;
    }
    const QList<QByteArray> &ConversionList = *found;
    const int count = int(ConversionList.size());

    running = true;
    aborted = false;
    progress.setBusy(true);
    progress.setRange(count);

    QList<SourceResult> results;
    results.reserve(count);
    // The WAV names converted so far, as the part of the source name they share (the name
    // less "mpc"): views into ConversionList, so a large folder costs no copy of each name.
    QSet<QByteArrayView> written;
    for (int j = 0; j < count && !aborted; ++j) {
        const QByteArray &name = ConversionList[j];
        const QByteArray wavPath = WavPathFor(folder, name);
        const QByteArrayView wavStem = QByteArrayView(name).first(name.size() - 3);
        SourceResult result;
        if (written.contains(wavStem)) {
            // Song.mpc and Song.MPC share Song.wav: decoding the second would overwrite the
            // first one's WAV after its source was already counted as converted.
            result = {SourceResult::NameTaken, 0};
        } else {
            result = convertOne(decoderPath, folder, name, wavPath);
            if (result.converted())
                written.insert(wavStem);
        }
        if (aborted)
            break;
        if (result.kind == SourceResult::NotStarted)
            ui.showMessage(owner, QStringLiteral("ERREUR MPC"), applicationCaption(),
                           MessageIcon::None, MessageButtons::Ok);
        results.append(result);
        progress.setValue(j + 1);
    }
    running = false;
    progress.setBusy(false);
    if (aborted)
        return;

    int converted = 0;
    QStringList failures;
    for (int j = 0; j < count; ++j) {
        if (results[j].converted())
            ++converted;
        else
            failures.append(displayName(ConversionList[j]) + QStringLiteral(": ") +
                            results[j].reason());
    }

    ui.showMessage(owner, QString::asprintf("%d wav file(s) created.", converted),
                   QStringLiteral("Done"), MessageIcon::None, MessageButtons::Ok);

    if (!failures.isEmpty()) {
        // A long list would outgrow the screen: the first lines in the box, all of them
        // behind "Show Details".
        constexpr int shown = 10;
        QString text = QStringLiteral("%1 file(s) not converted; their MPC files are kept:\n\n")
                           .arg(failures.size());
        text += failures.mid(0, shown).join(QLatin1Char('\n'));
        if (failures.size() > shown)
            text += QStringLiteral("\n… and %1 more.").arg(failures.size() - shown);
        ui.showMessage(owner, text, errorCaption, MessageIcon::Error, MessageButtons::Ok,
                       failures.size() > shown ? failures.join(QLatin1Char('\n')) : QString());
    }

    if (ui.showMessage(owner,
                       QStringLiteral("Now the Wavefiles are extracted, Do you want to delete the "
                                      "MPC Files ? "),
                       QStringLiteral("Remove MPC Files."), MessageIcon::None,
                       MessageButtons::YesNo) != MessageAnswer::Yes)
        return;

    for (int j = 0; j < count; ++j) {
        if (!results[j].converted())
            continue;
        const QByteArray source = joinPath(folder, ConversionList[j]);
        if (::unlink(source.constData()) != 0) {
            const int error = errno;
            ui.showMessage(owner,
                           QStringLiteral("Could not remove \"%1\": %2.")
                               .arg(displayName(source), systemErrorText(error)),
                           applicationCaption(), MessageIcon::Error, MessageButtons::Ok);
            return;
        }
    }
}
