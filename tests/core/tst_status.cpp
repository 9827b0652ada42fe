// The one error shape: a failed Result's value is never read. Each way to reach the value of a
// failed Result ends the program at once, in every build, where an unchecked read would
// carry on with whatever memory is there.
#include "core/status.h"

#include <QTest>

#include <functional>

#include <cerrno>
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

class TestStatus : public QObject {
    Q_OBJECT
private slots:
    void failedValueEndsTheProgram_data();
    void failedValueEndsTheProgram();
};

namespace {

using Use = std::function<int()>;

// How use() ends in a child of ours: its signal (0 when it returned), and what it wrote to
// standard error.
std::pair<int, QByteArray> inChild(const Use &use)
{
    int ends[2];
    if (::pipe(ends) != 0)
        return {-1, {}};
    const pid_t child = ::fork();
    if (child == 0) {
        // Qt Test's message and crash handlers would report the end as a failure of the test.
        qInstallMessageHandler(nullptr);
        ::signal(SIGABRT, SIG_DFL);
        ::dup2(ends[1], 2);
        ::close(ends[0]);
        ::close(ends[1]);
        ::_exit(use() == 42 ? 0 : 1);
    }
    ::close(ends[1]);
    QByteArray written;
    char buffer[512];
    for (ssize_t got; (got = ::read(ends[0], buffer, sizeof buffer)) != 0;)
        if (got > 0)
            written.append(buffer, got);
        else if (errno != EINTR)
            break;
    ::close(ends[0]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) { }
    return {WIFSIGNALED(status) ? WTERMSIG(status) : 0, written};
}

struct Box {
    int number = 42;
};

} // namespace

Q_DECLARE_METATYPE(Use)

void TestStatus::failedValueEndsTheProgram_data()
{
    QTest::addColumn<Use>("use");
    QTest::newRow("value()") << Use([] {
        const Result<int> r = Status::fromErrno(ENOENT);
        return r.value();
    });
    QTest::newRow("value() of a temporary") << Use([] {
        return Result<int>(Status::fromErrno(ENOENT)).value();
    });
    QTest::newRow("operator*") << Use([] {
        const Result<int> r = Status::fromErrno(ENOENT);
        return *r;
    });
    QTest::newRow("operator->") << Use([] {
        const Result<Box> r = Status::fromErrno(ENOENT);
        return r->number;
    });
    QTest::newRow("a mutable value()") << Use([] {
        Result<int> r = Status::fromErrno(ENOENT);
        return r.value();
    });
}

void TestStatus::failedValueEndsTheProgram()
{
    QFETCH(Use, use);
    const auto [signal, written] = inChild(use);
    QCOMPARE(signal, SIGABRT);
    QVERIFY2(written.contains("failed Result"), written.constData());
    // The same use of a Result that holds its value is fine.
    const Result<Box> box = Box();
    QCOMPARE(box->number, 42);
    QCOMPARE(Result<int>(42).value(), 42);
}

QTEST_GUILESS_MAIN(TestStatus)
#include "tst_status.moc"
