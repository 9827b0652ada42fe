/*
 * Runs LaunchUrl against a private desktop of fake programs and checks three things: the number it
 * returns, which fakes ran and what arguments they got. A launch first tries xdg-open; if that
 * fails, it asks xdg-mime for the text/html handler, reads that entry's Exec value and starts the
 * command. The launching tests install fakes, set the FAKE_ variables and write entries before the
 * launch, since the child processes only see what is in place by then. One FakeDesktop is shared
 * by all tests and reset before each row. The last test needs no desktop: it feeds numbers to the
 * error box and reads back the recorded request.
 */
#include "launch/launchurl.h"

#include "launch/desktopentry.h"
#include "launch/execcommand.h"
#include "launch/launcherror.h"

#include "fixtures/links/fakedesktop.h"
#include "support/scripteduserinterface.h"

#include <QtTest>

#include <cerrno>

namespace {

using namespace std::chrono_literals;

const QString kAddress = QStringLiteral("https://example.org/quendro");
// Not a number a launch is expected to give: checkResult turns it into a call of opened(), so rows
// do not pin down which success number comes back. Any other expected code is compared exactly.
constexpr int kOpened = -1; // expected code: any success (above 32)

// A short hand-off: the fakes answer at once, or never (a handler left running).
const LaunchOptions kQuick {200ms};

// The launch's result as the number the link label's behaviour is defined in.
int launch(const QString &url)
{
    // A fake still running after 200 ms counts as opened, so rows that expect a failure depend on
    // the fakes failing faster than that.
    return LaunchUrl(url, kQuick).number();
}

struct Entry {
    QString root; // "home" or "system"
    // Joined as root + "/applications/" + id, so it may hold a slash: "vendor/web.desktop" lies in
    // a subfolder, "../escape.desktop" beside the applications folder.
    QString id; // path below applications/
    QByteArray content;
};

// The value goes in without escaping, so a backslash in exec reaches the file as the start of a
// desktop-file escape.
QByteArray entry(const QString &exec)
{
    return "[Desktop Entry]\nType=Application\nName=Fake\nExec=" + exec.toUtf8() + '\n';
}

} // namespace

// Lets a list of entries travel through a test data column. The macro has to stand outside any
// namespace, after Entry is defined and before the first use.
Q_DECLARE_METATYPE(QList<Entry>)

class TestLaunchUrl : public QObject {
    Q_OBJECT

private:
    // The _data functions build paths from this object once, before init resets it for each row,
    // so those paths have to stay the same across reset().
    FakeDesktop desk;

    QString browser() const { return desk.path(QStringLiteral("opt/browser")); }
    // Folder and file name both hold a space, so the path survives only if quoted. The file name
    // also differs from browser()'s, so the record tells which of the two ran.
    QString spacedBrowser() const
    {
        return desk.path(QStringLiteral("opt/space dir/spaced browser"));
    }

    void installBrowsers()
    {
        desk.install(QStringLiteral("browser"), QStringLiteral("opt/browser"));
        desk.install(QStringLiteral("browser"), QStringLiteral("opt/space dir/spaced browser"));
        // The copy on PATH, for commands that name the program without a folder. It shares its
        // name with opt/browser, so the record does not tell these two apart.
        desk.install(QStringLiteral("browser"), QStringLiteral("bin/browser"));
        // Installed without execute permission, for the row that expects 5.
        desk.install(QStringLiteral("browser"), QStringLiteral("opt/plain"), false);
        // Executable by its permissions, but the system cannot run its content; this gives 11 and
        // not 5.
        desk.install(QStringLiteral("not-a-program"), QStringLiteral("opt/not-a-program"));
    }

