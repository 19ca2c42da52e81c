// How the upgrade fetches: what a size that differs from the list means, and what is logged
// about retries and stalls.
#include "NginxServer.h"
#include "ScriptedServer.h"
#include "TestCa.h"
#include "TestFiles.h"
#include "TestHttpServer.h"
#include "TestInstallation.h"
#include "app/CMainApp.h"
#include "app/MainWindow.h"
#include "app/MainWindowForm.h"
#include "net/CDownloader.h"
#include "upgrade/CChunkCatalogue.h"
#include "upgrade/CFetchQueue.h"
#include "upgrade/CFetchStage.h"
#include "upgrade/FaultPoint.h"
#include "upgrade/KeptList.h"
#include "upgrade/StagingFolder.h"

#include <QCryptographicHash>
#include <QDirIterator>
#include <QListWidget>
#include <QProcess>
#include <QProgressBar>
#include <QSemaphore>
#include <QTemporaryDir>
#include <QtTest>

namespace {

using Reply = ScriptedServer::Reply;
using After = ScriptedServer::Reply::After;

constexpr int kUpgradeMs = 20000;

// Holds the thread that reads the installation's chunks until the test lets it go, for ten
// seconds at the most, and notes whether it was let go in time.
QSemaphore g_catalogueGo;
std::atomic<int> g_catalogueHeld{0}; // 1: let go by the test; -1: not in time
void HoldCatalogue(const char *point, int)
{
    if (qstrcmp(point, "catalogue") == 0)
        g_catalogueHeld = g_catalogueGo.tryAcquire(1, 10000) ? 1 : -1;
}

} // namespace

class TestUpgradeFetch : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void sizeDiffers_data();
    void sizeDiffers();
    void retryLogged();
    void stallStopsProgram();
    void filesAtOnceInListOrder();
    void slowHeadHoldsNoneBack();
    void siblingFetchedAlone();
    void chunksReadAside_data();
    void chunksReadAside();
    void httpsUpgrade_data();
    void httpsUpgrade();
    void killedRunContinued_data();
    void killedRunContinued();
    void stagingHoldsOneCopy_data();
    void stagingHoldsOneCopy();

private:
    void Upgrade(MainWindow &window, const ScriptedServer &server, int entries);

    InstallationFixture m_fixture;
    QString m_install;
};

void TestUpgradeFetch::init()
{
    CDownloader::SetRetryWaitUnit(1);
    QVERIFY(m_fixture.Enter());
    m_install = m_fixture.Install();
}

void TestUpgradeFetch::cleanup()
{
    FaultPoint::SetHook(nullptr);
    m_fixture.Leave();
}

void TestUpgradeFetch::Upgrade(MainWindow &window, const ScriptedServer &server, int entries)
{
    RunUpgrade(window, server.Url("/rel/list.txt"), entries);
}

void TestUpgradeFetch::sizeDiffers_data()
{
    QTest::addColumn<QByteArray>("entry");
    QTest::addColumn<bool>("framed");
    QTest::addColumn<QString>("outcome"); // the warning, or the stop after the file's URL

    const QString shorter = QStringLiteral("a.dat: received 5 bytes, the file list says 10");
    QTest::newRow("+, framed, shorter: installed") << QByteArray("+=a.dat=10") << true << shorter;
    QTest::newRow("-, framed, longer: installed")
        << QByteArray("-=a.dat=3") << true
        << QStringLiteral("a.dat: received 5 bytes, the file list says 3");
    QTest::newRow("-, to the close, shorter: installed")
        << QByteArray("-=a.dat=10") << false << shorter;
    QTest::newRow("+, to the close, shorter: stopped")
        << QByteArray("+=a.dat=10") << false
        << QStringLiteral("Upgrade stopped: $URL: received 5 bytes, the file list says 10");
    QTest::newRow("+, to the close, longer: stopped at once")
        << QByteArray("+=a.dat=3") << false
        << QStringLiteral(
               "Upgrade stopped: $URL: more than 3 bytes received, the file list says 3");
    // An announced length bounds the body itself; the listed size does not cut it.
    QTest::newRow("+, framed, longer: installed")
        << QByteArray("+=a.dat=3") << true
        << QStringLiteral("a.dat: received 5 bytes, the file list says 3");
}

