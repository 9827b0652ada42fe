#include "settings/decodersetup.h"

#include "core/status.h"
#include "core/userinterface.h"
#include "settings/inifile.h"
#include "settings/settingsfile.h"

#include <QFile>

#include <cerrno>
#include <sys/stat.h>

void showSettingsWriteError(UserInterface &ui, QWidget *owner, const QString &settingsPath,
                            Status error)
{
    // Through a link (the package's program folder has one to /etc), the file that could not
    // be written is the one the link leads to.
    const QString file = IniFile::writtenFile(settingsPath);
    // The settings code refuses a FIFO or a device in the file's place with EINVAL, whose
    // system text ("Invalid argument") says nothing to a user.
    struct stat info;
    const bool oddFile = error.code() == EINVAL &&
        ::stat(QFile::encodeName(file).constData(), &info) == 0 && !S_ISREG(info.st_mode) &&
        !S_ISDIR(info.st_mode);
    const QString reason = oddFile ? QStringLiteral("it is not a regular file") : error.text();
    ui.showMessage(owner, QStringLiteral("Could not write \"%1\": %2.").arg(file, reason),
                   applicationCaption(), MessageIcon::Error, MessageButtons::Ok);
}

void ResolveDecoderAtStartup(UserInterface &ui, QWidget *owner, const SettingsFile &settings)
{
    if (!SettingsFile::pathExists(QFile::encodeName(settings.SettingsPath()))) {
        if (const Status created = settings.CreateDefaultSettings(); !created.ok()) {
            showSettingsWriteError(ui, owner, settings.SettingsPath(), created);
            return;
        }
    }
    // A file that is there but cannot be read could not be written either: say so now,
    // rather than send the user to a Settings button that can only say "Check the .ini file.".
    const Result<QByteArray> value = settings.tryReadDecoderPath();
    if (!value.ok()) {
        showSettingsWriteError(ui, owner, settings.SettingsPath(), value.status());
        return;
    }
    if (SettingsFile::pathExists(*value))
        return;
    const QByteArray beside =
        QFile::encodeName(settings.ProgramFolder() + QStringLiteral("/mppdec.exe"));
    if (SettingsFile::pathExists(beside)) {
        if (const Status written = settings.WriteDecoderPath(beside); !written.ok())
            showSettingsWriteError(ui, owner, settings.SettingsPath(), written);
        return;
    }
    ui.showMessage(
        owner,
        QStringLiteral("MPC Decoder not found : click the settings button and browse to where "
                       "you stored Mppdec.exe."),
        QStringLiteral("Error"), MessageIcon::Error, MessageButtons::Ok);
}

void changeDecoderPath(UserInterface &ui, QWidget *owner, const SettingsFile &settings)
{
    const QByteArray value = settings.ReadDecoderPath();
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
    if (const Status written = settings.WriteDecoderPath(QFile::encodeName(*chosen)); !written.ok())
        showSettingsWriteError(ui, owner, settings.SettingsPath(), written);
}
