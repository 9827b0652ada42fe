#pragma once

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

    // "DUNNO" when the file, the section or the key is missing; otherwise the value, cut to
    // 499 bytes.
    QByteArray ReadDecoderPath() const;
    // 0, or the errno that kept the value from being stored (EINVAL: a line break in path).
    int WriteDecoderPath(const QByteArray &path) const;
    // Creates (or truncates) the file with the default 16 bytes. 0 or an errno.
    int CreateDefaultSettings() const;

    // Whether something (file or folder, links followed) exists at path; never for "".
    static bool PathExists(const QByteArray &path);

    static constexpr QByteArrayView kUnconfigured = "DUNNO";
    static constexpr QByteArrayView kDefaultContent = "[SETTINGS]\r\nMPC=";

private:
    QString programFile;
};
