/*
 * Builds test input from nothing: a computed WAV is encoded by mpcenc into Musepack bytes, and
 * mpcdec turns such bytes back into a WAV to compare with. The tools work on files in temporary
 * folders, while callers pass and get bytes. A tool's failure is not reported here; it shows as an
 * empty result when no output file was written.
 */
#include "support/fixtures.h"

namespace Fixtures {

QByteArray le32(quint32 v)
{
    QByteArray b(4, '\0');
    // Lowest byte first: 44100 is 0xAC44 and becomes 44 AC 00 00.
    for (int i = 0; i < 4; ++i)
        b[i] = char((v >> (8 * i)) & 0xff);
    return b;
}

QByteArray le16(quint16 v)
{
    return le32(v).first(2);
}

QByteArray makeWav(double seconds, double frequency)
{
    const int rate = 44100;
    const int frames = int(seconds * rate);
    QByteArray data;
    // Four bytes a frame: two channels of 16 bits. Two seconds give 88200 frames and 352800 bytes.
    data.reserve(frames * 4);
    for (int i = 0; i < frames; ++i) {
        const double t = double(i) / rate;
        // Goes through qint16 because converting a negative double straight to an unsigned type is
        // undefined.
        data.append(le16(quint16(qint16(9000 * qSin(2 * M_PI * frequency * t)))));
        data.append(le16(quint16(qint16(7000 * qSin(2 * M_PI * frequency * 1.5 * t)))));
    }
    // 36 counts the header bytes after the RIFF size field: 44 in all, less the first 8.
    QByteArray wav = "RIFF" + le32(quint32(36 + data.size())) + "WAVEfmt " + le32(16) + le16(1) +
        le16(2) + le32(rate) + le32(rate * 4) + le16(4) + le16(16) + "data" +
        le32(quint32(data.size()));
    return wav + data;
}

bool exists(const QByteArray &path)
{
    struct stat info;
    return ::lstat(path.constData(), &info) == 0;
}

QString mpcdec()
{
    return QStringLiteral(QUENDRO_MPCDEC);
}

QString mpcenc()
{
    return QStringLiteral(QUENDRO_MPCENC);
}

bool runQuietly(const QString &program, const QStringList &args)
{
    QProcess p;
    p.setStandardInputFile(QProcess::nullDevice());
    p.setStandardOutputFile(QProcess::nullDevice());
    p.setStandardErrorFile(QProcess::nullDevice());
    p.start(program, args);
    // waitForFinished is also false when the program could not start. After a timeout, the
    // destructor of p kills the program.
    return p.waitForFinished(120000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

QByteArray makeMpc(double seconds, double frequency)
{
    // Static, so the encoded files last for the whole process. Length and frequency are both in
    // the name, as in tone-2-440.mpc; tone.wav is only scratch and is overwritten by each new
    // encoding.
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

QByteArray decodeByHand(const QByteArray &mpcBytes)
{
    QTemporaryDir dir;
    const QString in = dir.filePath(QStringLiteral("in.mpc"));
    const QString out = dir.filePath(QStringLiteral("out.wav"));
    writeFile(QFile::encodeName(in), mpcBytes);
    runQuietly(mpcdec(), {in, out});
    // Read before dir goes out of scope, which deletes both files.
    return readFile(QFile::encodeName(out));
}

QString writeScript(const QString &path, const QByteArray &body)
{
    // writeFile creates the file as 0644, so the execute bits have to be added afterwards.
    writeFile(QFile::encodeName(path), "#!/bin/sh\n" + body);
    ::chmod(QFile::encodeName(path).constData(), 0755);
    return path;
}

} // namespace Fixtures
