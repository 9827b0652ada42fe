// Qt's real boxes and choosers as the program shows them, on a small high-density screen
// (1280 x 800 at 200 %, unless the command line says otherwise): each box as wide as its
// caption needs beside the title bar's buttons, within the screen, its text broken only
// where a word cannot fit and never leaving a punctuation mark alone; the choosers within
// the screen; and the decoder chooser listing only "mppdec.exe", in that letter case.
//   tst_realboxes [Qt Test options]                  the screen above, offscreen
//   QUENDRO_BOXES_ON_SCREEN=COMMAND tst_realboxes   the platform of the environment, and
//                                                    COMMAND run with the row's name while
//                                                    each window is up (a screenshot)
#include "app/cmaindialog.h"
#include "app/qtuserinterface.h"
#include "launch/launcherror.h"
#include "settings/decodersetup.h"
#include "settings/settingsfile.h"
#include "support/batchrun.h"
#include "support/fixtures.h"
#include "support/scripteduserinterface.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QLabel>
#include <QListView>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QScopeGuard>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>
#include <QTextLayout>
#include <QTimer>

#include <functional>
#include <memory>

using namespace Fixtures;

namespace {

// Room for a title bar's three buttons beside the caption: Qt's own decorations on Wayland
// take about 75 pixels for them at the right, and centre the caption over the whole bar,
// so that much is needed on both sides of it.
constexpr int kTitleButtons = 2 * 75;

struct Box {
    QString text;
    QString caption;
    MessageIcon icon = MessageIcon::None;
    MessageButtons buttons = MessageButtons::Ok;
    QString details;
};

// Where each line starts when a label shows the paragraph at width.
QList<int> lineStarts(const QString &paragraph, const QFont &font, int width)
{
    QTextLayout layout(paragraph, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    QList<int> starts;
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(width);
        starts.append(line.textStart());
    }
    layout.endLayout();
    return starts;
}

// What is wrong with how the label's text is broken into lines: a line of punctuation
// alone, or a word (anything between spaces) broken that would have fitted on a line.
QStringList badBreaks(const QLabel *label)
{
    QStringList problems;
    const int width = label->contentsRect().width();
    const QFontMetricsF metrics(label->font());
    for (const QString &paragraph : label->text().split(QLatin1Char('\n'))) {
        const QList<int> starts = lineStarts(paragraph, label->font(), width);
        for (int i = 0; i < starts.size(); ++i) {
            const int end = i + 1 < starts.size() ? starts[i + 1] : int(paragraph.size());
            const QString line = paragraph.mid(starts[i], end - starts[i]).trimmed();
            if (!line.isEmpty() && !std::any_of(line.begin(), line.end(), [](QChar c) {
                    return c.isLetterOrNumber();
                }))
                problems.append(QStringLiteral("a line of its own: \"%1\"").arg(line));
            if (i == 0 || paragraph[starts[i] - 1] == QLatin1Char(' '))
                continue;
            const int first = int(paragraph.lastIndexOf(QLatin1Char(' '), starts[i])) + 1;
            int last = int(paragraph.indexOf(QLatin1Char(' '), starts[i]));
            if (last < 0)
                last = int(paragraph.size());
            const QString word = paragraph.mid(first, last - first);
            if (metrics.horizontalAdvance(word) <= width)
                problems.append(QStringLiteral("\"%1\" broken at %2 of %3 pixels")
                                    .arg(word)
                                    .arg(starts[i] - first)
                                    .arg(width));
        }
    }
    return problems;
}

int shownLines(const QLabel *label)
{
    int lines = 0;
    for (const QString &paragraph : label->text().split(QLatin1Char('\n')))
        lines += label->wordWrap()
            ? int(lineStarts(paragraph, label->font(), label->contentsRect().width()).size())
            : 1;
    return lines;
}

// Whether the window with its frame lies within its screen's room.
QString offScreen(const QWidget *window)
{
    const QRect room = window->screen()->availableGeometry();
    const QRect frame = window->frameGeometry();
    if (room.contains(frame))
        return QString();
    const auto text = [](const QRect &r) {
        return QStringLiteral("%1x%2 at %3,%4")
            .arg(r.width())
            .arg(r.height())
            .arg(r.x())
            .arg(r.y());
    };
    return text(frame) + QStringLiteral(" outside ") + text(room);
}

int captionNeeds(const QWidget *window)
{
    QFont font = QApplication::font("QMdiSubWindowTitleBar");
    font.setBold(true);
    return QFontMetrics(font).horizontalAdvance(window->windowTitle()) + kTitleButtons;
}

// Runs check on the modal window the call opens, then closes it; returns what call returned.
template<typename Call> auto whileShown(Call call, const std::function<void(QWidget *)> &check)
{
    bool seen = false;
    QTimer poll;
    poll.callOnTimeout([&] {
        QWidget *modal = QApplication::activeModalWidget();
        if (!modal || seen)
            return;
        seen = true;
        if (const QString shot = qEnvironmentVariable("QUENDRO_BOXES_ON_SCREEN"); !shot.isEmpty()) {
            (void)QTest::qWaitForWindowExposed(modal);
            QTest::qWait(300); // painted, for the picture
            QProcess::execute(shot, {QString::fromLatin1(QTest::currentDataTag())});
        }
        check(modal);
        if (auto *dialog = qobject_cast<QDialog *>(modal))
            dialog->done(QDialog::Rejected);
    });
    poll.start(10);
    const auto result = call();
    [&] {
        QVERIFY2(seen, "no window came up");
    }();
    return result;
}

// Calls shown with every window as it is shown, before its first event loop turns.
class ShowWatcher final : public QObject {
public:
    explicit ShowWatcher(std::function<void(QWidget *)> shown) : shown(std::move(shown))
    {
        qApp->installEventFilter(this);
    }
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Show && watched->isWidgetType() &&
            static_cast<QWidget *>(watched)->isWindow())
            shown(static_cast<QWidget *>(watched));
        return false;
    }

