// The About box as a user meets it: its texts, layout in proportion to the dialog units, the
// two links, the ways to close it, and the two ways to open it from the main window.
#include "app/caboutbox.h"
#include "app/cmaindialog.h"
#include "app/dialogunits.h"
#include "app/endingsignals.h"
#include "fixtures/links/fakedesktop.h"
#include "launch/helperprocess.h"
#include "linklabel/clinklabel.h"
#include "quendroconfig.h"
#include "support/batchrun.h"
#include "support/fixtures.h"
#include "support/processes.h"
#include "support/scripteduserinterface.h"

#include <QAccessible>
#include <QContextMenuEvent>
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QtTest>

#include <functional>
#include <memory>

#include <fcntl.h>

using namespace Fixtures;

namespace {

const QString kSiteAddress = QStringLiteral(QUENDRO_SITE_ADDRESS);
const QString kPageAddress = QStringLiteral(QUENDRO_PAGE_ADDRESS);
const QString kMenuText = QStringLiteral("&A propos de Quendro...");

// Boxes the tests make without a user interface of their own answer through this one.
ScriptedUserInterface &quietUi()
{
    static ScriptedUserInterface ui;
    return ui;
}

// A box as a test looks at it: set up and shown, without a modal loop.
std::unique_ptr<CAboutBox> shownBox(UserInterface &ui = quietUi())
{
    auto box = std::make_unique<CAboutBox>(ui);
    box->OnInitDialog();
    box->show();
    if (!QTest::qWaitForWindowExposed(box.get()))
        qWarning("the About box was not exposed");
    return box;
}

template<typename T = QWidget> T *control(const QWidget *box, const char *name)
{
    T *w = box->findChild<T *>(QLatin1String(name));
    if (!w)
        qFatal("no control %s", name);
    return w;
}

// Runs act, which is expected to open the About box modally; check then looks at the box
// while it is up and closes it. Returns how many About boxes came up, or -1 if the last one
// still exists after act returned (a box must not outlive its showing).
int whileAboutBoxIsUp(const std::function<void()> &act,
                      const std::function<void(CAboutBox *)> &check)
{
    int seen = 0;
    QPointer<CAboutBox> last;
    QTimer poll;
    poll.setInterval(10);
    QObject::connect(&poll, &QTimer::timeout, &poll, [&] {
        auto *box = qobject_cast<CAboutBox *>(QApplication::activeModalWidget());
        if (!box || box == last)
            return;
        ++seen;
        last = box;
        check(box);
        box->reject();
    });
    poll.start();
    QTimer::singleShot(10000, &poll, [] { // the way out if the box never closes
        if (QWidget *w = QApplication::activeModalWidget())
            w->close();
    });
    act();
    poll.stop();
    return last ? -1 : seen;
}

// A main window set up as at start-up, with a decoder beside it so no box interrupts; its
// boxes go to ui.
struct MainWindow {
    ProgramFolder program;
    std::unique_ptr<CMainDialog> dialog;

    explicit MainWindow(ScriptedUserInterface &ui, const QString &menuText = kMenuText,
                        const QByteArray &decoder = "exit 0\n")
    {
        writeScript(program.besidePath(), decoder);
        dialog = std::make_unique<CMainDialog>(ui, program.programFile(), nullptr, menuText);
        dialog->OnInitDialog();
        dialog->show();
        if (!QTest::qWaitForWindowActive(dialog.get()))
            qWarning("the main window did not become active");
    }
};

// The test's own descriptors that a program it starts inherits (from whoever started the
// test): number and what each leads to.
QMap<int, QByteArray> inheritedDescriptors()
{
    QMap<int, QByteArray> open = openDescriptors();
    for (auto it = open.begin(); it != open.end();)
        it = ::fcntl(it.key(), F_GETFD) & FD_CLOEXEC ? open.erase(it) : std::next(it);
    return open;
}

// Taken as the test starts, before anything of the program opens a descriptor (a test run
// before the one that looks may start the keeper, whose pipe stays open).
const QMap<int, QByteArray> inheritedAtStart = inheritedDescriptors();

// What the descriptor lister's listing shows beyond the null device as 0, 1 and 2 and what
// the test itself inherited.
QStringList givenBesideTheNullDevice(const QByteArray &listing,
                                     const QMap<int, QByteArray> &inherited)
{
    QStringList lines;
    for (const QByteArray &line : readFile(listing).split('\n')) {
        const int fd = line.left(line.indexOf(' ')).toInt();
        const QByteArray target = line.mid(line.indexOf(' ') + 1);
        if (!line.isEmpty() && !(fd <= 2 && target == "/dev/null") &&
            !(fd > 2 && inherited.value(fd) == target))
            lines.append(QString::fromUtf8(line));
    }
    if (lines.isEmpty() && readFile(listing).count('\n') < 3)
        lines.append(QStringLiteral("(fewer than three descriptors listed)"));
    return lines;
}

} // namespace

