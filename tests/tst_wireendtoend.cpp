// The program against servers that misbehave on the wire: a file sent encoded unasked, a list
// cut by the close, credentials in the list URL, and nginx reloading under an HTTP/2 upgrade.
// Each runs the built program as a user would and looks at what it installed and wrote.
#include "NginxServer.h"
#include "ScriptedServer.h"
#include "TestCa.h"
#include "TestFiles.h"
#include "TestGzip.h"
#include "TestHttpServer.h"
#include "UpdaterProcess.h"

#include "upgrade/KeptList.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {

using Reply = ScriptedServer::Reply;
using After = ScriptedServer::Reply::After;

// Files of the reload test: enough that the upgrade is still fetching when the second reload
// comes, few enough to keep the test short.
constexpr int kReloadFiles = 2000;
constexpr int kReloadFileSize = 2048;
constexpr int kReloadRounds = 3;
constexpr int kReloadGapMs = 400;
constexpr int kReloadUpgradeMs = 120000;

QByteArray Hex(const QByteArray &bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex();
}

using TestGzip::Gzip;

// A text file that compresses well, as the files servers compress unasked do.
QByteArray Compressible(int size)
{
    QByteArray text;
    for (int line = 0; text.size() < size; ++line)
        text += "line " + QByteArray::number(line) + " of a text file\n";
    return text.left(size);
}

} // namespace

class TestWireEndToEnd : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void encodedFile_data();
    void encodedFile();
    void cutList_data();
    void cutList();
    void credentialsInListUrl_data();
    void credentialsInListUrl();
    void nginxReloadsDuringHttp2Upgrade();

private:
    QString Path(const QString &relative) const { return m_dir->filePath(relative); }

    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_install;
    QString m_tmp;
};

void TestWireEndToEnd::init()
{
    m_dir = TestFolder({"install", "tmp"});
    QVERIFY(m_dir);
    NginxServer::OpenToWorkers(m_dir->path());
    m_install = Path("install");
    m_tmp = Path("tmp");
}

void TestWireEndToEnd::encodedFile_data()
{
    // In the entry: $STORED is the size of the bytes sent, $SENT_SHA their digest, $FILE_SHA
    // the digest of the file they decode to.
    QTest::addColumn<QByteArray>("entry");
    QTest::addColumn<QString>("outcome"); // the stop after "<url>: ", or the warning; "": none
    QTest::addColumn<bool>("installed");

    const QString stopped = QStringLiteral("sent encoded (gzip), $STORED bytes where the file "
                                           "list says %1");
    QTest::newRow("'+' at the decoded size: stopped")
        << QByteArray("+=notes.txt=4000") << stopped.arg(4000) << false;
    QTest::newRow("'-' at the decoded size: stopped")
        << QByteArray("-=notes.txt=4000") << stopped.arg(4000) << false;
    // A '-' size is only a hint: equal to what came, it proves nothing.
    QTest::newRow("'-' at the stored size: stopped")
        << QByteArray("-=notes.txt=$STORED") << stopped.arg(QLatin1String("$STORED")) << false;
    // The same bytes come again when asked for past caches.
    QTest::newRow("digest of the decoded file: stopped")
        << QByteArray("+=notes.txt=4000=$FILE_SHA")
        << QStringLiteral("the received file does not match the SHA-256 in the file list, also "
                          "when fetched past caches: a cache between here and the server may "
                          "hold an older release and need purging")
        << false;
    // A publisher's stored .gz labelled as encoded: the list proves the bytes as they are.
    QTest::newRow("'+' at the stored size: installed")
        << QByteArray("+=notes.txt=$STORED") << QString() << true;
    QTest::newRow("digest of the stored bytes: installed, with the size warning")
        << QByteArray("+=notes.txt=4000=$SENT_SHA")
        << QStringLiteral("notes.txt: received $STORED bytes, the file list says 4000") << true;
}