private:
    std::function<void(QWidget *)> shown;
};

} // namespace

Q_DECLARE_METATYPE(Box)

class TestRealBoxes : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void boxFitsCaptionTextAndScreen_data();
    void boxFitsCaptionTextAndScreen();
    void chooserFitsTheScreen_data();
    void chooserFitsTheScreen();
    void decoderChooserListsOnlyTheExactName();

private:
    // The boxes as the program asked for them, by name.
    QMap<QString, Box> shown;
};

void TestRealBoxes::initTestCase()
{
    // Each box is taken from the program's own steps, with a scripted user interface.
    ScriptedUserInterface ui;
    const auto last = [&ui] {
        // A copy: messages() makes a new list.
        const ScriptedUserInterface::Request r = ui.messages().constLast();
        return Box {r.text, r.caption, r.icon, r.buttons, r.details};
    };
    ProgramFolder program;
    ResolveDecoderAtStartup(ui, nullptr, SettingsFile(program.programFile()));
    shown[QStringLiteral("start-up box")] = last();

    program.configure(QStringLiteral("/usr/lib/quendro/mppdec.exe"));
    ui.answers.enqueue(MessageAnswer::No);
    changeDecoderPath(ui, nullptr, SettingsFile(program.programFile()));
    shown[QStringLiteral("Settings")] = last();
    // A path too long for any line: it alone may be broken.
    const QString deep =
        QStringLiteral("/home/someone/").repeated(12) + QStringLiteral("mppdec.exe");
    program.configure(deep);
    ui.answers.enqueue(MessageAnswer::No);
    changeDecoderPath(ui, nullptr, SettingsFile(program.programFile()));
    shown[QStringLiteral("Settings, a path wider than the screen")] = last();

    ShowLaunchError(ui, LaunchCode::NoAssociation, nullptr);
    shown[QStringLiteral("launch error")] = last();

    // A run: two real files, one that is no Musepack file; a WAV changed before Yes.
    program.configure(mpcdec());
    QTemporaryDir music;
    const QByteArray folder = QFile::encodeName(music.path());
    writeFile(folder + "/one.mpc", makeMpc(0.5));
    writeFile(folder + "/two.mpc", makeMpc(0.5, 330));
    writeFile(folder + "/" + QByteArray("broken ").repeated(3) + "and far too long a name.mpc",
              "not audio");
    ui.folders.enqueue(music.path());
    ui.answers.enqueue(MessageAnswer::Yes);
    ui.onMessage = [&](const ScriptedUserInterface::Request &r) {
        if (r.buttons == MessageButtons::YesNo)
            writeFile(folder + "/one.wav", readFile(folder + "/one.wav") + "changed");
    };
    const qsizetype before = ui.messages().size();
    CMainDialog dialog(ui, program.programFile());
    QVERIFY(convertAndWait(dialog));
    const QList<ScriptedUserInterface::Request> run = ui.messages().mid(before);
    QCOMPARE(run.size(), 4);
    const auto box = [](const ScriptedUserInterface::Request &r) {
        return Box {r.text, r.caption, r.icon, r.buttons, r.details};
    };
    shown[QStringLiteral("summary")] = box(run[0]);
    shown[QStringLiteral("failures")] = box(run[1]);
    shown[QStringLiteral("question")] = box(run[2]);
    shown[QStringLiteral("kept")] = box(run[3]);
    QCOMPARE(shown[QStringLiteral("question")].buttons, MessageButtons::YesNo);
    QCOMPARE(shown[QStringLiteral("kept")].icon, MessageIcon::Exclamation);
}