class TestAboutBox : public QObject {
    Q_OBJECT
private:
    FakeDesktop desk;

private slots:
    void init() { desk.reset(); }
    void cleanup() { QVERIFY(desk.stopFakes()); }

    void texts_data();
    void texts();
    void layoutFollowsDialogUnits_data();
    void layoutFollowsDialogUnits();
    void picture();
    void links_data();
    void links();
    void closing_data();
    void closing();
    void clickOpensAndVisitedLastsOneShowing_data();
    void clickOpensAndVisitedLastsOneShowing();
    void failedLaunch_data();
    void failedLaunch();
    void clickWhileLaunchingIsIgnored();
    void accessibilityActionReturnsAtOnce_data();
    void accessibilityActionReturnsAtOnce();
    void bothWaysInOpenTheSameBox_data();
    void bothWaysInOpenTheSameBox();
    void menuItem_data();
    void menuItem();
    void noWayInWhileConverting();
    void browserGetsNoneOfOurDescriptors();
    void launchBesideARunGetsNoneOfItsDescriptors();
};

void TestAboutBox::texts_data()
{
    QTest::addColumn<QString>("object");
    QTest::addColumn<QString>("pattern"); // the whole visible text
    QTest::newRow("credit line") << "creditLine"
                                 << "Quendro 1\\.0 by \\S.* for";
    QTest::newRow("thanks line") << "thanksLine"
                                 << "Thanks to \\S.* and \\S.*";
    QTest::newRow("visit") << "visitText"
                           << "Visit";
    QTest::newRow("for updates") << "updatesText"
                                 << "for updates\\.";
    QTest::newRow("site link") << "IDC_SITE_LINK" << QRegularExpression::escape(kSiteAddress);
    QTest::newRow("page link") << "IDC_PAGE_LINK" << QRegularExpression::escape(kPageAddress);
    QTest::newRow("OK") << "IDOK"
                        << "OK";
}

void TestAboutBox::texts()
{
    QFETCH(QString, object);
    QFETCH(QString, pattern);
    auto box = shownBox();
    QCOMPARE(box->windowTitle(), QStringLiteral("A propos de Quendro"));
    QWidget *w = control(box.get(), object.toLatin1().constData());
    const auto *label = qobject_cast<QLabel *>(w);
    const QString text = label ? label->text() : qobject_cast<QPushButton *>(w)->text();
    const QRegularExpression whole(QRegularExpression::anchoredPattern(pattern));
    QVERIFY2(whole.match(text).hasMatch(), qPrintable(text));
    // Readable whole, on screen and by assistive technology.
    QVERIFY(w->isVisible());
    QVERIFY2(w->fontMetrics().horizontalAdvance(text) <= w->contentsRect().width(),
             qPrintable(text));
    QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(w);
    QVERIFY(accessible);
    QCOMPARE(accessible->text(QAccessible::Name), QString(text).remove(QLatin1Char('&')));
}

void TestAboutBox::layoutFollowsDialogUnits_data()
{
    QTest::addColumn<QString>("family");
    QTest::addColumn<int>("pixelSize"); // 0: the application's own font
    QTest::addColumn<bool>("inPlace"); // every text fits its place: nothing moves, no growth
    QTest::newRow("application font") << QString() << 0 << false;
    QTest::newRow("large font") << QStringLiteral("DejaVu Sans") << 22 << false;
    // Addresses and punctuation are wide here: texts run past their places.
    QTest::newRow("monospace font") << QStringLiteral("DejaVu Sans Mono") << 13 << false;
    // Metrics close to those the template was drawn for.
    QTest::newRow("Helvetica-like font") << QStringLiteral("Nimbus Sans") << 13 << true;
}

