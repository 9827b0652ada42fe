// The program's start as main() makes it (application object, main window, its
// initialisation and modal loop), linked like the program itself, until the window is
// first painted. Prints when that was, the window's size and the peak memory.
//
//   startupprobe PROGRAMFILE
//
// PROGRAMFILE's folder holds a settings file naming the decoder, so the start-up check
// finds it and asks nothing.
#include "app/cconverterapp.h"
#include "app/cmaindialog.h"
#include "bench/firstpaint.h"
#include "support/scripteduserinterface.h"

#include <QFile>

#include <cstdio>

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s PROGRAMFILE\n", argv[0]);
        return 2;
    }
    // A box would be counted here instead of waiting for a click.
    ScriptedUserInterface ui;
    CConverterApp app(argc, argv);
    CMainDialog dialog(ui, QFile::decodeName(argv[1]));
    FirstPaint firstPaint(&dialog);
    dialog.DoModal();
    std::printf("shown_at %.6f\nwidth %d\nheight %d\nmessages %d\nmaxrss_kb %ld\n", firstPaint.at,
                dialog.width(), dialog.height(), int(ui.messages().size()), Bench::peakRssKb());
    return 0;
}
