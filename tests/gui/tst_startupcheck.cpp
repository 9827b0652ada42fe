// The start-up decoder check as the main window runs it: its box comes before the window
// is shown, and is owned by the window.
#include "app/cmaindialog.h"
#include "support/fixtures.h"
#include "support/scripteduserinterface.h"

#include <QTest>
#include <QTimer>

using namespace Fixtures;
using Request = ScriptedUserInterface::Request;

class TestStartupCheck : public QObject {
    Q_OBJECT
private slots:
    void startupBoxComesBeforeTheWindow();
};

void TestStartupCheck::startupBoxComesBeforeTheWindow()
{
    ProgramFolder program;
    ScriptedUserInterface ui;
    CMainDialog dialog(ui, program.programFile());
    bool visibleDuringBox = true;
    ui.onMessage = [&](const Request &) {
        visibleDuringBox = dialog.isVisible();
    };
    QTimer::singleShot(0, &dialog, &QDialog::accept);
    dialog.DoModal();
    QCOMPARE(ui.messages().size(), 1);
    QCOMPARE(ui.messages().first().text,
             QStringLiteral("MPC Decoder not found : click the settings button and browse to "
                            "where you stored Mppdec.exe."));
    QCOMPARE(ui.messages().first().owner, &dialog);
    QVERIFY(!visibleDuringBox);
    QCOMPARE(program.settings(), QByteArray("[SETTINGS]\r\nMPC="));
}

QTEST_MAIN(TestStartupCheck)
#include "tst_startupcheck.moc"
