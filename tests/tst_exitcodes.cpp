// What the program tells a calling script or launcher: one exit code per outcome, a URL that
// is always an upgrade, the follow-up program started anyway after a stop that changed
// nothing, and Ctrl-C ending the run in order with a line that says so.
#include "TestFiles.h"
#include "TestHttpServer.h"
#include "UpdaterProcess.h"

#include "base/ExitCode.h"
#include "upgrade/CUpgradeLock.h"

#include <QTcpServer>
#include <QUrl>
#include <QtTest>

#ifndef Q_OS_WIN
#include <csignal>
#include <fcntl.h>
#include <unistd.h>
#endif

namespace {

constexpr auto kLogName = ".tarvonix-log";
// A follow-up program that leaves a trace: the updater itself, making a key pair.
constexpr auto kMarker = "marker.pub";
// Long enough for a follow-up that was started to have written its trace.
constexpr int kFollowUpMs = 20000;
constexpr int kNoFollowUpMs = 1500;
// A list that trickles in for far longer than the test waits for it.
constexpr int kSlowListBytes = 512 * 1024;
constexpr int kSlowPieceMs = 50;

// What the installation holds before a row runs.
enum class Setup { Nothing, HeldLock, DamagedJournal };

} // namespace

Q_DECLARE_METATYPE(Setup)

class TestExitCodes : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void exitCodes_data();
    void exitCodes();
    void interrupted_data();
    void interrupted();
    void verifyLinesOnce_data();
    void verifyLinesOnce();

private:
    QString Path(const QString &relative) const { return m_dir->filePath(relative); }

    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_install;
    QString m_tmp;
};

void TestExitCodes::init()
{
    m_dir = TestFolder({QStringLiteral("install"), QStringLiteral("tmp"), QStringLiteral("rel")});
    QVERIFY(m_dir);
    m_install = Path(QStringLiteral("install"));
    m_tmp = Path(QStringLiteral("tmp"));
}

void TestExitCodes::exitCodes_data()
{
    QTest::addColumn<Setup>("setup");
    // $LIST: a release's list (file://); $REFUSED: a list on a port that refuses;
    // $MARKER: the follow-up program that leaves marker.pub in the installation.
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("line"); // in the log on stderr and in the log file
    QTest::addColumn<bool>("followUpRuns");
    QTest::addColumn<bool>("installed"); // the release's file is in the installation

    const QString stopped = QStringLiteral("Upgrade stopped: ");
    const QString anyway =
        QStringLiteral("anyway: the upgrade stopped and the installation is unchanged");
    QTest::newRow("updated, follow-up started")
        << Setup::Nothing << QStringList{"$LIST", "$MARKER"} << ExitCode::kDone
        << QStringLiteral("Updated 1 file") << true << true;
    QTest::newRow("up to date without a follow-up")
        << Setup::Nothing << QStringList{"$LIST"} << ExitCode::kDone
        << QStringLiteral("Updated 1 file") << false << true;
    QTest::newRow("installed, the follow-up cannot start")
        << Setup::Nothing << QStringList{"$LIST", "./no-such-program"}
        << ExitCode::kInstalledButFollowUpFailed
        << QStringLiteral("Cannot start ./no-such-program: no such file") << false << true;
    QTest::newRow("server refuses") << Setup::Nothing << QStringList{"$REFUSED", "$MARKER"}
                                    << ExitCode::kStopped << stopped << false << false;
    QTest::newRow("server refuses, started anyway")
        << Setup::Nothing << QStringList{"--start-anyway", "$REFUSED", "$MARKER"}
        << ExitCode::kStartedAnyway << anyway << true << false;
    QTest::newRow("started anyway, the follow-up cannot start")
        << Setup::Nothing << QStringList{"--start-anyway", "$REFUSED", "./no-such-program"}
        << ExitCode::kStopped << QStringLiteral("Cannot start ./no-such-program: no such file")
        << false << false;
    QTest::newRow("another update is running")
        << Setup::HeldLock << QStringList{"--start-anyway", "$REFUSED", "$MARKER"}
        << ExitCode::kBusy << stopped + QStringLiteral("another update is running") << false
        << false;
    QTest::newRow("a repair that cannot finish")
        << Setup::DamagedJournal << QStringList{"--start-anyway", "$REFUSED", "$MARKER"}
        << ExitCode::kRepairPending << QStringLiteral("cannot be repaired") << false << false;
    // A follow-up command ending in ".txt" does not make the URL a release folder.
    QTest::newRow("a URL and a .txt command")
        << Setup::Nothing << QStringList{"$REFUSED", "notes.txt"} << ExitCode::kStopped << stopped
        << false << false;
    QTest::newRow("a URL and a .txt command, installed")
        << Setup::Nothing << QStringList{"$LIST", "tarvonix-no-such-viewer CHANGES.txt"}
        << ExitCode::kInstalledButFollowUpFailed
        << QStringLiteral("Cannot start tarvonix-no-such-viewer CHANGES.txt") << false << true;
}

