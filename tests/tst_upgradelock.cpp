// The installation's lock and log as a crash leaves them: nothing at the lock's name, nor what
// a killed run left there, keeps the next run from going on; what stands there and cannot be
// a lock stops the run at once with a line that says what to do; the log holds what a killed
// run said up to its end.
#include "TestFiles.h"
#include "TestHttpServer.h"
#include "UpdaterProcess.h"

#include "base/ExitCode.h"
#include "base/FileSystem.h"
#include "upgrade/CUpgradeLock.h"

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

#ifndef Q_OS_WIN
#include <sys/stat.h>
#include <sys/types.h>
#endif

namespace {

constexpr auto kLogName = ".tarvonix-log";
// What the run logs as it begins to fetch the file.
constexpr auto kEntryLine = "Download: slow.dat";

} // namespace

class TestUpgradeLock : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void lockAtTheName_data();
    void lockAtTheName();
    void killedRunLeavesNoLockAndItsLog();

private:
    QString Path(const QString &relative) const { return m_dir->filePath(relative); }
    QString LockPath() const { return m_install + '/' + CUpgradeLock::kFileName; }

    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_install;
    QString m_tmp;
};

void TestUpgradeLock::init()
{
    m_dir = TestFolder({"install", "tmp"});
    QVERIFY(m_dir);
    m_install = Path("install");
    m_tmp = Path("tmp");
}

void TestUpgradeLock::lockAtTheName_data()
{
    QTest::addColumn<QString>("planted");
    QTest::addColumn<QString>("line"); // after "Upgrade stopped: "; empty when the run goes on

    const QString notRegular = QStringLiteral(" is not a regular file: remove it and run again");
    QTest::newRow("nothing") << "nothing" << QString();
    // What a power cut can leave, and what an older version's lock held.
    QTest::newRow("empty file") << "empty" << QString();
    QTest::newRow("garbage pid text") << "garbage" << QString();
    QTest::newRow("folder") << "folder" << notRegular;
#ifndef Q_OS_WIN
    QTest::newRow("FIFO") << "fifo" << notRegular;
    QTest::newRow("link to a file")
        << "link" << QStringLiteral(" is a link: remove it and run again");
    QTest::newRow("dangling link")
        << "dangling" << QStringLiteral(" is a link: remove it and run again");
#endif
    QTest::newRow("held by a live process") << "held" << QString();
}

// Whatever stands at the lock's name, a run ends within moments: it goes on, or stops with
// one line and leaves the installation as it was.
void TestUpgradeLock::lockAtTheName()
{
    QFETCH(QString, planted);
    QFETCH(QString, line);

    TestHttpServer server;
    QVERIFY(server.Listen());
    server.SetBody("/list.txt", "Ver=2.0.0\r\n+=new.txt=5\r\n");
    server.SetBody("/new.txt", "fresh");
    QVERIFY(WriteFile(m_install + "/old.txt", "mine"));

    CUpgradeLock held;
    if (planted == QLatin1String("empty")) {
        QVERIFY(WriteFile(LockPath(), QByteArray()));
    } else if (planted == QLatin1String("garbage")) {
        QVERIFY(WriteFile(LockPath(), "99999999\nhost\x01\xff\n"));
    } else if (planted == QLatin1String("folder")) {
        QVERIFY(QDir().mkpath(LockPath()));
#ifndef Q_OS_WIN
    } else if (planted == QLatin1String("fifo")) {
        QCOMPARE(::mkfifo(QFile::encodeName(LockPath()).constData(), 0600), 0);
    } else if (planted == QLatin1String("link")) {
        QVERIFY(WriteFile(Path("elsewhere"), "x"));
        QVERIFY(QFile::link(Path("elsewhere"), LockPath()));
    } else if (planted == QLatin1String("dangling")) {
        QVERIFY(QFile::link(Path("nowhere"), LockPath()));
#endif
    } else if (planted == QLatin1String("held")) {
        QCOMPARE(held.Take(m_install), QString());
        line = QStringLiteral("another update is running");
    }
    const bool stops = !line.isEmpty();

    QElapsedTimer clock;
    clock.start();
    const Run run = RunUpdater(m_install, m_tmp, {server.Url("/list.txt")});
    QVERIFY2(run.finished, qPrintable(run.log));
    if (!stops) {
        QVERIFY2(run.exitCode == 0, qPrintable(run.log));
        QCOMPARE(ReadFile(m_install + "/new.txt"), QByteArray("fresh"));
        // The lock goes with the run.
        QVERIFY(!FileSystem::Exists(LockPath()));
        return;
    }
    QCOMPARE(run.exitCode, planted == QLatin1String("held") ? ExitCode::kBusy : ExitCode::kStopped);
    const QString expected =
        planted == QLatin1String("held")
            ? "Upgrade stopped: " + line
            : "Upgrade stopped: the lock file " + QDir::toNativeSeparators(LockPath()) + line;
    QVERIFY2(run.log.contains(expected), qPrintable(run.log));
    // Nothing was asked for, nothing changed, and the run did not wait.
    QCOMPARE(server.Requests("/list.txt"), 0);
    QVERIFY(!QFile::exists(m_install + "/new.txt"));
    QCOMPARE(ReadFile(m_install + "/old.txt"), QByteArray("mine"));
    QVERIFY2(clock.elapsed() < 20000, qPrintable(QString::number(clock.elapsed())));
    // What stood there is left for the user to remove.
    QVERIFY(FileSystem::Exists(LockPath()));
}

