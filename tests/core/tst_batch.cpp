// The batch engine on its main paths: the real decoder on real .mpc files, the report it
// gives back, the texts the window makes of a report, and the whole-WAV check.
#include "convert/wavfile.h"
#include "support/batchrun.h"

#include <QTest>

#include <cerrno>
#include <sys/stat.h>

using namespace Fixtures;

class TestBatch : public QObject {
    Q_OBJECT
private slots:
    void realDecoderConvertsAndRemoves();
    void removalGoesThroughItsReportsFolder();
    void emptyFolder();
    void unreadableFolder();
    void sourcesSharingOneWavName_data();
    void sourcesSharingOneWavName();
    void wavNames_data();
    void wavNames();
    void wholeWavCheck_data();
    void wholeWavCheck();
    void failureText_data();
    void failureText();
};

void TestBatch::realDecoderConvertsAndRemoves()
{
    BatchRun batch;
    const QByteArrayList names {"One.mpc", "TWO.MPC", "with space 'single' \"double\".Mpc"};
    for (const QByteArray &n : names)
        batch.addSource(n);
    writeFile(batch.path("notes.txt"), "not audio");
    QVERIFY(::mkdir(batch.path("folder.mpc").constData(), 0755) == 0);

    batch.run();

    QCOMPARE(batch.observer.count, 4);
    QCOMPARE(batch.observer.done, 4);
    QCOMPARE(batch.report.sources.size(), 4);
    QCOMPARE(batch.report.convertedCount(), 3);
    QVERIFY(!batch.report.aborted);
    // A sub-folder matching "*.mpc" is counted, and never handed to the decoder.
    QCOMPARE(batch.failures(), QStringList {QStringLiteral("folder.mpc: not a regular file")});
    QVERIFY(batch.removal.failure.ok());
    QCOMPARE(batch.removal.removed.size(), 3);
    for (const QByteArray &n : names) {
        QVERIFY2(batch.hasRightWav(n), n.constData());
        QVERIFY2(!exists(batch.path(n)), n.constData());
        QVERIFY(batch.removal.removed.contains(n));
    }
    QVERIFY(exists(batch.path("notes.txt")));
    QVERIFY(exists(batch.path("folder.mpc")));
}

// A report's removal goes to the folder the report was made in, through the descriptor it
// holds: not to the folder the engine converted last, nor to what is at the path now.
void TestBatch::removalGoesThroughItsReportsFolder()
{
    BatchRun first;
    BatchRun second;
    first.addSource("a.mpc");
    second.addSource("a.mpc");
    first.run(false);
    QCOMPARE(first.report.convertedCount(), 1);
    const Result<BatchReport> other =
        first.converter.run(second.decoder, second.folder, second.observer);
    QVERIFY(other.ok());
    QCOMPARE(other->convertedCount(), 1);
    const QByteArray moved = first.folder + "-moved";
    QCOMPARE(::rename(first.folder.constData(), moved.constData()), 0);
    QCOMPARE(::mkdir(first.folder.constData(), 0755), 0);

    const RemovalReport removal = first.converter.removeConverted(first.report);
    QCOMPARE(removal.removed, QByteArrayList {"a.mpc"});
    QVERIFY(!exists(moved + "/a.mpc"));
    QVERIFY(exists(moved + "/a.wav"));
    QVERIFY(second.sourceKept("a.mpc"));
}

void TestBatch::emptyFolder()
{
    BatchRun batch;
    writeFile(batch.path("readme.txt"), "x");
    batch.run();
    QCOMPARE(batch.observer.events, QByteArrayList {"started 0"});
    QVERIFY(batch.report.sources.isEmpty());
    QCOMPARE(summaryText(batch.report), QStringLiteral("0 wav file(s) created."));
    QVERIFY(::failureText(batch.report).isEmpty());
    QVERIFY(batch.removal.removed.isEmpty());
    QVERIFY(exists(batch.path("readme.txt")));
}

void TestBatch::unreadableFolder()
{
    BatchRun batch;
    RecordedObserver observer;
    const Result<BatchReport> report =
        batch.converter.run(batch.decoder, batch.folder + "/missing", observer);
    QVERIFY(!report.ok());
    QCOMPARE(report.status().code(), ENOENT);
    QVERIFY(observer.events.isEmpty());
}

