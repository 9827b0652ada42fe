#include "app/boxsizing.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDialogButtonBox>
#include <QEvent>
#include <QFileDialog>
#include <QFontMetrics>
#include <QLabel>
#include <QLayout>
#include <QScopedValueRollback>
#include <QScreen>
#include <QTextDocument>
#include <QTextLayout>

#include <algorithm>
#include <cmath>

namespace {

int lineHeight(const QWidget *window)
{
    return QFontMetrics(window->font()).height();
}

// Where the window's frame stands on its screen once it is at size.
QRect frameAt(const QWidget *window, const QSize &size)
{
    const QRect frame = window->frameGeometry();
    const QRect inside = window->geometry();
    const QMargins margins(inside.left() - frame.left(), inside.top() - frame.top(),
                           frame.right() - inside.right(), frame.bottom() - inside.bottom());
    return QRect(inside.topLeft(), size).marginsAdded(margins);
}

// Moves the window, about to take size, so that its frame lies within its screen's
// available area, as near as it can to where it was centred.
void placeOnScreen(QWidget *window, const QSize &size)
{
    const QScreen *screen = window->screen();
    if (!screen)
        return;
    const QRect room = screen->availableGeometry();
    QRect frame = frameAt(window, size);
    frame.moveCenter(frameAt(window, window->size()).center());
    frame.moveLeft(qMax(room.left(), qMin(frame.left(), room.right() - frame.width() + 1)));
    frame.moveTop(qMax(room.top(), qMin(frame.top(), room.bottom() - frame.height() + 1)));
    window->move(frame.topLeft());
}

// One paragraph laid out as a label lays out its text, at a line width: its lines, as the
// positions where each starts.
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

// Whether the text, wrapped at width, breaks only where it has to: at a space, or inside a
// word that is wider than a line; and whether no line holds nothing but punctuation (the
// "?" of a question after its space).
bool breaksWell(const QString &text, const QFont &font, int width)
{
    const QFontMetricsF metrics(font);
    for (const QString &paragraph : text.split(QLatin1Char('\n'))) {
        const QList<int> starts = lineStarts(paragraph, font, width);
        for (int i = 0; i < starts.size(); ++i) {
            const int end = i + 1 < starts.size() ? starts[i + 1] : int(paragraph.size());
            const QString line = paragraph.mid(starts[i], end - starts[i]).trimmed();
            if (!line.isEmpty() && std::all_of(line.begin(), line.end(), [](QChar c) {
                    return c.isPunct() || c.isSymbol() || c.isSpace();
                }))
                return false;
            if (i == 0)
                continue;
            const int at = starts[i];
            if (paragraph[at - 1].isSpace())
                continue;
            int first = at;
            while (first > 0 && !paragraph[first - 1].isSpace())
                --first;
            int last = at;
            while (last < paragraph.size() && !paragraph[last].isSpace())
                ++last;
            if (metrics.horizontalAdvance(paragraph.mid(first, last - first)) <= width)
                return false; // a word broken that would have fitted on a line of its own
        }
    }
    return true;
}

// The width of the text's longest paragraph, unwrapped.
int naturalWidth(const QString &text, const QFont &font)
{
    const QFontMetricsF metrics(font);
    qreal widest = 0;
    for (const QString &paragraph : text.split(QLatin1Char('\n')))
        widest = qMax(widest, metrics.horizontalAdvance(paragraph));
    return int(std::ceil(widest));
}

} // namespace

QSize windowRoom(const QWidget *window)
{
    const QScreen *screen = window->screen();
    const QSize available = screen ? screen->availableGeometry().size() : QSize(640, 480);
    const int h = lineHeight(window);
    // Before it is first shown a window has no frame yet: allow for a title bar and borders.
    const QSize frame =
        (window->frameGeometry().size() - window->size()).expandedTo(QSize(h, 3 * h));
    return available - frame;
}

int captionRoom(const QWidget *window)
{
    QFont font = QApplication::font("QMdiSubWindowTitleBar");
    font.setBold(true); // many desktops draw titles in bold
    const QFontMetrics metrics(font);
    // Three buttons at the right, each about five thirds of a line wide. Qt's decorations
    // on Wayland centre the caption over the whole bar, so the buttons' room counts on both
    // sides of it.
    const int buttons = 3 * (metrics.height() * 5 / 3) + metrics.height() / 2;
    return metrics.horizontalAdvance(window->windowTitle()) + 2 * buttons;
}

