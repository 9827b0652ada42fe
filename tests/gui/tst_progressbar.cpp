// The bar during a batch: every file's step is painted, whether or not a decoder ran
// between two steps, and the last one before the summary box. What assistive technology is
// told of the bar's value: paced, the first and last value at once, the latest one always.
#include "app/cmaindialog.h"
#include "app/valueannouncer.h"
#include "support/batchrun.h"
#include "support/fixtures.h"
#include "support/scripteduserinterface.h"

#include <QAccessible>
#include <QAccessibleEvent>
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
    void valueToldPaced();
    void latestValueToldLater();
    void otherUpdatesPass();
    void mainWindowBarPaced();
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

// What reaches the platform's accessibility bridge, which this handler stands for.
QList<std::pair<QObject *, int>> told;
QList<QAccessible::Event> passed;

void recordUpdate(QAccessibleEvent *event)
{
    passed.append(event->type());
    if (event->type() == QAccessible::ValueChanged)
        told.append(
            {event->object(), static_cast<QAccessibleValueChangeEvent *>(event)->value().toInt()});
}

// Updates recorded, for one test. Qt hands a bar's value changes to the handler only while
// a screen reader is on, which the offscreen platform never is: setValueAsQtDoes() hands
// one over as Qt does then, to whatever handler is installed (the announcer's, once there
// is one).
struct RecordedUpdates {
    RecordedUpdates()
    {
        told.clear();
        passed.clear();
        previous = QAccessible::installUpdateHandler(&recordUpdate);
    }
    ~RecordedUpdates() { QAccessible::installUpdateHandler(previous); }
    QAccessible::UpdateHandler previous;
};

void setValueAsQtDoes(QProgressBar &bar, int value)
{
    bar.setValue(value);
    const QAccessible::UpdateHandler installed = QAccessible::installUpdateHandler(nullptr);
    QAccessible::installUpdateHandler(installed);
    QAccessibleValueChangeEvent event(&bar, value);
    installed(&event);
}

void updateAsQtDoes(QAccessibleEvent *event)
{
    const QAccessible::UpdateHandler installed = QAccessible::installUpdateHandler(nullptr);
    QAccessible::installUpdateHandler(installed);
    installed(event);
}

QList<int> toldValues(QObject *of)
{
    QList<int> values;
    for (const auto &[object, value] : std::as_const(told))
        if (object == of)
            values.append(value);
    return values;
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

// Steps that come faster than the interval are not told, while reading the bar gives each
// one; the empty bar and the full one are told at once.
void TestProgressBar::valueToldPaced()
{
    const RecordedUpdates updates;
    QProgressBar bar;
    bar.setRange(0, 10);
    bar.show();
    QVERIFY(QTest::qWaitForWindowExposed(&bar));
    new ValueAnnouncer(&bar, std::chrono::hours(1));
    QAccessibleValueInterface *value =
        QAccessible::queryAccessibleInterface(&bar)->valueInterface();
    QVERIFY(value);

    setValueAsQtDoes(bar, 1); // nothing told for an hour before it: at once
    for (int step = 2; step < 10; ++step) {
        setValueAsQtDoes(bar, step);
        QCOMPARE(value->currentValue().toInt(), step);
    }
    QCOMPARE(toldValues(&bar), QList<int>({1}));
    setValueAsQtDoes(bar, 10);
    QCOMPARE(toldValues(&bar), QList<int>({1, 10}));
    bar.reset();
    setValueAsQtDoes(bar, 0);
    QCOMPARE(toldValues(&bar), QList<int>({1, 10, 0}));
}

// A step held back is told once the interval has passed, with the value the bar has then.
void TestProgressBar::latestValueToldLater()
{
    const RecordedUpdates updates;
    QProgressBar bar;
    bar.setRange(0, 10);
    bar.show();
    QVERIFY(QTest::qWaitForWindowExposed(&bar));
    new ValueAnnouncer(&bar, std::chrono::milliseconds(30));
    for (int step = 1; step <= 5; ++step)
        setValueAsQtDoes(bar, step);
    QTRY_COMPARE(toldValues(&bar).last(), 5);
    const QList<int> values = toldValues(&bar);
    QVERIFY(std::is_sorted(values.begin(), values.end()));
}

// Only the bar's value changes are paced: its other updates and another bar's values pass.
void TestProgressBar::otherUpdatesPass()
{
    const RecordedUpdates updates;
    QProgressBar paced, other;
    paced.setRange(0, 10);
    other.setRange(0, 10);
    paced.show();
    other.show();
    QVERIFY(QTest::qWaitForWindowExposed(&paced));
    new ValueAnnouncer(&paced, std::chrono::hours(1));
    setValueAsQtDoes(paced, 1);
    setValueAsQtDoes(paced, 2); // held
    for (int step = 1; step <= 3; ++step)
        setValueAsQtDoes(other, step);
    QCOMPARE(toldValues(&other), QList<int>({1, 2, 3}));
    passed.clear();
    QAccessibleEvent renamed(&paced, QAccessible::NameChanged);
    updateAsQtDoes(&renamed);
    QCOMPARE(passed, QList<QAccessible::Event>({QAccessible::NameChanged}));
    QCOMPARE(toldValues(&paced), QList<int>({1}));
}

// The main window's bar is paced as it moves, its first and last step told at once.
void TestProgressBar::mainWindowBarPaced()
{
    const RecordedUpdates updates;
    ProgramFolder program;
    ScriptedUserInterface ui;
    CMainDialog dialog(ui, program.programFile());
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    QProgressBar &bar = *dialog.progressControl();
    bar.setRange(0, 1000);
    for (int step = 1; step <= 1000; ++step)
        setValueAsQtDoes(bar, step);
    const QList<int> values = toldValues(&bar);
    QCOMPARE(values.first(), 1);
    QCOMPARE(values.last(), 1000);
    QVERIFY2(values.size() < 1000, qPrintable(QStringLiteral("%1 told").arg(values.size())));
}

QTEST_MAIN(TestProgressBar)
#include "tst_progressbar.moc"
