#pragma once

#include "launch/launchjob.h"

#include <QDialog>

class CLinkLabel;
class QLabel;
class QPushButton;
class UserInterface;

// The About box: the picture, the program's name and version with the credit, the thanks,
// and two links, the maker's site and the program's page there. A new box, with new and
// therefore unvisited links, is made for every showing.
class CAboutBox : public QDialog {
    Q_OBJECT
public:
    enum ControlId { IDOK = 1, IDC_PAGE_LINK = 1004, IDC_SITE_LINK = 1005 };
    enum StringId { IDS_ABOUT_MENU = 101 };

    explicit CAboutBox(UserInterface &ui, QWidget *parent = nullptr);
    ~CAboutBox() override;

    // Runs the initialisation, then the box's own modal loop.
    int DoModal();
    // Binds and sets up the links; a test may call it and show the box without a modal loop.
    bool OnInitDialog();

    // String IDS_ABOUT_MENU: the text of the About item in the main window's menu.
    static QString menuText();

    static QString siteAddress();
    static QString pageAddress();

    // A click on one of the links: starts opening its address and returns; when the launch
    // has ended, the link is marked visited, or a box says why not.
    void OnLinkClicked(CLinkLabel *link);

private:
    void launchFinished(LaunchResult result);
    void DoDataExchange();
    void layoutControls();

    CLinkLabel *siteLink = nullptr;
    CLinkLabel *pageLink = nullptr;
    QPushButton *okButton = nullptr;
    QLabel *creditLine = nullptr;
    QLabel *picture = nullptr;
    QLabel *thanksLine = nullptr;
    QLabel *visitText = nullptr;
    QLabel *updatesText = nullptr;
    UserInterface &ui;
    bool initialised = false;
    LaunchJob launch;
    CLinkLabel *launchingLink = nullptr; // the link whose launch is on
};
