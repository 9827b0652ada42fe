#pragma once

class QString;
class QWidget;
class SettingsFile;
class Status;
class UserInterface;

// The start-up check: creates the settings file if there is none, and looks for the
// decoder, first at the stored path, then as "mppdec.exe" beside the program. A settings
// file that cannot be created, read or written ends the check with one error box. Boxes
// are owned by owner and shown through ui.
void ResolveDecoderAtStartup(UserInterface &ui, QWidget *owner, const SettingsFile &settings);

// The Settings command: shows the stored path and lets the user pick another decoder.
void changeDecoderPath(UserInterface &ui, QWidget *owner, const SettingsFile &settings);

// The box for a settings file that could not be written: the file (links followed) and the
// system's reason.
void showSettingsWriteError(UserInterface &ui, QWidget *owner, const QString &settingsPath,
                            Status error);
