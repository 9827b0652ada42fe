// F: the tools a user might run instead, on folders of varied real audio.
#include "bench/benchtable.h"
#include "bench/benchutil.h"
#include "support/fixtures.h"
#include "support/processes.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QStandardPaths>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <thread>
#include <vector>

namespace BenchTable {

// F. What a user might run instead, on folders of varied real audio.

// 44.1 kHz 16-bit stereo that keeps changing, so that encoder and decoder do real work: two
// voices playing notes of random pitch and length (a tone with two overtones, gliding a
// little, under a decaying envelope), one to each side, over noise whose level drifts.
QByteArray variedWav(double seconds, unsigned seed)
{
    const int rate = 44100;
    // The fraction of a frame is dropped. At 44100 frames a second, 0.5 s gives 22050.
    const qsizetype frames = qsizetype(seconds * rate);
    // The seed alone decides the sound, so the same index gives the same track whichever thread
    // makes it.
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> unit(0, 1);
    struct Voice {
        // phase is in radians, step in radians per frame, and age and length in seconds. With age
        // and length both 0, each voice draws its first note on frame 0.
        double pan, phase = 0, step = 0, glide = 1, amplitude = 0, age = 0, length = 0;
    };
    Voice voices[2] = {{0.25}, {0.75}};
    double noise = 0.03, noiseTarget = 0.03, lowLeft = 0, lowRight = 0;

    // A frame is two channels of two bytes, so one second takes 176400 bytes. The RIFF size adds
    // the 36 header bytes that follow the size field itself.
    const quint32 dataSize = quint32(frames * 4);
    QByteArray wav = "RIFF" + Fixtures::le32(36 + dataSize) + "WAVEfmt " + Fixtures::le32(16) +
        Fixtures::le16(1) + Fixtures::le16(2) + Fixtures::le32(rate) + Fixtures::le32(rate * 4) +
        Fixtures::le16(4) + Fixtures::le16(16) + "data" + Fixtures::le32(dataSize);
    const qsizetype headerSize = wav.size();
    // The resize has to come before the pointer is taken, as it may move the buffer; nothing
    // changes the array's size after that.
    wav.resize(headerSize + dataSize);
    auto *out = reinterpret_cast<unsigned char *>(wav.data() + headerSize);
    // Full scale is 29000 rather than 32767, which leaves some headroom. Samples go out low byte
    // first, as WAV requires.
    const auto put = [&out](double v) {
        const int sample = int(std::lround(std::clamp(v, -1.0, 1.0) * 29000));
        *out++ = static_cast<unsigned char>(sample & 0xff);
        *out++ = static_cast<unsigned char>((sample >> 8) & 0xff);
    };
    for (qsizetype i = 0; i < frames; ++i) {
        double left = 0, right = 0;
        for (Voice &v : voices) {
            if (v.age >= v.length) {
                // Four octaves, evenly spread in pitch: from 110 Hz up to 1760 Hz.
                const double frequency = 110 * std::exp2(unit(random) * 4);
                v.step = 2 * M_PI * frequency / rate;
                // A factor applied on every frame. Over a full second it adds up to at most a
                // quarter of an octave, up or down.
                v.glide = std::exp2((unit(random) - 0.5) * 0.5 / rate);
                v.length = 0.15 + unit(random) * 0.6;
                v.amplitude = 0.12 + unit(random) * 0.18;
                v.age = 0;
            }
            // The note rises from silence over its first 5 ms (0.005 * 200 = 1), so it does not
            // start with a click, and has decayed to about 5% (e^-3) when the next one replaces
            // it.
            const double envelope =
                v.amplitude * std::min(1.0, v.age * 200) * std::exp(-3 * v.age / v.length);
            const double s = envelope *
                (std::sin(v.phase) + 0.5 * std::sin(2 * v.phase) + 0.25 * std::sin(3 * v.phase));
            left += s * (1 - v.pan);
            right += s * v.pan;
            // Wrapping keeps the phase small over long files. The overtones use whole multiples of
            // it, so a jump of a full turn does not change them.
            v.phase = std::fmod(v.phase + v.step, 2 * M_PI);
            v.step *= v.glide;
            v.age += 1.0 / rate;
        }
        // A new level between 0.005 and 0.065 is drawn every tenth of a second, and the noise
        // creeps towards it by 0.05% of the gap per frame, so the level never jumps.
        if (i % 4410 == 0)
            noiseTarget = 0.005 + unit(random) * 0.06;
        noise += (noiseTarget - noise) * 0.0005;
        // Noise, smoothed a little so that it is not all treble.
        lowLeft += 0.3 * (unit(random) * 2 - 1 - lowLeft);
        lowRight += 0.3 * (unit(random) * 2 - 1 - lowRight);
        put(left + noise * lowLeft);
        put(right + noise * lowRight);
    }
    return wav;
}

// The samples of a WAV: its "data" chunk, cut to what the file holds.
QByteArrayView wavData(const QByteArray &wav)
{
    // The first chunk comes after "RIFF", the size and "WAVE", 12 bytes in all.
    qsizetype at = 12;
    while (at + 8 <= wav.size()) {
        const auto *p = reinterpret_cast<const unsigned char *>(wav.constData() + at + 4);
        // The top byte is widened as unsigned, so a size of 2 GiB or more does not turn negative.
        const qsizetype size = qsizetype(p[0] | p[1] << 8 | p[2] << 16 | quint32(p[3]) << 24);
        // The result points into wav's own buffer: the caller must keep that array alive and
        // unchanged while using it.
        if (wav.mid(at, 4) == "data")
            return QByteArrayView(wav).sliced(at + 8, std::min(size, wav.size() - at - 8));
        // Chunks are padded to an even length: one of 5 bytes is stepped over with 8 + 5 + 1 = 14.
        at += 8 + size + (size & 1);
    }
    return {};
}

QByteArray sha1(QByteArrayView bytes)
{
    // Hex digits hold no space or newline, which the ".reference" format relies on as separators.
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha1).toHex();
}