// Only a body whose end the protocol did not mark can have been cut without a sign, and only
// a "+" entry's size is binding: the upgrade stops only when both hold (or such a body grows
// longer than a "+" entry allows); otherwise the file is installed and the difference logged.
void TestUpgradeFetch::sizeDiffers()
{
    QFETCH(QByteArray, entry);
    QFETCH(bool, framed);
    QFETCH(QString, outcome);

    ScriptedServer server;
    QVERIFY(server.Listen());
    server.Script("/rel/list.txt", {{ScriptedServer::Whole("Ver=1.1.1\r\n" + entry + "\r\n")}});
    server.Script("/rel/a.dat", {framed ? Reply{ScriptedServer::Whole("hello")}
                                        : Reply{"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nhello",
                                                After::Close}});
    outcome.replace(QLatin1String("$URL"), server.Url("/rel/a.dat"));

    MainWindow window;
    Upgrade(window, server, 1);
    const bool stops = outcome.startsWith(QLatin1String("Upgrade stopped: "));
    QCOMPARE(window.ExitCode(), stops ? 1 : 0);
    QVERIFY2(g_log.contains(outcome), qPrintable(g_log.join('\n')));
    QCOMPARE(g_log.filter(QStringLiteral("the file list says")).size(), 1);
    const Tree installed = Installed(m_install);
    if (stops) {
        QCOMPARE(Lines(window.Form()->m_listWidgetInfo).constLast(), outcome);
        QCOMPARE(installed, Tree());
    } else {
        QCOMPARE(installed.value(QStringLiteral("a.dat")), QByteArray("hello"));
    }
    QCOMPARE(server.Requests("/rel/a.dat"), 1);
}

void TestUpgradeFetch::retryLogged()
{
    ScriptedServer server;
    QVERIFY(server.Listen());
    server.Script("/rel/list.txt", {{ScriptedServer::Whole("busy", {}, "503 Service Unavailable")},
                                    {ScriptedServer::Whole("Ver=1.1.1\r\n+=a.dat=5\r\n")}});
    server.Script("/rel/a.dat", {{ScriptedServer::Whole("hel", {}, "500 Internal Server Error")},
                                 {ScriptedServer::Whole("hello")}});

    MainWindow window;
    Upgrade(window, server, 1);
    QCOMPARE(window.ExitCode(), 0);
    QCOMPARE(g_log.filter(QStringLiteral("Retry ")),
             (QStringList{QStringLiteral("Retry 1 of %1: HTTP 503 Service Unavailable")
                              .arg(server.Url("/rel/list.txt")),
                          QStringLiteral("Retry 1 of %1: HTTP 500 Internal Server Error")
                              .arg(server.Url("/rel/a.dat"))}));
    QCOMPARE(Snapshot(m_install).value(QStringLiteral("a.dat")), QByteArray("hello"));
    // Retries are for the log; the window shows the upgrade's own lines.
    QCOMPARE(WithoutTimes(Lines(window.Form()->m_listWidgetInfo)),
             (QStringList{"New firmware available:1.1.1", "Download: a.dat",
                          "Updated 1 file (5 bytes; 8 bytes fetched) in T s"}));
}

