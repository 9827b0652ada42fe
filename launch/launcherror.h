#pragma once

#include "launch/launchresult.h"

class QWidget;
class UserInterface;

// "Unable to open hyperlink:", a blank line and the text the launch error table has for
// result's number (or "Unknown Error (N) occurred."), in an exclamation box shown through ui.
void ShowLaunchError(UserInterface &ui, LaunchResult result, QWidget *owner = nullptr);