// What mpcdec run by hand writes for each file of a contender folder: hashes of the whole
// WAV and of its samples.
struct Reference {
    QByteArray file;
    QByteArray samples;
};

struct ContenderFolder {
    QString what;
    QString folder;
    int files = 0;
    // In track order: references[i] belongs to the file trackName() gives for i.
    QList<Reference> references;
};

QString wavName(const QString &folder, int i)
{
    // Index 7 gives track00007.wav. The contenders name each WAV after its source with the
    // extension replaced, so this stem must stay the same as trackName()'s.
    return folder + QStringLiteral("/track%1.wav").arg(i, 5, 10, QLatin1Char('0'));
}

// files of seconds each, every one of them different audio, encoded with mpcenc; and the
// reference decodes, as hashes in ".reference".
ContenderFolder contenderFolder(const Options &o, const Options::Folder &f)
{
    ContenderFolder c;
    c.files = f.files;
    c.what = QStringLiteral("%1 files of %2 s").arg(f.files).arg(f.seconds);
    // Only the count and the length are in the name, as in varied-12x240s. A change to variedWav()
    // or to the encoder's options does not lead to a new folder.
    c.folder = o.cache + QStringLiteral("/varied-%1x%2s").arg(f.files).arg(f.seconds);
    const QString referenceFile = c.folder + QStringLiteral("/.reference");
    if (!reuse(c.folder)) {
        std::fprintf(stderr, "Making %d files of %g s of varied audio in %s\n", f.files, f.seconds,
                     qPrintable(c.folder));
        // Given its full size before the threads start, so that each of them writes only to
        // elements of its own and no lock is needed.
        QList<Reference> made(f.files);
        std::atomic<int> next {0};
        std::atomic<bool> failed {false};
        std::vector<std::thread> workers;
        for (int w = 0; w < std::min(f.files, 6); ++w) {
            // w is copied because the loop goes on changing it. The rest can be taken by
            // reference, since the threads are joined before those variables go away.
            workers.emplace_back([&, w] {
                const QString wav = c.folder + QStringLiteral("/.source%1.wav").arg(w);
                const QString decoded = c.folder + QStringLiteral("/.decoded%1.wav").arg(w);
                // Each index is handed out once. A worker stops when the number it draws is past
                // the last file.
                for (int i = next++; i < f.files; i = next++) {
                    const QString mpc = trackName(c.folder, i);
                    Fixtures::writeFile(path(wav), variedWav(f.seconds, 1000u + unsigned(i)));
                    // The decode runs only if the encode succeeded. A failure is just noted here,
                    // and fail() is left to the main thread once all workers are done.
                    if (!Fixtures::runQuietly(Fixtures::mpcenc(),
                                              {QStringLiteral("--silent"),
                                               QStringLiteral("--quality"), QStringLiteral("5"),
                                               QStringLiteral("--overwrite"), wav, mpc}) ||
                        !Fixtures::runQuietly(Fixtures::mpcdec(), {mpc, decoded}))
                        failed = true;
                    const QByteArray bytes = Fixtures::readFile(path(decoded));
                    made[i] = {sha1(bytes), sha1(wavData(bytes))};
                    QFile::remove(decoded);
                }
                QFile::remove(wav);
            });
        }
        // Both failed and made are read only after this, when no worker can still be writing.
        for (std::thread &w : workers)
            w.join();
        if (failed)
            fail(QStringLiteral("mpcenc or mpcdec failed on %1").arg(c.folder));
        QByteArray lines;
        for (const Reference &r : made)
            lines += r.file + ' ' + r.samples + '\n';
        Fixtures::writeFile(path(referenceFile), lines);
        // Marked last, after the hashes are on file, so a making that was cut short is not taken
        // for a complete folder.
        markMade(c.folder);
    }
    // A folder just made is read back the same way as a reused one. The empty piece after the last
    // newline does not split in two and is dropped.
    for (const QByteArray &line : Fixtures::readFile(path(referenceFile)).split('\n'))
        if (const QList<QByteArray> parts = line.split(' '); parts.size() == 2)
            c.references.append({parts[0], parts[1]});
    // sameAsMpcdec() indexes the references by file number, so there must be exactly one for each
    // file.
    if (c.references.size() != c.files)
        fail(QStringLiteral("%1 does not match its reference decodes").arg(referenceFile));
    return c;
}