// The program with --stall-timeout: a server that falls silent mid-body no longer holds the
// upgrade (and its lock) for ever.
void TestUpgradeFetch::stallStopsProgram()
{
    ScriptedServer server;
    QVERIFY(server.Listen());
    server.Script("/rel/list.txt", {{ScriptedServer::Whole("Ver=1.1.1\r\n+=a.dat=100\r\n")}});
    server.Script(
        "/rel/a.dat",
        {{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + QByteArray(10, 'a'), After::Silent}});
    QVERIFY(WriteFile(m_install + QStringLiteral("/a.dat"), "old"));

    QProcess program;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    environment.insert(QStringLiteral("TARVONIX_TEST_RETRY_UNIT_MS"), QStringLiteral("1"));
    program.setProcessEnvironment(environment);
    program.setWorkingDirectory(m_install);
    program.start(QStringLiteral(TARVONIX_EXE),
                  {"--stall-timeout", "1", server.Url("/rel/list.txt"), "true"});
    QVERIFY(program.waitForStarted());
    QTRY_VERIFY_WITH_TIMEOUT(program.state() == QProcess::NotRunning, kUpgradeMs);
    QCOMPARE(program.exitCode(), 1);

    // Windows ends the lines of the program's stderr with CR LF.
    const QString log = QString::fromLocal8Bit(program.readAllStandardError())
                            .replace(QLatin1String("\r\n"), QLatin1String("\n"));
    const QString url = server.Url("/rel/a.dat");
    for (int retry = 1; retry <= 4; ++retry)
        QVERIFY2(
            log.contains(QStringLiteral("Retry %1 of %2: no data for 1 s\n").arg(retry).arg(url)),
            qPrintable(log));
    QVERIFY2(log.contains(QStringLiteral("Upgrade stopped: %1: no data for 1 s\n").arg(url)),
             qPrintable(log));
    QCOMPARE(server.Requests("/rel/a.dat"), 5);
    QCOMPARE(Installed(m_install), (Tree{{QStringLiteral("a.dat"), QByteArray("old")}}));
}

// Files are fetched at once; what is shown and logged about them keeps the list's order even
// when the first one arrives last, and nothing is installed before all have arrived.
void TestUpgradeFetch::filesAtOnceInListOrder()
{
    ScriptedServer server;
    QVERIFY(server.Listen());
    const QStringList names = {"a.dat", "b.dat", "c.dat", "d.dat"};
    QByteArray list = "Ver=1.1.1\r\n";
    for (const QString &name : names) {
        // A "-" entry whose size differs: installed with a warning, which shows the order.
        list += "-=" + name.toLatin1() + "=1\r\n";
        Reply reply{ScriptedServer::Whole(name.toLatin1())};
        if (name == names.first())
            reply.delayMs = 300;
        server.Script("/rel/" + name.toLatin1(), {reply});
    }
    server.Script("/rel/list.txt", {{ScriptedServer::Whole(list)}});

    MainWindow window;
    Upgrade(window, server, names.size());
    QCOMPARE(window.ExitCode(), 0);
    // Every file had been asked for before the first one was answered.
    QCOMPARE(server.RequestsBeforeReply("/rel/a.dat"), 1 + names.size());
    QStringList shown = {"New firmware available:1.1.1"};
    QStringList warnings;
    for (const QString &name : names) {
        shown << QStringLiteral("Download: ") + name;
        warnings << name + QStringLiteral(": received 5 bytes, the file list says 1");
        QCOMPARE(server.Requests("/rel/" + name.toLatin1()), 1);
    }
    shown << QStringLiteral("Updated %1 files (%2 bytes; %2 bytes fetched) in T s")
                 .arg(names.size())
                 .arg(5 * names.size());
    QCOMPARE(WithoutTimes(Lines(window.Form()->m_listWidgetInfo)), shown);
    QCOMPARE(g_log.filter(QStringLiteral("the file list says")), warnings);
    const Tree installed = Snapshot(m_install);
    for (const QString &name : names)
        QCOMPARE(installed.value(name), name.toLatin1());
    QCOMPARE(window.Form()->m_progressBar->value(), names.size() + 1);
}

