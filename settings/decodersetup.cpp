#include "settings/decodersetup.h"

#include "core/status.h"
#include "core/userinterface.h"
#include "settings/settingsfile.h"

#include <QFile>

#include <cerrno>
#include <sys/stat.h>

void ShowSettingsWriteError(UserInterface &ui, QWidget *owner, const QString &file, int error)
{
    // The settings code refuses a FIFO or a device in the file's place with EINVAL, whose
    // system text ("Invalid argument") says nothing to a user.
    struct stat info;
    const bool oddFile = error == EINVAL &&
        ::stat(QFile::encodeName(file).constData(), &info) == 0 && !S_ISREG(info.st_mode) &&
        !S_ISDIR(info.st_mode);
    const QString reason =
        oddFile ? QStringLiteral("it is not a regular file") : systemErrorText(error);
    ui.showMessage(owner, QStringLiteral("Could not write \"%1\": %2.").arg(file, reason),
                   applicationCaption(), MessageIcon::Error, MessageButtons::Ok);
}

void ResolveDecoderAtStartup(UserInterface &ui, QWidget *owner, const SettingsFile &settings)
{
    if (!SettingsFile::PathExists(QFile::encodeName(settings.SettingsPath()))) {
        if (const int error = settings.CreateDefaultSettings()) {
            ShowSettingsWriteError(ui, owner, settings.SettingsPath(), error);
            return;
        }
    }
    if (SettingsFile::PathExists(settings.ReadDecoderPath()))
        return;
    const QByteArray beside =
        QFile::encodeName(settings.ProgramFolder() + QStringLiteral("/mppdec.exe"));
    if (SettingsFile::PathExists(beside)) {
        if (const int error = settings.WriteDecoderPath(beside))
            ShowSettingsWriteError(ui, owner, settings.SettingsPath(), error);
        return;
    }
    ui.showMessage(
        owner,
        QStringLiteral("MPC Decoder not found : click the settings button and browse to where "
                       "you stored Mppdec.exe."),
        QStringLiteral("Error"), MessageIcon::Error, MessageButtons::Ok);
}

void ChangeDecoderPath(UserInterface &ui, QWidget *owner, const SettingsFile &settings)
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
    if (const int error = settings.WriteDecoderPath(QFile::encodeName(*chosen)))
        ShowSettingsWriteError(ui, owner, settings.SettingsPath(), error);
}
