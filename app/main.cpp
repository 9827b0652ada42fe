#include "app/cconverterapp.h"
#include "quendroconfig.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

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
    // On X11 the instance part of the window's class is what desktops match against the
    // desktop entry's StartupWMClass; Qt's X11 plugin takes it from "-name" (other platforms
    // leave the option alone, and the program reads no arguments).
    char nameOption[] = "-name";
    char appId[] = QUENDRO_APP_ID;
    std::vector<char *> args(argv, argv + argc);
    if (!args.empty())
        args.insert(args.begin() + 1, {nameOption, appId});
    int count = int(args.size());
    args.push_back(nullptr);
    CConverterApp app(count, args.data());
    app.InitInstance();
    return 0;
}