void TestExitCodes::exitCodes()
{
    QFETCH(Setup, setup);
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QString, line);
    QFETCH(bool, followUpRuns);
    QFETCH(bool, installed);

    QVERIFY(WriteFile(Path("rel/app.dll"), "app"));
    QVERIFY(WriteFile(Path("rel/filelist.txt"), "Ver=2.0.0\r\n+=app.dll=3\r\n"));
    QVERIFY(WriteFile(m_install + "/user.ini", "the user's own"));
    CUpgradeLock held;
    if (setup == Setup::HeldLock)
        QCOMPARE(held.Take(m_install), QString());
    if (setup == Setup::DamagedJournal)
        QVERIFY(WriteFile(m_install + "/.tarvonix-journal",
                          "tarvonix-journal 1\nstate swap\nfile 0 1 - ../outside/v2.txt\n"));
    const quint16 closed = TestHttpServer::ClosedPort();
    QVERIFY(closed != 0);
    const QString marker =
        QStringLiteral("\"%1\" --generate-key marker").arg(QDir::toNativeSeparators(TARVONIX_EXE));
    for (QString &argument : arguments) {
        argument.replace("$LIST", QUrl::fromLocalFile(Path("rel/filelist.txt")).toString());
        argument.replace("$REFUSED",
                         QStringLiteral("http://127.0.0.1:%1/rel/filelist.txt").arg(closed));
        argument.replace("$MARKER", marker);
    }
    const Tree before = Snapshot(m_install);

    const Run run = RunUpdater(m_install, m_tmp, arguments);
    QVERIFY2(run.finished, qPrintable(run.log));
    QVERIFY2(
        run.exitCode == exitCode,
        qPrintable(
            QStringLiteral("exit %1, not %2\n%3").arg(run.exitCode).arg(exitCode).arg(run.log)));
    QVERIFY2(run.log.contains(line), qPrintable(run.log));
    const QString logFile = QString::fromUtf8(ReadFile(m_install + "/" + kLogName));
    QVERIFY2(logFile.contains(line), qPrintable(logFile));
    if (exitCode == ExitCode::kStartedAnyway) {
        // The reason comes first, then why the program starts all the same.
        const int stop = logFile.indexOf(QLatin1String("Upgrade stopped: "));
        QVERIFY2(stop >= 0 && stop < logFile.indexOf(line), qPrintable(logFile));
        QVERIFY2(logFile.contains("Starting " + marker + " anyway"), qPrintable(logFile));
    }

    const QString markerPath = m_install + "/" + kMarker;
    if (followUpRuns) {
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(markerPath), kFollowUpMs);
    } else {
        QTest::qWait(kNoFollowUpMs);
        QVERIFY(!QFileInfo::exists(markerPath));
    }
    if (installed)
        QCOMPARE(ReadFile(m_install + "/app.dll"), QByteArray("app"));
    else
        QVERIFY(!QFileInfo::exists(m_install + "/app.dll"));
    if (!installed && !followUpRuns) {
        // A stop changes nothing, wherever it comes from.
        QCOMPARE(Snapshot(m_install), before);
    }
    QCOMPARE(ReadFile(m_install + "/user.ini"), QByteArray("the user's own"));
}

void TestExitCodes::interrupted_data()
{
    QTest::addColumn<int>("signal");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<bool>("whileFetchingFiles"); // else while the list arrives

#ifndef Q_OS_WIN
    QTest::newRow("Ctrl-C, list") << int(SIGINT) << ExitCode::kInterrupted << false;
    QTest::newRow("SIGTERM, list") << int(SIGTERM) << ExitCode::kTerminated << false;
    QTest::newRow("Ctrl-C, files") << int(SIGINT) << ExitCode::kInterrupted << true;
#endif
}