    // A failed check returns from this helper only: the calling test goes on to its next checks,
    // and the row still counts as failed.
    void checkResult(int result, int expected)
    {
        if (expected == kOpened)
            QVERIFY2(LaunchResult::fromNumber(result).opened(),
                     qPrintable(QString::number(result)));
        else
            QCOMPARE(result, expected);
    }

private slots:
    void init() { desk.reset(); }
    // Called after a failed row too, so a fake left running, such as the sleeping xdg-open, does
    // not reach into the next row.
    void cleanup() { QVERIFY(desk.stopFakes()); }

    // The registered command turned into a command line and run: what the browser receives.
    void registeredCommand_data();
    void registeredCommand();
    // Finding the registration: MIME default, then the desktop entry in the XDG data folders.
    void registrationLookup_data();
    void registrationLookup();
    // xdg-open's outcome, when no browser is registered to fall back on.
    void desktopHandler_data();
    void desktopHandler();
    void fallbackAsksForTheHtmlHandler();
    void slowDesktopHandlerCountsAsOpened();
    void refusedAddresses_data();
    void refusedAddresses();
    void registrationReads();
    void execValueLength_data();
    void execValueLength();
    void errorBox_data();
    void errorBox();
};

void TestLaunchUrl::registeredCommand_data()
{
    // Two layers of escaping apply: the string escapes of the file are undone first, then the
    // quoting of the command line.
    QTest::addColumn<QString>("exec"); // the Exec value as it stands in the desktop file
    QTest::addColumn<QString>("url");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("ran"); // the fake that should have run, if any
    QTest::addColumn<QStringList>("args"); // what it received

    const QString b = browser();
    const QString s = spacedBrowser();
    const QString d = desk.path(QString());
    const QString u = kAddress;

    QTest::newRow("quoted placeholder")
        << QStringLiteral("\"%1\" \"%u\"").arg(b) << u << kOpened << "browser" << QStringList {u};
    // The command is cut at the placeholder: "browser --new-window" is kept, the address becomes
    // the last argument, and "--private" is lost.
    QTest::newRow("bare placeholder, options after it dropped")
        << b + QStringLiteral(" --new-window %u --private") << u << kOpened << "browser"
        << QStringList {QStringLiteral("--new-window"), u};
    // With no placeholder there is nothing to cut at, so the address is added after the last
    // option.
    QTest::newRow("no placeholder, command kept whole")
        << b + QStringLiteral(" --safe-mode") << u << kOpened << "browser"
        << QStringList {QStringLiteral("--safe-mode"), u};
    QTest::newRow("list placeholder %U")
        << b + QStringLiteral(" %U") << u << kOpened << "browser" << QStringList {u};
    QTest::newRow("quoted file placeholder %F")
        << b + QStringLiteral(" \"%F\"") << u << kOpened << "browser" << QStringList {u};
    // The cut is made at the quoted "%u", which keeps "browser %f --x". The bare %f then yields no
    // argument, so the address arrives once, not twice.
    QTest::newRow("quoted placeholder wins over an earlier bare one")
        << b + QStringLiteral(" %f --x \"%u\"") << u << kOpened << "browser"
        << QStringList {QStringLiteral("--x"), u};
    QTest::newRow("percent sign written %%")
        << b + QStringLiteral(" --title=100%% %u") << u << kOpened << "browser"
        << QStringList {QStringLiteral("--title=100%"), u};
    // The two percent signs pair up first and leave a literal "%u". As that is no placeholder, the
    // whole command is kept and the address is added at the end.
    QTest::newRow("%%u is no placeholder")
        << b + QStringLiteral(" --x=%%u") << u << kOpened << "browser"
        << QStringList {QStringLiteral("--x=%u"), u};
    QTest::newRow("program found on PATH")
        << QStringLiteral("browser %u") << u << kOpened << "browser" << QStringList {u};
    // In the file, \\ is one backslash; inside quotes, \" \$ \\ stand for " $ backslash.
    QTest::newRow("quoted program path with a space, escapes in quotes")
        << QStringLiteral(R"("%1" "--say=\\"hi\\" \\$HOME \\\\" %u)").arg(s) << u << kOpened
        << "spaced browser" << QStringList {QStringLiteral(R"(--say="hi" $HOME \)"), u};
    // These characters would split or change an argument if the address were parsed along with the
    // command, so it must join the arguments unparsed.
    const QString odd = QStringLiteral(R"(https://example.org/a b"c\d)");
    QTest::newRow("address with space, quote, backslash stays one argument")
        << b + QStringLiteral(" %u") << odd << kOpened << "browser" << QStringList {odd};

    // The longest command line allowed is 519 characters: what is kept of the command, one
    // space, the address.
    const QString padded = b + QStringLiteral(" --pad=") + QString(100, QLatin1Char('p'));
    const QString prefix = padded + QLatin1Char(' ');
    // kCommandLineMax is one more than the longest line allowed, so room is what the prefix leaves
    // of 519. With a prefix of 150 characters, room is 520 - 150 - 1 = 369.
    const int room = kCommandLineMax - int(prefix.size()) - 1;
    // Exactly room characters: for room 369, the 27 of the address, one slash and 341 times "a".
    // The prefix must leave at least 28, or the padding count turns negative.
    const QString fits = u + QLatin1Char('/') + QString(room - u.size() - 1, QLatin1Char('a'));
    const QString tooLong = fits + QLatin1Char('a');
    QTest::newRow("command line of 519 characters runs")
        << padded + QStringLiteral(" %u") << fits << kOpened << "browser"
        << QStringList {QStringLiteral("--pad=") + QString(100, QLatin1Char('p')), fits};
    // The dropped " %u" does not count towards the length. The limit concerns the registered
    // command alone: xdg-open is still expected to have received the long address.
    QTest::newRow("command line of 520 characters refused")
        << padded + QStringLiteral(" %u") << tooLong << 8 << QString() << QStringList();

    QTest::newRow("empty command not run") << QString() << u << 31 << QString() << QStringList();
    // The entry exists but its command cannot be split, which is told apart (27) from having no
    // command at all (31).
    QTest::newRow("unterminated quote")
        << QStringLiteral("\"%1 %u").arg(b) << u << 27 << QString() << QStringList();
    // The opt folder exists and only the file is missing, hence 2. In the next row the folder
    // itself is missing, hence 3.
    QTest::newRow("program missing")
        << d + QStringLiteral("/opt/missing %u") << u << 2 << QString() << QStringList();
    QTest::newRow("program's folder missing")
        << d + QStringLiteral("/nowhere/browser %u") << u << 3 << QString() << QStringList();
    QTest::newRow("program not executable")
        << d + QStringLiteral("/opt/plain %u") << u << 5 << QString() << QStringList();
    QTest::newRow("program is a folder")
        << d + QStringLiteral("/opt %u") << u << 5 << QString() << QStringList();
    // A bare name has no folder that could be missing, so a failed PATH search gives 2, never 3.
    QTest::newRow("program name not on PATH")
        << QStringLiteral("no-such-browser %u") << u << 2 << QString() << QStringList();
    QTest::newRow("program cannot be executed")
        << d + QStringLiteral("/opt/not-a-program %u") << u << 11 << QString() << QStringList();
}

