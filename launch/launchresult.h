#pragma once

// What a link launch gives back. The link label's behaviour is defined in these numbers: above
// 32 the address was handed to a program; 32 and below name the failure, and the launch error
// box (launcherror.h) has a text for each of the table's codes. Any other number, such as a
// caller may hold, shows as an unknown error with the number in it.

enum class LaunchCode : int {
    OutOfResources = 0,
    HandlerSyntaxError = 1, // xdg-open's exit status 1; not in the table
    FileNotFound = 2,
    PathNotFound = 3,
    HandlerFailed = 4, // xdg-open's action failed, or it crashed; not in the table
    AccessDenied = 5,
    OutOfMemory = 8, // here: a command line too long to run
    BadExecutable = 11,
    SharingViolation = 26,
    AssociationIncomplete = 27, // here: broken quoting in the registered command
    DdeTimeout = 28,
    DdeFailed = 29,
    DdeBusy = 30,
    NoAssociation = 31,
    LibraryNotFound = 32,
    StartedFallback = 33, // the registered browser was started
    OpenedByDesktop = 42, // the desktop's handler took the address
};

class LaunchResult {
public:
    constexpr LaunchResult(LaunchCode code) : value(int(code)) { }
    // Any number, named or not.
    static constexpr LaunchResult fromNumber(int number)
    {
        return LaunchResult(LaunchCode(number));
    }

    constexpr int number() const { return value; }
    // The address was handed over: the link counts as visited.
    constexpr bool opened() const { return value > kLastFailure; }
    friend constexpr bool operator==(LaunchResult, LaunchResult) = default;

private:
    static constexpr int kLastFailure = 32;
    int value;
};
