#pragma once

// Test fixtures: generated audio, real .mpc files made with mpcenc, fake decoders, and a
// program folder (where the settings file lives) in a temporary directory.

#include "support/files.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>
#include <QtMath>

#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Fixtures {

// v in little-endian bytes.
QByteArray le32(quint32 v);
QByteArray le16(quint16 v);

// A 44.1 kHz 16-bit stereo WAV of two sine tones; frequency sets the first one.
QByteArray makeWav(double seconds, double frequency = 440.0);

// Whether anything is at path (a dangling link counts).
bool exists(const QByteArray &path);

// The Musepack tools the build found.
QString mpcdec();
QString mpcenc();

// Runs program with args, input empty and output dropped; true when it exits with 0 within
// two minutes.
bool runQuietly(const QString &program, const QStringList &args);

// A real Musepack file: generated audio encoded by mpcenc. Encoded once per frequency and
// test process, then copied.
QByteArray makeMpc(double seconds = 2.0, double frequency = 440.0);

// What mpcdec writes for mpcBytes when run by hand.
QByteArray decodeByHand(const QByteArray &mpcBytes);

// An executable shell script; returns path.
QString writeScript(const QString &path, const QByteArray &body);

// A program folder of its own: tests hand programFile() to the main window or the
// settings file, and find Quendro.ini beside it.
struct ProgramFolder {
    QTemporaryDir dir;
    QString programFile() const { return dir.filePath(QStringLiteral("Quendro")); }
    QString settingsPath() const { return dir.filePath(QStringLiteral("Quendro.ini")); }
    QString besidePath() const { return dir.filePath(QStringLiteral("mppdec.exe")); }
    QByteArray settings() const { return readFile(QFile::encodeName(settingsPath())); }
    void setSettings(const QByteArray &bytes) const
    {
        writeFile(QFile::encodeName(settingsPath()), bytes);
    }
    // Stores decoder as the configured decoder path.
    void configure(const QString &decoder) const
    {
        setSettings("[SETTINGS]\r\nMPC=" + QFile::encodeName(decoder));
    }
};

} // namespace Fixtures
