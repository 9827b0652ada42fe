#include "app/cconverterapp.h"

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
    CConverterApp app(argc, argv);
    app.InitInstance();
    return 0;
}
