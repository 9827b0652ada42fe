#pragma once

#include "core/status.h"

#include <QByteArray>
#include <QString>

// The settings file beside the program: section "SETTINGS", key "MPC", the decoder's full
// path. The value is kept as the path's own bytes.
class SettingsFile {
public:
    // programFile: the running executable's full path (tests name another).
    explicit SettingsFile(QString programFile);

    // The executable's folder, without the final separator ("" for a program at the root).
    QString ProgramFolder() const;
    QString SettingsPath() const;

    // "DUNNO" when the file, the section or the key is missing, or the file cannot be read;
    // otherwise the value, cut to 499 bytes.
    QByteArray ReadDecoderPath() const;
    // The same, except that a file that is there but cannot be read (a folder, a FIFO, too
    // large, no permission) fails with the reason instead of reading as "DUNNO".
    Result<QByteArray> tryReadDecoderPath() const;
    // Stores path (EINVAL: a line break in it).
    Status WriteDecoderPath(const QByteArray &path) const;
    // Creates (or truncates) the file with the default 16 bytes.
    Status CreateDefaultSettings() const;

    // Whether something (file or folder, links followed) exists at path; never for "".
    static bool pathExists(const QByteArray &path);

    static constexpr QByteArrayView kUnconfigured = "DUNNO";
    static constexpr QByteArrayView kDefaultContent = "[SETTINGS]\r\nMPC=";

private:
    QString programFile;
};