// What the launch really runs: xdg-open finds no tool, so the registered command is started,
// and the fake browser records the arguments it was given.
void TestLaunchUrl::registeredCommand()
{
    QFETCH(QString, exec);
    QFETCH(QString, url);
    QFETCH(int, code);
    QFETCH(QString, ran);
    QFETCH(QStringList, args);

    desk.installTools();
    installBrowsers();
    // Without a failing status xdg-open would count as having opened the address, and the
    // registered command under test would not be started.
    qputenv("FAKE_OPEN_STATUS", "3");
    desk.writeEntry(QStringLiteral("home"), QStringLiteral("web.desktop"), exec);
    FakeDesktop::setHtmlHandler(QStringLiteral("web.desktop"));

    checkResult(launch(url), code);
    // Checked for refused commands too: the desktop's handler gets the address first, whatever the
    // registered command looks like.
    QCOMPARE(desk.received(QStringLiteral("xdg-open")), QStringList {url});
    if (ran.isEmpty()) {
        QVERIFY(!desk.ran(QStringLiteral("browser")));
        QVERIFY(!desk.ran(QStringLiteral("spaced browser")));
    } else {
        // The launch can return while the browser is still starting, so its record is waited for.
        // Counting the runs comes afterwards, when there is a record to count.
        QCOMPARE(desk.received(ran, 5000), args);
        QCOMPARE(desk.runs(ran), 1);
    }
}