void TestBatch::sourcesSharingOneWavName_data()
{
    QTest::addColumn<bool>("firstFails");
    QTest::newRow("both decode: the first one counts") << false;
    QTest::newRow("the first fails: the second is converted") << true;
}

void TestBatch::sourcesSharingOneWavName()
{
    QFETCH(bool, firstFails);
    BatchRun batch;
    batch.addSource("Song.mpc");
    batch.addSource("Song.MPC");
    const QList<QByteArray> order = batch.listed();
    QCOMPARE(order.size(), 2);
    if (firstFails)
        batch.useWrapper("case \"$SRC\" in */" + order[0] + ") exit 1 ;; esac");

    batch.run();

    QCOMPARE(batch.report.convertedCount(), 1);
    const QByteArray converted = order[firstFails ? 1 : 0];
    const QByteArray other = order[firstFails ? 0 : 1];
    QCOMPARE(batch.failures(),
             QStringList {QString::fromLatin1(other) +
                          (firstFails ? QStringLiteral(": the decoder failed (exit status 1)")
                                      : QStringLiteral(": its WAV name belongs to another file "
                                                       "of this run"))});
    // Exactly the converted source went, and Song.wav is its decoding.
    QVERIFY(!exists(batch.path(converted)));
    QVERIFY(batch.sourceKept(other));
    QCOMPARE(readFile(batch.path("Song.wav")), decodeByHand(batch.originals.value(converted)));
}

void TestBatch::wavNames_data()
{
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<QByteArray>("wav");
    QTest::newRow("lower case") << QByteArray("track.mpc") << QByteArray("track.wav");
    QTest::newRow("upper case extension") << QByteArray("Song.MPC") << QByteArray("Song.wav");
    QTest::newRow("only the extension") << QByteArray(".mpc") << QByteArray(".wav");
    QTest::newRow("bytes that are not UTF-8")
        << QByteArray("caf\xe9.mpc") << QByteArray("caf\xe9.wav");
}

void TestBatch::wavNames()
{
    QFETCH(QByteArray, name);
    QFETCH(QByteArray, wav);
    QCOMPARE(wavNameFor(name), wav);
}

namespace {

QByteArray chunk(const QByteArray &tag, const QByteArray &body, quint32 announced)
{
    return tag + le32(announced) + body;
}

// RIFF/WAVE around chunks; riff and wave replace the two tags.
QByteArray riff(const QByteArray &chunks, const QByteArray &riffTag = "RIFF",
                const QByteArray &waveTag = "WAVE")
{
    return riffTag + le32(quint32(4 + chunks.size())) + waveTag + chunks;
}

} // namespace