void TestAboutBox::layoutFollowsDialogUnits()
{
    QFETCH(QString, family);
    QFETCH(int, pixelSize);
    QFETCH(bool, inPlace);
    const QFont saved = QApplication::font();
    const auto restore = qScopeGuard([&] { QApplication::setFont(saved); });
    if (pixelSize > 0) {
        QFont font(family);
        font.setPixelSize(pixelSize);
        QApplication::setFont(font);
        if (inPlace && !QFontInfo(font).family().startsWith(family))
            QSKIP("font not installed");
    }
    auto box = shownBox();
    const QFont font = box->font();
    const int base = dialogBaseWidth(font);
    const int lineHeight = QFontMetrics(font).height();
    const auto px = [&](int x, int y) {
        return QPoint(x * base / 4, y * lineHeight / 8);
    };
    const auto at = [&](const char *name) {
        return control(box.get(), name)->geometry();
    };
    const auto textEnd = [&](const char *name) {
        const auto *label = control<QLabel>(box.get(), name);
        return label->x() + label->fontMetrics().horizontalAdvance(label->text());
    };

    // The box: 236 x 79, wider only if a line would otherwise run past its right margin.
    QCOMPARE(box->height(), px(0, 79).y());
    QVERIFY(box->width() >= px(236, 0).x());
    QCOMPARE(box->minimumSize(), box->maximumSize());

    // The picture's corner, and each line's first text, exactly where the template puts them.
    QCOMPARE(at("picture").topLeft(), px(7, 7));
    QCOMPARE(at("creditLine").topLeft(), px(46, 10));
    QCOMPARE(at("thanksLine").topLeft(), px(46, 22));
    QCOMPARE(at("visitText").topLeft(), px(46, 34));

    // The rest of each line: on its line, at its place or, when the text before it is
    // longer than its place, one space after that text; never overlapping.
    const int space = QFontMetrics(font).horizontalAdvance(QLatin1Char(' '));
    struct Follower {
        const char *before, *name;
        int x, y;
    };
    const Follower followers[] = {{"creditLine", "IDC_SITE_LINK", 136, 10},
                                  {"visitText", "IDC_PAGE_LINK", 65, 34},
                                  {"IDC_PAGE_LINK", "updatesText", 191, 34}};
    int rightmost = 0;
    for (const Follower &f : followers) {
        const QRect r = at(f.name);
        const int previousEnd = textEnd(f.before);
        QCOMPARE(r.y(), px(f.x, f.y).y());
        QCOMPARE(r.x(), qMax(px(f.x, f.y).x(), previousEnd + space));
        if (inPlace)
            QCOMPARE(r.topLeft(), px(f.x, f.y));
        rightmost = qMax(rightmost, textEnd(f.name));
    }
    rightmost = qMax(rightmost, textEnd("thanksLine"));
    const int margin = px(7, 0).x();
    QVERIFY(rightmost + margin <= box->width());
    if (inPlace)
        QCOMPARE(box->width(), px(236, 0).x());
    if (box->width() > px(236, 0).x())
        QCOMPARE(rightmost + margin, box->width()); // grown just enough

    // OK: 50 x 14 at the bottom, centred.
    const QRect ok = at("IDOK");
    QCOMPARE(ok.size(), QSize(px(50, 14).x(), px(50, 14).y()));
    QCOMPARE(ok.y(), px(0, 58).y());
    QVERIFY(qAbs(ok.x() - (box->width() - ok.right() - 1)) <= 1);
    // The picture ends above the button and left of the texts.
    QVERIFY(at("picture").bottom() < ok.top());
    QVERIFY(at("picture").right() < at("creditLine").left());
}

void TestAboutBox::picture()
{
    // 52 x 68 in 24-bit colour, and the double-size copy for high-density screens.
    for (const auto &[path, size] : {std::pair {":/res/about/about.png", QSize(52, 68)},
                                     std::pair {":/res/about/about@2x.png", QSize(104, 136)}}) {
        const QImage image(QString::fromLatin1(path));
        QCOMPARE(image.size(), size);
        QVERIFY2(!image.hasAlphaChannel(), path);
        QCOMPARE(image.format(), QImage::Format_RGB32);
    }
    // Shown at its own size, not stretched to its place in the template, and described.
    auto box = shownBox();
    auto *picture = control<QLabel>(box.get(), "picture");
    QCOMPARE(picture->size(), QSize(52, 68));
    QCOMPARE(picture->pixmap().deviceIndependentSize(), QSizeF(52, 68));
    QVERIFY(!picture->hasScaledContents());
    QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(picture);
    QVERIFY(!accessible->text(QAccessible::Name).isEmpty());
    QVERIFY(!accessible->text(QAccessible::Description).isEmpty());
}

