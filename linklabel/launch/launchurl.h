#pragma once

#include <QString>
#include <QStringList>

#include <optional>

class QWidget;
class UserInterface;

// Opening web addresses in the user's browser. None of this keeps any state; the link label
// calls it, and so may anything else that wants an address opened.
//
// Results follow one convention: a value above 32 means the address was handed to a program;
// 32 or below is a failure code that ShowLaunchError turns into a message.

// The two places where the desktop records which program opens web pages.
enum class Registry {
    MimeDefaults, // key: a MIME type; value: the ID of its default application
    DesktopEntries // key: a desktop-file ID; value: the Exec line of that application
};

// Longest value a registration read hands back; anything longer comes back empty.
inline constexpr int RegistryValueMax = 259;
// Longest command line the fallback will run (program, arguments, one space, the address).
inline constexpr int CommandLineMax = 519;

// Tries the desktop's default handler for url, then the program registered for text/html.
int LaunchUrl(const QString &url);

// Reads one registration into value: 0 on success (value then holds at most RegistryValueMax
// characters), otherwise a failure code, with value left unchanged.
int ReadRegistryDefault(Registry root, const QString &key, QString &value);

// "Unable to open hyperlink:" and the text for code, in an exclamation box shown through ui.
void ShowLaunchError(UserInterface &ui, int code, QWidget *owner = nullptr);

// The text ShowLaunchError shows for code.
QString LaunchErrorText(int code);

// The registered command with the address put in place of its placeholder: the command is cut
// at its first quoted placeholder, else at its first bare one, else kept whole; then one space
// and the address are appended.
QString LaunchCommandLine(const QString &registeredCommand, const QString &url);

// Splits a command by the desktop-entry Exec quoting rules; nullopt when the quoting is broken.
std::optional<QStringList> SplitCommandLine(const QString &commandLine);
