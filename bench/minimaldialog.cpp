// The reference for start-up: a Qt program that shows one empty dialog of the main
// window's size, and nothing else. Prints when it was first painted and its peak memory.
#include "bench/benchutil.h"

#include <QApplication>
#include <QDialog>
#include <QEvent>
#include <QTimer>

#include <cstdio>
#include <cstdlib>

namespace {

class FirstPaint : public QObject
{
public:
    explicit FirstPaint(QDialog *dialog) : dialog(dialog) { dialog->installEventFilter(this); }
    double at = 0;

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Paint && at == 0) {
            at = Bench::monotonicSeconds();
            QTimer::singleShot(0, dialog, &QDialog::accept);
        }
        return false;
    }

private:
    QDialog *dialog;
};

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s WIDTH HEIGHT\n", argv[0]);
        return 2;
    }
    QApplication app(argc, argv);
    QDialog dialog;
    dialog.setFixedSize(std::atoi(argv[1]), std::atoi(argv[2]));
    FirstPaint firstPaint(&dialog);
    dialog.exec();
    std::printf("shown_at %.6f\nmaxrss_kb %ld\n", firstPaint.at, Bench::peakRssKb());
    return 0;
}
