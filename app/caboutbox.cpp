#include "app/caboutbox.h"

#include "app/cmaindialog.h"
#include "app/dialogunits.h"
#include "core/userinterface.h"
#include "launch/launcherror.h"
#include "linklabel/clinklabel.h"
#include "quendroconfig.h"

#include <QFontMetrics>
#include <QIcon>
#include <QLabel>
#include <QPushButton>

namespace {

const QString kAuthor = QStringLiteral("Ana Nym");
const QString kFirstThanks = QStringLiteral("Tess Ting");
const QString kSecondThanks = QStringLiteral("Rhea Viewer");

// A rectangle in dialog units: where a control sits in the box's template.
struct Slot {
    QWidget *control;
    int x, y, width, height;
};

} // namespace

CAboutBox::CAboutBox(UserInterface &ui, QWidget *parent) : QDialog(parent), ui(ui)
{
    // A fixed-size box with a title and a close box, and no other buttons in its frame.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
    setWindowTitle(QStringLiteral("A propos de Quendro"));
    setObjectName(QStringLiteral("IDD_ABOUT"));

    const auto makeLabel = [this](const QString &text, const char *name) {
        auto *label = new QLabel(text, this);
        label->setObjectName(QLatin1String(name));
        label->setTextFormat(Qt::PlainText);
        label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        return label;
    };

    // Created in the order of the box's template, which is also the tab order.
    okButton = new QPushButton(QStringLiteral("OK"), this);
    okButton->setObjectName(QStringLiteral("IDOK"));
    okButton->setProperty("controlId", int(IDOK));
    okButton->setDefault(true);
    connect(okButton, &QPushButton::clicked, this, &QDialog::accept);

    creditLine = makeLabel(QStringLiteral("Quendro 1.0 by ") + kAuthor + QStringLiteral(" for"),
                           "creditLine");

    picture = makeLabel(QString(), "picture");
    QIcon art;
    art.addFile(QStringLiteral(":/res/about/about.png"), QSize(52, 68));
    art.addFile(QStringLiteral(":/res/about/about@2x.png"), QSize(104, 136));
    // Shown at its own size: the sharper copy on a high-density screen, never stretched.
    const QPixmap pixmap = art.pixmap(QSize(52, 68), devicePixelRatioF());
    picture->setPixmap(pixmap);
    picture->setFixedSize(pixmap.deviceIndependentSize().toSize());
    picture->setAccessibleName(QStringLiteral("Quendro"));
    picture->setAccessibleDescription(QStringLiteral(
        "Picture: a page with a sound wave and an arrow, a sound file being converted"));

    thanksLine = makeLabel(QStringLiteral("Thanks to ") + kFirstThanks + QStringLiteral(" and ") +
                               kSecondThanks,
                           "thanksLine");

    pageLink = new CLinkLabel(pageAddress(), this);
    pageLink->setObjectName(QStringLiteral("IDC_PAGE_LINK"));
    pageLink->setProperty("controlId", int(IDC_PAGE_LINK));

    visitText = makeLabel(QStringLiteral("Visit"), "visitText");
    updatesText = makeLabel(QStringLiteral("for updates."), "updatesText");

    siteLink = new CLinkLabel(siteAddress(), this);
    siteLink->setObjectName(QStringLiteral("IDC_SITE_LINK"));
    siteLink->setProperty("controlId", int(IDC_SITE_LINK));
    for (CLinkLabel *link : {siteLink, pageLink})
        connect(link, &CLinkLabel::linkClicked, this, [this, link] { OnLinkClicked(link); });
    connect(&launch, &LaunchJob::finished, this, &CAboutBox::launchFinished);

    layoutControls();
}

CAboutBox::~CAboutBox() = default;

void CAboutBox::layoutControls()
{
    const Slot placements[] = {
        {okButton, 93, 58, 50, 14},    {creditLine, 46, 10, 88, 8}, {picture, 7, 7, 35, 42},
        {thanksLine, 46, 22, 85, 8},   {pageLink, 65, 34, 124, 8},  {visitText, 46, 34, 14, 8},
        {updatesText, 191, 34, 38, 8}, {siteLink, 136, 10, 90, 8},
    };
    for (const Slot &s : placements) {
        const QPoint topLeft = dialogUnitsToPixels(font(), s.x, s.y);
        QSize size(dialogUnitsToPixels(font(), s.width, s.height).x(),
                   dialogUnitsToPixels(font(), s.width, s.height).y());
        if (s.control == picture) {
            size = picture->size(); // the rectangle only places the picture's corner
        } else if (auto *link = qobject_cast<CLinkLabel *>(s.control); link && link->isAttached()) {
            size = link->size(); // fitted to its text
        } else if (qobject_cast<QLabel *>(s.control)) {
            size = size.expandedTo(s.control->sizeHint()); // a text is never clipped
        }
        s.control->setGeometry(QRect(topLeft, size));
    }

    // With a font wider than the template's, a text may run into the next one on its line:
    // that one then starts a space further on, and the box grows rather than clip a line.
    QLabel *const lines[][3] = {{creditLine, siteLink, nullptr},
                                {thanksLine, nullptr, nullptr},
                                {visitText, pageLink, updatesText}};
    const int space = fontMetrics().horizontalAdvance(QLatin1Char(' '));
    const int margin = dialogUnitsToPixels(font(), 7, 0).x();
    int width = dialogUnitsToPixels(font(), 236, 0).x();
    for (const auto &line : lines) {
        int end = 0;
        for (QLabel *label : line) {
            if (!label)
                break;
            if (end > 0 && label->x() < end + space)
                label->move(end + space, label->y());
            // Where its text ends: a plain label may be wider than its text.
            end = label->x() + label->fontMetrics().horizontalAdvance(label->text());
        }
        width = qMax(width, end + margin);
    }
    okButton->move((width - okButton->width()) / 2, okButton->y());
    setFixedSize(width, dialogUnitsToPixels(font(), 0, 79).y());
}

int CAboutBox::DoModal()
{
    OnInitDialog();
    return exec();
}

void CAboutBox::DoDataExchange()
{
    siteLink->attach();
    pageLink->attach();
}

bool CAboutBox::OnInitDialog()
{
    if (initialised)
        return true;
    initialised = true;
    DoDataExchange();
    const auto setUp = [](CLinkLabel *link, const QString &address) {
        link->AssignUrl(address);
        link->ApplyUnderline(false);
        // The program ships no link cursor of its own: the label's hand cursor it is.
        link->AssignCursor(std::nullopt);
    };
    setUp(pageLink, pageAddress());
    setUp(siteLink, siteAddress());
    layoutControls();
    okButton->setFocus();
    return true;
}

void CAboutBox::OnLinkClicked(CLinkLabel *link)
{
    // The launch runs as a job, so that a click, or a screen reader's action, returns at once;
    // one launch at a time, and clicks meanwhile start nothing.
    if (launch.isRunning())
        return;
    launchingLink = link;
    launch.start(link->address());
}

void CAboutBox::launchFinished(LaunchResult result)
{
    CLinkLabel *link = launchingLink;
    launchingLink = nullptr;
    // A failed launch also takes a visited colour back.
    link->MarkVisited(result.opened());
    if (!result.opened()) {
        ui.beep();
        ShowLaunchError(ui, result, this);
    }
}

QString CAboutBox::menuText()
{
    return QStringLiteral("&A propos de Quendro...");
}

QString CAboutBox::siteAddress()
{
    return QStringLiteral(QUENDRO_SITE_ADDRESS);
}

QString CAboutBox::pageAddress()
{
    return QStringLiteral(QUENDRO_PAGE_ADDRESS);
}
