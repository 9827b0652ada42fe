#include "settings/decodersetup.h"

#include "core/boundedcall.h"
#include "core/status.h"
#include "core/userinterface.h"
#include "settings/inifile.h"
#include "settings/settingsfile.h"

#include <QFile>

#include <cerrno>
#include <sys/stat.h>

namespace {

// What the settings file or the decoder gives when it has not answered within the wait (the
// errno a network share's own time-out gives).
constexpr Status kNoAnswer = Status::fromErrno(ETIMEDOUT);

// The file calls below run off the window's thread, each as a call of BoundedCall marked
// with the path it waits on: a share that stopped answering costs the window the wait once.

Result<QByteArray> readAnswered(const SettingsFile &settings)
{
    return BoundedCall::callWithin<Result<QByteArray>>(
               BoundedCall::kWait,
               [settings] {
                   std::optional<Result<QByteArray>> read;
                   BoundedCall::inside(QFile::encodeName(settings.SettingsPath()),
                                       [&] { read.emplace(settings.tryReadDecoderPath()); });
                   return read ? *read : Result<QByteArray>(kNoAnswer);
               })
        .value_or(kNoAnswer);
}

// Whether something is at path; nothing when it does not answer.
std::optional<bool> existsAnswered(const QByteArray &path)
{
    if (path.isEmpty())
        return false;
    return BoundedCall::callWithin<std::optional<bool>>(
               BoundedCall::kWait,
               [path] {
                   std::optional<bool> exists;
                   BoundedCall::inside(path, [&] { exists = SettingsFile::pathExists(path); });
                   return exists;
               })
        .value_or(std::nullopt);
}

template<typename Write> Status writeAnswered(const SettingsFile &settings, Write write)
{
    return BoundedCall::callWithin<Status>(BoundedCall::kWait,
                                           [settings, write] {
                                               Status written = kNoAnswer;
                                               BoundedCall::inside(
                                                   QFile::encodeName(settings.SettingsPath()),
                                                   [&] { written = write(settings); });
                                               return written;
                                           })
        .value_or(kNoAnswer);
}

Status writeDecoderAnswered(const SettingsFile &settings, const QByteArray &path)
{
    return writeAnswered(settings,
                         [path](const SettingsFile &file) { return file.WriteDecoderPath(path); });
}

} // namespace

void showSettingsWriteError(UserInterface &ui, QWidget *owner, const QString &settingsPath,
                            Status error)
{
    struct Named {
        QString file;
        bool oddFile = false;
    };
    // A file that does not answer is named as it was given.
    const Named named = BoundedCall::callWithin<Named>(BoundedCall::kWait, [settingsPath, error] {
                            Named found {settingsPath};
                            BoundedCall::inside(QFile::encodeName(settingsPath), [&] {
                                // Through a link (the package's program folder has one to /etc),
                                // the file that could not be written is the one the link leads to.
                                found.file = IniFile::writtenFile(settingsPath);
                                // The settings code refuses a FIFO or a device in the file's place
                                // with EINVAL, whose system text ("Invalid argument") says nothing
                                // to a user.
                                struct stat info;
                                found.oddFile = error.code() == EINVAL &&
                                    ::stat(QFile::encodeName(found.file).constData(), &info) == 0 &&
                                    !S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode);
                            });
                            return found;
                        }).value_or(Named {settingsPath});
    const QString &file = named.file;
    const QString reason =
        named.oddFile ? QStringLiteral("it is not a regular file") : error.text();
    ui.showMessage(owner, QStringLiteral("Could not write \"%1\": %2.").arg(file, reason),
                   applicationCaption(), MessageIcon::Error, MessageButtons::Ok);
}

void ResolveDecoderAtStartup(UserInterface &ui, QWidget *owner, const SettingsFile &settings)
{
    // A settings file that does not answer can be neither read nor made.
    const std::optional<bool> there = existsAnswered(QFile::encodeName(settings.SettingsPath()));
    if (!there) {
        showSettingsWriteError(ui, owner, settings.SettingsPath(), kNoAnswer);
        return;
    }
    if (!*there) {
        if (const Status created = writeAnswered(
                settings, [](const SettingsFile &file) { return file.CreateDefaultSettings(); });
            !created.ok()) {
            showSettingsWriteError(ui, owner, settings.SettingsPath(), created);
            return;
        }
    }
    // A file that is there but cannot be read could not be written either: say so now,
    // rather than send the user to a Settings button that can only say "Check the .ini file.".
    const Result<QByteArray> value = readAnswered(settings);
    if (!value.ok()) {
        showSettingsWriteError(ui, owner, settings.SettingsPath(), value.status());
        return;
    }
    const std::optional<bool> found = existsAnswered(*value);
    if (found.value_or(false))
        return;
    // A stored decoder that does not answer cannot be run now, so it is not found; but it is
    // the user's choice, and the share may answer again: it is not replaced by the one beside.
    const QByteArray beside =
        QFile::encodeName(settings.ProgramFolder() + QStringLiteral("/mppdec.exe"));
    if (found && existsAnswered(beside).value_or(false)) {
        if (const Status written = writeDecoderAnswered(settings, beside); !written.ok())
            showSettingsWriteError(ui, owner, settings.SettingsPath(), written);
        return;
    }
    ui.showMessage(
        owner,
        QStringLiteral("MPC Decoder not found : click the settings button and browse to where "
                       "you stored Mppdec.exe."),
        QStringLiteral("Error"), MessageIcon::Error, MessageButtons::Ok);
}

QByteArray decoderToRun(const SettingsFile &settings)
{
    const Result<QByteArray> value = readAnswered(settings);
    if (!value.ok() || !existsAnswered(*value).value_or(false))
        return SettingsFile::kUnconfigured.toByteArray();
    return *value;
}

void changeDecoderPath(UserInterface &ui, QWidget *owner, const SettingsFile &settings)
{
    // A file that cannot be read, or does not answer, reads as "DUNNO".
    const Result<QByteArray> read = readAnswered(settings);
    const QByteArray value = read.ok() ? *read : SettingsFile::kUnconfigured.toByteArray();
    if (value == SettingsFile::kUnconfigured) {
        ui.showMessage(owner, QStringLiteral("Check the .ini file."), QStringLiteral("Error"),
                       MessageIcon::Error, MessageButtons::Ok);
        return;
    }
    const QString question = QStringLiteral("The actual path to the MPC decoder is : ") +
        QFile::decodeName(value) + QStringLiteral("\n Do you want to change it ?");
    if (ui.showMessage(owner, question, QStringLiteral("MPC exe"), MessageIcon::None,
                       MessageButtons::YesNo) != MessageAnswer::Yes)
        return;
    const std::optional<QString> chosen =
        ui.chooseFile(owner, QStringLiteral("MPPDEC (mppdec.exe)"), QStringLiteral("mppdec.exe"));
    if (!chosen)
        return;
    if (chosen->contains(QLatin1Char('\n')) || chosen->contains(QLatin1Char('\r'))) {
        // A line break would add lines to the file; the old value stays.
        ui.showMessage(
            owner,
            QStringLiteral("The path \"%1\" holds a line break and cannot be stored.").arg(*chosen),
            QStringLiteral("Error"), MessageIcon::Error, MessageButtons::Ok);
        return;
    }
    if (const Status written = writeDecoderAnswered(settings, QFile::encodeName(*chosen));
        !written.ok())
        showSettingsWriteError(ui, owner, settings.SettingsPath(), written);
}