void TestBatch::wholeWavCheck_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<qint64>("sparseSize"); // else 0: the file is made this long, with holes
    QTest::addColumn<int>("state");

    const QByteArray samples(1000, '\x11');
    const QByteArray fmt = chunk("fmt ", makeWav(0).mid(20, 16), 16);
    const QByteArray data = chunk("data", samples, 1000);
    const int whole = int(WavState::Whole), cut = int(WavState::CutShort);
    const int tooLarge = int(WavState::TooLarge), unannounced = int(WavState::Unannounced);
    const qint64 no = 0;

    QTest::newRow("exactly whole") << riff(fmt + data) << no << whole;
    QTest::newRow("a WAV made by the tests") << makeWav(0.1) << no << whole;
    QTest::newRow("damaged RIFF tag") << riff(fmt + data, "RIFX") << no << cut;
    QTest::newRow("damaged WAVE tag") << riff(fmt + data, "RIFF", "WAVF") << no << cut;
    // A chunk of odd size is followed by a pad byte that its size does not count.
    QTest::newRow("odd-sized chunk before data, padded")
        << riff(fmt + chunk("LIST", QByteArray("abc") + '\0', 3) + data) << no << whole;
    QTest::newRow("odd-sized chunk before data, pad byte missing")
        << riff(fmt + chunk("LIST", "abc", 3) + data) << no << cut;
    QTest::newRow("data chunk one byte short") << riff(fmt + data).chopped(1) << no << cut;
    QTest::newRow("extra chunk after data")
        << riff(fmt + data + chunk("LIST", "info", 4)) << no << whole;
    QTest::newRow("header only") << riff(fmt + chunk("data", {}, 1000)) << no << cut;
    QTest::newRow("empty file") << QByteArray() << no << cut;
    QTest::newRow("text") << QByteArray("decoded fine\n") << no << cut;
    // More chunks than the walk takes, none of them "data": the walk's end is no data.
    QTest::newRow("4,097 chunks and no data")
        << riff(fmt + chunk("JUNK", {}, 0).repeated(4096)) << no << cut;
    // What follows the data is whole chunks, ending where the file ends.
    QTest::newRow("odd-sized data, padded")
        << riff(fmt + chunk("data", samples.first(999) + '\0', 999)) << no << whole;
    QTest::newRow("odd-sized data at the end, pad byte missing")
        << riff(fmt + chunk("data", samples.first(999), 999)) << no << whole;
    QTest::newRow("two chunks after data, the last one odd-sized")
        << riff(fmt + data + chunk("LIST", "info", 4) + chunk("id3 ", "abc", 3)) << no << whole;
    QTest::newRow("extra chunk after data, cut short")
        << riff(fmt + data + chunk("LIST", "in", 4)) << no << cut;
    // A header that announces less data than the file holds: what a wrapped 32-bit size
    // gives, at a size a test can write.
    QTest::newRow("more samples than the header announces")
        << riff(fmt + chunk("data", samples, 600)) << no << unannounced;
    QTest::newRow("stray bytes after data")
        << riff(fmt + data) + QByteArray(3, '\0') << no << unannounced;
    QTest::newRow("a chunk after data, then stray bytes")
        << riff(fmt + data + chunk("LIST", "info", 4)) + "\x01\x02" << no << unannounced;
    // The longest a WAV can be: every size still fits in 32 bits. One byte more cannot be
    // stated, whatever the header says (a decoder writes wrapped sizes there).
    const qint64 limit = qint64(0xffffffffu) + 8;
    QTest::newRow("the largest WAV the format allows")
        << riff(fmt + chunk("data", {}, quint32(limit - 44))) << limit << whole;
    QTest::newRow("one byte larger, its sizes wrapped")
        << riff(fmt + chunk("data", {}, quint32(limit + 1 - 44))) << limit + 1 << tooLarge;
    QTest::newRow("one byte larger, its header announcing 1000 bytes")
        << riff(fmt + data) << limit + 1 << tooLarge;
}

void TestBatch::wholeWavCheck()
{
    QFETCH(QByteArray, bytes);
    QFETCH(qint64, sparseSize);
    QFETCH(int, state);
    QTemporaryDir dir;
    const QByteArray path = QFile::encodeName(dir.filePath(QStringLiteral("x.wav")));
    QVERIFY(writeFile(path, bytes));
    if (sparseSize > 0 && !makeSparse(path, sparseSize))
        QSKIP("this file system cannot hold a sparse file of over 4 GiB");
    const FileDescriptor file(::open(path.constData(), O_RDONLY | O_CLOEXEC));
    QVERIFY(file.isOpen());
    QCOMPARE(int(checkWav(file.get())), state);
}

void TestBatch::failureText_data()
{
    QTest::addColumn<int>("failed");
    QTest::addColumn<bool>("more"); // a "… and N more." line and the full list behind it
    QTest::newRow("one") << 1 << false;
    QTest::newRow("exactly ten") << 10 << false;
    QTest::newRow("eleven") << 11 << true;
    QTest::newRow("twenty-five") << 25 << true;
}

void TestBatch::failureText()
{
    QFETCH(int, failed);
    QFETCH(bool, more);

    BatchReport report;
    report.sources.append({"converted.mpc", SourceOutcome::Converted, 0});
    QStringList lines;
    for (int i = 0; i < failed; ++i) {
        const QByteArray name = "f" + QByteArray::number(i) + ".mpc";
        report.sources.append({name, SourceOutcome::ExitStatus, 255});
        lines.append(QString::fromLatin1(name) +
                     QStringLiteral(": the decoder failed (exit status 255)"));
    }
    QCOMPARE(summaryText(report), QStringLiteral("1 wav file(s) created."));

    const MessageText message = ::failureText(report);
    QString expected =
        QStringLiteral("%1 file(s) not converted; their MPC files are kept:\n\n").arg(failed) +
        lines.mid(0, 10).join(QLatin1Char('\n'));
    if (more)
        expected += QStringLiteral("\n… and %1 more.").arg(failed - 10);
    QCOMPARE(message.text, expected);
    QCOMPARE(message.details, more ? lines.join(QLatin1Char('\n')) : QString());
}

QTEST_GUILESS_MAIN(TestBatch)
#include "tst_batch.moc"