// Two kinds of failure are kept apart here. An entry that is found but has no command gives 31;
// when no entry is found, xdg-open's own failure is reported. Status 4 makes the difference
// visible, since status 3 would be reported as 31 as well.
void TestLaunchUrl::registrationLookup_data()
{
    QTest::addColumn<bool>("withMimeTool");
    QTest::addColumn<int>("mimeStatus");
    QTest::addColumn<QString>("handler"); // what xdg-mime names as the text/html handler
    QTest::addColumn<QList<Entry>>("entries");
    QTest::addColumn<int>("code");
    QTest::addColumn<QStringList>("args");

    const QString b = browser();
    const QString web = QStringLiteral("web.desktop");
    const QString home = QStringLiteral("home");
    const QString system = QStringLiteral("system");
    const QStringList none;
    // xdg-open fails with status 4 throughout, reported as 4 when there is no fallback.
    const int desktopCode = 4;

    QTest::newRow("entry in the user's data folder")
        << true << 0 << web << QList<Entry> {{home, web, entry(b + QStringLiteral(" --home %u"))}}
        << kOpened << QStringList {QStringLiteral("--home"), kAddress};
    QTest::newRow("entry in a system data folder")
        << true << 0 << web
        << QList<Entry> {{system, web, entry(b + QStringLiteral(" --system %u"))}} << kOpened
        << QStringList {QStringLiteral("--system"), kAddress};
    // Both files exist and differ only in their option, so the arguments received show which one
    // was read.
    QTest::newRow("user's entry shadows the system's")
        << true << 0 << web
        << QList<Entry> {{system, web, entry(b + QStringLiteral(" --system %u"))},
                         {home, web, entry(b + QStringLiteral(" --home %u"))}}
        << kOpened << QStringList {QStringLiteral("--home"), kAddress};
    // No file is called vendor-web.desktop here; the entry is found only by reading the dash as a
    // folder separator, as vendor/web.desktop.
    QTest::newRow("dash in the ID stands for a subfolder")
        << true << 0 << QStringLiteral("vendor-web.desktop")
        << QList<Entry> {{system, QStringLiteral("vendor/web.desktop"),
                          entry(b + QStringLiteral(" --vendor %u"))}}
        << kOpened << QStringList {QStringLiteral("--vendor"), kAddress};
    // Each of the three Exec lines carries its own option. Taking the first one would give
    // --action, taking the last or the translated one --fr. The spaces around the equals sign of
    // the right line must be ignored.
    QTest::newRow("Exec taken from the Desktop Entry group only")
        << true << 0 << web
        << QList<Entry> {{home, web,
                          "[Desktop Action new]\nExec=" + b.toUtf8() +
                              " --action %u\n[Desktop Entry]\nName=Fake\nExec = " + b.toUtf8() +
                              " --main %u\nExec[fr]=" + b.toUtf8() + " --fr %u\n"}}
        << kOpened << QStringList {QStringLiteral("--main"), kAddress};
    // The file holds \s, which reads as a space. It must be undone before the command is split, or
    // "\s--spaced" would stay part of the program's name.
    QTest::newRow("string escapes in the Exec value")
        << true << 0 << web
        << QList<Entry> {{home, web, entry(b + QStringLiteral("\\s--spaced\\s%u"))}} << kOpened
        << QStringList {QStringLiteral("--spaced"), kAddress};

    // The only Exec line belongs to another group, so it must not be used. The entry itself was
    // found, hence 31 and not xdg-open's code.
    QTest::newRow("entry without Exec")
        << true << 0 << web
        << QList<Entry> {{home, web,
                          "[Desktop Entry]\nName=Fake\n[Desktop Action new]\nExec=" + b.toUtf8() +
                              " %u\n"}}
        << 31 << none;
    QTest::newRow("no default handler")
        << true << 0 << QString() << QList<Entry> {{home, web, entry(b + QStringLiteral(" %u"))}}
        << desktopCode << none;
    // Handler and entry are both in order, so only the exit status of xdg-mime can keep the
    // browser from running.
    QTest::newRow("xdg-mime fails")
        << true << 4 << web << QList<Entry> {{home, web, entry(b + QStringLiteral(" %u"))}}
        << desktopCode << none;
    QTest::newRow("xdg-mime missing")
        << false << 0 << web << QList<Entry> {{home, web, entry(b + QStringLiteral(" %u"))}}
        << desktopCode << none;
    // A usable web.desktop lies in the folder, but it is not the one named, so it must not be
    // taken in place of the missing entry.
    QTest::newRow("registered entry missing")
        << true << 0 << QStringLiteral("gone.desktop")
        << QList<Entry> {{home, web, entry(b + QStringLiteral(" %u"))}} << desktopCode << none;
    // The file really exists, as home/escape.desktop, and its command would run. Only a refusal of
    // the ID keeps the browser from starting.
    QTest::newRow("ID naming a path outside applications")
        << true << 0 << QStringLiteral("../escape.desktop")
        << QList<Entry> {{home, QStringLiteral("../escape.desktop"),
                          entry(b + QStringLiteral(" %u"))}}
        << desktopCode << none;
}