// A server that compresses a file nobody asked it to compress sends other bytes than the file:
// they are installed only where the list vouches for them as they are, and otherwise the
// upgrade stops and installs nothing, the file beside it included.
void TestWireEndToEnd::encodedFile()
{
    QFETCH(QByteArray, entry);
    QFETCH(QString, outcome);
    QFETCH(bool, installed);
    const QByteArray file = Compressible(4000);
    const QByteArray sent = Gzip(file);
    QVERIFY(sent.size() < file.size() / 4);
    const QByteArray stored = QByteArray::number(sent.size());
    entry.replace("$STORED", stored)
        .replace("$SENT_SHA", Hex(sent))
        .replace("$FILE_SHA", Hex(file));
    outcome.replace(QLatin1String("$STORED"), QString::fromLatin1(stored));

    ScriptedServer server;
    QVERIFY(server.Listen());
    server.Script("/rel/list.txt",
                  {{ScriptedServer::Whole("Ver=1.1.1\r\n" + entry + "\r\n+=plain.dll=9\r\n")}});
    server.Script("/rel/notes.txt", {{ScriptedServer::Whole(sent, "Content-Encoding: gzip\r\n")}});
    server.Script("/rel/plain.dll", {{ScriptedServer::Whole("new plain")}});
    // notes.txt is missing, as a '-' entry needs for it to be fetched.
    QVERIFY(WriteFile(m_install + "/plain.dll", "old"));
    const Tree before = Installed(m_install);

    const Run run = RunUpdater(m_install, m_tmp, {server.Url("/rel/list.txt")});
    QVERIFY2(run.finished, qPrintable(run.log));
    // Files are asked for as stored, so that a Range addresses their bytes; one that does not
    // match its digest once more, past caches.
    QCOMPARE(server.Requests("/rel/notes.txt"),
             outcome.contains(QLatin1String("past caches")) ? 2 : 1);
    QVERIFY2(!server.Heads("/rel/notes.txt").first().toLower().contains("accept-encoding"),
             server.Heads("/rel/notes.txt").first().constData());
    if (!installed) {
        QCOMPARE(run.exitCode, 1);
        const QString line =
            QStringLiteral("Upgrade stopped: %1: %2").arg(server.Url("/rel/notes.txt"), outcome);
        QVERIFY2(run.log.contains(line + "\n"), qPrintable(run.log));
        QCOMPARE(Installed(m_install), before);
        return;
    }
    QCOMPARE(run.exitCode, 0);
    QVERIFY2(!run.log.contains("Upgrade stopped"), qPrintable(run.log));
    QCOMPARE(ReadFile(m_install + "/notes.txt"), sent);
    QCOMPARE(ReadFile(m_install + "/plain.dll"), QByteArray("new plain"));
    if (!outcome.isEmpty())
        QVERIFY2(run.log.contains(outcome + "\n"), qPrintable(run.log));
    else
        QVERIFY2(!run.log.contains("received "), qPrintable(run.log));
}

void TestWireEndToEnd::cutList_data()
{
    QTest::addColumn<QByteArray>("response");
    QTest::addColumn<bool>("cut");

    const QByteArray whole = "Ver=1.1.1\r\n+=a.dll=5\r\n+=b.dll=5\r\n+=c.dll=5\r\n+=d.dll=5\r\n";
    const QByteArray inLine = whole.left(whole.indexOf("+=c.dll") + 4);
    QTest::newRow("HTTP/1.0, ended by the close inside an entry")
        << "HTTP/1.0 200 OK\r\n\r\n" + inLine << true;
    QTest::newRow("HTTP/1.0, ended by the close inside the first entry")
        << QByteArray("HTTP/1.0 200 OK\r\n\r\nVer=1.1.1\r\n+=a.d") << true;
    QTest::newRow("HTTP/1.1 without a length, ended by the close inside an entry")
        << "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + inLine << true;
    QTest::newRow("HTTP/1.0, ended by the close after the last line end")
        << "HTTP/1.0 200 OK\r\n\r\n" + whole << false;
    // The length proves the list whole; its last line may then lack its end.
    QTest::newRow("framed by its length, last line without its end")
        << ScriptedServer::Whole(whole.chopped(2)) << false;
}

// A list whose end only the close marked, and whose last line stops halfway, lost its tail: the
// upgrade refuses it before any file is asked for.
void TestWireEndToEnd::cutList()
{
    QFETCH(QByteArray, response);
    QFETCH(bool, cut);

    ScriptedServer server;
    QVERIFY(server.Listen());
    server.Script("/rel/list.txt", {{response, After::Close}});
    const QList<QByteArray> files = {"a.dll", "b.dll", "c.dll", "d.dll"};
    for (const QByteArray &name : files)
        server.Script("/rel/" + name, {{ScriptedServer::Whole("new " + name.left(1))}});
    QVERIFY(WriteFile(m_install + "/a.dll", "old"));
    const Tree before = Installed(m_install);

    const Run run = RunUpdater(m_install, m_tmp, {server.Url("/rel/list.txt")});
    QVERIFY2(run.finished, qPrintable(run.log));
    if (cut) {
        QCOMPARE(run.exitCode, 1);
        const QString line = QStringLiteral("Upgrade stopped: %1: the file list was cut short\n")
                                 .arg(server.Url("/rel/list.txt"));
        QVERIFY2(run.log.contains(line), qPrintable(run.log));
        QCOMPARE(Installed(m_install), before);
        for (const QByteArray &name : files)
            QCOMPARE(server.Requests("/rel/" + name), 0);
        return;
    }
    QVERIFY2(run.exitCode == 0, qPrintable(run.log));
    for (const QByteArray &name : files)
        QCOMPARE(ReadFile(m_install + "/" + QString::fromLatin1(name)), "new " + name.left(1));
}

