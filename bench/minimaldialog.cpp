// The reference for start-up: a Qt program that shows one empty dialog of the main
// window's size, and nothing else. Prints when it was first painted and its peak memory.
// With --text the dialog holds one labelled button: any window with text also pays for
// the font database, which the empty dialog never loads.
#include "bench/firstpaint.h"

#include <QApplication>
#include <QPushButton>

#include <cstdio>
#include <cstdlib>

int main(int argc, char **argv)
{
    const bool text = argc == 4 && qstrcmp(argv[3], "--text") == 0;
    if (argc != 3 && !text) {
        std::fprintf(stderr, "usage: %s WIDTH HEIGHT [--text]\n", argv[0]);
        return 2;
    }
    QApplication app(argc, argv);
    QDialog dialog;
    dialog.setFixedSize(std::atoi(argv[1]), std::atoi(argv[2]));
    if (text)
        (new QPushButton(QStringLiteral("MPC -> WAV"), &dialog))->move(10, 10);
    FirstPaint firstPaint(&dialog);
    dialog.exec();
    std::printf("shown_at %.6f\nmaxrss_kb %ld\n", firstPaint.at, Bench::peakRssKb());
    return 0;
}