void TestLaunchUrl::registrationLookup()
{
    QFETCH(bool, withMimeTool);
    QFETCH(int, mimeStatus);
    QFETCH(QString, handler);
    QFETCH(QList<Entry>, entries);
    QFETCH(int, code);
    QFETCH(QStringList, args);

    // Installed one by one and not through installTools, so that a row can go without xdg-mime.
    desk.install(QStringLiteral("xdg-open"), QStringLiteral("bin/xdg-open"));
    if (withMimeTool)
        desk.install(QStringLiteral("xdg-mime"), QStringLiteral("bin/xdg-mime"));
    installBrowsers();
    qputenv("FAKE_OPEN_STATUS", "4");
    qputenv("FAKE_MIME_STATUS", QByteArray::number(mimeStatus));
    if (!handler.isEmpty())
        FakeDesktop::setHtmlHandler(handler);
    for (const Entry &e : std::as_const(entries))
        desk.write(e.root + QStringLiteral("/applications/") + e.id, e.content);

    checkResult(launch(kAddress), code);
    if (code == kOpened)
        QCOMPARE(desk.received(QStringLiteral("browser"), 5000), args);
    else
        QVERIFY(!desk.ran(QStringLiteral("browser")));
}

// No handler is registered in these rows, so the fallback finds nothing and the number returned is
// the one made from xdg-open's outcome.
void TestLaunchUrl::desktopHandler_data()
{
    QTest::addColumn<QString>("tool"); // the fixture installed as xdg-open; empty: none
    QTest::addColumn<bool>("executable");
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("code");
    QTest::addColumn<bool>("reached"); // the fake xdg-open runs and gets the address

    const QString fake = QStringLiteral("xdg-open");
    QTest::newRow("exit 0, opened") << fake << true << 0 << kOpened << true;
    QTest::newRow("exit 1, syntax error") << fake << true << 1 << 1 << true;
    QTest::newRow("exit 2, file not found") << fake << true << 2 << 2 << true;
    // Statuses 1, 2 and 4 come back unchanged, but 3 becomes 31, the number for "no application
    // associated".
    QTest::newRow("exit 3, no tool for the address") << fake << true << 3 << 31 << true;
    QTest::newRow("exit 4, action failed") << fake << true << 4 << 4 << true;
    // A status outside the known ones is reported like a failed action, 4, and is not passed on as
    // 9.
    QTest::newRow("undocumented exit 9") << fake << true << 9 << 4 << true;
    // An xdg-open that is missing or not executable counts like a desktop without a tool, 31. One
    // that is found but fails to start gives 11. The status column has no effect in these rows, as
    // the fake does not run.
    QTest::newRow("xdg-open missing") << QString() << true << 0 << 31 << false;
    QTest::newRow("xdg-open not executable") << fake << false << 0 << 31 << false;
    QTest::newRow("xdg-open cannot be executed")
        << QStringLiteral("not-a-program") << true << 0 << 11 << false;
}

