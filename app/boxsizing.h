#pragma once

#include <QMessageBox>

class QFileDialog;
class QWidget;

// The room a window may take: its screen's available area, less the frame the desktop
// draws around it (the real frame once the window has one, else an allowance for it).
QSize windowRoom(const QWidget *window);

// The width a window's caption needs in its title bar, beside the title bar's buttons
// (Qt draws them itself on Wayland: close, maximise, minimise).
int captionRoom(const QWidget *window);

// Qt's message box, sized to what it shows: at least as wide as its caption needs, never
// beyond its screen's room, and its text broken only at spaces, never leaving a lone
// punctuation mark on a line, unless a word (a path, a file name) is wider than the box
// can be. The text stays as it was given; only the box's size changes.
class FittedMessageBox final : public QMessageBox {
    Q_OBJECT
public:
    explicit FittedMessageBox(QWidget *parent = nullptr);

protected:
    void showEvent(QShowEvent *event) override;
    void changeEvent(QEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void fit();
    bool connected = false;
    bool fitting = false;
    QSize fitted; // the size fit() chose, which Qt may set back to its own
};

// Keeps a chooser within its screen's room when it is shown (Qt's file dialog opens at the
// size it had last, or at its own default, either of which may be larger than the screen).
void keepOnScreen(QFileDialog *dialog);