FittedMessageBox::FittedMessageBox(QWidget *parent) : QMessageBox(parent) { }

void FittedMessageBox::showEvent(QShowEvent *event)
{
    QMessageBox::showEvent(event); // Qt sizes the box
    if (!connected) {
        connected = true;
        // "Show Details..." has Qt size the box again; it is fitted again after.
        for (QAbstractButton *button : buttons()) {
            if (buttonRole(button) == QMessageBox::ActionRole)
                connect(button, &QAbstractButton::clicked, this, &FittedMessageBox::fit);
        }
    }
    fit();
}

void FittedMessageBox::changeEvent(QEvent *event)
{
    QMessageBox::changeEvent(event); // a new font or style: Qt sizes the box again
    if (isVisible() &&
        (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange ||
         event->type() == QEvent::ApplicationFontChange))
        fit();
}

void FittedMessageBox::resizeEvent(QResizeEvent *event)
{
    QMessageBox::resizeEvent(event);
    // Qt sizes the box again on its own occasions (a layout request, the details shown):
    // it is fitted again, from Qt's new size.
    if (!fitting && fitted.isValid() && size() != fitted && isVisible())
        fit();
}

void FittedMessageBox::fit()
{
    const QScopedValueRollback guard(fitting, true);
    auto *label = findChild<QLabel *>(QStringLiteral("qt_msgbox_label"));
    auto *buttonBox = findChild<QDialogButtonBox *>();
    if (!label || !layout() || !buttonBox)
        return;
    // Lay the children out at the size Qt chose, to learn what lies beside the text.
    layout()->activate();
    layout()->setGeometry(contentsRect());
    const int beside = width() - label->width();
    const int chosenByQt = label->width();

    const QString text = label->text();
    const QFont font = label->font();
    const QSize room = windowRoom(this);
    const QMargins margins = layout()->contentsMargins();
    const int narrowest =
        qMax(captionRoom(this),
             buttonBox->minimumSizeHint().width() + margins.left() + margins.right()) -
        beside;
    const int widest = qMax(room.width() - beside, 1);
    const int natural = naturalWidth(text, font);

    int width = qMin(qMax(chosenByQt, narrowest), widest);
    if (natural > width && !breaksWell(text, font, width)) {
        // Qt's width breaks a word that would fit on a line, or leaves a mark alone: the
        // nearest narrower width that does not, else the nearest wider one.
        int found = 0;
        for (int w = width - 1; w >= qMax(narrowest, width / 2) && !found; --w) {
            if (breaksWell(text, font, w))
                found = w;
        }
        for (int w = width + 1; w <= qMin(natural, widest) && !found; ++w) {
            if (breaksWell(text, font, w))
                found = w;
        }
        width = found ? found : qMin(natural, widest);
    }
    width = qMax(width, qMin(narrowest, widest));

    label->setWordWrap(natural > width);
    // A word wider than the box breaks where it must, and no other word with it (Qt turns
    // a label that cannot fit to breaking anywhere).
    for (QTextDocument *document : label->findChildren<QTextDocument *>()) {
        QTextOption option = document->defaultTextOption();
        if (option.wrapMode() == QTextOption::WrapAnywhere) {
            option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
            document->setDefaultTextOption(option);
        }
    }
    const int boxWidth = width + beside;
    layout()->activate();
    int height = layout()->hasHeightForWidth() ? layout()->totalHeightForWidth(boxWidth)
                                               : layout()->totalMinimumSize().height();
    height = qMin(height, room.height());
    const QSize size(boxWidth, height);
    placeOnScreen(this, size);
    fitted = size;
    setFixedSize(size);
}

namespace {

class ScreenKeeper final : public QObject {
public:
    using QObject::QObject;
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Show) {
            auto *window = static_cast<QWidget *>(watched);
            const QSize room = windowRoom(window);
            if (window->width() > room.width() || window->height() > room.height()) {
                // Its own minimum may be larger than a small screen: the screen wins.
                window->setMinimumSize(window->minimumSize().boundedTo(room));
                const QSize size = window->size().boundedTo(room);
                placeOnScreen(window, size);
                window->resize(size);
            }
        }
        return false;
    }
};

} // namespace

void keepOnScreen(QFileDialog *dialog)
{
    dialog->installEventFilter(new ScreenKeeper(dialog));
}