void TestLaunchUrl::desktopHandler()
{
    QFETCH(QString, tool);
    QFETCH(bool, executable);
    QFETCH(int, status);
    QFETCH(int, code);
    QFETCH(bool, reached);

    if (!tool.isEmpty())
        desk.install(tool, QStringLiteral("bin/xdg-open"), executable);
    // Installed although it has no handler to name: its record shows whether the launch asked it
    // at all.
    desk.install(QStringLiteral("xdg-mime"), QStringLiteral("bin/xdg-mime"));
    qputenv("FAKE_OPEN_STATUS", QByteArray::number(status));

    checkResult(launch(kAddress), code);
    if (reached)
        QCOMPARE(desk.received(QStringLiteral("xdg-open")), QStringList {kAddress});
    // The registration is consulted only when the desktop could not open the address.
    QCOMPARE(desk.ran(QStringLiteral("xdg-mime")), code != kOpened);
}

void TestLaunchUrl::fallbackAsksForTheHtmlHandler()
{
    desk.installTools();
    qputenv("FAKE_OPEN_STATUS", "3");
    // The result is left aside, as only the query sent to xdg-mime matters here.
    launch(kAddress);
    QCOMPARE(desk.received(QStringLiteral("xdg-mime")),
             (QStringList {QStringLiteral("query"), QStringLiteral("default"),
                           QStringLiteral("text/html")}));
}

void TestLaunchUrl::slowDesktopHandlerCountsAsOpened()
{
    // A handler that keeps the browser in the foreground must not hold the caller for good:
    // after the hand-off wait it is left running (cleanup ends it) and counts as opened.
    desk.installTools();
    qputenv("FAKE_OPEN_SLEEP", "30");
    QElapsedTimer clock;
    clock.start();
    QVERIFY(launch(kAddress) > 32);
    // The limit lies well above the 200 ms hand-off wait, so a slow machine still passes, and well
    // below the fake's sleep, so waiting for the handler to end would fail.
    QVERIFY(clock.elapsed() < 5000);
    // Running out the wait must not start the fallback, or the address could be opened twice.
    QVERIFY(!desk.ran(QStringLiteral("xdg-mime")));
}

void TestLaunchUrl::refusedAddresses_data()
{
    QTest::addColumn<QString>("url");
    QTest::newRow("empty") << QString();
    QTest::newRow("option-like --version") << QStringLiteral("--version");
    QTest::newRow("option-like -x") << QStringLiteral("-x");
}

void TestLaunchUrl::refusedAddresses()
{
    // A browser handed "--something" would read it as an option, never as an address.
    QFETCH(QString, url);
    // Everything a launch needs is in place, with xdg-open set to fail over to the browser, so
    // nothing but the address itself can stop either program.
    desk.installTools();
    installBrowsers();
    qputenv("FAKE_OPEN_STATUS", "3");
    desk.writeEntry(QStringLiteral("home"), QStringLiteral("web.desktop"),
                    browser() + QStringLiteral(" %u"));
    FakeDesktop::setHtmlHandler(QStringLiteral("web.desktop"));

    // Refused addresses share the number of a file not found. The checks below show that the
    // refusal comes before xdg-open is tried, not just before the browser.
    QCOMPARE(launch(url), 2);
    QVERIFY(!desk.ran(QStringLiteral("xdg-open")));
    QVERIFY(!desk.ran(QStringLiteral("browser")));
}