void TestAboutBox::links_data()
{
    QTest::addColumn<QString>("object");
    QTest::addColumn<int>("id");
    QTest::addColumn<QString>("address");
    QTest::newRow("site") << "IDC_SITE_LINK" << 1005 << kSiteAddress;
    QTest::newRow("page") << "IDC_PAGE_LINK" << 1004 << kPageAddress;
}

void TestAboutBox::links()
{
    QFETCH(QString, object);
    QFETCH(int, id);
    QFETCH(QString, address);
    // The build's values; the page is on the site unless the build names another page.
    QVERIFY(!address.isEmpty());
    if (!QUENDRO_PAGE_ADDRESS_GIVEN)
        QCOMPARE(kPageAddress, kSiteAddress + QStringLiteral("/quendro"));

    auto box = shownBox();
    auto *link = control<CLinkLabel>(box.get(), object.toLatin1().constData());
    QCOMPARE(link->property("controlId").toInt(), id);
    QVERIFY(link->isAttached());
    QCOMPARE(link->address(), address);
    QCOMPARE(link->text(), address);
    QCOMPARE(link->toolTip(), address);
    QVERIFY(!link->isUnderlined());
    QVERIFY(!link->font().underline());
    QCOMPARE(link->cursor().shape(), Qt::PointingHandCursor);
    QVERIFY(!link->isVisited());
    // Fitted to its text.
    QCOMPARE(link->width(), QFontMetrics(link->font()).horizontalAdvance(address));
}

namespace {

// How a row closes the box, once it is up with the focus on ok.
using CloseBox = std::function<void(CAboutBox &box, QPushButton *ok)>;

} // namespace

Q_DECLARE_METATYPE(CloseBox)

void TestAboutBox::closing_data()
{
    QTest::addColumn<CloseBox>("close");
    QTest::addColumn<int>("result");
    QTest::newRow("OK clicked") << CloseBox([](CAboutBox &, QPushButton *ok) {
        QTest::mouseClick(ok, Qt::LeftButton);
    }) << int(QDialog::Accepted);
    QTest::newRow("Enter: OK is the default button") << CloseBox([](CAboutBox &, QPushButton *) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    }) << int(QDialog::Accepted);
    QTest::newRow("Escape") << CloseBox([](CAboutBox &, QPushButton *) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    }) << int(QDialog::Rejected);
    QTest::newRow("close box") << CloseBox([](CAboutBox &box, QPushButton *) { box.close(); })
                               << int(QDialog::Rejected);
}

void TestAboutBox::closing()
{
    QFETCH(CloseBox, close);
    QFETCH(int, result);
    ScriptedUserInterface ui;
    CAboutBox box(ui);
    auto *ok = control<QPushButton>(&box, "IDOK");
    QVERIFY(ok->isDefault());
    QTimer::singleShot(0, &box, [&] {
        QVERIFY(QTest::qWaitForWindowActive(&box));
        QCOMPARE(QApplication::focusWidget(), ok);
        close(box, ok);
    });
    QTimer::singleShot(10000, &box, [&] { box.done(42); }); // the way out if it hangs
    QCOMPARE(box.DoModal(), result);
    QVERIFY(ui.requests.isEmpty());
}

void TestAboutBox::clickOpensAndVisitedLastsOneShowing_data()
{
    QTest::addColumn<QString>("clicked");
    QTest::addColumn<QString>("other");
    QTest::addColumn<QString>("address");
    QTest::newRow("site link") << "IDC_SITE_LINK"
                               << "IDC_PAGE_LINK" << kSiteAddress;
    QTest::newRow("page link") << "IDC_PAGE_LINK"
                               << "IDC_SITE_LINK" << kPageAddress;
}

