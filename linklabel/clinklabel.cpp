#include "linklabel/clinklabel.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QStyle>
#include <QStyleOptionFocusRect>

#include <algorithm>
#include <cmath>

namespace {

// Contrast of text against its background, as the web's accessibility guidelines (WCAG 2)
// measure it: from 1 (none) to 21 (black on white); 4.5 makes body text readable.
double relativeLuminance(const QColor &c)
{
    const auto linear = [](int channel) {
        const double v = channel / 255.0;
        return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * linear(c.red()) + 0.7152 * linear(c.green()) + 0.0722 * linear(c.blue());
}

double contrast(const QColor &a, const QColor &b)
{
    const double la = relativeLuminance(a);
    const double lb = relativeLuminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

constexpr double kReadableContrast = 4.5;

// A dark background: white text stands out on it more than black text does. White then
// always reaches kReadableContrast on it.
bool isDark(const QColor &background)
{
    return contrast(background, Qt::white) > contrast(background, Qt::black);
}

// colour mixed with the least white (in steps of 1/256) that makes it readable on a dark
// background.
QColor lightenedUntilReadable(const QColor &colour, const QColor &background)
{
    const auto mix = [&colour](int white) {
        const auto channel = [white](int v) {
            return v + (255 - v) * white / 256;
        };
        return QColor(channel(colour.red()), channel(colour.green()), channel(colour.blue()));
    };
    if (contrast(colour, background) >= kReadableContrast)
        return colour;
    int low = 0; // not readable
    int high = 256; // white: readable
    while (high - low > 1) {
        const int mid = (low + high) / 2;
        if (contrast(mix(mid), background) >= kReadableContrast)
            high = mid;
        else
            low = mid;
    }
    return mix(high);
}

// The colour a link shows in: its own on a light background, as always; on a dark one the
// colour scheme's own when that is readable, else its own lightened until it is.
QColor readableColour(const QColor &own, const QColor &scheme, const QColor &background)
{
    if (!isDark(background))
        return own;
    if (contrast(scheme, background) >= kReadableContrast)
        return scheme;
    return lightenedUntilReadable(own, background);
}

// Assistive technology sees an attached label as a link, named by its text, described by its
// address, with a press action that opens it.
class LinkLabelAccessible final : public QAccessibleWidget {
public:
    explicit LinkLabelAccessible(CLinkLabel *label)
        : QAccessibleWidget(label, QAccessible::Link) { }

    CLinkLabel *label() const { return static_cast<CLinkLabel *>(widget()); }

    QAccessible::Role role() const override
    {
        return label()->isAttached() ? QAccessible::Link : QAccessible::StaticText;
    }

    QAccessible::State state() const override
    {
        QAccessible::State s = QAccessibleWidget::state();
        if (label()->isAttached()) {
            s.linked = true;
            s.traversed = label()->isVisited();
        }
        return s;
    }

    QString text(QAccessible::Text t) const override
    {
        const CLinkLabel *l = label();
        switch (t) {
        case QAccessible::Name:
            return l->accessibleName().isEmpty() ? l->text() : l->accessibleName();
        case QAccessible::Description:
            if (!l->accessibleDescription().isEmpty() || !l->isAttached())
                return l->accessibleDescription();
            return l->address();
        default:
            return QAccessibleWidget::text(t);
        }
    }

    QStringList actionNames() const override
    {
        QStringList names = QAccessibleWidget::actionNames();
        if (label()->isAttached())
            names.prepend(pressAction());
        return names;
    }

    void doAction(const QString &name) override
    {
        if (name == pressAction() && label()->isAttached())
            label()->OnLinkClicked();
        else
            QAccessibleWidget::doAction(name);
    }
};

QAccessibleInterface *linkLabelAccessibleFactory(const QString &className, QObject *object)
{
    if (className == QLatin1String("CLinkLabel") && object && object->isWidgetType())
        return new LinkLabelAccessible(static_cast<CLinkLabel *>(object));
    return nullptr;
}

void notifyAccessibility(CLinkLabel *label, QAccessible::Event event)
{
    QAccessibleEvent e(label, event);
    QAccessible::updateAccessibility(&e);
}

} // namespace

CLinkLabel::CLinkLabel(const QString &text, QWidget *parent)
    : QLabel(text, parent), linkColor(0, 0, 238), visitedColor(85, 26, 139),
      hoverColor(palette().color(QPalette::Highlight))
{
    static const bool factoryInstalled = [] {
        QAccessible::installFactory(linkLabelAccessibleFactory);
        return true;
    }();
    Q_UNUSED(factoryInstalled);

    // The text is an address or a name, never markup.
    setTextFormat(Qt::PlainText);
    // Placed at its top-left corner unless the dialog asks for centring or right alignment.
    setAlignment(Qt::AlignLeft | Qt::AlignTop);
}

CLinkLabel::~CLinkLabel() = default;

void CLinkLabel::attach()
{
    if (attached)
        return;
    attached = true;
    setFocusPolicy(Qt::TabFocus);

    if (url.isEmpty())
        url = text();
    if (text().isEmpty())
        setText(url);

    linkFont = font();
    linkFont.setUnderline(underlined);
    setFont(linkFont);

    FitWindowToText();
    LoadHandCursor();
    updateCursor();
    setToolTip(url);
    update();
    notifyAccessibility(this, QAccessible::ObjectReorder);
}

void CLinkLabel::AssignUrl(const QString &text)
{
    url = text;
    if (!attached)
        return;
    FitWindowToText();
    setToolTip(url);
    notifyAccessibility(this, QAccessible::DescriptionChanged);
}

void CLinkLabel::MarkVisited(bool flag)
{
    visited = flag;
    if (attached)
        update();
}

void CLinkLabel::ApplyUnderline(bool flag)
{
    underlined = flag;
    if (!attached)
        return;
    QFont f = font();
    f.setUnderline(flag);
    linkFont = f;
    setFont(linkFont);
    update();
}

void CLinkLabel::AssignCursor(std::optional<QCursor> cursor)
{
    linkCursor = std::move(cursor);
    if (!linkCursor)
        LoadHandCursor();
    if (attached)
        updateCursor();
}

QColor CLinkLabel::textColor() const
{
    const QPalette &pal = palette();
    const QColor background = pal.color(backgroundRole());
    if (hovering)
        return readableColour(hoverColor, pal.color(QPalette::Highlight), background);
    if (visited)
        return readableColour(visitedColor, pal.color(QPalette::LinkVisited), background);
    return readableColour(linkColor, pal.color(QPalette::Link), background);
}

void CLinkLabel::OnLinkClicked()
{
    // The label opens nothing itself: the dialog that placed it decides, and marks it
    // visited once the address was handed over.
    emit linkClicked(url);
}

void CLinkLabel::FitWindowToText()
{
    if (!attached || !fitToText)
        return;

    QRect r = geometry(); // already in the parent's coordinates
    const QFontMetrics metrics(linkFont);
    const int textWidth = metrics.horizontalAdvance(text());
    const int textHeight = metrics.height();

    // Both edges move by the same half, truncated toward zero; a negative half grows the
    // label.
    int top = r.top();
    int height = r.height();
    if (alignment() & Qt::AlignVCenter) {
        const int dy = (height - textHeight) / 2;
        top += dy;
        height -= 2 * dy;
    } else {
        height = textHeight;
    }

    int left = r.left();
    int width = r.width();
    if (alignment() & Qt::AlignHCenter) {
        const int dx = (width - textWidth) / 2;
        left += dx;
        width -= 2 * dx;
    } else if (alignment() & Qt::AlignRight) {
        left += width - textWidth;
        width = textWidth;
    } else {
        width = textWidth;
    }

    setGeometry(left, top, width, height);
}

void CLinkLabel::LoadHandCursor()
{
    if (linkCursor)
        return;
    linkCursor = QCursor(Qt::PointingHandCursor);
}

void CLinkLabel::updateCursor()
{
    if (linkCursor)
        setCursor(*linkCursor);
    else
        unsetCursor();
}

void CLinkLabel::paintEvent(QPaintEvent *event)
{
    if (!attached) {
        QLabel::paintEvent(event);
        return;
    }
    // The colour is chosen at paint time from the state: hover, then visited, then link.
    // Nothing is filled, so the dialog's background shows through.
    QPainter painter(this);
    drawFrame(&painter);
    QPalette pal = palette();
    const QColor color = textColor();
    pal.setColor(QPalette::Active, foregroundRole(), color);
    pal.setColor(QPalette::Inactive, foregroundRole(), color);
    style()->drawItemText(&painter, contentsRect(),
                          int(QStyle::visualAlignment(layoutDirection(), alignment())), pal,
                          isEnabled(), text(), foregroundRole());
    if (hasFocus()) {
        QStyleOptionFocusRect option;
        option.initFrom(this);
        style()->drawPrimitive(QStyle::PE_FrameFocusRect, &option, &painter, this);
    }
}

void CLinkLabel::changeEvent(QEvent *event)
{
    QLabel::changeEvent(event);
    // A new colour scheme: the highlight is the new one's, and every colour is chosen anew
    // against the new background at the next paint.
    if (event->type() == QEvent::PaletteChange) {
        hoverColor = palette().color(QPalette::Highlight);
        update();
    }
}

void CLinkLabel::enterEvent(QEnterEvent *event)
{
    QLabel::enterEvent(event);
    if (!attached)
        return;
    hovering = true;
    repaint();
}

void CLinkLabel::leaveEvent(QEvent *event)
{
    QLabel::leaveEvent(event);
    if (!attached || !hovering)
        return;
    hovering = false;
    repaint();
}

void CLinkLabel::mousePressEvent(QMouseEvent *event)
{
    if (!attached || event->button() != Qt::LeftButton) {
        QLabel::mousePressEvent(event);
        return;
    }
    pressed = true;
    event->accept();
}

void CLinkLabel::mouseReleaseEvent(QMouseEvent *event)
{
    if (!attached || event->button() != Qt::LeftButton || !pressed) {
        QLabel::mouseReleaseEvent(event);
        return;
    }
    pressed = false;
    event->accept();
    // A press dragged off the label before release is no click.
    if (rect().contains(event->position().toPoint()))
        OnLinkClicked();
}

void CLinkLabel::keyPressEvent(QKeyEvent *event)
{
    const int key = event->key();
    if (!attached || (key != Qt::Key_Return && key != Qt::Key_Enter && key != Qt::Key_Space)) {
        QLabel::keyPressEvent(event);
        return;
    }
    event->accept();
    if (!event->isAutoRepeat())
        OnLinkClicked();
}
