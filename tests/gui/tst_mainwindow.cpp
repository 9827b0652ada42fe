// The main window as a user meets it: texts, identifiers, layout in proportion to the
// dialog units, tab order, window decorations, and the ways to close it.
#include "app/cmaindialog.h"
#include "app/dialogunits.h"
#include "support/batchrun.h"
#include "support/fixtures.h"
#include "support/scripteduserinterface.h"

#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTimer>

using namespace Fixtures;

// Drives a real CMainDialog against a ScriptedUserInterface, which gives queued answers and
// records what the dialog asks for. Each test builds its own ProgramFolder, interface and dialog,
// in that order, so no state passes from one test or data row to the next and the dialog is
// destroyed first. Answers are queued, and timers started, before the call that blocks on them.
// Tests about looks read the dialog without showing it; those about focus show it and wait until
// it is active.
class TestMainWindow : public QObject {
    Q_OBJECT
private slots:
    void controls_data();
    void controls();
    void layoutFollowsDialogUnits();
    void tabOrderAndFocus();
    void returnPressesTheFocusedButton_data();
    void returnPressesTheFocusedButton();
    void windowDecorations();
    void escapeOrCloseEndsWithoutQuestion_data();
    void escapeOrCloseEndsWithoutQuestion();
};

void TestMainWindow::controls_data()
{
    QTest::addColumn<QString>("object");
    QTest::addColumn<int>("id");
    QTest::addColumn<QString>("text");
    QTest::newRow("convert") << QStringLiteral("IDC_CONVERT") << 1001
                             << QStringLiteral("MPC -> WAV");
    QTest::newRow("about") << QStringLiteral("IDC_ABOUT") << 1002 << QStringLiteral("About");
    // The empty text is a placeholder: controls() compares the text of push buttons only.
    QTest::newRow("progress") << QStringLiteral("IDC_PROGRESS") << 1003 << QString();
    QTest::newRow("settings") << QStringLiteral("IDC_SETTINGS") << 1004
                              << QStringLiteral("Settings");
}

void TestMainWindow::controls()
{
    QFETCH(QString, object);
    QFETCH(int, id);
    QFETCH(QString, text);
    ProgramFolder program;
    ScriptedUserInterface ui;
    CMainDialog dialog(ui, program.programFile());
    QWidget *w = dialog.findChild<QWidget *>(object);
    QVERIFY(w);
    // A missing property converts to 0, which is no row's id, so a control without an id fails
    // here too.
    QCOMPARE(w->property("controlId").toInt(), id);
    // The widget's real type picks the checks, so anything that is not a push button has to be a
    // progress bar.
    if (auto *button = qobject_cast<QPushButton *>(w)) {
        QCOMPARE(button->text(), text);
    } else {
        auto *bar = qobject_cast<QProgressBar *>(w);
        QVERIFY(bar);
        QVERIFY(!bar->isTextVisible());
        QCOMPARE(bar->focusPolicy(), Qt::NoFocus);
    }
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Quendro"));
}