void TestAboutBox::clickOpensAndVisitedLastsOneShowing()
{
    QFETCH(QString, clicked);
    QFETCH(QString, other);
    QFETCH(QString, address);
    ScriptedUserInterface ui;
    MainWindow main(ui);
    desk.installTools(); // after start-up: PATH now holds only the fake desktop tools
    auto *about = control<QPushButton>(main.dialog.get(), "IDC_ABOUT");

    int shown = whileAboutBoxIsUp(
        [&] { QTest::mouseClick(about, Qt::LeftButton); },
        [&](CAboutBox *box) {
            auto *link = control<CLinkLabel>(box, qPrintable(clicked));
            QTest::mouseClick(link, Qt::LeftButton, {}, QPoint(2, 2));
            QCOMPARE(desk.received(QStringLiteral("xdg-open"), 5000), QStringList {address});
            QTRY_VERIFY(link->isVisited()); // once the launch has ended
            QVERIFY(!control<CLinkLabel>(box, qPrintable(other))->isVisited());
        });
    QCOMPARE(shown, 1);

    // The next showing is a new box: both links unvisited again.
    shown = whileAboutBoxIsUp([&] { QTest::mouseClick(about, Qt::LeftButton); },
                              [&](CAboutBox *box) {
                                  for (const char *name : {"IDC_SITE_LINK", "IDC_PAGE_LINK"})
                                      QVERIFY(!control<CLinkLabel>(box, name)->isVisited());
                              });
    QCOMPARE(shown, 1);
    QVERIFY(ui.requests.isEmpty()); // no error box, no beep
}

void TestAboutBox::failedLaunch_data()
{
    QTest::addColumn<bool>("visitedBefore"); // a first click opened the link
    QTest::newRow("unvisited link") << false;
    QTest::newRow("visited link turns unvisited") << true;
}

// The desktop finds no program for the address and none is registered: a beep, then the
// error box over the About box, and the link not visited.
void TestAboutBox::failedLaunch()
{
    QFETCH(bool, visitedBefore);
    ScriptedUserInterface ui;
    auto box = shownBox(ui);
    auto *link = control<CLinkLabel>(box.get(), "IDC_SITE_LINK");
    desk.installTools();
    if (visitedBefore) {
        QTest::mouseClick(link, Qt::LeftButton, {}, QPoint(2, 2));
        QTRY_VERIFY(link->isVisited()); // once the launch has ended
    }
    qputenv("FAKE_OPEN_STATUS", "3");

    QTest::mouseClick(link, Qt::LeftButton, {}, QPoint(2, 2));

    QTRY_COMPARE(ui.requests.size(), 2); // once the launch has ended
    QCOMPARE(desk.received(QStringLiteral("xdg-open")), QStringList {kSiteAddress});
    QCOMPARE(ui.requests[0].kind, ScriptedUserInterface::Kind::Beep);
    const ScriptedUserInterface::Request &error = ui.requests[1];
    QCOMPARE(error.kind, ScriptedUserInterface::Kind::Message);
    QCOMPARE(error.text,
             QStringLiteral("Unable to open hyperlink:\n\nThere is no application associated\n"
                            "with the given filename extension."));
    QCOMPARE(error.caption, applicationCaption());
    QVERIFY(error.icon == MessageIcon::Exclamation);
    QVERIFY(error.buttons == MessageButtons::Ok);
    QCOMPARE(error.owner, static_cast<QWidget *>(box.get()));
    QVERIFY(!link->isVisited());
    QVERIFY(!control<CLinkLabel>(box.get(), "IDC_PAGE_LINK")->isVisited());
}

// While the desktop's handler is still taking the address, clicks on either link start
// nothing more.
void TestAboutBox::clickWhileLaunchingIsIgnored()
{
    ScriptedUserInterface ui;
    auto box = shownBox(ui);
    auto *site = control<CLinkLabel>(box.get(), "IDC_SITE_LINK");
    auto *page = control<CLinkLabel>(box.get(), "IDC_PAGE_LINK");
    desk.installTools();
    qputenv("FAKE_OPEN_SLEEP", "1"); // hands over after a second, with success

    bool clickedDuring = false;
    QTimer poll;
    connect(&poll, &QTimer::timeout, box.get(), [&] {
        if (!desk.ran(QStringLiteral("xdg-open")))
            return;
        poll.stop();
        QTest::mouseClick(site, Qt::LeftButton, {}, QPoint(2, 2));
        QTest::mouseClick(page, Qt::LeftButton, {}, QPoint(2, 2));
        QTest::keyClick(site, Qt::Key_Return);
        clickedDuring = true;
    });
    poll.start(10);
    QTest::mouseClick(site, Qt::LeftButton, {}, QPoint(2, 2));

    QTRY_VERIFY(clickedDuring);
    QTRY_VERIFY(site->isVisited()); // once the launch has ended
    QCOMPARE(desk.runs(QStringLiteral("xdg-open")), 1);
    QVERIFY(!page->isVisited());
    QVERIFY(ui.requests.isEmpty());
}

namespace {

// How the desktop's handler behaves, set up on desk.
using MakeHandler = std::function<void(FakeDesktop &desk)>;

} // namespace

Q_DECLARE_METATYPE(MakeHandler)