// Ctrl-C while the list trickles in: the run ends at once with its exit code, the line is in
// the log file as on stderr, the lock is let go and the installation is as it was.
void TestExitCodes::interrupted()
{
#ifdef Q_OS_WIN
    QSKIP("a console's Ctrl-C cannot be sent to a program without a console");
#else
    QFETCH(int, signal);
    QFETCH(int, exitCode);
    QFETCH(bool, whileFetchingFiles);

    TestHttpServer server;
    QVERIFY(server.Listen());
    TestHttpServer::Answer slow;
    slow.delivery = TestHttpServer::Delivery::Trickle;
    slow.trickleMs = kSlowPieceMs;
    const QByteArray slowPath = whileFetchingFiles ? "/app.dll" : "/filelist.txt";
    if (whileFetchingFiles) {
        server.SetBody("/filelist.txt",
                       "Ver=2.0.0\r\n+=app.dll=" + QByteArray::number(kSlowListBytes) + "\r\n");
        slow.body = QByteArray(kSlowListBytes, 'n');
    } else {
        slow.body = "Ver=2.0.0\r\n" + QByteArray(kSlowListBytes, '#');
    }
    server.Set(slowPath, slow);
    QVERIFY(WriteFile(m_install + "/app.dll", "old"));
    const Tree before = Installed(m_install);

    Updater updater(m_install, m_tmp);
    updater.Start({server.Url("/filelist.txt"), QStringLiteral("true")});
    QTRY_VERIFY_WITH_TIMEOUT(server.Requests(slowPath) == 1, 30000);
    QVERIFY(updater.Running());
    QCOMPARE(::kill(pid_t(updater.Pid()), signal), 0);
    const Run run = updater.Wait(30000);
    QVERIFY2(run.finished, qPrintable(run.log));
    QVERIFY2(run.exitCode == exitCode, qPrintable(run.log));
    const QString line = QStringLiteral("Upgrade interrupted: the installation is unchanged");
    QVERIFY2(run.log.contains(line), qPrintable(run.log));
    const QString logFile = QString::fromUtf8(ReadFile(m_install + "/" + kLogName));
    QVERIFY2(logFile.trimmed().endsWith(line), qPrintable(logFile));
    // No stop line: the run did not fail, it was ended.
    QVERIFY2(!logFile.contains(QLatin1String("Upgrade stopped")), qPrintable(logFile));
    // What was staged may stay for the next run to continue; the installation is as it was.
    QCOMPARE(Installed(m_install), before);
#endif
}

void TestExitCodes::verifyLinesOnce_data()
{
    QTest::addColumn<bool>("outputOnTerminal"); // else a pipe, as a script reads it
    QTest::newRow("both on one terminal") << true;
    QTest::newRow("output to a script") << false;
}

// --verify on a terminal shows each result once; a script reading standard output still gets
// every result there.
void TestExitCodes::verifyLinesOnce()
{
    QFETCH(bool, outputOnTerminal);
#ifdef Q_OS_WIN
    QSKIP("a pseudo-terminal is made with Unix calls here");
#else
    QVERIFY(WriteFile(Path("rel/filelist.txt"), "Ver=2.0.0\r\n+=app.dll=3\r\n"));
    QVERIFY(WriteFile(m_install + "/app.dll", "app"));
    const int terminal = ::posix_openpt(O_RDWR | O_NOCTTY);
    QVERIFY(terminal >= 0);
    const auto closeTerminal = qScopeGuard([terminal] { ::close(terminal); });
    QVERIFY(::grantpt(terminal) == 0 && ::unlockpt(terminal) == 0);
    const QString device = QString::fromLocal8Bit(::ptsname(terminal));

    QProcess program;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    program.setProcessEnvironment(env);
    program.setWorkingDirectory(m_install);
    program.setStandardErrorFile(device);
    if (outputOnTerminal)
        program.setStandardOutputFile(device);
    program.start(TARVONIX_EXE,
                  {"--verify", QUrl::fromLocalFile(Path("rel/filelist.txt")).toString()});
    QVERIFY(program.waitForFinished(60000));
    QCOMPARE(program.exitCode(), ExitCode::kDone);

    QByteArray shown;
    ::fcntl(terminal, F_SETFL, O_NONBLOCK);
    char buffer[4096];
    ssize_t got;
    while ((got = ::read(terminal, buffer, sizeof buffer)) > 0)
        shown.append(buffer, int(got));
    const QByteArray result = "Verified 1 files: the installation matches the file list";
    QVERIFY2(shown.count(result) == 1, shown.constData());
    const QByteArray output = program.readAllStandardOutput();
    QCOMPARE(output.count(result), outputOnTerminal ? 0 : 1);
#endif
}

QTEST_MAIN(TestExitCodes)
#include "tst_exitcodes.moc"
