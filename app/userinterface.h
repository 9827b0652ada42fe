#pragma once

#include <QString>

#include <optional>

class QWidget;

enum class MessageIcon { None, Error, Exclamation };
enum class MessageButtons { Ok, YesNo };
enum class MessageAnswer { Ok, Yes, No };

// Everything the program asks of the user goes through this one interface, so that tests
// can script the answers and read back exactly what was shown.
class UserInterface {
public:
    virtual ~UserInterface() = default;

    // A modal box owned by owner (none: a box of its own). details, when not empty, is
    // offered behind a "Show Details" button.
    virtual MessageAnswer showMessage(QWidget *owner, const QString &text, const QString &caption,
                                      MessageIcon icon, MessageButtons buttons,
                                      const QString &details = QString()) = 0;

    // A modal chooser for an existing folder; nullopt when cancelled.
    virtual std::optional<QString> chooseFolder(QWidget *owner, const QString &title) = 0;

    // A modal chooser for one existing file, offering the single filter label (pattern);
    // returns the full path, nullopt when cancelled.
    virtual std::optional<QString> chooseFile(QWidget *owner, const QString &filterLabel,
                                              const QString &pattern) = 0;

    // The desktop's warning sound.
    virtual void beep() = 0;

    // The interface in use: the real one unless a test installed another.
    static UserInterface &instance();
    // Installs ui (not owned); nullptr restores the real one.
    static void install(UserInterface *ui);

    // Caption of boxes that name no caption of their own: the program file's name without
    // its extension.
    static QString applicationCaption();
};

// Modal Qt widgets: QMessageBox and QFileDialog.
class QtUserInterface final : public UserInterface {
public:
    MessageAnswer showMessage(QWidget *owner, const QString &text, const QString &caption,
                              MessageIcon icon, MessageButtons buttons,
                              const QString &details) override;
    std::optional<QString> chooseFolder(QWidget *owner, const QString &title) override;
    std::optional<QString> chooseFile(QWidget *owner, const QString &filterLabel,
                                      const QString &pattern) override;
    void beep() override;
};