// Calls the two readers directly, because a launch folds their different errors into one number.
void TestLaunchUrl::registrationReads()
{
    desk.installTools();
    // Nothing registered: no handler named, no entry.
    QCOMPARE(readMimeDefault(QStringLiteral("text/html")).status().code(), ENOENT);
    QCOMPARE(readDesktopEntryExec(QStringLiteral("gone.desktop")).status().code(), ENOENT);
    // No such file exists either, yet the answer is EINVAL and not ENOENT: the ID is refused for
    // its form, before any search.
    QCOMPARE(readDesktopEntryExec(QStringLiteral("../web.desktop")).status().code(), EINVAL);

    FakeDesktop::setHtmlHandler(QStringLiteral("web.desktop"));
    const Result<QString> id = readMimeDefault(QStringLiteral("text/html"));
    // A value is there only on success, so this check has to come before the result is
    // dereferenced.
    QVERIFY(id.ok());
    QCOMPARE(*id, QStringLiteral("web.desktop"));
    QCOMPARE(desk.received(QStringLiteral("xdg-mime")),
             (QStringList {QStringLiteral("query"), QStringLiteral("default"),
                           QStringLiteral("text/html")}));

    desk.writeEntry(QStringLiteral("home"), QStringLiteral("web.desktop"),
                    QStringLiteral("browser\\s--x %u"));
    const Result<QString> exec = readDesktopEntryExec(QStringLiteral("web.desktop"));
    QVERIFY(exec.ok());
    // Reading undoes the string escapes of the file only; the placeholder stays in for the step
    // that builds the command line.
    QCOMPARE(*exec, QStringLiteral("browser --x %u"));

    // An entry that cannot be read (not to be seen as root, who reads every file).
    const QString entryFile = desk.path(QStringLiteral("home/applications/web.desktop"));
    QVERIFY(QFile::setPermissions(entryFile, QFile::WriteOwner));
    if (!QFile(entryFile).open(QIODevice::ReadOnly))
        QCOMPARE(readDesktopEntryExec(QStringLiteral("web.desktop")).status().code(), EACCES);
}

void TestLaunchUrl::execValueLength_data()
{
    QTest::addColumn<int>("length");
    QTest::addColumn<bool>("read");
    QTest::newRow("259 characters, read") << 259 << true;
    QTest::newRow("260 characters, read as empty") << 260 << false;
}

// The longest Exec value read is 259 characters: one of 259 starts the browser, one of 260
// reads as empty, so nothing runs and no program counts as associated.
void TestLaunchUrl::execValueLength()
{
    QFETCH(int, length);
    QFETCH(bool, read);

    desk.installTools();
    installBrowsers();
    qputenv("FAKE_OPEN_STATUS", "3");
    const QString start = browser() + QStringLiteral(" --pad=");
    const QString end = QStringLiteral(" %u");
    // Fills the value up to the wanted length: with a start of 80 characters and an end of 3, a
    // length of 259 takes 176 times "p".
    const QString pad(length - start.size() - end.size(), QLatin1Char('p'));
    const QString exec = start + pad + end;
    // Guards the arithmetic above: a browser path too long for the wanted length would leave no
    // room for padding and make the value longer than the row says.
    QCOMPARE(exec.size(), length);
    desk.writeEntry(QStringLiteral("home"), QStringLiteral("web.desktop"), exec);
    FakeDesktop::setHtmlHandler(QStringLiteral("web.desktop"));

    const Result<QString> value = readDesktopEntryExec(QStringLiteral("web.desktop"));
    // Holds for both rows: a value that is too long is read successfully as empty, not reported as
    // an error.
    QVERIFY(value.ok());
    QCOMPARE(*value, read ? exec : QString());
    if (read) {
        // The limit on the whole command line does not interfere: 256 characters kept of the
        // command, a space and the 27 of the address make 284, far below 519.
        QVERIFY(launch(kAddress) > 32);
        QCOMPARE(desk.received(QStringLiteral("browser"), 5000),
                 (QStringList {QStringLiteral("--pad=") + pad, kAddress}));
    } else {
        QCOMPARE(launch(kAddress), 31);
        QVERIFY(!desk.ran(QStringLiteral("browser")));
    }
}

