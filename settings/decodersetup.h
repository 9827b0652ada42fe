#pragma once

class QString;
class QWidget;
class SettingsFile;

// The start-up check: creates the settings file if there is none, and looks for the
// decoder, first at the stored path, then as "mppdec.exe" beside the program. Boxes are
// owned by owner.
void ResolveDecoderAtStartup(QWidget *owner, const SettingsFile &settings);

// The Settings command: shows the stored path and lets the user pick another decoder.
void ChangeDecoderPath(QWidget *owner, const SettingsFile &settings);

// The box for a settings file that could not be written: the file and the system's reason.
void ShowSettingsWriteError(QWidget *owner, const QString &file, int error);
