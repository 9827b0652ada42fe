#pragma once

#include <QColor>
#include <QCursor>
#include <QFont>
#include <QLabel>

#include <optional>

// A static text that works as a web link: link colours, underline, hand cursor, the address
// as tooltip, and the signal linkClicked when clicked or activated from the keyboard. It
// opens nothing itself: the dialog connects the signal to whatever opens the address. On a
// dark colour scheme the colours are made readable against the window's background.
//
// A dialog creates the label with its text and geometry like any QLabel, then calls attach()
// once it is placed. Until then the label is a plain QLabel; every public operation may be
// called before or after, and takes its visible effect once the label is attached.
class CLinkLabel : public QLabel {
    Q_OBJECT
    Q_PROPERTY(QString url READ address WRITE AssignUrl)
    Q_PROPERTY(bool visited READ isVisited WRITE MarkVisited)
    Q_PROPERTY(bool underlined READ isUnderlined WRITE ApplyUnderline)
    Q_PROPERTY(bool hovering READ isHovering)
public:
    explicit CLinkLabel(const QString &text = QString(), QWidget *parent = nullptr);
    ~CLinkLabel() override;

    // Turns the placed label into a link: takes the address from the text or the text from
    // the address, sets the link font, fits the label to its text, sets the cursor and the
    // tooltip. Later calls do nothing.
    void attach();
    bool isAttached() const { return attached; }

    void AssignUrl(const QString &text);
    void MarkVisited(bool flag);
    void ApplyUnderline(bool flag);
    // nullopt: the pointing-hand cursor.
    void AssignCursor(std::optional<QCursor> cursor);

    QString address() const { return url; }
    bool isVisited() const { return visited; }
    bool isUnderlined() const { return underlined; }
    bool isHovering() const { return hovering; }
    // The colour the text is painted in now: hover, then visited, then link colour, made
    // readable on a dark colour scheme.
    QColor textColor() const;

    // What a click does: emits linkClicked with the address.
    void OnLinkClicked();

signals:
    void linkClicked(const QString &url);

protected:
    void paintEvent(QPaintEvent *event) override;
    void changeEvent(QEvent *event) override;
    void enterEvent(QEnterEvent *event) override;
    void leaveEvent(QEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;

private:
    void FitWindowToText();
    void LoadHandCursor();
    void updateCursor();

    QColor linkColor;
    QColor visitedColor;
    QColor hoverColor;
    bool hovering = false;
    bool visited = false;
    bool underlined = true;
    bool fitToText = true;
    QString url;
    QFont linkFont;
    std::optional<QCursor> linkCursor;

    bool attached = false;
    bool pressed = false;
};
