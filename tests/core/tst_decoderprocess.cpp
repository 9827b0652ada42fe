// What a decoder process gets from us: its arguments byte for byte, the null device as
// standard input, output and error, and none of our other descriptors.
#include "convert/decoderprocess.h"
#include "support/fixtures.h"

#include <QTest>

#include <csignal>
#include <fcntl.h>
#include <unistd.h>

using namespace Fixtures;

class TestDecoderProcess : public QObject {
    Q_OBJECT
private slots:
    void argumentsArriveUnchanged_data();
    void argumentsArriveUnchanged();
    void inheritsOnlyTheNullDevice();
    void outcomes_data();
    void outcomes();
};

void TestDecoderProcess::argumentsArriveUnchanged_data()
{
    QTest::addColumn<QByteArray>("name");
    QTest::newRow("spaces and quotes") << QByteArray("a 'b' \"c\".mpc");
    QTest::newRow("leading dash") << QByteArray("-o.mpc");
    QTest::newRow("line break") << QByteArray("two\nlines.mpc");
    QTest::newRow("shell text") << QByteArray("$(touch pwned); `x` | y & z.mpc");
    QTest::newRow("backslash") << QByteArray("back\\slash.mpc");
    QTest::newRow("not UTF-8") << QByteArray("caf\xe9.mpc");
}

void TestDecoderProcess::argumentsArriveUnchanged()
{
    QFETCH(QByteArray, name);
    QTemporaryDir dir;
    const QByteArray out = QFile::encodeName(dir.filePath(QStringLiteral("args")));
    const QString fake = writeScript(dir.filePath(QStringLiteral("fake")),
                                     "printf '%s\\0' \"$#\" \"$@\" > '" + out + "'\n");
    const QByteArray source = QFile::encodeName(dir.path()) + '/' + name;
    const QByteArray wav = source.first(source.size() - 3) + "wav";
    DecoderProcess process;
    const DecoderOutcome outcome = process.run(QFile::encodeName(fake), {source, wav});
    QCOMPARE(outcome.kind, DecoderOutcome::Exited);
    QCOMPARE(outcome.code, 0);
    QCOMPARE(readFile(out), "2" + QByteArray(1, '\0') + source + '\0' + wav + '\0');
    QVERIFY(!QFile::exists(dir.filePath(QStringLiteral("pwned"))));
}

void TestDecoderProcess::inheritsOnlyTheNullDevice()
{
    QTemporaryDir dir;
    // One descriptor without close-on-exec, one with: neither may reach the decoder.
    const int plain = ::open("/dev/zero", O_RDONLY);
    const int cloexec = ::open("/dev/zero", O_RDONLY | O_CLOEXEC);
    QVERIFY(plain > 2 && cloexec > 2);
    const QByteArray out = QFile::encodeName(dir.filePath(QStringLiteral("fds")));
    DecoderProcess process;
    const DecoderOutcome outcome = process.run(QUENDRO_FDLISTER, {"in", out});
    ::close(plain);
    ::close(cloexec);
    QCOMPARE(outcome.kind, DecoderOutcome::Exited);
    QCOMPARE(outcome.code, 0);
    QStringList lines =
        QString::fromUtf8(readFile(out)).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    lines.sort();
    QCOMPARE(lines,
             (QStringList {QStringLiteral("0 /dev/null"), QStringLiteral("1 /dev/null"),
                           QStringLiteral("2 /dev/null")}));
}

void TestDecoderProcess::outcomes_data()
{
    QTest::addColumn<QByteArray>("body"); // empty: the program does not exist
    QTest::addColumn<int>("kind");
    QTest::addColumn<int>("code");
    QTest::newRow("exit 0") << QByteArray("exit 0\n") << int(DecoderOutcome::Exited) << 0;
    QTest::newRow("exit 3") << QByteArray("exit 3\n") << int(DecoderOutcome::Exited) << 3;
    QTest::newRow("killed") << QByteArray("kill -KILL $$\n") << int(DecoderOutcome::Signalled) << 9;
    QTest::newRow("ignored signals are not inherited")
        << QByteArray("kill -TERM $$; exit 0\n") << int(DecoderOutcome::Signalled) << 15;
    QTest::newRow("missing program") << QByteArray() << int(DecoderOutcome::NotStarted) << ENOENT;
}

void TestDecoderProcess::outcomes()
{
    QFETCH(QByteArray, body);
    QFETCH(int, kind);
    QFETCH(int, code);
    QTemporaryDir dir;
    QString program = dir.filePath(QStringLiteral("fake"));
    if (!body.isEmpty())
        writeScript(program, body);
    // Our own ignoring of SIGTERM must not carry over to the decoder.
    const auto previous = std::signal(SIGTERM, SIG_IGN);
    DecoderProcess process;
    const DecoderOutcome outcome = process.run(QFile::encodeName(program), {});
    std::signal(SIGTERM, previous);
    QCOMPARE(int(outcome.kind), kind);
    QCOMPARE(outcome.code, code);
    QVERIFY(!process.isRunning());
}

QTEST_GUILESS_MAIN(TestDecoderProcess)
#include "tst_decoderprocess.moc"
