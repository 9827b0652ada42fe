#pragma once

#include <QString>
#include <QtGlobal>

#include <optional>
#include <utility>

// The system's text for an errno value, in the user's language.
QString systemErrorText(int code);

// How an operation on the system ended: success, or the errno that stopped it. The one
// error shape of the core: functions that can fail return a Status, or a Result when they
// also give a value.
class [[nodiscard]] Status {
public:
    constexpr Status() = default;
    static constexpr Status fromErrno(int code)
    {
        Status status;
        status.error = code;
        return status;
    }
    // errno as it stands now.
    static Status lastError();

    constexpr bool ok() const { return error == 0; }
    constexpr int code() const { return error; }
    QString text() const { return systemErrorText(error); }
    constexpr bool operator==(const Status &) const = default;

private:
    int error = 0;
};

// A value, or the Status that kept it from being made. Using the value of a failed Result
// is a fault of ours, and ends the program at once (in every build) rather than reading
// whatever memory is there.
template<typename T> class [[nodiscard]] Result {
public:
    Result(T value) : stored(std::move(value)) { }
    Result(Status failure) : failure(failure) { }

    bool ok() const { return stored.has_value(); }
    Status status() const { return failure; }
    const T &value() const & { return checked(); }
    T &value() & { return const_cast<T &>(checked()); }
    T &&value() && { return std::move(const_cast<T &>(checked())); }
    const T *operator->() const { return &checked(); }
    const T &operator*() const & { return checked(); }

private:
    const T &checked() const
    {
        if (!stored) [[unlikely]]
            qFatal("The value of a failed Result was used (errno %d)", failure.code());
        return *stored;
    }

    std::optional<T> stored;
    Status failure;
};