void TestMainWindow::layoutFollowsDialogUnits()
{
    ProgramFolder program;
    ScriptedUserInterface ui;
    CMainDialog dialog(ui, program.programFile());
    const QFontMetrics m(dialog.font());
    // Integer division drops the fraction: with a base width of 7, x = 61 gives 427 / 4 = 106. The
    // same conversion serves for sizes, the point's x and y then being width and height.
    const auto px = [&](int x, int y) {
        return QPoint(x * dialogBaseWidth(dialog.font()) / 4, y * m.height() / 8);
    };
    struct Expect {
        const char *name;
        int x, y, w, h;
    };
    // In dialog units. The buttons are 4 apart (7 + 50 + 4 = 61) and the last ends where the bar
    // does: 115 + 50 = 7 + 158 = 165.
    const Expect expected[] = {{"IDC_PROGRESS", 7, 7, 158, 14},
                               {"IDC_CONVERT", 7, 26, 50, 14},
                               {"IDC_SETTINGS", 61, 26, 50, 14},
                               {"IDC_ABOUT", 115, 26, 50, 14}};
    for (const Expect &e : expected) {
        QWidget *w = dialog.findChild<QWidget *>(QLatin1String(e.name));
        // Position and size are converted separately, not the far edge. At a base width of 7,
        // Settings starts at 106 and is 87 wide, ending at 193, while converting 61 + 50 = 111
        // directly would give 194.
        QCOMPARE(w->geometry(), QRect(px(e.x, e.y), QSize(px(e.w, e.h).x(), px(e.w, e.h).y())));
    }
    // The outer size leaves the margin of 7 at right and bottom as well: 165 + 7 = 172 and 26 + 14
    // + 7 = 47.
    QCOMPARE(dialog.size(), QSize(px(172, 47).x(), px(172, 47).y()));
    // Equal limits mean that the user cannot resize the window.
    QCOMPARE(dialog.minimumSize(), dialog.maximumSize());
    // Bar on top; buttons below it in the order Convert, Settings, About.
    const auto x = [&](const char *n) {
        return dialog.findChild<QWidget *>(QLatin1String(n))->x();
    };
    QVERIFY(x("IDC_CONVERT") < x("IDC_SETTINGS") && x("IDC_SETTINGS") < x("IDC_ABOUT"));
    // Every button's text fits.
    for (QPushButton *b : dialog.findChildren<QPushButton *>())
        QVERIFY2(b->fontMetrics().horizontalAdvance(b->text()) + 6 <= b->width(),
                 qPrintable(b->text()));
    // The base is the letters' average width, rounded.
    const double letters = m.horizontalAdvance(QStringLiteral(
                               "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz")) /
        52.0;
    // Half a pixel is the most that rounding to a whole number can move the average: 7.3 admits 7
    // but not 8.
    QVERIFY(qAbs(dialogBaseWidth(dialog.font()) - letters) <= 0.5);
}

void TestMainWindow::tabOrderAndFocus()
{
    ProgramFolder program;
    writeScript(program.besidePath(), "exit 0\n");
    ScriptedUserInterface ui;
    CMainDialog dialog(ui, program.programFile());
    dialog.OnInitDialog();
    dialog.show();
    // Until the window is active, focusWidget() may be null, and the next line dereferences it.
    QVERIFY(QTest::qWaitForWindowActive(&dialog));
    QCOMPARE(QApplication::focusWidget()->objectName(), QStringLiteral("IDC_CONVERT"));
    QStringList order;
    // Three presses go once round the buttons, the last one wrapping to the start. The order
    // differs from the one on screen, where Settings comes before About.
    for (int i = 0; i < 3; ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        order.append(QApplication::focusWidget()->objectName());
    }
    QCOMPARE(order,
             (QStringList {QStringLiteral("IDC_ABOUT"), QStringLiteral("IDC_SETTINGS"),
                           QStringLiteral("IDC_CONVERT")}));
    // Neither the start-up step nor moving the focus may have asked the user anything.
    QVERIFY(ui.requests.isEmpty());

    // After a run the focus is back on "MPC -> WAV", wherever it was before: the buttons
    // were off meanwhile.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    // The Tab above took the focus to About, so finding it on Convert later shows that the run
    // moved it. The folder and the answer must be queued before the run asks for them.
    QTemporaryDir emptyFolder;
    ui.folders.enqueue(emptyFolder.path());
    ui.answers.enqueue(MessageAnswer::No);
    QVERIFY(convertAndWait(dialog));
    QCOMPARE(ui.unexpected, 0);
    // Qt takes the focus from a widget that is disabled, so there may be none at all; this fails
    // cleanly before the name is read.
    QVERIFY(QApplication::focusWidget());
    QCOMPARE(QApplication::focusWidget()->objectName(), QStringLiteral("IDC_CONVERT"));
}

void TestMainWindow::returnPressesTheFocusedButton_data()
{
    QTest::addColumn<QString>("button");
    QTest::addColumn<int>("key");
    QTest::addColumn<QString>("opened"); // the one thing the press opened
    const QString chooser = QStringLiteral("chooser: Choose a folder");
    const QString settings = QStringLiteral("box: MPC exe");
    const QString about = QStringLiteral("window: A propos de Quendro");
    QTest::newRow("Return on MPC -> WAV")
        << QStringLiteral("IDC_CONVERT") << int(Qt::Key_Return) << chooser;
    QTest::newRow("Return on Settings")
        << QStringLiteral("IDC_SETTINGS") << int(Qt::Key_Return) << settings;
    QTest::newRow("Return on About") << QStringLiteral("IDC_ABOUT") << int(Qt::Key_Return) << about;
    QTest::newRow("Enter on Settings")
        << QStringLiteral("IDC_SETTINGS") << int(Qt::Key_Enter) << settings;
    QTest::newRow("Enter on About") << QStringLiteral("IDC_ABOUT") << int(Qt::Key_Enter) << about;
}