void TestAboutBox::accessibilityActionReturnsAtOnce_data()
{
    QTest::addColumn<MakeHandler>("handler");
    QTest::addColumn<bool>("opened");
    QTest::addColumn<QString>("error"); // the error box's table text, when it fails
    QTest::newRow("handler that never returns") << MakeHandler([](FakeDesktop &desk) {
        desk.installTools();
        qputenv("FAKE_OPEN_SLEEP", "600");
    }) << true << QString();
    QTest::newRow("handler that fails")
        << MakeHandler([](FakeDesktop &desk) {
               desk.installTools();
               qputenv("FAKE_OPEN_STATUS", "3");
           })
        << false
        << QStringLiteral("There is no application associated\nwith the given filename extension.");
    QTest::newRow("no handler installed")
        << MakeHandler([](FakeDesktop &) {}) << false
        << QStringLiteral("There is no application associated\nwith the given filename extension.");
}

// A screen reader presses a link through its accessibility action and waits for the call:
// the call returns before the launch has ended, whatever the handler does, and the link's
// state and the error box come after it.
void TestAboutBox::accessibilityActionReturnsAtOnce()
{
    QFETCH(MakeHandler, handler);
    QFETCH(bool, opened);
    QFETCH(QString, error);
    ScriptedUserInterface ui;
    auto box = shownBox(ui);
    auto *link = control<CLinkLabel>(box.get(), "IDC_PAGE_LINK");
    handler(desk);

    QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(link);
    QVERIFY(accessible && accessible->actionInterface());
    accessible->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    // Returned: nothing of the launch's end is there yet.
    QVERIFY(ui.requests.isEmpty());
    QVERIFY(!link->isVisited());

    if (opened) {
        QCOMPARE(desk.received(QStringLiteral("xdg-open"), 5000), QStringList {kPageAddress});
        QTRY_VERIFY_WITH_TIMEOUT(link->isVisited(), 20000); // after the hand-off wait
        QVERIFY(ui.requests.isEmpty());
        return;
    }
    QTRY_COMPARE(ui.requests.size(), 2);
    QCOMPARE(ui.requests[0].kind, ScriptedUserInterface::Kind::Beep);
    QCOMPARE(ui.requests[1].text, QStringLiteral("Unable to open hyperlink:\n\n") + error);
    QCOMPARE(ui.requests[1].owner, static_cast<QWidget *>(box.get()));
    QVERIFY(!link->isVisited());
}

namespace {

// How a row opens the About box from the main window.
using OpenAbout = std::function<void(CMainDialog *dialog)>;

// The window's menu, just opened: its one item, taken with a click or with its letter.
void takeMenuItem(bool byClick)
{
    auto *menu = qobject_cast<QMenu *>(QApplication::activePopupWidget());
    QVERIFY(menu);
    QVERIFY(QTest::qWaitForWindowExposed(menu));
    QCOMPARE(menu->actions().size(), 1);
    QAction *item = menu->actions().constFirst();
    QCOMPARE(item->text(), kMenuText);
    if (byClick)
        QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(item).center());
    else
        QTest::keyClick(menu, Qt::Key_A);
}

} // namespace

Q_DECLARE_METATYPE(OpenAbout)

void TestAboutBox::bothWaysInOpenTheSameBox_data()
{
    QTest::addColumn<OpenAbout>("openBox");
    QTest::newRow("About button") << OpenAbout([](CMainDialog *dialog) {
        QTest::mouseClick(control(dialog, "IDC_ABOUT"), Qt::LeftButton);
    });
    QTest::newRow("right click, menu item") << OpenAbout([](CMainDialog *dialog) {
        QTest::mouseClick(dialog->windowHandle(), Qt::RightButton, {}, QPoint(4, 4));
        takeMenuItem(true);
    });
    QTest::newRow("Menu key, item's letter") << OpenAbout([](CMainDialog *dialog) {
        // What the desktop delivers for the Menu key: a keyboard context menu event for the
        // focused control (the offscreen platform makes none of its own).
        QWidget *focused = QApplication::focusWidget();
        QVERIFY(focused && focused != dialog);
        QContextMenuEvent event(QContextMenuEvent::Keyboard, focused->rect().center(),
                                focused->mapToGlobal(focused->rect().center()));
        QApplication::sendEvent(focused, &event);
        takeMenuItem(false);
    });
}

