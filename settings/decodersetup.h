#pragma once

class QString;
class QWidget;
class SettingsFile;
class UserInterface;

// The start-up check: creates the settings file if there is none, and looks for the
// decoder, first at the stored path, then as "mppdec.exe" beside the program. Boxes are
// owned by owner and shown through ui.
void ResolveDecoderAtStartup(UserInterface &ui, QWidget *owner, const SettingsFile &settings);

// The Settings command: shows the stored path and lets the user pick another decoder.
void ChangeDecoderPath(UserInterface &ui, QWidget *owner, const SettingsFile &settings);

// The box for a settings file that could not be written: the file and the system's reason.
void ShowSettingsWriteError(UserInterface &ui, QWidget *owner, const QString &file, int error);