// A file answered late at the head of the list holds back no file after it: those that have
// arrived wait for it, closed, and do not count against the requests in flight, so the rest
// are asked for meanwhile (a file retried after a 503 is such a late head).
void TestUpgradeFetch::slowHeadHoldsNoneBack()
{
    constexpr int kFiles = CFetchQueue::kMaxInFlight + 50;
    ScriptedServer server;
    server.AllowRequests(kFiles + 1);
    QVERIFY(server.Listen());
    QByteArray list = "Ver=1.1.1\r\n";
    for (int i = 0; i < kFiles; ++i) {
        const QByteArray name = "f" + QByteArray::number(i) + ".dat";
        list += "+=" + name + "=1\r\n";
        Reply reply{ScriptedServer::Whole("x")};
        if (i == 0)
            reply.delayMs = 2000;
        server.Script("/rel/" + name, {reply});
    }
    server.Script("/rel/list.txt", {{ScriptedServer::Whole(list)}});

    MainWindow window;
    Upgrade(window, server, kFiles);
    QCOMPARE(window.ExitCode(), 0);
    QCOMPARE(server.RequestsBeforeReply("/rel/f0.dat"), 1 + kFiles);
    const Tree installed = Installed(m_install);
    for (int i = 0; i < kFiles; ++i)
        QCOMPARE(installed.value(QStringLiteral("f%1.dat").arg(i)), QByteArray("x"));
}

// The updater's own programs come first and alone: nothing after them is asked for until they
// are in.
void TestUpgradeFetch::siblingFetchedAlone()
{
    ScriptedServer server;
    QVERIFY(server.Listen());
    server.Script("/rel/list.txt",
                  {{ScriptedServer::Whole("Ver=1.1.1\r\n+=Corvane.exe=7\r\n+=x.dat=1\r\n")}});
    Reply sibling{ScriptedServer::Whole("sibling")};
    sibling.delayMs = 200;
    server.Script("/rel/Corvane.exe", {sibling});
    server.Script("/rel/x.dat", {{ScriptedServer::Whole("x")}});

    MainWindow window;
    Upgrade(window, server, 2);
    QCOMPARE(window.ExitCode(), 0);
    QCOMPARE(server.RequestsBeforeReply("/rel/Corvane.exe"), 2);
    QCOMPARE(server.Requests("/rel/x.dat"), 1);
    QCOMPARE(Snapshot(m_install).value(QStringLiteral("Corvane.exe")), QByteArray("sibling"));
}

void TestUpgradeFetch::chunksReadAside_data()
{
    QTest::addColumn<bool>("stops"); // the file after the one with a map is missing

    QTest::newRow("the other files go on") << false;
    QTest::newRow("a stop meanwhile") << true;
}

// The installation's chunks are read on a thread of their own, the first time a file with a
// chunk map comes up: while that thread is held, the window and the other transfers go on, and
// a stop meanwhile leaves no catalogue and asks for nothing more.
void TestUpgradeFetch::chunksReadAside()
{
    QFETCH(bool, stops);
    const QByteArray before(100 * 1024, 'o'); // large enough to have its chunks read
    const QByteArray after(100 * 1024, 'n');
    QVERIFY(WriteFile(m_install + QStringLiteral("/big.pak"), before));
    const QByteArray mapDigest(64, 'a'); // a map the server does not have
    const QByteArray mapPath = "/rel/.tarvonix-maps/" + mapDigest;
    ScriptedServer server;
    QVERIFY(server.Listen());
    server.Script("/rel/list.txt",
                  {{ScriptedServer::Whole(
                      "Ver=1.1.1\r\n+=big.pak=" + QByteArray::number(after.size()) + '=' +
                      QCryptographicHash::hash(after, QCryptographicHash::Sha256).toHex() + '=' +
                      mapDigest + "\r\n+=small.dat=5\r\n")}});
    server.Script("/rel/big.pak", {{ScriptedServer::Whole(after)}});
    if (!stops)
        server.Script("/rel/small.dat", {{ScriptedServer::Whole("small")}});

    g_catalogueGo.tryAcquire(g_catalogueGo.available());
    g_catalogueHeld = 0;
    FaultPoint::SetHook(HoldCatalogue);
    {
        MainWindow window;
        // Let go once the file after big.pak has been asked for, or once the upgrade stopped.
        bool letGo = false;
        QTimer watch;
        connect(&watch, &QTimer::timeout, this, [&] {
            const QStringList shown = Lines(window.Form()->m_listWidgetInfo);
            const bool due =
                stops ? !shown.isEmpty() && shown.constLast().startsWith("Upgrade stopped")
                      : server.Requests("/rel/small.dat") > 0;
            if (due && !letGo) {
                letGo = true;
                g_catalogueGo.release();
            }
        });
        watch.start(5);
        Upgrade(window, server, 2);
        QTRY_VERIFY(g_catalogueHeld != 0);
        FaultPoint::SetHook(nullptr);
        QCOMPARE(g_catalogueHeld.load(), 1);
        QCOMPARE(window.ExitCode(), stops ? 1 : 0);
        if (!stops) {
            QCOMPARE(g_log.filter(QStringLiteral("Chunks of installed files: 1 files, ")).size(),
                     1);
            QCOMPARE(g_log.filter(QStringLiteral("big.pak: fetched whole: ")).size(), 1);
            QCOMPARE(ReadFile(m_install + QStringLiteral("/big.pak")), after);
            QCOMPARE(ReadFile(m_install + QStringLiteral("/small.dat")), QByteArray("small"));
        }
    } // the window goes, and with it the thread
    QCOMPARE(QFile::exists(m_install + '/' + CChunkCatalogue::kFileName), !stops);
    QCOMPARE(server.Requests(mapPath), stops ? 0 : 1);
    QCOMPARE(server.Requests("/rel/big.pak"), stops ? 0 : 1);
    if (stops)
        QCOMPARE(ReadFile(m_install + QStringLiteral("/big.pak")), before);
}