void TestWireEndToEnd::credentialsInListUrl_data()
{
    QTest::addColumn<QString>("fault"); // of b.dll: "missing", "busy" or "" for none
    QTest::addColumn<QString>("stop");  // after "Upgrade stopped: <shown b.dll URL>: "

    QTest::newRow("a file missing")
        << QStringLiteral("missing") << QStringLiteral("HTTP 404 Not Found");
    QTest::newRow("a file busy to the last retry")
        << QStringLiteral("busy") << QStringLiteral("HTTP 503 Service Unavailable");
    QTest::newRow("all files there") << QString() << QString();
}

// The user part of the list URL answers the server's challenge for the list and every file;
// no line the program writes, on either stream, shows the password, and every URL it shows
// has it replaced by "***".
void TestWireEndToEnd::credentialsInListUrl()
{
    QFETCH(QString, fault);
    QFETCH(QString, stop);
    constexpr auto kPassword = "secret";

    TestHttpServer server;
    QVERIFY(server.Listen());
    server.RequireBasic("user", kPassword);
    server.SetBody("/rel/list.txt", "Ver=1.1.1\r\n+=a.dll=5\r\n+=b.dll=5\r\n+=c.dll=5\r\n");
    server.SetBody("/rel/a.dll", "new a");
    server.SetBody("/rel/c.dll", "new c");
    if (fault == QLatin1String("busy")) {
        TestHttpServer::Answer busy;
        busy.status = 503;
        busy.reason = "Service Unavailable";
        busy.body = "busy";
        server.Set("/rel/b.dll", busy);
    } else if (fault.isEmpty()) {
        server.SetBody("/rel/b.dll", "new b");
    }
    QVERIFY(WriteFile(m_install + "/a.dll", "old"));
    const Tree before = Installed(m_install);
    const QString hostPort = QStringLiteral("127.0.0.1:%1").arg(server.Port());
    const QString listUrl =
        QStringLiteral("http://user:%1@%2/rel/list.txt").arg(kPassword, hostPort);
    const QString shownFile = QStringLiteral("http://user:***@%1/rel/b.dll").arg(hostPort);

    Updater updater(m_install, m_tmp);
    updater.Start({listUrl});
    const Run run = updater.Wait();
    const QString output = QString::fromUtf8(updater.StandardOutput());
    QVERIFY2(run.finished, qPrintable(run.log));
    QVERIFY2(!run.log.contains(kPassword), qPrintable(run.log));
    QVERIFY2(!output.contains(kPassword), qPrintable(output));
    // The credentials reached the server, for the list and for each file asked for.
    QCOMPARE(server.Authorized("/rel/list.txt"), 1);
    QVERIFY(server.Authorized("/rel/b.dll") >= 1);
    if (fault.isEmpty()) {
        QCOMPARE(run.exitCode, 0);
        QCOMPARE(ReadFile(m_install + "/a.dll"), QByteArray("new a"));
        QCOMPARE(ReadFile(m_install + "/b.dll"), QByteArray("new b"));
        QCOMPARE(ReadFile(m_install + "/c.dll"), QByteArray("new c"));
        for (const QByteArray path : {"/rel/a.dll", "/rel/b.dll", "/rel/c.dll"})
            QCOMPARE(server.Authorized(path), 1);
        return;
    }
    QCOMPARE(run.exitCode, 1);
    QVERIFY2(run.log.contains(QStringLiteral("Upgrade stopped: %1: %2\n").arg(shownFile, stop)),
             qPrintable(run.log));
    QCOMPARE(Installed(m_install), before);
    if (fault == QLatin1String("busy")) {
        for (int retry = 1; retry <= 4; ++retry)
            QVERIFY2(run.log.contains(
                         QStringLiteral("Retry %1 of %2: %3\n").arg(retry).arg(shownFile, stop)),
                     qPrintable(run.log));
        QCOMPARE(server.Authorized("/rel/b.dll"), 5);
    }
}