// Covers the numbers that have a text of their own, then some that fall through to the general
// message.
void TestLaunchUrl::errorBox_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("message"); // what follows "Unable to open hyperlink:", a blank line

    QTest::newRow("0") << 0 << "The operating system is out\nof memory or resources.";
    QTest::newRow("2") << 2 << "The specified file was not found.";
    QTest::newRow("3") << 3 << "The specified path was not found.";
    QTest::newRow("5") << 5 << "The operating system denied\naccess to the specified file.";
    QTest::newRow("8") << 8 << "There was not enough memory to complete the operation.";
    QTest::newRow("11") << 11
                        << "The .EXE file is invalid\n(non-Win32 .EXE or error in .EXE image).";
    QTest::newRow("26, trailing space kept") << 26 << "A sharing violation occurred. ";
    QTest::newRow("27") << 27 << "The filename association is\nincomplete or invalid.";
    QTest::newRow("28") << 28
                        << "The DDE transaction could not\nbe completed because the request "
                           "timed out.";
    QTest::newRow("29") << 29 << "The DDE transaction failed.";
    QTest::newRow("30") << 30
                        << "The DDE transaction could not\nbe completed because other DDE "
                           "transactions\nwere being processed.";
    QTest::newRow("31") << 31
                        << "There is no application associated\nwith the given filename "
                           "extension.";
    QTest::newRow("32") << 32 << "The specified dynamic-link library was not found.";
    // Numbers 1 and 4 do come out of real launches, from xdg-open's exit statuses, and are shown
    // with the general message.
    QTest::newRow("1, not in the table") << 1 << "Unknown Error (1) occurred.";
    QTest::newRow("4, not in the table") << 4 << "Unknown Error (4) occurred.";
    // A number above 32 means success to a launch, but the box does not check for that: given one,
    // it still shows a message.
    QTest::newRow("40, unknown") << 40 << "Unknown Error (40) occurred.";
    QTest::newRow("-7, unknown negative") << -7 << "Unknown Error (-7) occurred.";
}

void TestLaunchUrl::errorBox()
{
    QFETCH(int, code);
    QFETCH(QString, message);

    // Records each request and shows nothing, so the box can be examined without anyone to close
    // it.
    ScriptedUserInterface ui;
    ShowLaunchError(ui, LaunchResult::fromNumber(code));
    // Also protects constFirst() below, which needs a list that is not empty.
    QCOMPARE(ui.requests.size(), 1);
    const ScriptedUserInterface::Request box = ui.requests.constFirst();
    QCOMPARE(box.kind, ScriptedUserInterface::Kind::Message);
    QCOMPARE(box.text, QStringLiteral("Unable to open hyperlink:\n\n") + message);
    QCOMPARE(box.caption, applicationCaption());
    // Compared with the literal too, since the line above would also pass if both captions were
    // wrong in the same way.
    QCOMPARE(box.caption, QStringLiteral("tst_launchurl"));
    QVERIFY(box.icon == MessageIcon::Exclamation);
    QVERIFY(box.buttons == MessageButtons::Ok);
}

// An application object without a GUI is enough, as no real window opens, so the test needs no
// display. The .moc file is included below because the Q_OBJECT class is defined in this source
// file and not in a header.
QTEST_GUILESS_MAIN(TestLaunchUrl)
#include "tst_launchurl.moc"