void TestUpgradeFetch::httpsUpgrade_data()
{
    QTest::addColumn<bool>("nginx"); // else the tests' own server, which runs under Wine too
    QTest::newRow("nginx, over HTTP/2") << true;
    QTest::newRow("the tests' own server, over HTTP/1.1") << false;
}

// The program over https with the test's own CA: the installation ends up equal to the release,
// and from nginx every file comes over HTTP/2.
void TestUpgradeFetch::httpsUpgrade()
{
    QFETCH(bool, nginx);
#ifdef Q_OS_WIN
    if (nginx)
        QSKIP("nginx is a Linux program that Wine cannot run; the Windows check's own upgrade "
              "by the packaged program fetches from nginx over HTTP/2 instead");
#endif
    TestCa ca;
    QVERIFY2(ca.Make(m_fixture.Path(QString())), qPrintable(ca.Error()));
    const QString release = m_fixture.Path(QStringLiteral("srv/rel"));
    QByteArray list = "Ver=1.1.1\r\n";
    Tree expected;
    for (int i = 0; i < 30; ++i) {
        const QString name = QStringLiteral("d%1/f%2.dat").arg(i % 3).arg(i);
        const QByteArray content = QByteArray(1000 + i * 997, char('a' + i % 26));
        QVERIFY(QDir().mkpath(QFileInfo(release + QLatin1Char('/') + name).path()));
        QVERIFY(WriteFile(release + QLatin1Char('/') + name, content));
        list += "+=" + name.toLatin1() + '=' + QByteArray::number(content.size()) + "\r\n";
        expected.insert(name, content);
        expected.insert(QStringLiteral("d%1/").arg(i % 3), QByteArray());
    }
    QVERIFY(WriteFile(release + QStringLiteral("/list.txt"), list));
    NginxServer nginxServer;
    TestHttpServer ownServer;
    QString listUrl;
    if (nginx) {
        nginxServer.SetTls(ca.Path("server.pem"), ca.Path("server.key"));
        QVERIFY2(nginxServer.Start(m_fixture.Path(QStringLiteral("srv"))),
                 qPrintable(nginxServer.Error()));
        listUrl = nginxServer.Url(QStringLiteral("/rel/list.txt"));
    } else {
        if (!ownServer.UseTls(ca.Path("server.pem"), ca.Path("server.key")))
            QSKIP("this Qt cannot serve TLS");
        ownServer.ServeFolder(m_fixture.Path(QStringLiteral("srv")));
        QVERIFY(ownServer.Listen());
        listUrl = ownServer.Url(QStringLiteral("/rel/list.txt"));
    }

    QProcess program;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    environment.insert(QStringLiteral("CURL_CA_BUNDLE"),
                       QDir::toNativeSeparators(ca.Path("ca.pem")));
    environment.insert(QStringLiteral("TMPDIR"), m_fixture.Path(QStringLiteral("tmp")));
    program.setProcessEnvironment(environment);
    program.setWorkingDirectory(m_install);
    program.start(QStringLiteral(TARVONIX_EXE), {listUrl});
    QVERIFY(program.waitForStarted());
    QTRY_VERIFY_WITH_TIMEOUT(program.state() == QProcess::NotRunning, kUpgradeMs);
    // Windows ends the lines of the program's stderr with CR LF.
    const QString log = QString::fromLocal8Bit(program.readAllStandardError())
                            .replace(QLatin1String("\r\n"), QLatin1String("\n"));
    QVERIFY2(program.exitCode() == 0, qPrintable(log));
    Tree installed = Snapshot(m_install);
    // The list is kept for the next check, whether or not the server names its version: the
    // next release's removals go by it.
    QCOMPARE(installed.remove(QLatin1String(KeptList::kFileName)), 1);
    QCOMPARE(installed, expected);
    if (nginx) {
        nginxServer.Stop();
        const QStringList protocols = nginxServer.RequestProtocols();
        QCOMPARE(protocols.size(), 31); // the list and 30 files
        QCOMPARE(protocols.count(QStringLiteral("HTTP/2.0")), protocols.size());
    } else {
        QCOMPARE(ownServer.RequestLog().size(), 31);
    }
}