// How a WAV's samples stand against the reference's: the shift (in frames) that lines them
// up best, the largest difference once lined up, and the difference in length.
QString compareSamples(const QByteArray &reference, const QByteArray &theirs)
{
    const QByteArrayView a = wavData(reference), b = wavData(theirs);
    const auto sample = [](QByteArrayView d, qsizetype frame, int channel) {
        const auto *p = reinterpret_cast<const unsigned char *>(d.data() + frame * 4 + channel * 2);
        // Going through qint16 restores the sign: bytes ff ff become -1, not 65535.
        return int(qint16(quint16(p[0] | p[1] << 8)));
    };
    const qsizetype framesA = a.size() / 4, framesB = b.size() / 4;
    // The shift is searched for on a short stretch from the middle of the reference. At most a
    // quarter of its length, the stretch always ends inside it.
    const qsizetype window = std::min<qsizetype>(2048, framesA / 4);
    const qsizetype from = framesA / 2;
    // The largest difference between frame f of the reference and frame f + shift of the other. It
    // checks no bounds: the caller must pass a range that lies within both.
    const auto worst = [&](qsizetype shift, qsizetype start, qsizetype count) {
        int most = 0;
        for (qsizetype f = start; f < start + count; ++f)
            for (int ch = 0; ch < 2; ++ch)
                most = std::max(most, std::abs(sample(a, f, ch) - sample(b, f + shift, ch)));
        return most;
    };
    qsizetype bestShift = 0;
    int best = INT_MAX;
    // 4096 frames is about 93 ms either way. Shifts that would read outside the other WAV are
    // passed over.
    for (qsizetype shift = -4096; shift <= 4096 && window > 0; ++shift) {
        if (from + shift < 0 || from + shift + window > framesB)
            continue;
        if (const int w = worst(shift, from, window); w < best) {
            best = w;
            bestShift = shift;
        }
    }
    // best is still INT_MAX if no shift could be tried, so WAVs too short to line up end here as
    // well.
    if (best > 64)
        return QStringLiteral("samples differ");
    // The part both WAVs have. With a shift of -100 it starts at the reference's frame 100, which
    // meets the other's frame 0.
    const qsizetype start = std::max<qsizetype>(0, -bestShift);
    const qsizetype end = std::min(framesA, framesB - bestShift);
    // This covers the whole overlap and not just the search window, so it can come out above 64.
    const int overall = worst(bestShift, start, end - start);
    QStringList parts;
    if (bestShift != 0)
        parts.append(QStringLiteral("%1 frames %2")
                         .arg(std::abs(bestShift))
                         .arg(bestShift > 0 ? QStringLiteral("later") : QStringLiteral("earlier")));
    parts.append(overall == 0
                     ? QStringLiteral("equal once lined up")
                     : QStringLiteral("at most %1 in 32768 apart once lined up").arg(overall));
    if (framesB != framesA)
        parts.append(
            QStringLiteral("%1 frames %2")
                .arg(std::abs(framesB - framesA))
                .arg(framesB > framesA ? QStringLiteral("longer") : QStringLiteral("shorter")));
    return parts.join(QStringLiteral(", "));
}