void TestAboutBox::bothWaysInOpenTheSameBox()
{
    QFETCH(OpenAbout, openBox);
    ScriptedUserInterface ui;
    MainWindow main(ui);
    CMainDialog *dialog = main.dialog.get();

    const auto open = [&] {
        openBox(dialog);
    };
    const int shown = whileAboutBoxIsUp(open, [&](CAboutBox *box) {
        QCOMPARE(box->parentWidget(), dialog);
        QVERIFY(box->isModal());
        QCOMPARE(box->windowTitle(), QStringLiteral("A propos de Quendro"));
        QCOMPARE(control<CLinkLabel>(box, "IDC_SITE_LINK")->address(), kSiteAddress);
        QCOMPARE(control<CLinkLabel>(box, "IDC_PAGE_LINK")->address(), kPageAddress);
    });
    QCOMPARE(shown, 1);
    QVERIFY(!QApplication::activePopupWidget());
    QVERIFY(ui.requests.isEmpty());
}

void TestAboutBox::menuItem_data()
{
    QTest::addColumn<QString>("text");
    QTest::newRow("the program's text") << kMenuText;
    QTest::newRow("another text is shown as given") << QStringLiteral("&About Quendro...");
    QTest::newRow("empty: no item, no menu") << QString();
}

void TestAboutBox::menuItem()
{
    QFETCH(QString, text);
    ScriptedUserInterface ui;
    MainWindow main(ui, text);

    QTest::mouseClick(main.dialog->windowHandle(), Qt::RightButton, {}, QPoint(4, 4));
    auto *menu = qobject_cast<QMenu *>(QApplication::activePopupWidget());
    if (text.isEmpty()) {
        QVERIFY(!menu);
        QVERIFY(main.dialog->windowMenu()->actions().isEmpty());
        return;
    }
    QVERIFY(menu);
    QCOMPARE(menu, main.dialog->windowMenu());
    QCOMPARE(menu->actions().size(), 1); // no separator before it
    QCOMPARE(menu->actions().constFirst()->text(), text);
    QCOMPARE(menu->actions().constFirst()->data().toInt(), 16);
    menu->close();
}

// While decoders run, the window's menu (the way in besides the disabled About button) does
// not open, neither for a right click nor for the Menu key; after the run it does again.
void TestAboutBox::noWayInWhileConverting()
{
    ScriptedUserInterface ui;
    QTemporaryDir scratch;
    const QByteArray ready = QFile::encodeName(scratch.filePath(QStringLiteral("ready")));
    const QByteArray stop = QFile::encodeName(scratch.filePath(QStringLiteral("stop")));
    // A decoder that says it runs, then hangs until told to stop (shell built-ins and
    // /bin/sleep only: PATH holds nothing but the fake desktop).
    MainWindow main(ui, kMenuText,
                    ": > '" + ready + "'\nwhile [ ! -e '" + stop +
                        "' ]; do /bin/sleep 0.02; done\n");
    CMainDialog *dialog = main.dialog.get();
    QTemporaryDir music;
    writeFile(QFile::encodeName(music.filePath(QStringLiteral("a.mpc"))), "not really audio");

    const auto menuOpens = [&](bool keyboard) {
        if (keyboard) {
            QWidget *target = QApplication::focusWidget() ? QApplication::focusWidget() : dialog;
            QContextMenuEvent event(QContextMenuEvent::Keyboard, QPoint(2, 2),
                                    target->mapToGlobal(QPoint(2, 2)));
            QApplication::sendEvent(target, &event);
        } else {
            QTest::mouseClick(dialog->windowHandle(), Qt::RightButton, {}, QPoint(4, 4));
        }
        QWidget *popup = QApplication::activePopupWidget();
        if (popup)
            popup->close();
        return popup != nullptr;
    };

    bool checked = false;
    QTimer poll;
    connect(&poll, &QTimer::timeout, dialog, [&] {
        if (!exists(ready))
            return;
        poll.stop();
        QVERIFY(dialog->isConverting());
        QVERIFY(!control(dialog, "IDC_ABOUT")->isEnabled());
        QVERIFY(!menuOpens(false));
        QVERIFY(!menuOpens(true));
        QVERIFY(!QApplication::activeModalWidget());
        checked = true;
        writeFile(stop, "");
    });
    poll.start(10);
    // The way out if a check above fails: the decoder is let go, the run ends on its own.
    QTimer::singleShot(10000, dialog, [&] { writeFile(stop, ""); });
    ui.folders.enqueue(music.path());
    ui.answers.enqueue(MessageAnswer::No);
    QVERIFY(convertAndWait(*dialog));

    QVERIFY(checked);
    QVERIFY(!dialog->isConverting());
    QVERIFY(menuOpens(false));
    QVERIFY(menuOpens(true));
}

