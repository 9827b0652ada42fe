// The bound on file calls made for the window: a call that sleeps past the wait is given up
// (a share that stopped answering), work that keeps returning from its calls or that computes
// is waited for to its end (a busy disk, a large settings file parsed slowly).
#include "core/boundedcall.h"

#include <QTest>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

using namespace std::chrono_literals;
using BoundedCall::kWait;

class TestBoundedCall : public QObject {
    Q_OBJECT
private slots:
    void givenUpOnlyWhenACallSleeps_data();
    void givenUpOnlyWhenACallSleeps();
};

namespace {

using Work = std::function<void(const QByteArray &path)>;

// Stands for a call that does not return for a while: the thread sleeps in it, as in a call
// into a share whose server stopped.
void sleepingCall(const QByteArray &path, std::chrono::milliseconds length)
{
    BoundedCall::inside(path, [length] { std::this_thread::sleep_for(length); });
}

// Keeps a processor busy for length, inside one call.
void computingCall(const QByteArray &path, std::chrono::milliseconds length)
{
    BoundedCall::inside(path, [length] {
        const auto end = std::chrono::steady_clock::now() + length;
        volatile unsigned spin = 0;
        while (std::chrono::steady_clock::now() < end)
            spin = spin + 1;
    });
}

} // namespace

void TestBoundedCall::givenUpOnlyWhenACallSleeps_data()
{
    QTest::addColumn<Work>("work");
    QTest::addColumn<bool>("waitedFor");
    QTest::newRow("a call that sleeps past the wait")
        << Work([](const QByteArray &path) { sleepingCall(path, 4 * kWait); }) << false;
    QTest::newRow("calls that keep returning")
        << Work([](const QByteArray &path) {
               for (int i = 0; i < 12; ++i)
                   sleepingCall(path, kWait / 5);
           })
        << true;
    QTest::newRow("a call that computes past the wait")
        << Work([](const QByteArray &path) { computingCall(path, 3 * kWait); }) << true;
}

void TestBoundedCall::givenUpOnlyWhenACallSleeps()
{
    QFETCH(Work, work);
    QFETCH(bool, waitedFor);
    // A path of its own a row: a call given up on stays inside its path until it returns.
    const QByteArray path = "/bounded/" + QByteArray(QTest::currentDataTag());
    auto finished = std::make_shared<std::atomic<bool>>(false);
    const bool answered = BoundedCall::runWithin(kWait, [work, path, finished] {
        work(path);
        *finished = true;
    });
    QCOMPARE(answered, waitedFor);
    QCOMPARE(finished->load(), waitedFor);
    if (!waitedFor) {
        // While the given-up call is still inside it, the path is refused at once.
        bool called = false;
        QVERIFY(!BoundedCall::inside(path, [&] { called = true; }));
        QVERIFY(!called);
        QTRY_VERIFY_WITH_TIMEOUT(finished->load(), 10000);
    }
}

QTEST_GUILESS_MAIN(TestBoundedCall)
#include "tst_boundedcall.moc"