// Whether a contender's WAVs are byte for byte what mpcdec writes when run by hand.
QString sameAsMpcdec(const Options &o, const ContenderFolder &c)
{
    int missing = 0, same = 0, sameSamples = 0, firstDifferent = -1;
    for (int i = 0; i < c.files; ++i) {
        const QByteArray wav = Fixtures::readFile(path(wavName(c.folder, i)));
        if (wav.isEmpty())
            ++missing;
        else if (sha1(wav) == c.references[i].file)
            ++same;
        else if (sha1(wavData(wav)) == c.references[i].samples)
            ++sameSamples;
        else if (firstDifferent < 0)
            firstDifferent = i;
    }
    // Missing files take precedence: with even one, the others' matches are not reported.
    if (missing)
        return QStringLiteral("no (%1 of %2 WAVs missing or empty)").arg(missing).arg(c.files);
    if (same == c.files)
        return QStringLiteral("yes");
    if (same + sameSamples == c.files)
        return QStringLiteral("no (header differs, samples equal)");
    // Decode that file by hand again to see how its samples differ.
    const QString reference = o.cache + QStringLiteral("/.reference.wav");
    // firstDifferent is a valid index here, as every case without a differing file has returned
    // above.
    Fixtures::runQuietly(Fixtures::mpcdec(), {trackName(c.folder, firstDifferent), reference});
    const QString how = compareSamples(Fixtures::readFile(path(reference)),
                                       Fixtures::readFile(path(wavName(c.folder, firstDifferent))));
    QFile::remove(reference);
    const int differ = c.files - same - sameSamples;
    return QStringLiteral("no (%1samples differ in %2 of %3 files; in the first: %4)")
        .arg(same == 0 ? QStringLiteral("header differs; ") : QString())
        .arg(differ)
        .arg(c.files)
        .arg(how);
}

struct Contender {
    QString name;
    std::function<QList<QByteArray>(const QByteArray &folder)> command;
    bool isQuendro;
};

struct Results {
    QList<double> seconds, cpu, rssKb, ratios;
    QString identical;
};

