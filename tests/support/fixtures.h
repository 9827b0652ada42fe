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

inline QByteArray le32(quint32 v)
{
    QByteArray b(4, '\0');
    for (int i = 0; i < 4; ++i)
        b[i] = char((v >> (8 * i)) & 0xff);
    return b;
}

inline QByteArray le16(quint16 v)
{
    return le32(v).first(2);
}

// A 44.1 kHz 16-bit stereo WAV of two sine tones; frequency sets the first one.
inline QByteArray makeWav(double seconds, double frequency = 440.0)
{
    const int rate = 44100;
    const int frames = int(seconds * rate);
    QByteArray data;
    data.reserve(frames * 4);
    for (int i = 0; i < frames; ++i) {
        const double t = double(i) / rate;
        data.append(le16(quint16(qint16(9000 * qSin(2 * M_PI * frequency * t)))));
        data.append(le16(quint16(qint16(7000 * qSin(2 * M_PI * frequency * 1.5 * t)))));
    }
    QByteArray wav = "RIFF" + le32(quint32(36 + data.size())) + "WAVEfmt " + le32(16) + le16(1) +
        le16(2) + le32(rate) + le32(rate * 4) + le16(4) + le16(16) + "data" +
        le32(quint32(data.size()));
    return wav + data;
}

inline bool exists(const QByteArray &path)
{
    struct stat info;
    return ::lstat(path.constData(), &info) == 0;
}

inline QString mpcdec()
{
    return QStringLiteral(QUENDRO_MPCDEC);
}

inline QString mpcenc()
{
    return QStringLiteral(QUENDRO_MPCENC);
}

inline bool runQuietly(const QString &program, const QStringList &args)
{
    QProcess p;
    p.setStandardInputFile(QProcess::nullDevice());
    p.setStandardOutputFile(QProcess::nullDevice());
    p.setStandardErrorFile(QProcess::nullDevice());
    p.start(program, args);
    return p.waitForFinished(120000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

// A real Musepack file: generated audio encoded by mpcenc. Encoded once per frequency and
// test process, then copied.
inline QByteArray makeMpc(double seconds = 2.0, double frequency = 440.0)
{
    static QTemporaryDir cache;
    const QString mpc =
        cache.filePath(QStringLiteral("tone-%1-%2.mpc").arg(seconds).arg(frequency));
    if (!QFile::exists(mpc)) {
        const QString wav = cache.filePath(QStringLiteral("tone.wav"));
        writeFile(QFile::encodeName(wav), makeWav(seconds, frequency));
        runQuietly(mpcenc(),
                   {QStringLiteral("--silent"), QStringLiteral("--quality"), QStringLiteral("5"),
                    QStringLiteral("--overwrite"), wav, mpc});
    }
    return readFile(QFile::encodeName(mpc));
}

// What mpcdec writes for mpcBytes when run by hand.
inline QByteArray decodeByHand(const QByteArray &mpcBytes)
{
    QTemporaryDir dir;
    const QString in = dir.filePath(QStringLiteral("in.mpc"));
    const QString out = dir.filePath(QStringLiteral("out.wav"));
    writeFile(QFile::encodeName(in), mpcBytes);
    runQuietly(mpcdec(), {in, out});
    return readFile(QFile::encodeName(out));
}

// An executable shell script.
inline QString writeScript(const QString &path, const QByteArray &body)
{
    writeFile(QFile::encodeName(path), "#!/bin/sh\n" + body);
    ::chmod(QFile::encodeName(path).constData(), 0755);
    return path;
}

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
