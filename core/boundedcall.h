#pragma once

#include <QByteArray>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

// File calls the window's thread must not wait for without a bound. A call into a share that
// stopped answering does not return until the share answers again, and nothing but a signal
// that ends the process takes a thread out of it. So such work runs on a thread of its own,
// and is waited for only while its calls keep returning: a busy disk makes it slow, a share
// that does not answer gives it up. A thread given up on stays in its call, to end with the
// program; a path it is stuck in is not entered again (inside()), so a stopped share costs
// the wait once.
namespace BoundedCall {

// How long one file call may take before the work making it is given up.
constexpr std::chrono::milliseconds kWait {500};

// Runs work on a thread of its own; false when one of its calls (inside()) has not returned
// within wait. work must own everything it uses: it may outlive the caller.
bool runWithin(std::chrono::milliseconds wait, std::function<void()> work);

// work() on a thread of its own, as runWithin: its value, or nothing when given up.
template<typename T, typename Work>
std::optional<T> callWithin(std::chrono::milliseconds wait, Work work)
{
    auto value = std::make_shared<std::optional<T>>();
    if (!runWithin(wait, [value, work] { value->emplace(work()); }))
        return std::nullopt;
    return std::move(*value);
}

// Runs call, marked as being inside path, and counts it as answered for the wait of the work
// it belongs to; false, without calling, when work given up on is still inside path.
bool inside(const QByteArray &path, const std::function<void()> &call);

} // namespace BoundedCall
