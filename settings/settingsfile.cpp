/*
 * Ties the settings file's location to the running program's path and turns each read or write
 * into one IniFile call on it, caching nothing.
 */
#include "settings/settingsfile.h"

#include "settings/inifile.h"

#include <sys/stat.h>

SettingsFile::SettingsFile(QString programFile) : programFile(std::move(programFile)) { }

QString SettingsFile::ProgramFolder() const
{
    // "/opt/q/Quendro" gives "/opt/q"; without a slash, lastIndexOf's -1 makes left() return the
    // whole string.
    return programFile.left(programFile.lastIndexOf(QLatin1Char('/')));
}

QString SettingsFile::SettingsPath() const
{
    return ProgramFolder() + QStringLiteral("/Quendro.ini");
}

QByteArray SettingsFile::ReadDecoderPath() const
{
    const Result<QByteArray> value = tryReadDecoderPath();
    return value.ok() ? *value : kUnconfigured.toByteArray();
}

Result<QByteArray> SettingsFile::tryReadDecoderPath() const
{
    const Result<std::optional<QByteArray>> value =
        IniFile::readValue(SettingsPath(), "SETTINGS", "MPC", 500);
    if (!value.ok())
        return value.status();
    // Errors have already returned, so an empty optional here means there was no value to find.
    return value->value_or(kUnconfigured.toByteArray());
}

Status SettingsFile::WriteDecoderPath(const QByteArray &path) const
{
    return IniFile::writeString(SettingsPath(), "SETTINGS", "MPC", path);
}

Status SettingsFile::CreateDefaultSettings() const
{
    return IniFile::writeFileAtomically(SettingsPath(), kDefaultContent);
}

bool SettingsFile::pathExists(const QByteArray &path)
{
    struct stat info;
    // Any stat failure counts as absent, a dangling link or an unsearchable folder included.
    return !path.isEmpty() && ::stat(path.constData(), &info) == 0;
}
