#pragma once

class QByteArray;
class QString;
class QWidget;
class SettingsFile;
class Status;
class UserInterface;

// The start-up check: creates the settings file if there is none, and looks for the
// decoder, first at the stored path, then as "mppdec.exe" beside the program. A settings
// file that cannot be created, read or written ends the check with one error box. Boxes
// are owned by owner and shown through ui. Every file call runs off the caller's thread
// with a bounded wait (BoundedCall): what does not answer in time counts as failed with
// ETIMEDOUT, and a stored decoder that does not answer as not found (and is kept).
void ResolveDecoderAtStartup(UserInterface &ui, QWidget *owner, const SettingsFile &settings);

// The decoder MPC -> WAV runs: the stored path, or "DUNNO" when none is stored, nothing is at
// it, or the settings file or the decoder has not answered within BoundedCall's wait.
QByteArray decoderToRun(const SettingsFile &settings);

// The Settings command: shows the stored path and lets the user pick another decoder. A
// settings file that does not answer reads as "DUNNO"; a write that does not answer fails
// with ETIMEDOUT.
void changeDecoderPath(UserInterface &ui, QWidget *owner, const SettingsFile &settings);

// The box for a settings file that could not be written: the file (links followed) and the
// system's reason.
void showSettingsWriteError(UserInterface &ui, QWidget *owner, const QString &settingsPath,
                            Status error);