// Each contender, round after round on the same folder, in an order that moves on by one each
// round; the bash loop's time in the same round is what the ratio divides by.
void contenders(const Options &o, QStringList &rows, QStringList &notes)
{
    const QByteArray usage = program(o, "childusage");
    const QByteArray mpcdec = path(Fixtures::mpcdec());
    const QByteArray bash = path(QStandardPaths::findExecutable(QStringLiteral("bash")));
    const QByteArray parallel = path(QStandardPaths::findExecutable(QStringLiteral("parallel")));
    const QByteArray ffmpeg = path(QStandardPaths::findExecutable(QStringLiteral("ffmpeg")));
    const int cores = int(std::thread::hardware_concurrency());
    if (bash.isEmpty())
        fail(QStringLiteral("no bash"));

    // Bash takes "_" as $0, so the folder is $1 and the extra arguments start at $2. Everything is
    // captured by value because the returned function is called long after this one has returned.
    const auto shell = [=](QByteArray script, QList<QByteArray> extra) {
        return [=](const QByteArray &folder) {
            return QList<QByteArray> {usage, "--quiet", bash, "-c", script, "_", folder} + extra;
        };
    };
    QList<Contender> all;
    all.append(
        {QStringLiteral("Quendro"),
         [=](const QByteArray &folder) {
             // No --quiet here: the batch's own "key value" lines are read below, along with
             // childusage's.
             return QList<QByteArray> {usage, program(o, "quendrobench"), "batch", mpcdec, folder};
         },
         true});
    all.append({QStringLiteral("bare posix_spawn loop"),
                [=](const QByteArray &folder) {
                    return QList<QByteArray> {usage, program(o, "spawnloop"), mpcdec, folder};
                },
                false});
    all.append({QStringLiteral("bash loop over mpcdec"),
                shell(R"(for f in "$1"/*.mpc; do "$2" "$f" "${f%.*}.wav"; done)", {mpcdec}),
                false});
    // Taken right after the bash loop is appended; the entries that follow depend on what is
    // installed.
    const int bashLoop = int(all.size()) - 1;
    if (parallel.isEmpty()) {
        notes.append(QStringLiteral("GNU parallel: not installed, skipped."));
    } else {
        QList<int> jobs {cores};
        if (cores != 4)
            jobs.append(4);
        for (int j : jobs)
            all.append({QStringLiteral("GNU parallel -j %1 mpcdec").arg(j),
                        shell(R"("$2" --will-cite -j "$3" "$4" {} {.}.wav ::: "$1"/*.mpc)",
                              {parallel, QByteArray::number(j), mpcdec}),
                        false});
    }
    if (ffmpeg.isEmpty())
        notes.append(QStringLiteral("ffmpeg: not installed, skipped."));
    else
        all.append({QStringLiteral("ffmpeg loop"),
                    shell(R"(for f in "$1"/*.mpc; do "$2" -nostdin -loglevel error -i "$f" )"
                          R"("${f%.*}.wav"; done)",
                          {ffmpeg}),
                    false});

    for (const Options::Folder &f : o.contenderFolders) {
        const ContenderFolder c = contenderFolder(o, f);
        std::fprintf(stderr, "F: %s, %d contenders, %d rounds\n", qPrintable(c.what),
                     int(all.size()), o.contenderRounds);
        QList<Results> results(all.size());
        for (int r = 0; r < o.contenderRounds; ++r) {
            QList<double> wall(all.size());
            for (qsizetype k = 0; k < all.size(); ++k) {
                // With 6 contenders, round 1 runs 1, 2, 3, 4, 5, 0, so no contender keeps the same
                // place in every round.
                const qsizetype i = (k + r) % all.size();
                const Contender &who = all[i];
                Results &got = results[i];
                removeWavs(c.folder);
                const Run done = run(who.command(path(c.folder)));
                // An incomplete batch of the program ends the benchmark, while another contender's
                // failure only shows in its last column.
                if (who.isQuendro &&
                    (done.value("converted") != c.files || done.value("unexpected") != 0))
                    fail(
                        QStringLiteral("the batch on %1 did not convert every file").arg(c.folder));
                // The program's time runs from the button's click, as in A; the others' from
                // the command's start to its end.
                const double seconds =
                    who.isQuendro ? done.value("seconds") : done.value("tree_seconds");
                wall[i] = seconds;
                got.seconds.append(seconds);
                got.cpu.append(done.value("tree_cpu_seconds"));
                got.rssKb.append(done.value("tree_maxrss_kb"));
                // Checked in the first round only, while this contender's WAVs are still there:
                // the next run begins by removing them.
                if (r == 0)
                    got.identical = done.value("tree_exit") != 0
                        ? QStringLiteral("no (exit status %1)").arg(done.value("tree_exit"))
                        : sameAsMpcdec(o, c);
            }
            // Done after the whole round, as the bash loop may have run after some of the others.
            // A contender taking 6 s against its 12 s gets 0.5, and the bash loop itself gets 1.
            for (qsizetype k = 0; k < results.size(); ++k)
                results[k].ratios.append(wall[k] / wall[bashLoop]);
        }
        removeWavs(c.folder);
        for (qsizetype i = 0; i < all.size(); ++i) {
            const Results &got = results[i];
            // The ratio shown is the median of the rounds' ratios, not the ratio of the two
            // medians.
            rows.append(QStringLiteral("| F. %1 | %2 | %3 s | %4 s | %5 | %6 | %7 |")
                            .arg(c.what, all[i].name, num(median(got.seconds), 3),
                                 num(median(got.cpu), 3), mb(median(got.rssKb)),
                                 num(median(got.ratios), 2), got.identical));
        }
    }
}

} // namespace BenchTable