// Two reloads 0.4 s apart while many small files come over HTTP/2: the old workers close their
// connections (GOAWAY, reset streams) and the upgrade retries what they cut, ending installed
// with every file right, each time.
void TestWireEndToEnd::nginxReloadsDuringHttp2Upgrade()
{
#ifdef Q_OS_WIN
    QSKIP("nginx is a Linux program that Wine cannot run");
#else
    if (!QFile::exists(QLatin1String(NginxServer::kBinary)))
        QSKIP("nginx is missing (package nginx-light)");
    TestCa ca;
    QVERIFY2(ca.Make(m_dir->path()), qPrintable(ca.Error()));
    const QString release = Path("srv/rel");
    QByteArray list = "Ver=1.1.1\r\n";
    Tree expected;
    for (int i = 0; i < kReloadFiles; ++i) {
        const QString folder = QStringLiteral("d%1").arg(i % 10);
        const QString name =
            QStringLiteral("%1/f%2.dat").arg(folder).arg(i, 4, 10, QLatin1Char('0'));
        QByteArray content(kReloadFileSize, Qt::Uninitialized);
        for (int k = 0; k < kReloadFileSize; ++k)
            content[k] = char((i * 7919 + k * 31) >> 3);
        QVERIFY(WriteFile(release + "/" + name, content));
        list += "+=" + name.toLatin1() + '=' + QByteArray::number(kReloadFileSize) + '=' +
                Hex(content) + "\r\n";
        expected.insert(name, content);
        expected.insert(folder + '/', QByteArray());
    }
    QVERIFY(WriteFile(release + "/list.txt", list));
    NginxServer nginx;
    nginx.SetTls(ca.Path("server.pem"), ca.Path("server.key"));
    QVERIFY2(nginx.Start(Path("srv")), qPrintable(nginx.Error()));

    for (int round = 1; round <= kReloadRounds; ++round) {
        const QString install = Path(QStringLiteral("install%1").arg(round));
        const QString tmp = Path(QStringLiteral("tmp%1").arg(round));
        QVERIFY(QDir().mkpath(install));
        QVERIFY(QDir().mkpath(tmp));
        const int logged = nginx.RequestedPaths().size();

        Updater updater(install, tmp);
        updater.SetEnvironment("CURL_CA_BUNDLE", QDir::toNativeSeparators(ca.Path("ca.pem")));
        int reloadsWhileRunning = 0;
        const auto reload = [&] {
            if (updater.Running() && nginx.Reload())
                ++reloadsWhileRunning;
        };
        // The first reload once a tenth of the files have been served, the second 0.4 s on, or
        // sooner once half of them have, so that a fast machine still sees both mid-upgrade.
        QTimer watch;
        QElapsedTimer sinceFirst;
        QObject::connect(&watch, &QTimer::timeout, [&] {
            const int served = nginx.RequestedPaths().size() - logged;
            if (!sinceFirst.isValid()) {
                if (served < kReloadFiles / 10)
                    return;
                reload();
                sinceFirst.start();
            } else if (sinceFirst.elapsed() >= kReloadGapMs || served >= kReloadFiles / 2) {
                watch.stop();
                reload();
            }
        });
        watch.start(5);
        updater.Start({nginx.Url("/rel/list.txt")});
        const Run run = updater.Wait(kReloadUpgradeMs);
        watch.stop();

        QVERIFY2(run.finished, qPrintable(run.log));
        QVERIFY2(run.exitCode == 0,
                 qPrintable(QStringLiteral("round %1:\n%2").arg(round).arg(run.log)));
        QCOMPARE(reloadsWhileRunning, 2);
        Tree installed = Installed(install);
        installed.remove(QStringLiteral(".tarvonix-state"));
        // The list kept for the next check.
        QCOMPARE(installed.remove(QLatin1String(KeptList::kFileName)), 1);
        QVERIFY2(installed == expected, qPrintable(QStringLiteral("round %1").arg(round)));
        // The reloads took effect during the upgrade: more than one worker served it.
        QStringList workers = nginx.RequestWorkers().mid(logged);
        workers.removeDuplicates();
        QVERIFY2(workers.size() >= 2, qPrintable(workers.join(' ')));
        QVERIFY2(nginx.RequestProtocols().mid(logged).count(QStringLiteral("HTTP/2.0")) >=
                     kReloadFiles,
                 qPrintable(QStringLiteral("round %1").arg(round)));
    }
#endif
}

QTEST_GUILESS_MAIN(TestWireEndToEnd)
#include "tst_wireendtoend.moc"