void TestMainWindow::returnPressesTheFocusedButton()
{
    QFETCH(QString, button);
    QFETCH(int, key);
    QFETCH(QString, opened);
    ProgramFolder program;
    program.configure(mpcdec());
    ScriptedUserInterface ui;
    // Choosers, message boxes and real windows all log here, each with its own prefix, so one
    // comparison shows both what opened and that nothing else did.
    QStringList shown;
    ui.onChooser = [&](const ScriptedUserInterface::Request &r) {
        shown.append(QStringLiteral("chooser: ") + r.text);
    };
    ui.onMessage = [&](const ScriptedUserInterface::Request &r) {
        shown.append(QStringLiteral("box: ") + r.caption);
    };
    // No folder is chosen, so the Convert row must end with the chooser: a box after it would add
    // a second entry.
    ui.folders.enqueue(std::nullopt);
    ui.answers.enqueue(MessageAnswer::No);
    CMainDialog dialog(ui, program.programFile());
    dialog.OnInitDialog();
    dialog.show();
    QVERIFY(QTest::qWaitForWindowActive(&dialog));
    auto *target = dialog.findChild<QPushButton *>(button);
    QVERIFY(target);
    target->setFocus();
    QCOMPARE(QApplication::focusWidget(), target);
    // A window opened by the press (the About box) is read and closed from its own loop.
    QTimer closer;
    // The key press does not return while a modal window runs its own event loop, so only a timer
    // already running can close that window.
    connect(&closer, &QTimer::timeout, &dialog, [&] {
        if (QWidget *modal = QApplication::activeModalWidget(); modal && modal != &dialog) {
            shown.append(QStringLiteral("window: ") + modal->windowTitle());
            modal->close();
        }
    });
    closer.start(10);
    QTest::keyClick(target, Qt::Key(key));
    QCOMPARE(shown, QStringList {opened});
}

void TestMainWindow::windowDecorations()
{
    ProgramFolder program;
    ScriptedUserInterface ui;
    CMainDialog dialog(ui, program.programFile());
    const Qt::WindowFlags flags = dialog.windowFlags();
    // The mask keeps the type bits alone. Qt::Dialog contains the Qt::Window bit, so testing that
    // bit by itself would let a plain dialog pass.
    QCOMPARE(flags & Qt::WindowType_Mask, Qt::Window); // a task-list entry of its own
    QVERIFY(flags & Qt::WindowCloseButtonHint);
    QVERIFY(!(flags & Qt::WindowMinimizeButtonHint));
    QVERIFY(!(flags & Qt::WindowMaximizeButtonHint));
    const QIcon icon = CMainDialog::applicationIcon();
    QCOMPARE(icon.availableSizes(), (QList<QSize> {{16, 16}, {32, 32}, {48, 48}}));
    QVERIFY(!icon.pixmap(32).isNull());
    dialog.OnInitDialog();
    // Compares the sizes on offer, not the pictures.
    QCOMPARE(dialog.windowIcon().availableSizes(), icon.availableSizes());
}

void TestMainWindow::escapeOrCloseEndsWithoutQuestion_data()
{
    QTest::addColumn<bool>("useEscape");
    QTest::newRow("Escape") << true;
    QTest::newRow("close box") << false;
}

void TestMainWindow::escapeOrCloseEndsWithoutQuestion()
{
    QFETCH(bool, useEscape);
    ProgramFolder program;
    writeScript(program.besidePath(), "exit 0\n");
    ScriptedUserInterface ui;
    CMainDialog dialog(ui, program.programFile());
    // Queued before DoModal(), which blocks; it fires once the dialog's own event loop runs.
    QTimer::singleShot(0, &dialog, [&] {
        if (useEscape)
            QTest::keyClick(&dialog, Qt::Key_Escape);
        else
            dialog.close();
    });
    // 42 differs from QDialog::Rejected, so a dialog that ignored the key or the close fails the
    // comparison instead of blocking the run. With the dialog as context, the timer is dropped
    // when the dialog goes.
    QTimer::singleShot(5000, &dialog, [&] { dialog.done(42); }); // the way out if it hangs
    const int result = dialog.DoModal();
    QCOMPARE(result, int(QDialog::Rejected));
    QVERIFY(ui.requests.isEmpty());
}

QTEST_MAIN(TestMainWindow)
#include "tst_mainwindow.moc"
