#include "app/cconverterapp.h"
#include "app/endingsignals.h"

#include <cstdio>
#include <cstdlib>

int main(int argc, char *argv[])
{
    // Without a display Qt would abort with a page of platform-plugin errors; one plain line
    // says what is wrong. A platform chosen explicitly (offscreen, say) is left to Qt.
    if (!std::getenv("QT_QPA_PLATFORM") && !std::getenv("DISPLAY") &&
        !std::getenv("WAYLAND_DISPLAY")) {
        std::fputs("Quendro is a desktop program and no display was found (neither DISPLAY nor "
                   "WAYLAND_DISPLAY is set).\n",
                   stderr);
        return 1;
    }
    int signal = 0;
    {
        CConverterApp app(argc, argv);
        app.InitInstance();
        signal = app.endingSignal();
    }
    if (signal)
        EndBySignal(signal);
    return 0;
}