void TestAboutBox::browserGetsNoneOfOurDescriptors()
{
    // What a link click starts (the desktop's handler, the browser it starts, which may run
    // for days) gets only the null device. The program's own descriptors are open then: the
    // ending signals' ones, the decoders' keeper's pipe (started by the run before), whatever
    // a run left open. The keeper's pipe held by a browser would keep the keeper from seeing
    // us end, and leave the decoders of a later run alive after a crash.
    const QMap<int, QByteArray> &inherited = inheritedAtStart;
    ScriptedUserInterface ui;
    MainWindow main(ui);
    EndingSignals ending(*main.dialog);
    QTemporaryDir music;
    writeFile(QFile::encodeName(music.filePath(QStringLiteral("a.mpc"))), "not really audio");
    ui.folders.enqueue(music.path());
    ui.answers.enqueue(MessageAnswer::No);
    QVERIFY(convertAndWait(*main.dialog));

    const QByteArray listing = QFile::encodeName(desk.path(QStringLiteral("log/fds")));
    desk.write(QStringLiteral("bin/xdg-open"),
               "#!/bin/sh\n'" QUENDRO_FDLISTER "' - '" + listing + "'\n: > '" + listing +
                   ".done'\n");
    QFile::setPermissions(desk.path(QStringLiteral("bin/xdg-open")),
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    auto *about = control<QPushButton>(main.dialog.get(), "IDC_ABOUT");
    const int shown =
        whileAboutBoxIsUp([&] { QTest::mouseClick(about, Qt::LeftButton); },
                          [&](CAboutBox *box) {
                              QTest::mouseClick(control<CLinkLabel>(box, "IDC_SITE_LINK"),
                                                Qt::LeftButton, {}, QPoint(2, 2));
                              QTRY_VERIFY(exists(listing + ".done"));
                          });
    QCOMPARE(shown, 1);
    QCOMPARE(givenBesideTheNullDevice(listing, inherited), QStringList());
}

void TestAboutBox::launchBesideARunGetsNoneOfItsDescriptors()
{
    // A launch goes on alone once its box is closed, and may start its next helper (xdg-mime,
    // then the browser) while a run decodes: that one gets none of the run's descriptors
    // either (the folder, the run's private folder, the source being decoded), or a browser
    // would keep the folder's disk busy for as long as it runs.
    const QMap<int, QByteArray> &inherited = inheritedAtStart;
    ScriptedUserInterface ui;
    QTemporaryDir scratch;
    const QByteArray ready = QFile::encodeName(scratch.filePath(QStringLiteral("ready")));
    const QByteArray stop = QFile::encodeName(scratch.filePath(QStringLiteral("stop")));
    const QByteArray listing = QFile::encodeName(scratch.filePath(QStringLiteral("fds")));
    MainWindow main(ui, kMenuText,
                    ": > '" + ready + "'\nwhile [ ! -e '" + stop +
                        "' ]; do /bin/sleep 0.02; done\n");
    QTemporaryDir music;
    writeFile(QFile::encodeName(music.filePath(QStringLiteral("a.mpc"))), "not really audio");
    bool helperRan = false;
    QTimer poll;
    connect(&poll, &QTimer::timeout, main.dialog.get(), [&] {
        if (!exists(ready))
            return;
        poll.stop();
        const HelperRun run = runHelper(
            QStringLiteral(QUENDRO_FDLISTER), {QStringLiteral("-"), QFile::decodeName(listing)},
            HelperOutput::Discard, std::chrono::seconds(20), AfterWait::Kill);
        helperRan = run.state == HelperRun::State::Exited && run.exitCode == 0;
        writeFile(stop, "");
    });
    poll.start(10);
    // The way out if the helper never runs: the decoder is let go, the run ends on its own.
    QTimer::singleShot(30000, main.dialog.get(), [&] { writeFile(stop, ""); });
    ui.folders.enqueue(music.path());
    ui.answers.enqueue(MessageAnswer::No);
    QVERIFY(convertAndWait(*main.dialog));
    QVERIFY(helperRan);
    QCOMPARE(givenBesideTheNullDevice(listing, inherited), QStringList());
}

QTEST_MAIN(TestAboutBox)
#include "tst_aboutbox.moc"
