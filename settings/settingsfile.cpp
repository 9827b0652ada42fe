#include "settings/settingsfile.h"

#include "settings/profile.h"

#include <sys/stat.h>

SettingsFile::SettingsFile(QString programFile) : programFile(std::move(programFile)) { }

QString SettingsFile::ProgramFolder() const
{
    return programFile.left(programFile.lastIndexOf(QLatin1Char('/')));
}

QString SettingsFile::SettingsPath() const
{
    return ProgramFolder() + QStringLiteral("/Quendro.ini");
}

QByteArray SettingsFile::ReadDecoderPath() const
{
    return Profile::readString(SettingsPath(), "SETTINGS", "MPC", kUnconfigured.toByteArray(), 500);
}

int SettingsFile::WriteDecoderPath(const QByteArray &path) const
{
    return Profile::writeString(SettingsPath(), "SETTINGS", "MPC", path).error;
}

int SettingsFile::CreateDefaultSettings() const
{
    return Profile::writeFileAtomically(SettingsPath(), kDefaultContent);
}

bool SettingsFile::PathExists(const QByteArray &path)
{
    struct stat info;
    return !path.isEmpty() && ::stat(path.constData(), &info) == 0;
}