void TestRealBoxes::boxFitsCaptionTextAndScreen_data()
{
    QTest::addColumn<Box>("box");
    QTest::addColumn<qreal>("pointSize"); // of the application's font; 0: the platform's
    for (auto it = shown.cbegin(); it != shown.cend(); ++it)
        QTest::newRow(qPrintable(it.key())) << it.value() << qreal(0);
    // Other fonts break the texts elsewhere (a desktop's theme sets its own): somewhere the
    // question's last line would be its "?" alone, or the path would be broken.
    for (qreal size = 7; size <= 14; size += 1) {
        for (const char *name : {"question", "Settings"})
            QTest::addRow("%s, %.1f pt", name, size) << shown[QLatin1String(name)] << size;
    }
}

void TestRealBoxes::boxFitsCaptionTextAndScreen()
{
    QFETCH(Box, box);
    QFETCH(qreal, pointSize);
    const QFont font = QApplication::font();
    const auto restore = qScopeGuard([&] { QApplication::setFont(font); });
    if (pointSize > 0) {
        QFont other = font;
        other.setPointSizeF(pointSize);
        QApplication::setFont(other);
    }
    QtUserInterface ui;
    whileShown(
        [&] {
            return ui.showMessage(nullptr, box.text, box.caption, box.icon, box.buttons,
                                  box.details);
        },
        [&](QWidget *window) {
            auto *message = qobject_cast<QMessageBox *>(window);
            QVERIFY(message);
            QCOMPARE(message->windowTitle(), box.caption);
            auto *label = message->findChild<QLabel *>(QStringLiteral("qt_msgbox_label"));
            QVERIFY(label);
            QCOMPARE(label->text(), box.text); // as given, byte for byte
            QVERIFY2(message->width() >= captionNeeds(message),
                     qPrintable(QStringLiteral("%1 wide, the caption needs %2")
                                    .arg(message->width())
                                    .arg(captionNeeds(message))));
            QCOMPARE(offScreen(message), QString());
            QVERIFY2(badBreaks(label).isEmpty(),
                     qPrintable(badBreaks(label).join(QLatin1Char('\n'))));
            // The label shows the lines counted above, all of them.
            const int lineSpacing = QFontMetrics(label->font()).lineSpacing();
            QVERIFY2(label->height() >= shownLines(label) * lineSpacing - 2,
                     qPrintable(QStringLiteral("%1 high for %2 lines")
                                    .arg(label->height())
                                    .arg(shownLines(label))));
            if (!box.details.isEmpty()) {
                QAbstractButton *more = nullptr;
                for (QAbstractButton *b : message->buttons()) {
                    if (message->buttonRole(b) == QMessageBox::ActionRole)
                        more = b;
                }
                QVERIFY(more);
                more->click();
                QCOMPARE(offScreen(message), QString());
                QVERIFY2(badBreaks(label).isEmpty(),
                         qPrintable(badBreaks(label).join(QLatin1Char('\n'))));
                QVERIFY(message->width() >= captionNeeds(message));
            }
        });
}

void TestRealBoxes::chooserFitsTheScreen_data()
{
    QTest::addColumn<bool>("folder");
    QTest::newRow("folder chooser") << true;
    QTest::newRow("decoder chooser") << false;
}

