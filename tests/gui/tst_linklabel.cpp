/*
 * Checks a link label from the outside: what it paints, its geometry, font, cursor, the signal it
 * emits and what it reports to accessibility. Each test builds a fresh Dialog, sets the label up,
 * calls attach() to turn it from a plain label into a link, and then drives it with simulated
 * pointer or key events. Several tests also make calls before attach(), because settings given
 * early have to be kept but show only once the label is attached. Colours are judged from grabbed
 * pixels rather than from the label's palette. The _data functions hold the cases, one row per run
 * of the test with the same name.
 */
#include "linklabel/clinklabel.h"

#include "fixtures/links/fakedesktop.h"

#include <QAccessible>
#include <QApplication>
#include <QPushButton>
#include <QSignalSpy>
#include <QtTest>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>

namespace {

const QString kAddress = QStringLiteral("https://example.org/quendro");
// These two are the label's own colours, expected whenever the window's background is light,
// whatever link colours the palette holds.
const QColor kLinkColor(0, 0, 238);
const QColor kVisitedColor(85, 26, 139);

// Read at each call, unlike the constants above: those are built before main, when there is no
// application yet whose palette could be asked.
QColor hoverColor()
{
    return QApplication::palette().color(QPalette::Highlight);
}

// How many pixels of the label's rendering are exactly color.
int pixelsOf(QWidget *widget, const QColor &color)
{
    // In RGB32 a pixel reads back with full alpha, as QColor::rgb() gives for an opaque colour, so
    // the two can be compared as plain integers. Blended glyph edges do not match and are not
    // counted; the fully covered inside of a stroke is.
    const QImage image = widget->grab().toImage().convertToFormat(QImage::Format_RGB32);
    int count = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (image.pixel(x, y) == color.rgb())
                ++count;
    return count;
}

// Contrast as WCAG 2 defines it, from relative luminance: 1 (none) to 21.
double luminance(QRgb c)
{
    // Turns an sRGB channel from 0 to 255 into linear light from 0 to 1. The three weights below
    // add up to 1, so black gives 0 and white gives 1.
    const auto linear = [](int v) {
        const double x = v / 255.0;
        return x <= 0.04045 ? x / 12.92 : std::pow((x + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * linear(qRed(c)) + 0.7152 * linear(qGreen(c)) + 0.0722 * linear(qBlue(c));
}

double contrast(QRgb a, QRgb b)
{
    // The lighter colour goes on top, so the order of the arguments does not matter. White against
    // black gives (1 + 0.05) / (0 + 0.05) = 21, and a colour against itself gives 1.
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The text's colour as painted over the window: of the pixels where the label sits, the one
// that stands out most from the window's background (anti-aliased edges stand out less).
QRgb paintedTextColour(QWidget *window, QWidget *label)
{
    // Grabs the window, not the label, so that the text is measured on the background the window
    // paints behind it. The label's geometry is in its parent's coordinates, which fit here
    // because the label sits directly on the window.
    const QImage image =
        window->grab(label->geometry()).toImage().convertToFormat(QImage::Format_RGB32);
    const QRgb background = window->palette().color(QPalette::Window).rgb();
    // Starting from the background means a label that painted nothing returns the background
    // itself, with contrast 1, and so fails any check for readable text.
    QRgb best = background;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (contrast(image.pixel(x, y), background) > contrast(best, background))
                best = image.pixel(x, y);
    return best;
}

// Colour schemes: a light one, as the program was drawn for, and two dark ones, one whose
// link colours are readable on its background and one that keeps the light scheme's.
QPalette scheme(const QString &name)
{
    // Any name other than the two tested for ends up as the dark scheme with unreadable links.
    QPalette p;
    if (name == QLatin1String("light")) {
        p.setColor(QPalette::Window, QColor(239, 239, 239));
        p.setColor(QPalette::WindowText, Qt::black);
        p.setColor(QPalette::Highlight, QColor(48, 140, 198));
        // Differs on purpose from kLinkColor, whose blue is 238: a row that expects kLinkColor on
        // this scheme also shows that the palette's link colour was not taken.
        p.setColor(QPalette::Link, QColor(0, 0, 255));
        p.setColor(QPalette::LinkVisited, QColor(255, 0, 255));
        return p;
    }
    p.setColor(QPalette::Window, QColor(50, 50, 50));
    p.setColor(QPalette::WindowText, QColor(238, 238, 236));
    if (name == QLatin1String("dark, readable links")) {
        p.setColor(QPalette::Highlight, QColor(120, 170, 255));
        p.setColor(QPalette::Link, QColor(138, 180, 248));
        p.setColor(QPalette::LinkVisited, QColor(197, 138, 249));
    } else {
        // None of these three reaches a contrast of 4.5 on the (50, 50, 50) window: the highlight
        // has about 3.2, the link about 1.4 and the visited link about 1.2. Each therefore has to
        // be lightened before it can be read.
        p.setColor(QPalette::Highlight, QColor(42, 130, 218));
        p.setColor(QPalette::Link, QColor(0, 0, 238));
        p.setColor(QPalette::LinkVisited, QColor(85, 26, 139));
    }
    return p;
}

// The dialog a label sits on: a known font, the label placed at (20, 30).
struct Dialog {
    std::unique_ptr<QWidget> window = std::make_unique<QWidget>();
    // Owned by the window as its child widget, so it is deleted along with it and must not be
    // deleted here.
    CLinkLabel *label = nullptr;

    explicit Dialog(const QString &text, QSize size = QSize(300, 60))
    {
        // The size is set in pixels, so it does not depend on the screen's resolution, and
        // underline() checks for this same 20. The label has no font of its own at first and takes
        // the window's.
        QFont font(QStringLiteral("DejaVu Sans"));
        font.setPixelSize(20);
        window->setFont(font);
        // Large enough that the point (400, 250), where tests park the pointer, is inside the
        // window but clear of a label that covers x from 20 to 320 and y from 30 to 90 by default.
        window->resize(500, 300);
        label = new CLinkLabel(text, window.get());
        label->setGeometry(QRect(QPoint(20, 30), size));
    }
    void show() const
    {
        // The pointer is moved only once the window is really on screen, so that the label sees a
        // true enter when a test later moves onto it.
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        // The pointer starts inside this window, away from the label.
        QTest::mouseMove(window.get(), QPoint(400, 250));
    }
};

} // namespace

class TestLinkLabel : public QObject {
    Q_OBJECT

private:
    FakeDesktop desk;

private slots:
    // Runs before every data row, not just once per test function, so no row sees what an earlier
    // one left in desk.
    void init() { desk.reset(); }

    // Also runs after every row; a false result from stopFakes() fails the row that has just
    // finished.
    void cleanup() { QVERIFY(desk.stopFakes()); }

    void colours_data();
    void colours();
    void coloursOnSchemes_data();
    void coloursOnSchemes();
    void schemeSwitchAtRunTime();
    void fitToText_data();
    void fitToText();
    void addressAndText_data();
    void addressAndText();
    void underline_data();
    void underline();
    void cursor_data();
    void cursor();
    void click_data();
    void click();
    void keyboard_data();
    void keyboard();
    void heldKeyOpensOnce_data();
    void heldKeyOpensOnce();
    void tabReachesTheLink();
    void accessibleAsLink();
};

void TestLinkLabel::colours_data()
{
    // The four flags are steps carried out in the order of the columns; expected is the colour
    // after the last of them. Hovering wins over visited, and leaving brings back whichever colour
    // the visited state calls for.
    QTest::addColumn<bool>("visitedBefore"); // MarkVisited(true) before attaching
    QTest::addColumn<bool>("visitedAfter");
    QTest::addColumn<bool>("enter");
    QTest::addColumn<bool>("leave");
    QTest::addColumn<QColor>("expected");

    QTest::newRow("link") << false << false << false << false << kLinkColor;
    QTest::newRow("visited") << false << true << false << false << kVisitedColor;
    QTest::newRow("visited before attaching") << true << false << false << false << kVisitedColor;
    QTest::newRow("hover") << false << false << true << false << hoverColor();
    QTest::newRow("hover over visited") << false << true << true << false << hoverColor();
    QTest::newRow("left again, link") << false << false << true << true << kLinkColor;
    QTest::newRow("left again, visited") << false << true << true << true << kVisitedColor;
}

void TestLinkLabel::colours()
{
    QFETCH(bool, visitedBefore);
    QFETCH(bool, visitedAfter);
    QFETCH(bool, enter);
    QFETCH(bool, leave);
    QFETCH(QColor, expected);

    Dialog d(QStringLiteral("Hill Illinois"));
    if (visitedBefore)
        d.label->MarkVisited(true);
    // Attached before the window is shown, so the first painting already has the link's colours,
    // including a visited mark set earlier.
    d.label->attach();
    d.show();
    if (visitedAfter)
        d.label->MarkVisited(true);
    if (enter)
        QTest::mouseMove(d.label, QPoint(5, 5));
    if (leave)
        QTest::mouseMove(d.window.get(), QPoint(400, 250));
    QCOMPARE(d.label->isHovering(), enter && !leave);

    QVERIFY(pixelsOf(d.label, expected) > 0);
    // Finding the expected colour is not enough, since a label painted partly in an old colour
    // would pass. The other two must not appear in a single pixel.
    for (const QColor &other : {kLinkColor, kVisitedColor, hoverColor()})
        if (other != expected)
            QCOMPARE(pixelsOf(d.label, other), 0);
}

namespace {

// The label's state a row shows it in, how it gets there, and its own colour in it.
struct LinkState {
    // Called after the dialog is shown, because hovering needs a visible label. The empty defaults
    // let the test framework default-construct the type; the rows fill in all three members.
    std::function<void(Dialog &d)> enter = {};
    bool hovering = false;
    // Takes the palette because the hover colour is the scheme's highlight, while the two link
    // colours are fixed and ignore it.
    std::function<QColor(const QPalette &palette)> own = {};
};

const LinkState kAsLink {[](Dialog &) {}, false,
                         [](const QPalette &) {
                             return kLinkColor;
                         }};
const LinkState kVisited {[](Dialog &d) { d.label->MarkVisited(true); }, false,
                          [](const QPalette &) {
                              return kVisitedColor;
                          }};
const LinkState kHovered {[](Dialog &d) { QTest::mouseMove(d.label, QPoint(5, 5)); }, true,
                          [](const QPalette &palette) {
                              return palette.color(QPalette::Highlight);
                          }};

} // namespace

// Lets a LinkState travel in a test data column. The macro has to stand at global scope and before
// the first addColumn<LinkState>, which is why the unnamed namespace closes just above.
Q_DECLARE_METATYPE(LinkState)

void TestLinkLabel::coloursOnSchemes_data()
{
    QTest::addColumn<QString>("scheme");
    QTest::addColumn<bool>("dark"); // the painted text must be readable on it
    QTest::addColumn<LinkState>("state");
    QTest::addColumn<QColor>("expected"); // invalid: the own colour lightened, see below

    // A default-constructed QColor is invalid, which serves as the mark for rows whose exact
    // colour is not known in advance.
    const QColor lightened;
    const QString light = QStringLiteral("light");
    const QString readable = QStringLiteral("dark, readable links");
    const QString unreadable = QStringLiteral("dark, unreadable links");
    QTest::newRow("light: link") << light << false << kAsLink << kLinkColor;
    QTest::newRow("light: visited") << light << false << kVisited << kVisitedColor;
    QTest::newRow("light: hover") << light << false << kHovered << QColor(48, 140, 198);
    QTest::newRow("dark, readable: the scheme's link")
        << readable << true << kAsLink << QColor(138, 180, 248);
    QTest::newRow("dark, readable: the scheme's visited")
        << readable << true << kVisited << QColor(197, 138, 249);
    QTest::newRow("dark, readable: the scheme's highlight")
        << readable << true << kHovered << QColor(120, 170, 255);
    QTest::newRow("dark, unreadable: link lightened") << unreadable << true << kAsLink << lightened;
    QTest::newRow("dark, unreadable: visited lightened")
        << unreadable << true << kVisited << lightened;
    QTest::newRow("dark, unreadable: highlight lightened")
        << unreadable << true << kHovered << lightened;
}

// What a user sees: the painted text measured against the window's background.
void TestLinkLabel::coloursOnSchemes()
{
    QFETCH(QString, scheme);
    QFETCH(bool, dark);
    QFETCH(LinkState, state);
    QFETCH(QColor, expected);

    Dialog d(QStringLiteral("Hill Illinois"));
    // Declared after the dialog, so it runs while the window still exists, and also when a failed
    // check returns early. The next row then does not start with the pointer over the label.
    const auto pointerAway =
        qScopeGuard([&] { QTest::mouseMove(d.window.get(), QPoint(400, 250)); });
    // The leading colons are needed: QFETCH has declared a local string named scheme, which hides
    // the function.
    const QPalette palette = ::scheme(scheme);
    d.window->setPalette(palette);
    d.label->attach();
    d.show();
    state.enter(d);
    QCOMPARE(d.label->isHovering(), state.hovering);

    const QRgb painted = paintedTextColour(d.window.get(), d.label);
    const QRgb background = palette.color(QPalette::Window).rgb();
    // 4.5 is the contrast WCAG asks of normal text at level AA. On failure the message gives the
    // colour that was painted.
    if (dark)
        QVERIFY2(contrast(painted, background) >= 4.5, qPrintable(QColor(painted).name()));
    if (expected.isValid()) {
        // On a light scheme the colours stay as they always were.
        QCOMPARE(QColor(painted), expected);
        // Rows with a fixed colour are done here; what follows applies only to the lightened ones.
        return;
    }
    // The label's own colour (the usual link colours, the highlight) made lighter, just enough: its
    // hue kept, no more than a little over the needed contrast.
    const QColor own = state.own(palette);
    const QColor shown(painted);
    // Together with the check for at least 4.5 above, this leaves a band of 0.2. Plain white text
    // would be readable too, but falls far outside it.
    QVERIFY2(contrast(painted, background) < 4.7, qPrintable(shown.name()));
    QVERIFY(shown.red() >= own.red() && shown.green() >= own.green() && shown.blue() >= own.blue());
    // A few degrees are allowed because rounding to whole channel values shifts the hue. The three
    // own colours have hues of about 240, 271 and 210, far from where the scale wraps round to 0,
    // so a plain difference is enough.
    QVERIFY2(qAbs(shown.hslHue() - own.hslHue()) <= 6, qPrintable(shown.name()));
}

// The desktop switches colour scheme while the label is shown: the label follows at once,
// whether the window's palette or the whole application's changes.
void TestLinkLabel::schemeSwitchAtRunTime()
{
    // The application palette is shared by all tests in this program. The guard is declared before
    // the dialog, so it puts the palette back after the dialog is gone, even when a check fails
    // halfway.
    const QPalette saved = QApplication::palette();
    const auto restore = qScopeGuard([&] { QApplication::setPalette(saved); });
    const QPalette dark = scheme(QStringLiteral("dark, unreadable links"));
    QApplication::setPalette(dark);
    Dialog d(QStringLiteral("Hill Illinois"));
    const auto pointerAway =
        qScopeGuard([&] { QTest::mouseMove(d.window.get(), QPoint(400, 250)); });
    // Grabs anew at each call, which the QTRY_COMPARE checks below depend on: they evaluate it
    // again and again while events are processed, until the colour matches or time runs out.
    const auto painted = [&] {
        return QColor(paintedTextColour(d.window.get(), d.label));
    };
    const auto hover = [&](bool on) {
        QTest::mouseMove(on ? static_cast<QWidget *>(d.label) : d.window.get(),
                         on ? QPoint(5, 5) : QPoint(400, 250));
    };
    d.label->attach();
    d.show();
    QVERIFY(contrast(painted().rgb(), dark.color(QPalette::Window).rgb()) >= 4.5);

    // The application's new palette reaches the widgets through the event loop.
    QApplication::setPalette(scheme(QStringLiteral("light")));
    QTRY_COMPARE(painted(), kLinkColor);
    hover(true);
    QCOMPARE(painted(), QColor(48, 140, 198)); // the new scheme's highlight
    // Without this the next check would see the new scheme's highlight instead of its link colour.
    hover(false);

    // This time the application keeps the light palette and only the window changes, so the new
    // colour can have come only through the window.
    d.window->setPalette(scheme(QStringLiteral("dark, readable links")));
    QTRY_COMPARE(painted(), QColor(138, 180, 248));
    hover(true);
    QCOMPARE(painted(), QColor(120, 170, 255));
}

void TestLinkLabel::fitToText_data()
{
    QTest::addColumn<int>("alignment"); // 0: the label's own default
    QTest::addColumn<int>("extraWidth"); // label width minus text width, before the fit
    QTest::addColumn<int>("extraHeight");
    QTest::addColumn<int>("movedX"); // expected move of the left edge
    QTest::addColumn<int>("fittedExtraWidth"); // expected width minus text width
    QTest::addColumn<int>("movedY");
    QTest::addColumn<int>("fittedExtraHeight");

    // Each row fixes one edge or the middle. When centred, both edges move by half the difference,
    // rounded towards zero, and the odd pixel stays in the size: 41 too wide moves the left edge
    // by 20 and leaves 41 - 2 * 20 = 1 extra, while 11 too narrow moves it by -5 and leaves -11 +
    // 2 * 5 = -1.
    const int left = Qt::AlignLeft | Qt::AlignTop;
    const int right = Qt::AlignRight | Qt::AlignTop;
    const int centre = Qt::AlignHCenter | Qt::AlignTop;
    const int middle = Qt::AlignLeft | Qt::AlignVCenter;
    QTest::newRow("default keeps the top-left corner") << 0 << 40 << 30 << 0 << 0 << 0 << 0;
    QTest::newRow("left shrinks to the text") << left << 40 << 30 << 0 << 0 << 0 << 0;
    QTest::newRow("left grows to the text") << left << -15 << -5 << 0 << 0 << 0 << 0;
    QTest::newRow("right keeps the right edge") << right << 40 << 30 << 40 << 0 << 0 << 0;
    QTest::newRow("centre, even difference") << centre << 40 << 0 << 20 << 0 << 0 << 0;
    QTest::newRow("centre, odd difference ends one wider")
        << centre << 41 << 0 << 20 << 1 << 0 << 0;
    QTest::newRow("centre, text wider grows both sides") << centre << -10 << 0 << -5 << 0 << 0 << 0;
    QTest::newRow("centre, odd negative difference") << centre << -11 << 0 << -5 << -1 << 0 << 0;
    QTest::newRow("vertical centre, odd difference") << middle << 0 << 31 << 0 << 0 << 15 << 1;
    QTest::newRow("vertical centre, label lower than text")
        << middle << 0 << -9 << 0 << 0 << -4 << -1;
    QTest::newRow("centred both ways") << int(Qt::AlignCenter) << 41 << 31 << 20 << 1 << 15 << 1;
}

void TestLinkLabel::fitToText()
{
    QFETCH(int, alignment);
    QFETCH(int, extraWidth);
    QFETCH(int, extraHeight);
    QFETCH(int, movedX);
    QFETCH(int, fittedExtraWidth);
    QFETCH(int, movedY);
    QFETCH(int, fittedExtraHeight);

    const QString text = QStringLiteral("Quendro on the web");
    Dialog d(text);
    // Measured with the window's font, though the attached label uses an underlined copy: an
    // underline changes neither the advance nor the height.
    const QFontMetrics metrics(d.window->font());
    const int textWidth = metrics.horizontalAdvance(text);
    const int textHeight = metrics.height();
    const QRect before(20, 30, textWidth + extraWidth, textHeight + extraHeight);
    // The starting geometry and the alignment must both be in place before attach(), because that
    // call does the fitting.
    d.label->setGeometry(before);
    if (alignment)
        d.label->setAlignment(Qt::Alignment(alignment));

    d.label->attach();
    QCOMPARE(d.label->geometry(),
             QRect(before.x() + movedX, before.y() + movedY, textWidth + fittedExtraWidth,
                   textHeight + fittedExtraHeight));
}

void TestLinkLabel::addressAndText_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("urlBefore"); // AssignUrl before attaching; empty: no call
    QTest::addColumn<QString>("urlAfter"); // AssignUrl after attaching; empty: no call
    QTest::addColumn<QString>("shownText");
    QTest::addColumn<QString>("url");

    const QString other = QStringLiteral("https://example.org/other");
    const QString name = QStringLiteral("Quendro home");
    QTest::newRow("text is the address")
        << kAddress << QString() << QString() << kAddress << kAddress;
    QTest::newRow("empty text shows the address")
        << QString() << kAddress << QString() << kAddress << kAddress;
    QTest::newRow("name and address") << name << kAddress << QString() << name << kAddress;
    QTest::newRow("address changed after attaching, text kept")
        << name << kAddress << other << name << other;
    // Once the label is attached, its text no longer follows the address: it goes on showing the
    // old one while the tooltip and address() give the new one.
    QTest::newRow("text as address, changed after attaching")
        << kAddress << QString() << other << kAddress << other;
}

void TestLinkLabel::addressAndText()
{
    QFETCH(QString, text);
    QFETCH(QString, urlBefore);
    QFETCH(QString, urlAfter);
    QFETCH(QString, shownText);
    QFETCH(QString, url);

    Dialog d(text);
    if (!urlBefore.isEmpty())
        d.label->AssignUrl(urlBefore);
    // Until attach() an assigned address leaves no trace on the label: there is no tooltip, and an
    // empty text stays empty.
    QCOMPARE(d.label->toolTip(), QString());
    QCOMPARE(d.label->text(), text);

    d.label->attach();
    if (!urlAfter.isEmpty()) {
        // A fresh address fits the label to its text again.
        d.label->resize(400, 100);
        d.label->AssignUrl(urlAfter);
    }
    QCOMPARE(d.label->text(), shownText);
    QCOMPARE(d.label->toolTip(), url);
    QCOMPARE(d.label->address(), url);
    const QFontMetrics metrics(d.window->font());
    QCOMPARE(d.label->size(), QSize(metrics.horizontalAdvance(shownText), metrics.height()));
}

void TestLinkLabel::underline_data()
{
    // An int rather than a bool, as there are three cases: a row has to be able to make no call at
    // all, so that the default can be tested.
    QTest::addColumn<int>("before"); // ApplyUnderline before attaching: -1 none, 0 off, 1 on
    QTest::addColumn<int>("after");
    QTest::addColumn<bool>("underlined");

    QTest::newRow("underlined by default") << -1 << -1 << true;
    QTest::newRow("off before attaching") << 0 << -1 << false;
    QTest::newRow("off after attaching") << -1 << 0 << false;
    QTest::newRow("back on after attaching") << 0 << 1 << true;
}

void TestLinkLabel::underline()
{
    QFETCH(int, before);
    QFETCH(int, after);
    QFETCH(bool, underlined);

    Dialog d(kAddress);
    if (before >= 0)
        d.label->ApplyUnderline(before == 1);
    QVERIFY(!d.label->font().underline()); // a plain label until attached
    d.label->attach();
    d.show();
    if (after >= 0)
        d.label->ApplyUnderline(after == 1);

    QCOMPARE(d.label->font().underline(), underlined);
    QCOMPARE(d.label->isUnderlined(), underlined);
    // Only the underline differs from the dialog's font.
    QCOMPARE(d.label->font().pixelSize(), 20);
    QCOMPARE(d.label->font().family(), d.window->font().family());
}

void TestLinkLabel::cursor_data()
{
    QTest::addColumn<QString>("before"); // AssignCursor before attaching: "", "none", "cross"
    QTest::addColumn<QString>("after");
    QTest::addColumn<int>("shape");

    QTest::newRow("hand by default") << QString() << QString() << int(Qt::PointingHandCursor);
    QTest::newRow("given cursor wins") << "cross" << QString() << int(Qt::CrossCursor);
    QTest::newRow("given after attaching") << QString() << "cross" << int(Qt::CrossCursor);
    // Taking the cursor away after attaching must bring back the hand, not the ordinary arrow and
    // not the cross given earlier.
    QTest::newRow("none falls back to the hand") << "cross"
                                                 << "none" << int(Qt::PointingHandCursor);
    QTest::newRow("none before attaching") << "none" << QString() << int(Qt::PointingHandCursor);
}

void TestLinkLabel::cursor()
{
    QFETCH(QString, before);
    QFETCH(QString, after);
    QFETCH(int, shape);

    // An empty string matches neither branch, so the label's cursor is not assigned at all; that
    // differs from "none", which passes an explicit nullopt.
    const auto assign = [](CLinkLabel *label, const QString &what) {
        if (what == QLatin1String("none"))
            label->AssignCursor(std::nullopt);
        else if (what == QLatin1String("cross"))
            label->AssignCursor(QCursor(Qt::CrossCursor));
    };
    Dialog d(kAddress);
    assign(d.label, before);
    // Qt sets this attribute when a widget is given a cursor of its own. A cursor assigned early
    // is therefore remembered by the label but not yet applied.
    QVERIFY(!d.label->testAttribute(Qt::WA_SetCursor)); // a plain label until attached
    d.label->attach();
    assign(d.label, after);
    QCOMPARE(int(d.label->cursor().shape()), shape);
}

void TestLinkLabel::click_data()
{
    QTest::addColumn<bool>("attach");
    QTest::addColumn<bool>("releaseInside");
    QTest::addColumn<bool>("clicked");

    QTest::newRow("emits its address") << true << true << true;
    QTest::newRow("released off the label is no click") << true << false << false;
    QTest::newRow("not attached, no link") << false << true << false;
}

// A click only says so: the label opens nothing, shows nothing and leaves its visited state
// to whoever opens the address.
void TestLinkLabel::click()
{
    QFETCH(bool, attach);
    QFETCH(bool, releaseInside);
    QFETCH(bool, clicked);

    // Put in place before any click, so that the check at the end can tell whether xdg-open was
    // run.
    desk.installTools();
    Dialog d(kAddress);
    QSignalSpy spy(d.label, &CLinkLabel::linkClicked);
    if (attach)
        d.label->attach();
    d.show();

    // Press and release are sent separately so that the release can land elsewhere; x = -10 is
    // left of the label's edge.
    QTest::mousePress(d.label, Qt::LeftButton, {}, QPoint(3, 3));
    if (releaseInside)
        QTest::mouseRelease(d.label, Qt::LeftButton, {}, QPoint(4, 4));
    else
        QTest::mouseRelease(d.label, Qt::LeftButton, {}, QPoint(-10, 4));

    QCOMPARE(spy.size(), clicked ? 1 : 0);
    if (clicked)
        QCOMPARE(spy.at(0).at(0).toString(), kAddress);
    QVERIFY(!desk.ran(QStringLiteral("xdg-open")));
    QVERIFY(!d.label->isVisited());
}

void TestLinkLabel::keyboard_data()
{
    QTest::addColumn<int>("key");
    QTest::addColumn<bool>("clicked");

    QTest::newRow("Return") << int(Qt::Key_Return) << true;
    QTest::newRow("Enter") << int(Qt::Key_Enter) << true;
    QTest::newRow("Space") << int(Qt::Key_Space) << true;
    // A key that must not activate the link; without this row, a label that reacted to any key
    // would pass.
    QTest::newRow("a letter") << int(Qt::Key_A) << false;
}

void TestLinkLabel::keyboard()
{
    QFETCH(int, key);
    QFETCH(bool, clicked);

    Dialog d(kAddress);
    d.label->attach();
    QSignalSpy spy(d.label, &CLinkLabel::linkClicked);
    d.show();
    QTest::keyClick(d.label, Qt::Key(key));
    QCOMPARE(spy.size(), clicked ? 1 : 0);
}

void TestLinkLabel::heldKeyOpensOnce_data()
{
    QTest::addColumn<int>("key");
    QTest::addColumn<QString>("text"); // what the key types
    QTest::newRow("Return") << int(Qt::Key_Return) << QStringLiteral("\r");
    QTest::newRow("Space") << int(Qt::Key_Space) << QStringLiteral(" ");
}

// A key held down on a focused link: the first press opens it, the auto-repeated ones that
// follow (a release and a press each, marked as repeats) do not.
void TestLinkLabel::heldKeyOpensOnce()
{
    QFETCH(int, key);
    QFETCH(QString, text);
    Dialog d(kAddress);
    d.label->attach();
    QSignalSpy spy(d.label, &CLinkLabel::linkClicked);
    d.show();
    // The events are built by hand because the last argument marks a repeat, which keyClick() does
    // not offer. sendEvent() delivers at once, so the order below is the order the label sees.
    const auto send = [&](QEvent::Type type, bool repeat) {
        QKeyEvent event(type, key, Qt::NoModifier, text, repeat);
        QApplication::sendEvent(d.label, &event);
    };
    send(QEvent::KeyPress, false);
    // One real press, five repeated release and press pairs and one real release make twelve
    // events, and a single signal may come of them.
    for (int i = 0; i < 5; ++i) {
        send(QEvent::KeyRelease, true);
        send(QEvent::KeyPress, true);
    }
    send(QEvent::KeyRelease, false);
    QCOMPARE(spy.size(), 1);
}

void TestLinkLabel::tabReachesTheLink()
{
    Dialog d(kAddress);
    auto *button = new QPushButton(QStringLiteral("OK"), d.window.get());
    button->setGeometry(20, 200, 80, 30);
    QWidget::setTabOrder(button, d.label);
    QCOMPARE(d.label->focusPolicy(), Qt::NoFocus); // a plain label is skipped
    d.label->attach();
    d.show();
    // A widget has keyboard focus only while its window is the active one, so hasFocus() below
    // would be false without this and the wait after it.
    QApplication::setActiveWindow(d.window.get());
    QVERIFY(QTest::qWaitForWindowActive(d.window.get()));
    button->setFocus();
    QTest::keyClick(button, Qt::Key_Tab);
    QVERIFY(d.label->hasFocus());
}

void TestLinkLabel::accessibleAsLink()
{
    Dialog d(QStringLiteral("Quendro home"));
    d.label->AssignUrl(kAddress);
    // Asked for before attaching to show that a plain label is announced as static text, even with
    // an address already assigned.
    QAccessibleInterface *plain = QAccessible::queryAccessibleInterface(d.label);
    QVERIFY(plain);
    QCOMPARE(plain->role(), QAccessible::StaticText);

    d.label->attach();
    QSignalSpy spy(d.label, &CLinkLabel::linkClicked);
    // Queried again now that the label is attached, and used for all the checks that follow.
    QAccessibleInterface *link = QAccessible::queryAccessibleInterface(d.label);
    QCOMPARE(link->role(), QAccessible::Link);
    QCOMPARE(link->text(QAccessible::Name), QStringLiteral("Quendro home"));
    QCOMPARE(link->text(QAccessible::Description), kAddress);
    QVERIFY(link->state().focusable);
    QAccessibleActionInterface *actions = link->actionInterface();
    QVERIFY(actions);
    QVERIFY(actions->actionNames().contains(QAccessibleActionInterface::pressAction()));
    // Stands for a screen reader activating the link: it has to give the same signal, with the
    // same address, as a click or a key.
    actions->doAction(QAccessibleActionInterface::pressAction());
    QCOMPARE(spy.size(), 1);
    QCOMPARE(spy.at(0).at(0).toString(), kAddress);
    // Activating the link does not count as visiting it; the accessible state changes only when
    // MarkVisited() is called. state() is asked again each time because it returns a value, not a
    // live view.
    QVERIFY(!link->state().traversed);
    d.label->MarkVisited(true);
    QVERIFY(link->state().traversed);
}

// Creates the QApplication that widgets, palettes and grabbing need. The moc file is included
// after it because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_MAIN(TestLinkLabel)
#include "tst_linklabel.moc"
