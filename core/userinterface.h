#pragma once

#include <QString>

#include <optional>

class QWidget;

enum class MessageIcon { None, Error, Exclamation };
enum class MessageButtons { Ok, YesNo };
enum class MessageAnswer { Ok, Yes, No };

// Everything the program asks of the user goes through this one interface: the application
// hands its one instance to the objects that need it, and tests hand them a scripted one
// that records exactly what was shown. The owner is only passed on (boxes are placed over
// it), so this layer needs no widgets of its own.
class UserInterface {
public:
    virtual ~UserInterface() = default;

    // A modal box owned by owner (none: a box of its own). details, when not empty, is
    // offered behind a "Show Details" button.
    virtual MessageAnswer showMessage(QWidget *owner, const QString &text, const QString &caption,
                                      MessageIcon icon, MessageButtons buttons,
                                      const QString &details = QString()) = 0;

    // A modal chooser for an existing folder, opening in startFolder; nullopt when cancelled.
    virtual std::optional<QString> chooseFolder(QWidget *owner, const QString &title,
                                                const QString &startFolder) = 0;

    // A modal chooser for one existing file, offering the single filter label (pattern);
    // returns the full path, nullopt when cancelled.
    virtual std::optional<QString> chooseFile(QWidget *owner, const QString &filterLabel,
                                              const QString &pattern) = 0;

    // The desktop's warning sound.
    virtual void beep() = 0;
};

// Caption of boxes that name no caption of their own: the program file's name without its
// extension.
QString applicationCaption();
