// The bar during a batch: every file's step is painted, whether or not a decoder ran
// between two steps, and the last one before the summary box.
#include "app/cmaindialog.h"
#include "support/batchrun.h"
#include "support/fixtures.h"
#include "support/scripteduserinterface.h"

#include <QProgressBar>
#include <QTest>

using namespace Fixtures;

namespace {

// Records the values the bar showed when it was painted.
class PaintLog : public QObject {
public:
    explicit PaintLog(QProgressBar *bar) : bar(bar) { bar->installEventFilter(this); }
    QList<int> values;
    int last() const { return values.isEmpty() ? -1 : values.last(); }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == bar && event->type() == QEvent::Paint)
            values.append(bar->value());
        return false;
    }

private:
    QProgressBar *bar;
};

} // namespace

class TestProgressBar : public QObject {
    Q_OBJECT
private slots:
    void everyStepPainted_data();
    void everyStepPainted();
};

namespace {

QStringList numberedNames(int count)
{
    QStringList names;
    for (int i = 0; i < count; ++i)
        names.append(QStringLiteral("track%1.mpc").arg(i));
    return names;
}

// Every letter case of ".mpc" for each base name: one of each group is converted, the
// others are skipped at once, so that most steps come with no decoder run in between.
QStringList namesSharingWavs(int bases)
{
    QStringList names;
    for (int b = 0; b < bases; ++b)
        for (int variant = 0; variant < 8; ++variant) {
            QString extension = QStringLiteral(".mpc");
            for (int letter = 0; letter < 3; ++letter)
                if (variant & (1 << letter))
                    extension[letter + 1] = extension[letter + 1].toUpper();
            names.append(QStringLiteral("song%1").arg(b) + extension);
        }
    return names;
}

} // namespace

// Enough files that one file's step is far less than a pixel of the bar, so that the
// bar does not repaint by itself.
void TestProgressBar::everyStepPainted_data()
{
    QTest::addColumn<QStringList>("names");
    QTest::addColumn<bool>("decoderRuns");

    QTest::newRow("a decoder run for every file") << numberedNames(300) << true;
    QTest::newRow("names sharing WAVs") << namesSharingWavs(40) << true;
    QTest::newRow("decoder that cannot start") << numberedNames(300) << false;
}

void TestProgressBar::everyStepPainted()
{
    QFETCH(QStringList, names);
    QFETCH(bool, decoderRuns);

    ProgramFolder program;
    QTemporaryDir sources;
    const QString wholeWav = program.dir.filePath(QStringLiteral("whole.wav"));
    QVERIFY(writeFile(QFile::encodeName(wholeWav), makeWav(0.01)));
    QString decoder = program.dir.filePath(QStringLiteral("decoder"));
    if (decoderRuns)
        writeScript(decoder, "cat '" + QFile::encodeName(wholeWav) + "' > \"$2\"\n");
    else
        QVERIFY(writeFile(QFile::encodeName(decoder), "not a program")); // exists, no exec bit
    program.configure(decoder);
    for (const QString &name : names)
        QVERIFY(writeFile(QFile::encodeName(sources.filePath(name)), "MPCK"));

    ScriptedUserInterface ui;
    ui.folders.enqueue(sources.path());
    ui.answers.enqueue(MessageAnswer::No);
    CMainDialog dialog(ui, program.programFile());
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    PaintLog log(dialog.progressControl());
    int paintedAtSummary = -1;
    ui.onMessage = [&](const ScriptedUserInterface::Request &r) {
        if (r.text.endsWith(QStringLiteral("wav file(s) created.")))
            paintedAtSummary = log.last();
    };

    QVERIFY(convertAndWait(dialog));

    const int count = int(names.size());
    for (int step = 1; step <= count; ++step)
        QVERIFY2(log.values.contains(step),
                 qPrintable(QStringLiteral("step %1 never painted").arg(step)));
    QCOMPARE(paintedAtSummary, count);
}

QTEST_MAIN(TestProgressBar)
#include "tst_progressbar.moc"