// A run killed while a file trickles in: its log holds what it said so far, and the next run
// takes the lock it left and installs the release.
void TestUpgradeLock::killedRunLeavesNoLockAndItsLog()
{
    TestHttpServer server;
    QVERIFY(server.Listen());
    server.SetBody("/list.txt", "Ver=2.0.0\r\n+=slow.dat=16384\r\n");
    TestHttpServer::Answer slow;
    slow.body = QByteArray(16384, 's');
    slow.delivery = TestHttpServer::Delivery::Trickle;
    slow.trickleMs = 2000; // far longer than the test waits
    server.Set("/slow.dat", slow);

    Updater first(m_install, m_tmp);
    first.Start({server.Url("/list.txt")});
    QTRY_COMPARE_WITH_TIMEOUT(server.Requests("/slow.dat"), 1, 30000);
    // Written as they are logged: no exit comes to flush them.
    QTRY_VERIFY2_WITH_TIMEOUT(ReadFile(m_install + '/' + kLogName).contains(kEntryLine),
                              ReadFile(m_install + '/' + kLogName).constData(), 10000);
    QVERIFY(first.Running());
    const Run killed = first.Wait(1); // killed, as kill -9 would
    QVERIFY(!killed.finished);

    const QByteArray log = ReadFile(m_install + '/' + kLogName);
    QVERIFY2(log.contains(" Tarvonix "), log.constData()); // the run's header line
    QVERIFY2(log.contains(kEntryLine), log.constData());
    QVERIFY2(!log.contains("Up to date") && !log.contains("Upgrade stopped"), log.constData());

    // What the killed run left at the lock's name stops nothing.
    server.Set("/slow.dat", TestHttpServer::Answer{200, "OK", QByteArray(16384, 's')});
    const Run next = RunUpdater(m_install, m_tmp, {server.Url("/list.txt")});
    QVERIFY2(next.finished && next.exitCode == 0, qPrintable(next.log));
    QCOMPARE(ReadFile(m_install + "/slow.dat"), QByteArray(16384, 's'));
    // Both runs in the log, each under its own header, the first one's lines kept.
    const QByteArray both = ReadFile(m_install + '/' + kLogName);
    QVERIFY2(both.startsWith(log), both.constData());
    QCOMPARE(both.count(" Tarvonix "), 2);
}

QTEST_MAIN(TestUpgradeLock)
#include "tst_upgradelock.moc"