void TestUpgradeFetch::killedRunContinued_data()
{
    QTest::addColumn<bool>("digest");    // the list gives the file's SHA-256
    QTest::addColumn<bool>("sameList");  // the second run gets the same list
    QTest::addColumn<bool>("badPart");   // the first run staged bytes of another file
    QTest::addColumn<bool>("continued"); // the second run asks for the rest only
    QTest::newRow("digest: the rest is asked for") << true << true << false << true;
    QTest::newRow("no digest: fetched from its first byte") << false << true << false << false;
    QTest::newRow("another list: the staged part goes") << true << false << false << false;
    QTest::newRow("a staged part that fails the digest: fetched again")
        << true << true << true << true;
}

// A run killed while a large file arrives leaves its part staged. The next run of the same
// list asks only for the rest (Range, guarded by the first response's ETag) when the list's
// digest can prove the whole file; otherwise it fetches the file from its first byte. Staged
// data of another list is not used.
void TestUpgradeFetch::killedRunContinued()
{
    QFETCH(bool, digest);
    QFETCH(bool, sameList);
    QFETCH(bool, badPart);
    QFETCH(bool, continued);
    constexpr int kSize = 1000000;
    constexpr int kPart = 300000;
    QByteArray body(kSize, Qt::Uninitialized);
    for (int i = 0; i < kSize; ++i)
        body[i] = char(i * 131 + i / 4093);
    const QByteArray firstPart = badPart ? QByteArray(kPart, 'x') : body.left(kPart);

    ScriptedServer server;
    QVERIFY(server.Listen());
    const QByteArray entry =
        "+=big.dat=1000000" +
        (digest ? "=" + QCryptographicHash::hash(body, QCryptographicHash::Sha256).toHex()
                : QByteArray()) +
        "\r\n";
    const QByteArray first = "Ver=1.1.1\r\n" + entry;
    const QByteArray second = sameList ? first : first + "+=small.dat=5\r\n";
    server.Script("/rel/list.txt",
                  {{ScriptedServer::Whole(first)}, {ScriptedServer::Whole(second)}});
    server.Script("/rel/small.dat", {{ScriptedServer::Whole("small")}});
    const QByteArray etag = "ETag: \"v1\"\r\n";
    const QByteArray rest = "HTTP/1.1 206 Partial Content\r\n" + etag +
                            "Content-Range: bytes 300000-999999/1000000\r\n"
                            "Content-Length: 700000\r\n\r\n" +
                            body.mid(kPart);
    server.Script("/rel/big.dat",
                  {{"HTTP/1.1 200 OK\r\n" + etag + "Content-Length: 1000000\r\n\r\n" + firstPart,
                    After::Silent},
                   {continued ? rest : ScriptedServer::Whole(body, etag)},
                   {ScriptedServer::Whole(body, etag)}});

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    environment.insert(QStringLiteral("TMPDIR"), m_fixture.Path(QStringLiteral("tmp")));
    const auto start = [&](QProcess &program) {
        program.setProcessEnvironment(environment);
        program.setWorkingDirectory(m_install);
        program.start(QStringLiteral(TARVONIX_EXE), {server.Url("/rel/list.txt")});
        return program.waitForStarted();
    };
    // Wherever the staging folder is, the part shows there as big.dat of kPart bytes.
    const auto partStaged = [&] {
        QDirIterator it(m_fixture.Path(QString()), {QStringLiteral("big.dat")},
                        QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            it.next();
            if (it.fileInfo().size() == kPart)
                return true;
        }
        return false;
    };

    QProcess killed;
    QVERIFY(start(killed));
    QTRY_VERIFY_WITH_TIMEOUT(partStaged(), kUpgradeMs);
    killed.kill();
    QVERIFY(killed.waitForFinished());
    QVERIFY(!QFileInfo::exists(m_install + QStringLiteral("/big.dat")));

    QProcess again;
    QVERIFY(start(again));
    QTRY_VERIFY_WITH_TIMEOUT(again.state() == QProcess::NotRunning, kUpgradeMs);
    const QString log = QString::fromLocal8Bit(again.readAllStandardError())
                            .replace(QLatin1String("\r\n"), QLatin1String("\n"));
    QVERIFY2(again.exitCode() == 0, qPrintable(log));
    QFile installed(m_install + QStringLiteral("/big.dat"));
    QVERIFY(installed.open(QIODevice::ReadOnly));
    QVERIFY(installed.readAll() == body);

    QCOMPARE(server.Requests("/rel/big.dat"), badPart ? 3 : 2);
    const QByteArray head = server.Heads("/rel/big.dat").at(1);
    if (continued)
        QVERIFY2(head.contains("\r\nRange: bytes=300000-\r\n") &&
                     head.contains("\r\nIf-Range: \"v1\""),
                 head.constData());
    else
        QVERIFY2(!head.contains("Range:"), head.constData());
    if (badPart) {
        QVERIFY2(!server.Heads("/rel/big.dat").at(2).contains("Range:"), qPrintable(log));
        QVERIFY2(log.contains("big.dat: fetched again from its first byte: "), qPrintable(log));
    }
}

