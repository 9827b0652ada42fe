#include "app/cconverterapp.h"
#include "quendroconfig.h"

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
    // The program takes no arguments, and none reaches Qt either: the platform, the style
    // and the window's place are the desktop's, or the environment's (QT_QPA_PLATFORM and
    // the rest, as Qt documents them). Qt gets the program's name and one option of ours: on
    // X11 the instance part of the window's class is what desktops match against the desktop
    // entry's StartupWMClass, and Qt's X11 plugin takes it from "-name" (other platforms
    // leave the option alone).
    char programName[] = "Quendro";
    char nameOption[] = "-name";
    char appId[] = QUENDRO_APP_ID;
    char *args[] = {argc > 0 && argv[0] ? argv[0] : programName, nameOption, appId, nullptr};
    int count = 3;
    CConverterApp app(count, args);
    app.InitInstance();
    return 0;
}
