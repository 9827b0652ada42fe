// Addresses and registered browser commands holding quotes, spaces and shell text: each
// reaches the handler as data, and none of it ever runs as shell code.
#include "launch/launchurl.h"

#include "fixtures/links/fakedesktop.h"

#include <QtTest>

class TestLinkInput : public QObject {
    Q_OBJECT
private slots:
    void init() { desk.reset(); }
    void cleanup() { QVERIFY(desk.stopFakes()); }
    void shellTextStaysData_data();
    void shellTextStaysData();

private:
    FakeDesktop desk;
};

void TestLinkInput::shellTextStaysData_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("exec"); // the registered command, as in the desktop file
    QTest::addColumn<QStringList>("browserArgs");

    // Shell text that would leave this file behind if a shell ever ran it (with built-ins
    // only: PATH holds nothing but the fakes).
    const QString mark = desk.path(QStringLiteral("log/ran-as-shell"));
    const QString shell = QStringLiteral(":>") + mark;
    const QString plain = QStringLiteral("https://example.org/quendro");
    const QString cmd = QStringLiteral("browser %1 %u");

    const QStringList addresses {
        QStringLiteral("https://example.org/$(%1)").arg(shell),
        QStringLiteral("https://example.org/`%1`").arg(shell),
        QStringLiteral("https://example.org/;%1").arg(shell),
        QStringLiteral("https://example.org/?a=1&&%1|:").arg(shell),
        QStringLiteral("https://example.org/a b\"c'd\\e f"),
        QStringLiteral("https://example.org/a\n%1").arg(shell),
        QStringLiteral("https://example.org/%u%U%f%%"),
    };
    const char *addressRows[] = {"address: command substitution",
                                 "address: backticks",
                                 "address: semicolon",
                                 "address: ampersands and pipe",
                                 "address: quotes, spaces, backslash",
                                 "address: line break",
                                 "address: placeholders"};
    for (qsizetype i = 0; i < addresses.size(); ++i)
        QTest::newRow(addressRows[i])
            << addresses[i] << QStringLiteral("browser %u") << QStringList {addresses[i]};

    QTest::newRow("command: command substitution")
        << plain << cmd.arg(QStringLiteral("--a=$(%1)").arg(shell))
        << QStringList {QStringLiteral("--a=$(%1)").arg(shell), plain};
    QTest::newRow("command: quoted command substitution")
        << plain << cmd.arg(QStringLiteral("\"$(%1)\"").arg(shell))
        << QStringList {QStringLiteral("$(%1)").arg(shell), plain};
    QTest::newRow("command: backticks")
        << plain << cmd.arg(QLatin1Char('`') + shell + QLatin1Char('`'))
        << QStringList {QLatin1Char('`') + shell + QLatin1Char('`'), plain};
    QTest::newRow("command: semicolon") << plain << cmd.arg(QLatin1Char(';') + shell)
                                        << QStringList {QLatin1Char(';') + shell, plain};
    QTest::newRow("command: and-list") << plain << cmd.arg(QStringLiteral("&& ") + shell)
                                       << QStringList {QStringLiteral("&&"), shell, plain};
    QTest::newRow("command: quoted pipe") << plain << cmd.arg(QStringLiteral("\"|%1\"").arg(shell))
                                          << QStringList {QLatin1Char('|') + shell, plain};
    // Single quotes do not quote in a desktop entry's command.
    QTest::newRow("command: single quotes")
        << plain << cmd.arg(QStringLiteral("'--x y'"))
        << QStringList {QStringLiteral("'--x"), QStringLiteral("y'"), plain};
}

void TestLinkInput::shellTextStaysData()
{
    QFETCH(QString, url);
    QFETCH(QString, exec);
    QFETCH(QStringList, browserArgs);

    desk.installTools();
    desk.install(QStringLiteral("browser"), QStringLiteral("bin/browser"));
    // The desktop's handler finds no tool for it, so the registered browser is tried too.
    qputenv("FAKE_OPEN_STATUS", "3");
    desk.writeEntry(QStringLiteral("home"), QStringLiteral("web.desktop"), exec);
    FakeDesktop::setHtmlHandler(QStringLiteral("web.desktop"));

    QVERIFY(LaunchUrl(url).opened());

    QCOMPARE(desk.received(QStringLiteral("xdg-open")), QStringList {url});
    QCOMPARE(desk.received(QStringLiteral("browser"), 5000), browserArgs);
    QVERIFY(!QFile::exists(desk.path(QStringLiteral("log/ran-as-shell"))));
}

QTEST_GUILESS_MAIN(TestLinkInput)
#include "tst_linkinput.moc"