void TestRealBoxes::chooserFitsTheScreen()
{
    QFETCH(bool, folder);
    QtUserInterface ui;
    whileShown(
        [&] {
            return folder
                ? ui.chooseFolder(nullptr, QStringLiteral("Choose a folder"), QDir::homePath())
                : ui.chooseFile(nullptr, QStringLiteral("MPPDEC (mppdec.exe)"),
                                QStringLiteral("mppdec.exe"));
        },
        [&](QWidget *window) {
            QVERIFY(qobject_cast<QFileDialog *>(window));
            QCOMPARE(offScreen(window), QString());
            // Its last row, the file types and Cancel, within the screen too.
            for (QWidget *w : window->findChildren<QDialogButtonBox *>()) {
                const QRect onScreen(w->mapToGlobal(QPoint()), w->size());
                QVERIFY(window->screen()->availableGeometry().contains(onScreen));
            }
        });
}

void TestRealBoxes::decoderChooserListsOnlyTheExactName()
{
    QTemporaryDir folder;
    const QByteArray at = QFile::encodeName(folder.path());
    for (const char *name : {"mppdec.exe", "MPPDEC.EXE", "Mppdec.exe", "mppdec.EXE",
                             "mppdec.exe.old", "old-mppdec.exe", "mpcdec"})
        writeFile(at + '/' + name, "#!/bin/sh\n");
    QVERIFY(QDir(folder.path()).mkdir(QStringLiteral("decoders"))); // folders to go through
    // The listing is read on a thread of Qt's and told to the dialog through its event loop:
    // the spy, made as the dialog is shown, hears its end.
    std::unique_ptr<QSignalSpy> loaded;
    ShowWatcher watcher([&](QWidget *window) {
        if (auto *model = window->findChild<QFileSystemModel *>(); model && !loaded)
            loaded = std::make_unique<QSignalSpy>(model, &QFileSystemModel::directoryLoaded);
    });
    QStringList listed;
    QtUserInterface ui;
    whileShown(
        [&] {
            return ui.chooseFile(nullptr, QStringLiteral("MPPDEC (mppdec.exe)"),
                                 QStringLiteral("mppdec.exe"));
        },
        [&](QWidget *window) {
            if (!loaded)
                return; // the desktop's own chooser (screenshots on a desktop's theme)
            // Qt's chooser opens where the last one was; the folder is new to it.
            static_cast<QFileDialog *>(window)->setDirectory(folder.path());
            QVERIFY(QTest::qWaitFor([&] {
                return std::any_of(loaded->begin(), loaded->end(), [&](const QList<QVariant> &a) {
                    return a.value(0).toString() == folder.path();
                });
            }));
            auto *view = window->findChild<QListView *>(QStringLiteral("listView"));
            QVERIFY(view);
            const QModelIndex root = view->rootIndex();
            for (int row = 0; row < view->model()->rowCount(root); ++row)
                listed.append(view->model()->index(row, 0, root).data().toString());
        });
    QVERIFY2(loaded || QGuiApplication::platformName() != QLatin1String("offscreen"),
             "the chooser holds no list of files");
    if (!loaded)
        QSKIP("the platform's theme shows its own chooser, whose list Qt does not hold");
    listed.sort();
    QCOMPARE(listed, (QStringList {QStringLiteral("decoders"), QStringLiteral("mppdec.exe")}));
}

int main(int argc, char **argv)
{
    // A screen of 1280 x 800 at 200 %: 640 x 400 for the program's boxes.
    QTemporaryDir config;
    // Qt's choosers keep their size and place in the user's settings: not this run's.
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(config.path()));
    if (!qEnvironmentVariableIsSet("QUENDRO_BOXES_ON_SCREEN")) {
        const QString file = config.filePath(QStringLiteral("screen.json"));
        writeFile(QFile::encodeName(file),
                  R"({"screens": [{"name": "small", "x": 0, "y": 0, "width": 1280, "height": 800,
                      "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1}]})");
        qputenv("QT_QPA_PLATFORM", "offscreen:configfile=" + QFile::encodeName(file));
        qputenv("QT_SCALE_FACTOR", "2");
    }
    QApplication app(argc, argv);
    TestRealBoxes test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_realboxes.moc"