void TestUpgradeFetch::stagingHoldsOneCopy_data()
{
    QTest::addColumn<QString>("answers");
    // The line the first run stops with (after "Upgrade stopped: <URL>: "); empty: it ends well.
    QTest::addColumn<QString>("stop");

    QTest::newRow("cut mid-body twice") << QStringLiteral("cut, cut, rest") << QString();
    QTest::newRow("range answer longer than asked, then whole")
        << QStringLiteral("cut, longer, whole")
        << QStringLiteral("the range answer announces %1 bytes, not %2");
    QTest::newRow("stall shorter than the timeout")
        << QStringLiteral("cut, late rest") << QString();
}

// However the server breaks off, repeats or pads a large file's body, the staging folder never
// holds more than one copy of it: a continued answer's bytes past the range it names are
// refused before they reach the disk, and a run stopped by them leaves the next run nothing
// to add to.
void TestUpgradeFetch::stagingHoldsOneCopy()
{
    QFETCH(QString, answers);
    QFETCH(QString, stop);
    constexpr qint64 kSize = 8 * 1024 * 1024;
    // Past the file, a lying answer pads three times its size.
    constexpr qint64 kPadding = 3 * kSize;
    constexpr qint64 kFirstCut = kSize / 3;
    constexpr qint64 kSecondCut = 2 * kSize / 3;
    QByteArray body(int(kSize), Qt::Uninitialized);
    for (int i = 0; i < body.size(); ++i)
        body[i] = char(i * 131 + i / 4093);

    ScriptedServer server;
    QVERIFY(server.Listen());
    server.Script(
        "/rel/list.txt",
        {{ScriptedServer::Whole("Ver=1.1.1\r\n+=big.dat=" + QByteArray::number(kSize) + "\r\n")}});
    const QByteArray etag = "ETag: \"v1\"\r\n";
    const auto partial = [&](qint64 from, qint64 announced, const QByteArray &bytes) {
        return "HTTP/1.1 206 Partial Content\r\n" + etag + "Content-Range: bytes " +
               QByteArray::number(from) + '-' + QByteArray::number(kSize - 1) + '/' +
               QByteArray::number(kSize) + "\r\nContent-Length: " + QByteArray::number(announced) +
               "\r\n\r\n" + bytes;
    };
    QList<Reply> replies{{"HTTP/1.1 200 OK\r\n" + etag + "Content-Length: " +
                              QByteArray::number(kSize) + "\r\n\r\n" + body.left(int(kFirstCut)),
                          After::Close}};
    const qint64 rest = kSize - kFirstCut;
    if (answers == QLatin1String("cut, cut, rest")) {
        replies << Reply{partial(kFirstCut, rest,
                                 body.mid(int(kFirstCut), int(kSecondCut - kFirstCut))),
                         After::Close}
                << Reply{partial(kSecondCut, kSize - kSecondCut, body.mid(int(kSecondCut)))};
    } else if (answers == QLatin1String("cut, longer, whole")) {
        replies << Reply{partial(kFirstCut, rest + kPadding,
                                 body.mid(int(kFirstCut)) + QByteArray(int(kPadding), 'z')),
                         After::Close}
                << Reply{ScriptedServer::Whole(body, etag)};
        stop = stop.arg(rest + kPadding).arg(rest);
    } else {
        Reply late{partial(kFirstCut, rest, body.mid(int(kFirstCut)))};
        late.delayMs = 500;
        replies << late;
    }
    server.Script("/rel/big.dat", replies);

    // The staging folder's apparent size, polled while the upgrade runs.
    const QString staging = StagingFolder::Path(m_install);
    qint64 peak = 0;
    QTimer poll;
    connect(&poll, &QTimer::timeout, [&] {
        qint64 bytes = 0;
        QDirIterator it(staging, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            it.next();
            bytes += it.fileInfo().size();
        }
        peak = qMax(peak, bytes);
    });
    poll.start(2);

    {
        MainWindow window;
        Upgrade(window, server, 1);
        if (stop.isEmpty()) {
            QCOMPARE(window.ExitCode(), 0);
        } else {
            QCOMPARE(window.ExitCode(), 1);
            const QString line =
                QStringLiteral("Upgrade stopped: %1: %2").arg(server.Url("/rel/big.dat"), stop);
            QVERIFY2(g_log.contains(line), qPrintable(g_log.join('\n')));
            QVERIFY(!QFileInfo::exists(m_install + QStringLiteral("/big.dat")));
        }
    }
    if (!stop.isEmpty()) {
        // The next run starts the file afresh and gets it whole.
        g_log.clear();
        MainWindow window;
        Upgrade(window, server, 1);
        QCOMPARE(window.ExitCode(), 0);
    }
    poll.stop();
    QFile installed(m_install + QStringLiteral("/big.dat"));
    QVERIFY(installed.open(QIODevice::ReadOnly));
    QVERIFY(installed.readAll() == body);
    QVERIFY2(peak > 0, "the staging folder was never seen while the file arrived");
    QVERIFY2(peak <= CFetchStage::kMaxStagedCopies * kSize,
             qPrintable(QStringLiteral("the staging folder held %1 bytes, over %2")
                            .arg(peak)
                            .arg(CFetchStage::kMaxStagedCopies * kSize)));
}

QTEST_MAIN(TestUpgradeFetch)
#include "tst_upgradefetch.moc"
