// The program as users run it: a publisher writes the list, a web server (nginx, or the
// tests' own server on Windows) serves the release, and the updater brings an older
// installation up to date (or refuses to touch it).
#include "NginxServer.h"
#include "PowerCutDisk.h"
#include "ReleaseServer.h"
#include "TestFiles.h"
#include "TestHttpServer.h"
#include "TestLog.h"
#include "UpdaterProcess.h"

#include "base/ExitCode.h"
#include "base/FileSystem.h"
#include "trust/Ed25519Key.h"
#include "trust/InstallState.h"
#include "trust/Sha256.h"
#include "trust/SignatureFile.h"
#include "upgrade/Installer.h"
#include "upgrade/KeptList.h"

#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#endif

namespace {

Tree WithoutKeptList(Tree tree)
{
    tree.remove(QLatin1String(KeptList::kFileName));
    return tree;
}

} // namespace

class TestEndToEnd : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void upgradeFromServer();
    void failedFileInstallsNothing();
    void unusableList_data();
    void unusableList();
    void bodyCutShort();
    void listedSizeDiffers_data();
    void listedSizeDiffers();
    void staleStagingFolder();
    void secondUpdaterWaitsItsTurn_data();
    void secondUpdaterWaitsItsTurn();
    void emptyProgramName();
    void installationLog_data();
    void installationLog();
    void installationLogKeepsItsEnd();
    void installationLogLinkNotFollowed();
    void crashTable_data();
    void crashTable();
    void verify_data();
    void verify();
    void programReplacesItself();
    void nonAsciiFolders();

    void signedUpgrade();
    void fileChangedAfterSigning();
    void olderReleaseReplayed();
    void acceptedSequenceSurvivesPowerCut();
    void plantedJournal_data();
    void plantedJournal();
    void listTrust_data();
    void listTrust();
    void stateCannotBeWritten();
    void entryDigests_data();
    void entryDigests();
    void opensslVerifiesSignature();
    void backslashEntries();
    void colonNames_data();
    void colonNames();
    void droppedFiles_data();
    void droppedFiles();
    void powerCutWithRemovals_data();
    void powerCutWithRemovals();

private:
    QString Path(const QString &relative) const { return m_dir->filePath(relative); }
    // No staging folder, lock, journal or side file of the updater's own in the installation,
    // the state file excepted, and nothing in the temporary folder.
    bool NothingLeftBehind(bool stopped = false) const
    {
        // A stopped upgrade keeps what it staged, for the next run of the same list.
        const QStringList installed = (stopped ? Installed(m_install) : Snapshot(m_install)).keys();
        const QStringList temporary = Snapshot(m_tmp).keys();
        // Qt keeps its runtime folder in the temporary folder when the system gives none.
        return std::none_of(installed.cbegin(), installed.cend(),
                            [](const QString &path) {
                                return path.contains(".tarvonix") && path != ".tarvonix-state" &&
                                       path != KeptList::kFileName;
                            }) &&
               std::all_of(temporary.cbegin(), temporary.cend(), [](const QString &path) {
                   return path.startsWith("runtime-") || path == "neighbour.txt";
               });
    }
    QString WriteList(const QString &release);
    // The publisher's side: a key pair keys/<name>.key and .pub.
    bool GenerateKey(const QString &name);
    // Writes release/filelist.txt and its signature with keys/<name>.key.
    bool SignRelease(const QString &release, const QString &name, quint64 sequence);
    // A copy of the program in bin/, trusting the public keys of the names given.
    QString TrustingProgram(const QStringList &names);
    // Writes release/filelist.txt in the form given: "plain", "sha256" or "signed" (with
    // keys/publisher.key and the sequence).
    bool Publish(const QString &release, const QString &form, quint64 sequence);

    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_install;
    QString m_tmp;
};

void TestEndToEnd::init()
{
    m_dir = TestFolder({"install", "tmp"});
    QVERIFY(m_dir);
    NginxServer::OpenToWorkers(m_dir->path());
    m_install = Path("install");
    m_tmp = Path("tmp");
}

// The list is written by the program itself, as a publisher would.
QString TestEndToEnd::WriteList(const QString &release)
{
    const QString list = release + "/filelist.txt";
    const Run run = RunUpdater(m_install, m_tmp, {release, list});
    return run.finished && run.exitCode == 0 && QFile::exists(list) ? list : QString();
}

bool TestEndToEnd::GenerateKey(const QString &name)
{
    QDir().mkpath(Path("keys"));
    const Run run = RunUpdater(m_install, m_tmp, {"--generate-key", Path("keys/" + name)});
    return run.finished && run.exitCode == 0;
}

bool TestEndToEnd::SignRelease(const QString &release, const QString &name, quint64 sequence)
{
    const Run run = RunUpdater(m_install, m_tmp,
                               {"--sign", Path("keys/" + name + ".key"), "--sequence",
                                QString::number(sequence), release, release + "/filelist.txt"});
    return run.finished && run.exitCode == 0;
}

QString TestEndToEnd::TrustingProgram(const QStringList &names)
{
    const QString program = Path("bin/Tarvonix" + QLatin1String(kExeSuffix));
    QDir().mkpath(Path("bin"));
    if (!QFileInfo::exists(program) && !QFile::copy(TARVONIX_EXE, program))
        return {};
    QByteArray keys;
    for (const QString &name : names)
        keys += ReadFile(Path("keys/" + name + ".pub"));
    QFile::remove(Path("bin/Tarvonix.pub"));
    if (!names.isEmpty() && !WriteFile(Path("bin/Tarvonix.pub"), keys))
        return {};
    return program;
}

bool TestEndToEnd::Publish(const QString &release, const QString &form, quint64 sequence)
{
    if (form == "signed")
        return SignRelease(release, "publisher", sequence);
    QStringList args = {release, release + "/filelist.txt"};
    if (form == "sha256")
        args.prepend("--sha256");
    const Run run = RunUpdater(m_install, m_tmp, args);
    return run.finished && run.exitCode == 0;
}

void TestEndToEnd::upgradeFromServer()
{
    const QString release = Path("server/rel");
    QVERIFY(WriteFile(release + "/Corvane.exe", "sibling v2"));
    QVERIFY(WriteFile(release + "/bin/core.dll", "core library, version 2"));
    QVERIFY(WriteFile(release + "/data/levels/one.map", "a new level"));
    QVERIFY(WriteFile(release + "/equal.txt", "same size, new"));
    QVERIFY(WriteFile(release + "/readme.txt", "read me, version 2"));
    QVERIFY(!WriteList(release).isEmpty());

    QVERIFY(WriteFile(m_install + "/Corvane.exe", "sibling v1"));
    QVERIFY(WriteFile(m_install + "/bin/core.dll", "core v1"));
    QVERIFY(WriteFile(m_install + "/equal.txt", "same size, old"));
    QVERIFY(WriteFile(m_install + "/readme.txt", "read me"));
    QVERIFY(WriteFile(m_install + "/settings.ini", "the user's own"));
    QVERIFY(WriteFile(m_install + "/.hidden.cfg", "hidden"));

    // The follow-up program lies in a folder with a blank and gets two arguments.
    const QString record = Path("record.out");
#ifdef Q_OS_WIN
    const QString script = QDir::toNativeSeparators(Path("follow up/record.cmd"));
    QVERIFY(WriteFile(script, QStringLiteral("@echo off\r\n>\"%1\" echo %~1^|%~2^|%CD%\r\n")
                                  .arg(QDir::toNativeSeparators(record))
                                  .toUtf8()));
    // echo ends its line with CR LF.
    const QByteArray installDir = QDir::toNativeSeparators(m_install).toUtf8() + "\r\n";
#else
    const QString script = Path("follow up/record.sh");
    QVERIFY(WriteFile(
        script, QStringLiteral("#!/bin/sh\nprintf '%s|%s|%s' \"$1\" \"$2\" \"$(pwd)\" > '%1'\n")
                    .arg(record)
                    .toUtf8()));
    QVERIFY(QFile::setPermissions(script, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    const QByteArray installDir = m_install.toUtf8();
#endif

    ReleaseServer web;
    QVERIFY2(web.Start(Path("server")), qPrintable(web.Error()));
    const Run run = RunUpdater(m_install, m_tmp,
                               {web.Url("/rel/filelist.txt"),
                                QStringLiteral("\"%1\" \"first argument\" second").arg(script)});

    QVERIFY2(run.finished, qPrintable(run.log));
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(ReadFile(m_install + "/Corvane.exe"), QByteArray("sibling v2"));
    QCOMPARE(ReadFile(m_install + "/bin/core.dll"), QByteArray("core library, version 2"));
    QCOMPARE(ReadFile(m_install + "/data/levels/one.map"), QByteArray("a new level"));
    QCOMPARE(ReadFile(m_install + "/readme.txt"), QByteArray("read me, version 2"));
    // Same size: kept, as the list's size rule says.
    QCOMPARE(ReadFile(m_install + "/equal.txt"), QByteArray("same size, old"));
    QCOMPARE(ReadFile(m_install + "/settings.ini"), QByteArray("the user's own"));
    QCOMPARE(ReadFile(m_install + "/.hidden.cfg"), QByteArray("hidden"));
    const QStringList entries = {
        ".hidden.cfg",  "Corvane.exe",         "bin/",      "bin/core.dll", "data/",
        "data/levels/", "data/levels/one.map", "equal.txt", "readme.txt",   "settings.ini"};
    // Nothing left behind beside the files but the list kept for the next check (where the
    // server names the list's version, as nginx does).
    QCOMPARE(WithoutKeptList(Snapshot(m_install)).keys(), entries);
    QVERIFY2(NothingLeftBehind(), qPrintable(Snapshot(m_install).keys().join(' ')));

    // The list, then the sibling program alone; the rest at once, in any order.
    QStringList requested = web.RequestedPaths();
    QCOMPARE(requested.mid(0, 2), QStringList({"/rel/filelist.txt", "/rel/Corvane.exe"}));
    requested = requested.mid(2);
    requested.sort();
    QCOMPARE(requested,
             QStringList({"/rel/bin/core.dll", "/rel/data/levels/one.map", "/rel/readme.txt"}));

    QVERIFY(run.log.contains("upgradeVersion: \"1.1.1\"\n"));
    QVERIFY(run.log.contains("UpgradeProcess: \"+=equal.txt=14\"\n"));
    QTRY_COMPARE_WITH_TIMEOUT(ReadFile(record), QByteArray("first argument|second|") + installDir,
                              10000);
}

void TestEndToEnd::failedFileInstallsNothing()
{
    const QString release = Path("server/rel");
    QVERIFY(WriteFile(release + "/a.dll", "new a"));
    QVERIFY(WriteFile(release + "/b.dll", "new b, gone from the server"));
    QVERIFY(WriteFile(release + "/c.dll", "new c"));
    QVERIFY(!WriteList(release).isEmpty());
    QVERIFY(QFile::remove(release + "/b.dll"));
    QVERIFY(WriteFile(m_install + "/a.dll", "old"));
    QVERIFY(WriteFile(m_install + "/b.dll", "old b"));
    const Tree before = Snapshot(m_install);

    ReleaseServer web;
    QVERIFY2(web.Start(Path("server")), qPrintable(web.Error()));
    const Run run = RunUpdater(m_install, m_tmp, {web.Url("/rel/filelist.txt")});

    QVERIFY2(run.finished, qPrintable(run.log));
    QCOMPARE(run.exitCode, 1);
    QVERIFY2(
        run.log.contains(
            QStringLiteral("Upgrade stopped: %1: HTTP 404 Not Found").arg(web.Url("/rel/b.dll"))),
        qPrintable(run.log));
    QCOMPARE(Installed(m_install), before);
    // The files are requested at once; c.dll may or may not have gone out before the stop.
    QStringList requested = web.RequestedPaths();
    QVERIFY(requested.removeAll("/rel/c.dll") <= 1);
    requested.sort();
    QCOMPARE(requested, QStringList({"/rel/a.dll", "/rel/b.dll", "/rel/filelist.txt"}));
}

void TestEndToEnd::unusableList_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("reason");

    QTest::newRow("empty") << 200 << QByteArray() << "the file list is not usable";
    QTest::newRow("header only") << 200 << QByteArray("Ver=1.1.1\r\n")
                                 << "the file list is not usable";
    QTest::newRow("other letter case")
        << 200 << QByteArray("VER=1.1.1\r\n+=a.dll=5\r\n") << "the file list is not usable";
    QTest::newRow("CR line ends") << 200 << QByteArray("Ver=1.1.1\r+=a.dll=5\r")
                                  << "the file list is not usable";
    QTest::newRow("list missing") << 404 << QByteArray("Ver=1.1.1\r\n+=a.dll=5\r\n")
                                  << "HTTP 404 Not Found";
}

void TestEndToEnd::unusableList()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(QString, reason);

    QVERIFY(WriteFile(m_install + "/a.dll", "old"));
    const Tree before = Snapshot(m_install);
    TestHttpServer server;
    QVERIFY(server.Listen());
    TestHttpServer::Answer answer;
    answer.status = status;
    answer.reason = status == 200 ? "OK" : "Not Found";
    answer.body = body;
    server.Set("/rel/list.txt", answer);
    server.SetBody("/rel/a.dll", "new a");

    const Run run = RunUpdater(m_install, m_tmp, {server.Url("/rel/list.txt"), "true"});
    QVERIFY2(run.finished, qPrintable(run.log));
    QCOMPARE(run.exitCode, 1);
    QVERIFY2(run.log.contains("Upgrade stopped: ") && run.log.contains(reason),
             qPrintable(run.log));
    QCOMPARE(Snapshot(m_install), before);
    QCOMPARE(server.Requests("/rel/a.dll"), 0);
    QVERIFY2(NothingLeftBehind(), qPrintable(Snapshot(m_install).keys().join(' ')));
}

void TestEndToEnd::bodyCutShort()
{
    QVERIFY(WriteFile(m_install + "/big.bin", "old"));
    const Tree before = Snapshot(m_install);
    TestHttpServer server;
    QVERIFY(server.Listen());
    server.SetBody("/list.txt", "Ver=1.1.1\r\n+=first.dll=5\r\n+=big.bin=65536\r\n");
    server.SetBody("/first.dll", "first");
    TestHttpServer::Answer cut;
    cut.body = QByteArray(65536, 'x');
    cut.delivery = TestHttpServer::Delivery::CutHalf;
    server.Set("/big.bin", cut);

    const Run run = RunUpdater(m_install, m_tmp, {server.Url("/list.txt")});
    QVERIFY2(run.finished, qPrintable(run.log));
    QCOMPARE(run.exitCode, 1);
    QVERIFY2(run.log.contains("Upgrade stopped: " + server.Url("/big.bin") + ": "),
             qPrintable(run.log));
    QCOMPARE(Installed(m_install), before);
}

void TestEndToEnd::listedSizeDiffers_data()
{
    QTest::addColumn<QByteArray>("entry"); // the list line for the served file
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("warning"); // empty: none

    const QString smaller = QStringLiteral("%1: received 39 bytes, the file list says 10");
    QTest::newRow("'+' smaller than the file")
        << QByteArray("+=a.bin=10") << "a.bin" << smaller.arg("a.bin");
    QTest::newRow("'+' larger than the file")
        << QByteArray("+=a.bin=4000") << "a.bin"
        << QStringLiteral("a.bin: received 39 bytes, the file list says 4000");
    QTest::newRow("'-' smaller than the file")
        << QByteArray("-=a.bin=10") << "a.bin" << smaller.arg("a.bin");
    QTest::newRow("sibling program with a stale size")
        << QByteArray("+=Corvane.exe=10") << "Corvane.exe" << smaller.arg("Corvane.exe");
    QTest::newRow("in a folder") << QByteArray("+=bin/core.dll=10") << "bin/core.dll"
                                 << smaller.arg("bin/core.dll");
}

// A listed size decides what is fetched; a body whose length the server announced arrives
// whole whatever the list says, and is installed with a warning.
void TestEndToEnd::listedSizeDiffers()
{
    QFETCH(QByteArray, entry);
    QFETCH(QString, path);
    QFETCH(QString, warning);
    const QByteArray body = "thirty-nine bytes of the current file.\n";
    QCOMPARE(body.size(), 39);

    TestHttpServer server;
    QVERIFY(server.Listen());
    server.SetBody("/rel/list.txt", "Ver=1.1.1\r\n" + entry + "\r\n");
    server.SetBody("/rel/" + path.toUtf8(), body);

    const Run run = RunUpdater(m_install, m_tmp, {server.Url("/rel/list.txt")});
    QVERIFY2(run.finished, qPrintable(run.log));
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(ReadFile(m_install + "/" + path), body);
    QVERIFY2(run.log.contains(warning + "\n"), qPrintable(run.log));
    QVERIFY2(!run.log.contains("Upgrade stopped"), qPrintable(run.log));
}

void TestEndToEnd::staleStagingFolder()
{
    // A crashed run left files in the staging folder: they must never be installed.
    QVERIFY(WriteFile(m_install + "/.tarvonix-staging/evil.dll", "left behind"));
    QVERIFY(WriteFile(m_install + "/.tarvonix-staging/sub/old.txt", "left behind"));
    QVERIFY(WriteFile(m_install + "/app.dll", "12345"));
    TestHttpServer server;
    QVERIFY(server.Listen());
    server.SetBody("/list.txt", "Ver=2.0.0\r\n+=app.dll=5\r\n+=new.dll=3\r\n");
    server.SetBody("/new.dll", "new");

    const Run run = RunUpdater(m_install, m_tmp, {server.Url("/list.txt")});
    QVERIFY2(run.finished, qPrintable(run.log));
    QCOMPARE(run.exitCode, 0);
    const Tree expected = {{"app.dll", "12345"}, {"new.dll", "new"}};
    QCOMPARE(WithoutKeptList(Snapshot(m_install)), expected);
    QVERIFY2(NothingLeftBehind(), qPrintable(Snapshot(m_install).keys().join(' ')));
}

void TestEndToEnd::secondUpdaterWaitsItsTurn_data()
{
    QTest::addColumn<bool>("sameInstallation");
    QTest::addColumn<bool>("sameTemp");
    QTest::newRow("same installation, another temporary folder") << true << false;
    QTest::newRow("another installation, same temporary folder") << false << true;
}

// One updater per installation, whatever its temporary folder; installations of programs of the
// same name upgrade side by side.
void TestEndToEnd::secondUpdaterWaitsItsTurn()
{
    QFETCH(bool, sameInstallation);
    QFETCH(bool, sameTemp);

    TestHttpServer server;
    QVERIFY(server.Listen());
    server.SetBody("/list.txt", "Ver=2.0.0\r\n+=slow.dat=16384\r\n");
    TestHttpServer::Answer slow;
    slow.body = QByteArray(16384, 's');
    slow.delivery = TestHttpServer::Delivery::Trickle;
    slow.trickleMs = 50; // about 1.6 s in all
    server.Set("/slow.dat", slow);

    Updater first(m_install, m_tmp);
    first.Start({server.Url("/list.txt")});
    QTRY_COMPARE_WITH_TIMEOUT(server.Requests("/slow.dat"), 1, 30000);
    QVERIFY(first.Running());

    const QString secondInstall = sameInstallation ? m_install : Path("second");
    const QString secondTemp = sameTemp ? m_tmp : Path("tmp2");
    QVERIFY(QDir().mkpath(secondTemp));
    QVERIFY(WriteFile(secondInstall + "/keep.txt", "mine"));
    Updater second(secondInstall, secondTemp);
    second.Start({server.Url("/list.txt")});
    const Run secondRun = second.Wait();
    QVERIFY2(secondRun.finished, qPrintable(secondRun.log));
    if (sameInstallation) {
        QCOMPARE(secondRun.exitCode, ExitCode::kBusy);
        QVERIFY2(secondRun.log.contains("Upgrade stopped: another update is running"),
                 qPrintable(secondRun.log));
        QCOMPARE(server.Requests("/list.txt"), 1);
    } else {
        QVERIFY2(secondRun.exitCode == 0, qPrintable(secondRun.log));
        QCOMPARE(ReadFile(secondInstall + "/slow.dat"), QByteArray(16384, 's'));
        QCOMPARE(ReadFile(secondInstall + "/keep.txt"), QByteArray("mine"));
    }

    const Run run = first.Wait();
    QVERIFY2(run.finished, qPrintable(run.log));
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(ReadFile(m_install + "/slow.dat"), QByteArray(16384, 's'));
    QVERIFY2(NothingLeftBehind(), qPrintable(Snapshot(m_install).keys().join(' ')));
}

// An executable named ".tv" has an empty base name: nothing of the upgrade depends on it, and
// a stopped upgrade leaves nothing staged behind.
void TestEndToEnd::installationLog_data()
{
    QTest::addColumn<QStringList>("args"); // %1: the list's URL with a password, %2: the release
    QTest::addColumn<QString>("last");     // the log's last line; empty: no log is written

    QTest::newRow("upgrade") << QStringList{"%1"}
                             << "Updated 1 file (3 bytes; 3 bytes fetched) in T s";
    QTest::newRow("verify") << QStringList{"--verify", "%1"}
                            << "Verified 1 files: 1 differ from the file list";
    QTest::newRow("writer") << QStringList{"%2", "%2/filelist.txt"} << QString();
    QTest::newRow("help") << QStringList{"--help"} << QString();
    QTest::newRow("usage error") << QStringList{"--no-such-option", "%1"} << QString();
}

// Every upgrade and check appends to the installation's log, headed by when, which version and
// what command line (a password hidden); the publisher's tools and help write none.
void TestEndToEnd::installationLog()
{
    QFETCH(QStringList, args);
    QFETCH(QString, last);

    const QString release = Path("server/rel");
    QVERIFY(WriteFile(release + "/new.dll", "new"));
    TestHttpServer server;
    QVERIFY(server.Listen());
    server.SetBody("/rel/filelist.txt", "Ver=2.0\r\n+=new.dll=3\r\n");
    server.SetBody("/rel/new.dll", "new");
    const QString url = server.Url("/rel/filelist.txt").replace("http://", "http://user:secret@");
    // Each placeholder by itself: arg() would fill a lone "%2" with the first value.
    for (QString &arg : args)
        arg.replace(QLatin1String("%1"), url).replace(QLatin1String("%2"), release);

    const Run run = RunUpdater(m_install, m_tmp, args);
    QVERIFY2(run.finished, qPrintable(run.log));
    const QString path = m_install + "/.tarvonix-log";
    if (last.isEmpty()) {
        QVERIFY(!FileSystem::Exists(path));
        return;
    }
    const QStringList lines =
        QString::fromUtf8(ReadFile(path)).remove('\r').split('\n', Qt::SkipEmptyParts);
    QVERIFY(!lines.isEmpty());
    const QRegularExpression header(
        "^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ Tarvonix " TARVONIX_VERSION ": .*Tarvonix");
    QVERIFY2(header.match(lines.first()).hasMatch(), qPrintable(lines.first()));
    QVERIFY2(lines.first().endsWith(args.join(' ').replace("user:secret@", "user:***@")),
             qPrintable(lines.first()));
    QCOMPARE(WithoutTimes(lines).constLast(), last);
    QVERIFY2(!ReadFile(path).contains("secret"), ReadFile(path).constData());

    // The next run appends.
    const Run again = RunUpdater(m_install, m_tmp, args);
    QVERIFY2(again.finished, qPrintable(again.log));
    const QStringList both =
        QString::fromUtf8(ReadFile(path)).remove('\r').split('\n', Qt::SkipEmptyParts);
    QCOMPARE(both.filter(header).size(), 2);
    QCOMPARE(both.mid(0, lines.size()), lines);
}

// The log keeps its newest runs within a mebibyte: lines under no run's header (what an older
// version's cut left, or another program wrote) go first.
void TestEndToEnd::installationLogKeepsItsEnd()
{
    const QString path = m_install + "/.tarvonix-log";
    QByteArray old;
    for (int i = 0; old.size() < 3 * 1024 * 1024; ++i)
        old += "an older run's line " + QByteArray::number(i) + "\n";
    QVERIFY(WriteFile(path, old));
    const Run run = RunUpdater(m_install, m_tmp, {"http://127.0.0.1:9/filelist.txt"});
    QVERIFY2(run.finished, qPrintable(run.log));
    const QByteArray log = ReadFile(path);
    QVERIFY2(log.size() <= 1024 * 1024, QByteArray::number(log.size()).constData());
    QVERIFY2(!log.contains("an older run's line "), log.left(80).constData());
    const QRegularExpression header(
        "^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ Tarvonix " TARVONIX_VERSION ": ");
    QVERIFY2(header.match(QString::fromUtf8(log)).hasMatch(), log.left(80).constData());
    QVERIFY2(log.trimmed().endsWith("connection refused"), log.right(200).constData());
}

// A link planted at the log's name is never written through; the upgrade goes on.
void TestEndToEnd::installationLogLinkNotFollowed()
{
#ifdef Q_OS_WIN
    QSKIP("QFile::link makes a .lnk shortcut on Windows, not a link the file system follows");
#else
    const QString victim = Path("victim.txt");
    QVERIFY(WriteFile(victim, "precious"));
    QVERIFY(QFile::link(victim, m_install + "/.tarvonix-log"));
    TestHttpServer server;
    QVERIFY(server.Listen());
    server.SetBody("/filelist.txt", "Ver=2.0\r\n+=new.dll=3\r\n");
    server.SetBody("/new.dll", "new");
    const Run run = RunUpdater(m_install, m_tmp, {server.Url("/filelist.txt")});
    QVERIFY2(run.finished && run.exitCode == 0, qPrintable(run.log));
    QCOMPARE(ReadFile(victim), QByteArray("precious"));
    QVERIFY2(
        run.log.contains("Cannot write the log file " + m_install + "/.tarvonix-log: it is a link"),
        qPrintable(run.log));
    QCOMPARE(ReadFile(m_install + "/new.dll"), QByteArray("new"));
#endif
}

void TestEndToEnd::emptyProgramName()
{
    const QString program = Path("bin/.tv" + QLatin1String(kExeSuffix));
    QVERIFY(QDir().mkpath(Path("bin")));
    QVERIFY(QFile::copy(TARVONIX_EXE, program));
    QVERIFY(WriteFile(m_tmp + "/neighbour.txt", "someone else's"));
    TestHttpServer server;
    QVERIFY(server.Listen());
    server.SetBody("/list.txt", "Ver=2.0.0\r\n+=first.dll=5\r\n+=missing.dll=3\r\n");
    server.SetBody("/first.dll", "first");

    const Run run = RunUpdater(m_install, m_tmp, {server.Url("/list.txt")}, program);
    QVERIFY2(run.finished, qPrintable(run.log));
    QCOMPARE(run.exitCode, 1); // missing.dll answers 404
    QCOMPARE(ReadFile(m_tmp + "/neighbour.txt"), QByteArray("someone else's"));
    QVERIFY2(NothingLeftBehind(true), qPrintable(Snapshot(m_install).keys().join(' ')));
    QCOMPARE(Installed(m_install), Tree());
}

void TestEndToEnd::crashTable_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<bool>("newRelease"); // what the next start leaves
    QTest::addColumn<bool>("dropping");   // the release also drops two files of the one before

    // Four files change: core.dll and sub/a.txt are replaced, new/b.txt and sub/c.txt are new.
    for (const bool dropping : {false, true}) {
        const char *with = dropping ? ", dropping two files" : "";
        QTest::addRow("while writing the plan%s", with) << "journal 0" << false << dropping;
        QTest::addRow("halfway through staging%s", with) << "staged 2" << false << dropping;
        QTest::addRow("while writing the swap%s", with) << "journal 1" << false << dropping;
        QTest::addRow("before the first rename%s", with) << "placed 0" << true << dropping;
        QTest::addRow("after the first rename%s", with) << "placed 1" << true << dropping;
        QTest::addRow("after the third rename%s", with) << "placed 3" << true << dropping;
        QTest::addRow("after the last rename%s", with) << "placed 4" << true << dropping;
        QTest::addRow("before the journal goes%s", with) << "dropped 0" << true << dropping;
    }
    // The dropped files are set aside after the four new ones are in place.
    QTest::newRow("after the first dropped file is set aside") << "placed 5" << true << true;
    QTest::newRow("after the last dropped file is set aside") << "placed 6" << true << true;
}

// The process dies by SIGKILL at a point of the swap; the next start, even one that cannot
// reach the server, leaves exactly the old release or exactly the new one, with nothing of the
// swap's own left behind.
void TestEndToEnd::crashTable()
{
    QFETCH(QString, fault);
    QFETCH(bool, newRelease);
    QFETCH(bool, dropping);
    Tree oldRelease = {{"core.dll", "old core"},
                       {"sub/", ""},
                       {"sub/a.txt", "old a"},
                       {"unchanged.txt", "same"},
                       {"settings.ini", "the user's own"}};
    if (dropping)
        oldRelease.insert({{"gone/", ""},
                           {"gone/deep/", ""},
                           {"gone/deep/x.txt", "x"},
                           {"sub/dropped.txt", "dropped"}});
    Tree nextRelease = {{"core.dll", "new core, longer"},
                        {"new/", ""},
                        {"new/b.txt", "b"},
                        {"sub/", ""},
                        {"sub/a.txt", "new a, longer"},
                        {"sub/c.txt", "c"},
                        {"unchanged.txt", "same"},
                        {"settings.ini", "the user's own"}};
    for (auto it = oldRelease.cbegin(); it != oldRelease.cend(); ++it) {
        if (!it.key().endsWith('/'))
            QVERIFY(WriteFile(m_install + "/" + it.key(), it.value()));
    }
    // Dropping needs digests in both lists, and the old one kept as the installed release's.
    const auto entry = [dropping](const Tree &tree, const char *path) {
        const QByteArray content = tree.value(QString::fromLatin1(path));
        QByteArray line = "+=" + QByteArray(path) + '=' + QByteArray::number(content.size());
        if (dropping)
            line += '=' + CSha256::ToHex(CSha256::Of(content)).toLatin1();
        return line + "\r\n";
    };
    QByteArray list = "Ver=2.0.0\r\n";
    for (const char *path : {"core.dll", "sub/a.txt", "new/b.txt", "sub/c.txt", "unchanged.txt"})
        list += entry(nextRelease, path);
    TestHttpServer server;
    QVERIFY(server.Listen());
    server.SetBody("/rel/list.txt", list);
    for (const char *path : {"core.dll", "sub/a.txt", "new/b.txt", "sub/c.txt"})
        server.SetBody("/rel/" + QByteArray(path), nextRelease.value(QString::fromLatin1(path)));
    if (dropping) {
        KeptList::Copy kept;
        kept.url = KeptList::Key(server.Url("/rel/list.txt"));
        kept.list = "Ver=1.0.0\r\n";
        for (const char *path :
             {"core.dll", "sub/a.txt", "unchanged.txt", "gone/deep/x.txt", "sub/dropped.txt"})
            kept.list += entry(oldRelease, path);
        kept.listValidators.etag = "\"1.0.0\"";
        QVERIFY(KeptList::Save(m_install, kept).isEmpty());
    }

    Updater crashing(m_install, m_tmp);
    crashing.SetEnvironment("TARVONIX_FAULT", fault);
    crashing.Start({server.Url("/rel/list.txt")}, TARVONIX_FAULTY_EXE);
    const Run crashed = crashing.Wait();
    QVERIFY2(crashed.crashed, qPrintable(crashed.log));

    // The next start cannot reach the server: only the repair runs.
    const Run repair = RunUpdater(m_install, m_tmp, {"http://127.0.0.1:1/rel/list.txt"});
    QVERIFY2(repair.finished, qPrintable(repair.log));
    QCOMPARE(repair.exitCode, 1);
    QVERIFY2(repair.log.contains("Upgrade stopped: http://127.0.0.1:1/rel/list.txt: "),
             qPrintable(repair.log));
    // What was staged stays for the next run of the same list; nothing else of ours.
    const Tree repaired = WithoutKeptList(Installed(m_install));
    QCOMPARE(repaired.keys(), (newRelease ? nextRelease : oldRelease).keys());
    QVERIFY(repaired == (newRelease ? nextRelease : oldRelease));
    if (fault != "journal 0")
        QVERIFY2(repair.log.contains("Repaired an interrupted upgrade: "), qPrintable(repair.log));

    // And the upgrade then goes through as if nothing had happened.
    const Run again = RunUpdater(m_install, m_tmp, {server.Url("/rel/list.txt")});
    QVERIFY2(again.finished && again.exitCode == 0, qPrintable(again.log));
    Tree upgraded = WithoutKeptList(Snapshot(m_install));
    // Digests in the list: the state remembers those of the installed files.
    QCOMPARE(upgraded.remove(".tarvonix-state"), dropping ? 1 : 0);
    QCOMPARE(upgraded.keys(), nextRelease.keys());
    QVERIFY(upgraded == nextRelease);
    QVERIFY(NothingLeftBehind());
}

void TestEndToEnd::verify_data()
{
    QTest::addColumn<QString>("change"); // what happens to the installation before the check
    QTest::addColumn<bool>("signedList");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QStringList>("lines"); // on standard output, in order

    const QString matches = "Verified 3 files: the installation matches the file list";
    for (const bool signedList : {false, true}) {
        const char *kind = signedList ? "signed" : "unsigned";
        QTest::addRow("%s, matching", kind) << "none" << signedList << 0 << QStringList{matches};
        QTest::addRow("%s, same size, other bytes", kind)
            << "same size" << signedList << 1
            << QStringList{"bin/core.dll: does not match its SHA-256 in the file list",
                           "Verified 3 files: 1 differ from the file list"};
        QTest::addRow("%s, missing file", kind)
            << "missing" << signedList << 1
            << QStringList{"data/one.map: missing",
                           "Verified 3 files: 1 differ from the file list"};
        QTest::addRow("%s, other size", kind)
            << "other size" << signedList << 1
            << QStringList{"readme.txt: 4 bytes, the file list says 10",
                           "Verified 3 files: 1 differ from the file list"};
    }
    QTest::newRow("signed, list changed after signing")
        << "list tampered" << true << 2
        << QStringList{"Cannot verify: the file list does not match its signature"};
    QTest::newRow("interrupted upgrade pending")
        << "journal" << false << 1
        << QStringList{"an interrupted upgrade is pending: the next upgrade finishes or undoes it",
                       "Verified 3 files: 1 differ from the file list"};
}

// After a crash or a suspected tampering: the installation checked against the list, one line
// per file that differs and a summary, and nothing changed.
void TestEndToEnd::verify()
{
    QFETCH(QString, change);
    QFETCH(bool, signedList);
    QFETCH(int, exitCode);
    QFETCH(QStringList, lines);

    const QString release = Path("server/rel");
    const Tree files = {
        {"bin/core.dll", "core v2"}, {"data/one.map", "map"}, {"readme.txt", "read me!!!"}};
    for (auto it = files.cbegin(); it != files.cend(); ++it) {
        QVERIFY(WriteFile(release + "/" + it.key(), it.value()));
        QVERIFY(WriteFile(m_install + "/" + it.key(), it.value()));
    }
    QVERIFY(WriteFile(m_install + "/settings.ini", "not listed, not checked"));
    QString program = TARVONIX_EXE;
    if (signedList) {
        QVERIFY(GenerateKey("publisher"));
        QVERIFY(SignRelease(release, "publisher", 7));
        program = TrustingProgram({"publisher"});
        QVERIFY(!program.isEmpty());
    } else {
        const Run hashed =
            RunUpdater(m_install, m_tmp, {"--sha256", release, release + "/filelist.txt"});
        QVERIFY2(hashed.finished && hashed.exitCode == 0, qPrintable(hashed.log));
    }
    QByteArray list = ReadFile(release + "/filelist.txt");
    if (change == "same size")
        QVERIFY(WriteFile(m_install + "/bin/core.dll", "core v3"));
    else if (change == "missing")
        QVERIFY(QFile::remove(m_install + "/data/one.map"));
    else if (change == "other size")
        QVERIFY(WriteFile(m_install + "/readme.txt", "read"));
    else if (change == "list tampered")
        list.replace("readme.txt=10", "readme.txt=11");
    else if (change == "journal")
        QVERIFY(WriteFile(m_install + "/.tarvonix-journal", "tarvonix-journal 1\nstate swap\n"));

    TestHttpServer server;
    QVERIFY(server.Listen());
    server.SetBody("/rel/filelist.txt", list);
    server.SetBody("/rel/filelist.txt.sig", ReadFile(release + "/filelist.txt.sig"));
    const Tree before = Snapshot(m_install);

    Updater updater(m_install, m_tmp);
    updater.Start({"--verify", server.Url("/rel/filelist.txt")}, program);
    const Run run = updater.Wait();
    QVERIFY2(run.finished, qPrintable(run.log));
    QCOMPARE(run.exitCode, exitCode);
    const QStringList printed =
        QString::fromUtf8(updater.StandardOutput()).split('\n', Qt::SkipEmptyParts);
    QCOMPARE(printed.size(), lines.size());
    for (int i = 0; i < lines.size(); ++i)
        QVERIFY2(printed.at(i).startsWith(lines.at(i)), qPrintable(printed.join('\n')));
    QVERIFY(Snapshot(m_install) == before);
    // Nothing but the list (and its signature) was asked for.
    QCOMPARE(server.RequestLog().size(), signedList ? 2 : 1);
}

// The list names the running program itself: Windows lets a running .exe be renamed but not
// removed, so its old file is set aside, kept in the journal, and removed by the next run.
void TestEndToEnd::programReplacesItself()
{
    const QString program = m_install + "/Tarvonix" + QLatin1String(kExeSuffix);
    QVERIFY(QFile::copy(TARVONIX_EXE, program));
    const QByteArray newProgram = ReadFile(TARVONIX_EXE) + "\nversion 2\n"; // still runs
    const QString name = QFileInfo(program).fileName();
    const QByteArray list =
        "Ver=2.0.0\r\n+=" + name.toUtf8() + "=" + QByteArray::number(newProgram.size()) + "\r\n";
    TestHttpServer server;
    QVERIFY(server.Listen());
    server.SetBody("/list.txt", list);
    server.SetBody("/" + name.toUtf8(), newProgram);

    const Run run = RunUpdater(m_install, m_tmp, {server.Url("/list.txt")}, program);
    QVERIFY2(run.finished, qPrintable(run.log));
    QCOMPARE(run.exitCode, 0);
    QVERIFY(ReadFile(program) == newProgram);
    const QString oldSide = Installer::OldSideName(program);
    // Where the old file could not go, the journal names it for the next run.
    if (QFileInfo::exists(oldSide))
        QVERIFY2(ReadFile(m_install + "/.tarvonix-journal").contains(name.toUtf8()),
                 qPrintable(run.log));
    // A replaced program keeps its mode: it still runs.
    QVERIFY(QFileInfo(program).isExecutable());

    // The new program runs, finds nothing to fetch, and clears what the first run left.
    const Run next = RunUpdater(m_install, m_tmp, {server.Url("/list.txt")}, program);
    QVERIFY2(next.finished, qPrintable(next.log));
    QCOMPARE(next.exitCode, 0);
    QCOMPARE(server.Requests("/" + name.toUtf8()), 1);
    QVERIFY(!QFileInfo::exists(oldSide));
    QCOMPARE(WithoutKeptList(Snapshot(m_install)).keys(), QStringList({name}));
}

// Folder names outside ASCII, for the installation, the temporary folder and the release: on
// Windows they reach the program only through the wide command line and environment.
void TestEndToEnd::nonAsciiFolders()
{
    const QString install = Path(QString::fromUtf8("Install\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC"));
    const QString tmp = Path(QString::fromUtf8("t\xC3\xABmp"));
    const QString release = Path(QString::fromUtf8("server/r\xC3\xA9l"));
    const QString data = QString::fromUtf8("donn\xC3\xA9\x65s/\xC3\xBC.txt");
    QVERIFY(QDir().mkpath(tmp));
    QVERIFY(WriteFile(release + "/app.dll", "new app"));
    QVERIFY(WriteFile(release + "/" + data, "new data"));
    QVERIFY(!WriteList(release).isEmpty());
    QVERIFY(ReadFile(release + "/filelist.txt").contains(data.toUtf8()));
    QVERIFY(WriteFile(install + "/app.dll", "old"));

    ReleaseServer web;
    QVERIFY2(web.Start(Path("server")), qPrintable(web.Error()));
    const QString listUrl = web.Url(QString::fromUtf8("/r\xC3\xA9l/filelist.txt"));
    const Run run = RunUpdater(install, tmp, {listUrl});
    QVERIFY2(run.finished, qPrintable(run.log));
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(ReadFile(install + "/app.dll"), QByteArray("new app"));
    QCOMPARE(ReadFile(install + "/" + data), QByteArray("new data"));
    QVERIFY(!QFileInfo::exists(install + "/.tarvonix-staging"));
}

void TestEndToEnd::signedUpgrade()
{
    QVERIFY(GenerateKey("publisher"));
    const QString release = Path("server/v2");
    QVERIFY(WriteFile(release + "/bin/core.dll", "core library, version 2"));
    QVERIFY(WriteFile(release + "/equal.txt", "same size, new"));
    QVERIFY(WriteFile(release + "/kept.txt", "unchanged"));
    QVERIFY(SignRelease(release, "publisher", 200));
    QVERIFY(WriteFile(m_install + "/bin/core.dll", "core v1"));
    QVERIFY(WriteFile(m_install + "/equal.txt", "same size, old"));
    QVERIFY(WriteFile(m_install + "/kept.txt", "unchanged"));
    QVERIFY(WriteFile(m_install + "/settings.ini", "the user's own"));
    const QString program = TrustingProgram({"publisher"});
    QVERIFY(!program.isEmpty());

    ReleaseServer web;
    QVERIFY2(web.Start(Path("server")), qPrintable(web.Error()));
    const Run run = RunUpdater(m_install, m_tmp, {web.Url("/v2/filelist.txt")}, program);
    QVERIFY2(run.finished, qPrintable(run.log));
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(ReadFile(m_install + "/bin/core.dll"), QByteArray("core library, version 2"));
    // Same size, other bytes: only the digest shows the change.
    QCOMPARE(ReadFile(m_install + "/equal.txt"), QByteArray("same size, new"));
    QCOMPARE(ReadFile(m_install + "/settings.ini"), QByteArray("the user's own"));
    QCOMPARE(web.RequestedPaths(), QStringList({"/v2/filelist.txt", "/v2/filelist.txt.sig",
                                                "/v2/bin/core.dll", "/v2/equal.txt"}));

    CInstallState state;
    QVERIFY(state.Load(m_install + "/" + CInstallState::kFileName).ok);
    QCOMPARE(state.Sequence(), std::optional<quint64>(200));
    const QStringList entries = {
        CInstallState::kFileName, "bin/", "bin/core.dll", "equal.txt", "kept.txt", "settings.ini"};
    QCOMPARE(WithoutKeptList(Snapshot(m_install)).keys(), entries);

    // Nothing changed since: the list's patch pointer (none here), the list and its signature
    // are all that is fetched.
    const Run second = RunUpdater(m_install, m_tmp, {web.Url("/v2/filelist.txt")}, program);
    QVERIFY2(second.finished, qPrintable(second.log));
    QCOMPARE(second.exitCode, 0);
    QCOMPARE(web.RequestedPaths().mid(4),
             QStringList({"/v2/filelist.txt.patches", "/v2/filelist.txt", "/v2/filelist.txt.sig"}));
}

void TestEndToEnd::fileChangedAfterSigning()
{
    QVERIFY(GenerateKey("publisher"));
    const QString release = Path("server/v2");
    QVERIFY(WriteFile(release + "/a.dll", "new a"));
    QVERIFY(WriteFile(release + "/b.dll", "new b"));
    QVERIFY(SignRelease(release, "publisher", 200));
    QVERIFY(WriteFile(release + "/b.dll", "evil!")); // same size
    QVERIFY(WriteFile(m_install + "/a.dll", "old a"));
    QVERIFY(WriteFile(m_install + "/b.dll", "old b"));
    const Tree before = Snapshot(m_install);
    const QString program = TrustingProgram({"publisher"});
    QVERIFY(!program.isEmpty());

    ReleaseServer web;
    QVERIFY2(web.Start(Path("server")), qPrintable(web.Error()));
    const Run run = RunUpdater(m_install, m_tmp, {web.Url("/v2/filelist.txt")}, program);
    QVERIFY2(run.finished, qPrintable(run.log));
    QCOMPARE(run.exitCode, 1);
    QVERIFY2(run.log.contains(QStringLiteral("Upgrade stopped: %1: the received file does not "
                                             "match the SHA-256 in the file list")
                                  .arg(web.Url("/v2/b.dll"))),
             qPrintable(run.log));
    QCOMPARE(Installed(m_install), before);
}

void TestEndToEnd::olderReleaseReplayed()
{
    QVERIFY(GenerateKey("publisher"));
    QVERIFY(WriteFile(Path("server/v1/app.dll"), "app 1"));
    QVERIFY(SignRelease(Path("server/v1"), "publisher", 100));
    QVERIFY(WriteFile(Path("server/v2/app.dll"), "app 2, larger"));
    QVERIFY(SignRelease(Path("server/v2"), "publisher", 200));
    const QString program = TrustingProgram({"publisher"});
    QVERIFY(!program.isEmpty());

    ReleaseServer web;
    QVERIFY2(web.Start(Path("server")), qPrintable(web.Error()));
    const Run run = RunUpdater(m_install, m_tmp, {web.Url("/v2/filelist.txt")}, program);
    QVERIFY2(run.finished && run.exitCode == 0, qPrintable(run.log));
    QCOMPARE(ReadFile(m_install + "/app.dll"), QByteArray("app 2, larger"));
    const Tree before = Snapshot(m_install);

    // The older list is signed by the same key, but must not roll the installation back.
    const Run refused = RunUpdater(m_install, m_tmp, {web.Url("/v1/filelist.txt")}, program);
    QVERIFY2(refused.finished, qPrintable(refused.log));
    QCOMPARE(refused.exitCode, 1);
    QVERIFY2(refused.log.contains("Upgrade stopped: the file list is older than the installed "
                                  "release (sequence 100, installed 200)"),
             qPrintable(refused.log));
    QCOMPARE(Snapshot(m_install), before);
    QVERIFY(!web.RequestedPaths().contains("/v1/app.dll"));
}

// The accepted sequence is on the disk before the upgrade reports success: a power cut right
// after exit 0 must not let the older release in again.
void TestEndToEnd::acceptedSequenceSurvivesPowerCut()
{
    PowerCutDisk disk(Path("power"));
    if (!disk.Why().isEmpty())
        QSKIP(disk.Why().constData());
    const QString install = disk.MountPoint() + "/install";
    QVERIFY(QDir().mkpath(install));
    QVERIFY(GenerateKey("publisher"));
    QVERIFY(WriteFile(Path("server/v1/app.dll"), "app 1"));
    QVERIFY(SignRelease(Path("server/v1"), "publisher", 100));
    QVERIFY(WriteFile(Path("server/v2/app.dll"), "app 2, larger"));
    QVERIFY(SignRelease(Path("server/v2"), "publisher", 200));
    const QString program = TrustingProgram({"publisher"});
    QVERIFY(!program.isEmpty());
    ReleaseServer web;
    QVERIFY2(web.Start(Path("server")), qPrintable(web.Error()));

    const Run first = RunUpdater(install, m_tmp, {web.Url("/v1/filelist.txt")}, program);
    QVERIFY2(first.finished && first.exitCode == 0, qPrintable(first.log));
    QCOMPARE(QProcess::execute("sync", {"-f", install}), 0);
    const Run second = RunUpdater(install, m_tmp, {web.Url("/v2/filelist.txt")}, program);
    QVERIFY2(second.finished && second.exitCode == 0, qPrintable(second.log));

    const QString why = disk.Cut();
    QVERIFY2(why.isEmpty(), qPrintable(why));
    const QString after = disk.AfterPoint() + "/install";
    QCOMPARE(ReadFile(after + "/app.dll"), QByteArray("app 2, larger"));
    const Run refused = RunUpdater(after, m_tmp, {web.Url("/v1/filelist.txt")}, program);
    QVERIFY2(refused.finished, qPrintable(refused.log));
    QCOMPARE(refused.exitCode, 1);
    QVERIFY2(refused.log.contains("Upgrade stopped: the file list is older than the installed "
                                  "release (sequence 100, installed 200)"),
             qPrintable(refused.log));
    QCOMPARE(ReadFile(after + "/app.dll"), QByteArray("app 2, larger"));
}

void TestEndToEnd::plantedJournal_data()
{
    QTest::addColumn<QByteArray>("journal"); // empty: the row plants something else there
    QTest::addColumn<QString>("link");       // what the journal's name links to, if anything
    QTest::addColumn<bool>("fifo");
    QTest::addColumn<QString>("why");

    const QByteArray swap = "tarvonix-journal 1\nstate swap\n";
    QTest::newRow("a file outside")
        << swap + "file 0 1 - ../outside/v2.txt\n"
        << QString() << false
        << "line 3 names a path with an empty, \".\" or \"..\" part: ../outside/v2.txt";
    QTest::newRow("through a folder link")
        << swap + "file 0 1 - lnk/v4.txt\n"
        << QString() << false << QDir::toNativeSeparators("lnk/v4.txt passes through a link, lnk");
    QTest::newRow("a user's file")
        << swap + "file 0 1 - user.ini\nfile 0 3 - gone.txt\n"
        << QString() << false << "user.ini is not the file the upgrade put in place";
    QTest::newRow("a FIFO") << QByteArray() << QString() << true
                            << QStringLiteral("it is not a regular file");
    QTest::newRow("a link to /dev/zero")
        << QByteArray() << QStringLiteral("/dev/zero") << false << QStringLiteral("it is a link");
}

// A planted journal stops the upgrade at once with one line that says how to get out, and
// --verify counts it as a difference without hanging; nothing inside or outside changes.
void TestEndToEnd::plantedJournal()
{
    QFETCH(QByteArray, journal);
    QFETCH(QString, link);
    QFETCH(bool, fifo);
    QFETCH(QString, why);
#ifdef Q_OS_WIN
    QSKIP("links and FIFOs are made with Unix calls here");
#else
    const QString outside = Path("outside");
    QVERIFY(WriteFile(outside + "/v2.txt", "2"));
    QVERIFY(WriteFile(outside + "/v4.txt", "4"));
    QVERIFY(WriteFile(m_install + "/user.ini", "the user's own"));
    QVERIFY(WriteFile(m_install + "/a.dll", "old a"));
    QVERIFY(QFile::link(outside, m_install + "/lnk"));
    const QString journalPath = m_install + "/.tarvonix-journal";
    if (!journal.isEmpty())
        QVERIFY(WriteFile(journalPath, journal));
    if (!link.isEmpty())
        QVERIFY(QFile::link(link, journalPath));
    if (fifo)
        QCOMPARE(::mkfifo(QFile::encodeName(journalPath).constData(), 0600), 0);
    // Listed without their content: a FIFO or a device is never opened.
    const auto entries = [&] {
        QStringList names;
        for (const QString &folder : {m_install, outside}) {
            QDirIterator it(folder,
                            QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                            QDirIterator::Subdirectories);
            while (it.hasNext()) {
                it.next();
                const QFileInfo &info = it.fileInfo();
                if (info.fileName() == ".tarvonix-log")
                    continue; // the updater's log, which every run appends to
                names << it.filePath() + ' ' + QString::number(info.isSymLink()) + ' ' +
                             QString::number(info.isFile() && !info.isSymLink() ? info.size() : -1);
            }
        }
        names.sort();
        return names;
    };
    const QStringList before = entries();
    TestHttpServer server;
    QVERIFY(server.Listen());
    server.SetBody("/list.txt", "Ver=2.0.0\r\n+=a.dll=5\r\n");
    server.SetBody("/a.dll", "new a");
    const QString url = server.Url("/list.txt");

    const Run run = RunUpdater(m_install, m_tmp, {url});
    QVERIFY2(run.finished, qPrintable(run.log));
    QCOMPARE(run.exitCode, ExitCode::kRepairPending);
    const QString native = QDir::toNativeSeparators(journalPath);
    const QString start = "Upgrade stopped: the interrupted upgrade recorded in " + native +
                          " cannot be repaired: " + why;
    QVERIFY2(run.log.contains(start), qPrintable(run.log));
    QVERIFY2(run.log.contains("; check the installation with --verify " + url + ", then delete " +
                              native),
             qPrintable(run.log));
    QCOMPARE(entries(), before);
    QCOMPARE(ReadFile(m_install + "/a.dll"), QByteArray("old a"));
    QCOMPARE(ReadFile(outside + "/v2.txt"), QByteArray("2"));

    const Run checked = RunUpdater(m_install, m_tmp, {"--verify", url});
    QVERIFY2(checked.finished, qPrintable(checked.log));
    QCOMPARE(checked.exitCode, 1);
    // A journal that cannot even be read is not called pending.
    const bool readable = journal.startsWith("tarvonix") && !journal.contains("..");
    QVERIFY2(checked.log.contains(readable ? "an interrupted upgrade is pending"
                                           : "the interrupted upgrade recorded in " + native +
                                                 " cannot be repaired: "),
             qPrintable(checked.log));
    QCOMPARE(entries(), before);
#endif
}

void TestEndToEnd::listTrust_data()
{
    QTest::addColumn<QStringList>("trusted");
    QTest::addColumn<QString>("signer");  // empty: the list is not signed
    QTest::addColumn<QString>("refusal"); // empty: the upgrade goes ahead

    QTest::newRow("unsigned, no key trusted") << QStringList() << QString() << QString();
    QTest::newRow("unsigned, a key trusted")
        << QStringList({"publisher"}) << QString()
        << "the file list is not signed: %1.sig: HTTP 404 Not Found";
    QTest::newRow("signed by an untrusted key") << QStringList({"publisher"}) << "stranger"
                                                << "the file list is not signed by a trusted key";
    QTest::newRow("signed by the newer of two trusted keys")
        << QStringList({"publisher", "successor"}) << "successor" << QString();
    QTest::newRow("signed, no key trusted") << QStringList() << "publisher" << QString();
}

void TestEndToEnd::listTrust()
{
    QFETCH(QStringList, trusted);
    QFETCH(QString, signer);
    QFETCH(QString, refusal);

    for (const QString name : {"publisher", "successor", "stranger"})
        QVERIFY(GenerateKey(name));
    const QString release = Path("server/rel");
    QVERIFY(WriteFile(release + "/app.dll", "new app"));
    if (signer.isEmpty())
        QVERIFY(!WriteList(release).isEmpty());
    else
        QVERIFY(SignRelease(release, signer, 1));
    QVERIFY(WriteFile(m_install + "/app.dll", "old"));
    const Tree before = Snapshot(m_install);
    const QString program = TrustingProgram(trusted);
    QVERIFY(!program.isEmpty());

    ReleaseServer web;
    QVERIFY2(web.Start(Path("server")), qPrintable(web.Error()));
    const QString url = web.Url("/rel/filelist.txt");
    const Run run = RunUpdater(m_install, m_tmp, {url}, program);
    QVERIFY2(run.finished, qPrintable(run.log));
    if (refusal.isEmpty()) {
        QCOMPARE(run.exitCode, 0);
        QCOMPARE(ReadFile(m_install + "/app.dll"), QByteArray("new app"));
        return;
    }
    QCOMPARE(run.exitCode, 1);
    const QString line = refusal.contains("%1") ? refusal.arg(url) : refusal;
    QVERIFY2(run.log.contains("Upgrade stopped: " + line), qPrintable(run.log));
    QCOMPARE(Snapshot(m_install), before);
    QVERIFY(!web.RequestedPaths().contains("/rel/app.dll"));
}

// The files are in place by then: the failure is reported, and the upgrade stays installed.
void TestEndToEnd::stateCannotBeWritten()
{
    QVERIFY(QDir().mkpath(m_install + "/" + CInstallState::kFileName + "/in-the-way"));
    QVERIFY(WriteFile(m_install + "/a.dll", "old"));
    TestHttpServer server;
    QVERIFY(server.Listen());
    server.SetBody("/list.txt", "Ver=2.0.0\r\n+=a.dll=5=" +
                                    CSha256::ToHex(CSha256::Of("new a")).toLatin1() + "\r\n");
    server.SetBody("/a.dll", "new a");

    const Run run = RunUpdater(m_install, m_tmp, {server.Url("/list.txt")});
    QVERIFY2(run.finished, qPrintable(run.log));
    QCOMPARE(run.exitCode, ExitCode::kInstalledButFollowUpFailed);
    const QString state = QDir::toNativeSeparators(m_install + "/" + CInstallState::kFileName);
    QVERIFY2(run.log.contains(QStringLiteral("Cannot write %1: ").arg(state)), qPrintable(run.log));
    QCOMPARE(ReadFile(m_install + "/a.dll"), QByteArray("new a"));
    QVERIFY(QFileInfo(m_install + "/" + CInstallState::kFileName + "/in-the-way").isDir());
}

void TestEndToEnd::entryDigests_data()
{
    QTest::addColumn<bool>("sign");
    QTest::addColumn<QByteArray>("fourthField"); // of b.dll's entry; empty: three fields
    QTest::addColumn<QString>("refusal");        // empty: the upgrade goes ahead

    const QByteArray digest = CSha256::ToHex(CSha256::Of("new b")).toLatin1();
    QTest::newRow("unsigned, with digest") << false << digest << QString();
    QTest::newRow("unsigned, without digest") << false << QByteArray() << QString();
    QTest::newRow("unsigned, digest of other bytes")
        << false << CSha256::ToHex(CSha256::Of("old b")).toLatin1()
        << "/b.dll: the received file does not match the SHA-256 in the file list";
    // Readers of three fields ignore the rest: so does the updater for an unsigned list.
    QTest::newRow("unsigned, a word in the fourth field")
        << false << QByteArray("extra") << QString();
    QTest::newRow("signed, with digest") << true << digest << QString();
    QTest::newRow("signed, without digest")
        << true << QByteArray() << "the signed file list gives no SHA-256 for b.dll";
    QTest::newRow("signed, a word in the fourth field")
        << true << QByteArray("extra")
        << "the signed file list gives a malformed SHA-256 for b.dll";
}

// Lists written by hand (or by another tool), signed in the test with the publisher's key.
void TestEndToEnd::entryDigests()
{
    QFETCH(bool, sign);
    QFETCH(QByteArray, fourthField);
    QFETCH(QString, refusal);

    QVERIFY(GenerateKey("publisher"));
    const QString program = TrustingProgram(sign ? QStringList({"publisher"}) : QStringList());
    QVERIFY(!program.isEmpty());
    QByteArray list = "Ver=2.0.0\r\n+=a.dll=5=" + CSha256::ToHex(CSha256::Of("new a")).toLatin1() +
                      "\r\n+=b.dll=5";
    if (!fourthField.isEmpty())
        list += "=" + fourthField;
    list += "\r\n";

    TestHttpServer server;
    QVERIFY(server.Listen());
    server.SetBody("/list.txt", list);
    server.SetBody("/a.dll", "new a");
    server.SetBody("/b.dll", "new b");
    if (sign) {
        QString error;
        const std::unique_ptr<CEd25519Key> key =
            CEd25519Key::FromPrivatePem(ReadFile(Path("keys/publisher.key")), &error);
        QVERIFY2(key, qPrintable(error));
        SignatureFile::Fields fields;
        fields.keyId = key->Id();
        fields.sequence = 7;
        fields.listSha256 = CSha256::Of(list);
        server.SetBody("/list.txt.sig", SignatureFile::Write(fields, *key));
    }
    QVERIFY(WriteFile(m_install + "/a.dll", "old"));
    const Tree before = Snapshot(m_install);

    const Run run = RunUpdater(m_install, m_tmp, {server.Url("/list.txt")}, program);
    QVERIFY2(run.finished, qPrintable(run.log));
    if (refusal.isEmpty()) {
        QCOMPARE(run.exitCode, 0);
        QCOMPARE(ReadFile(m_install + "/a.dll"), QByteArray("new a"));
        QCOMPARE(ReadFile(m_install + "/b.dll"), QByteArray("new b"));
        return;
    }
    QCOMPARE(run.exitCode, 1);
    QVERIFY2(run.log.contains(QRegularExpression("Upgrade stopped: [^\n]*" +
                                                 QRegularExpression::escape(refusal))),
             qPrintable(run.log));
    QCOMPARE(Installed(m_install), before);
    // A signed list is judged whole before anything is fetched.
    QCOMPARE(server.Requests("/a.dll"), sign ? 0 : 1);
}

// A peer checks what the program signed with nothing but the openssl command line.
void TestEndToEnd::opensslVerifiesSignature()
{
#ifdef Q_OS_WIN
    // Windows has no openssl command of its own; a build of OpenSSL's may be on the PATH.
    if (QStandardPaths::findExecutable("openssl").isEmpty())
        QSKIP("no openssl command line on the PATH");
#endif
    QVERIFY(GenerateKey("publisher"));
    const QString release = Path("rel");
    QVERIFY(WriteFile(release + "/app.dll", "app"));
    QVERIFY(SignRelease(release, "publisher", 42));
    const QByteArray signatureFile = ReadFile(release + "/filelist.txt.sig");

    QByteArray signedPart;
    QByteArray signature;
    QByteArray listDigest;
    QByteArray keyId;
    for (const QByteArray &line : signatureFile.split('\n')) {
        if (line.startsWith("signature "))
            signature = QByteArray::fromBase64(line.mid(10));
        else if (!line.isEmpty())
            signedPart += line + '\n';
        if (line.startsWith("list-sha256 "))
            listDigest = line.mid(12);
        if (line.startsWith("key-id "))
            keyId = line.mid(7);
    }
    QVERIFY(WriteFile(Path("signed.part"), signedPart));
    QVERIFY(WriteFile(Path("signature.bin"), signature));

    const auto openssl = [](const QStringList &args, const QByteArray &input = QByteArray()) {
        QProcess process;
        process.start("openssl", args);
        process.write(input);
        process.closeWriteChannel();
        process.waitForFinished(30000);
        return process.exitCode() == 0 ? process.readAllStandardOutput() : QByteArray("<failed>");
    };
    QCOMPARE(openssl({"pkeyutl", "-verify", "-pubin", "-inkey", Path("keys/publisher.pub"),
                      "-rawin", "-in", Path("signed.part"), "-sigfile", Path("signature.bin")})
                 .trimmed(),
             QByteArray("Signature Verified Successfully"));
    QCOMPARE(openssl({"dgst", "-sha256", "-r", release + "/filelist.txt"}).left(64), listDigest);
    // The key id: the start of the SHA-256 of the raw public key, the last 32 bytes of its DER.
    const QByteArray der =
        openssl({"pkey", "-pubin", "-in", Path("keys/publisher.pub"), "-outform", "DER"});
    QCOMPARE(openssl({"dgst", "-sha256", "-r"}, der.right(32)).left(16), keyId);

    // One changed byte in the signed lines and openssl refuses too.
    signedPart.replace("sequence 42", "sequence 43");
    QVERIFY(WriteFile(Path("signed.part"), signedPart));
    QCOMPARE(openssl({"pkeyutl", "-verify", "-pubin", "-inkey", Path("keys/publisher.pub"),
                      "-rawin", "-in", Path("signed.part"), "-sigfile", Path("signature.bin")}),
             QByteArray("<failed>"));
}

// A list written on Windows with "\" between folders: each file is fetched from, installed at
// and verified under the path with "/", on every platform.
void TestEndToEnd::backslashEntries()
{
    const QByteArray b("new bytes");
    const QByteArray c("deeper");
    TestHttpServer server;
    QVERIFY(server.Listen());
    server.SetBody("/rel/list.txt", "Ver=2.0\r\n+=sub\\b.dat=9=" + CSha256::Of(b).toHex() +
                                        "\r\n+=sub\\deep\\c.txt=6\r\n");
    server.SetBody("/rel/sub/b.dat", b);
    server.SetBody("/rel/sub/deep/c.txt", c);

    const Run run = RunUpdater(m_install, m_tmp, {server.Url("/rel/list.txt")});
    QVERIFY2(run.finished && run.exitCode == 0, qPrintable(run.log));
    QCOMPARE(server.Requests("/rel/sub/b.dat"), 1);
    QCOMPARE(server.Requests("/rel/sub/deep/c.txt"), 1);
    Tree installed = WithoutKeptList(Snapshot(m_install));
    installed.remove(".tarvonix-state");
    const Tree expected = {
        {"sub/", ""}, {"sub/b.dat", b}, {"sub/deep/", ""}, {"sub/deep/c.txt", c}};
    QCOMPARE(installed, expected);

    Updater check(m_install, m_tmp);
    check.Start({"--verify", server.Url("/rel/list.txt")});
    const Run checked = check.Wait();
    const QString out = QString::fromUtf8(check.StandardOutput());
    QVERIFY2(checked.finished && checked.exitCode == 0, qPrintable(checked.log + out));
    QVERIFY2(out.contains("Verified 2 files: the installation matches the file list"),
             qPrintable(out));

    // The same file under the other name is not what the list names.
    QVERIFY(QFile::remove(m_install + "/sub/b.dat"));
#ifndef Q_OS_WIN
    QVERIFY(WriteFile(m_install + "/sub\\b.dat", b));
#endif
    Updater again(m_install, m_tmp);
    again.Start({"--verify", server.Url("/rel/list.txt")});
    const Run differs = again.Wait();
    const QString lines = QString::fromUtf8(again.StandardOutput());
    QVERIFY2(differs.finished && differs.exitCode == 1, qPrintable(differs.log + lines));
    QVERIFY2(lines.contains("sub/b.dat: missing"), qPrintable(lines));
}

void TestEndToEnd::colonNames_data()
{
    QTest::addColumn<QString>("name");   // of the file, relative to the release
    QTest::addColumn<bool>("installed"); // an older file of that name is in the installation

    for (const bool installed : {false, true}) {
        const char *how = installed ? "replaced" : "new";
        QTest::addRow("%s, top level", how) << ":top.dat" << installed;
        QTest::addRow("%s, in a folder", how) << "sub/:inner.dat" << installed;
        QTest::addRow("%s, in a folder beginning with \":\"", how)
            << ":folder/plain.dat" << installed;
        QTest::addRow("%s, both beginning with \":\"", how) << ":folder/:both.dat" << installed;
    }
}

// Qt takes a path beginning with ":" for one of its resources; on Linux it is a file name like
// any other, which the writer lists, the upgrade fetches, stages, assembles from the older file
// and swaps in, --verify checks, and a second run finds up to date.
void TestEndToEnd::colonNames()
{
#ifdef Q_OS_WIN
    QSKIP("\":\" is no part of a file name on Windows");
#endif
    QFETCH(QString, name);
    QFETCH(bool, installed);

    // Large enough for a chunk map, so that a replaced file is assembled from the older one.
    QRandomGenerator generator(7);
    QByteArray older(256 * 1024, Qt::Uninitialized);
    generator.fillRange(reinterpret_cast<quint32 *>(older.data()), older.size() / 4);
    QByteArray newer = older;
    newer.replace(100 * 1024, 4, "v2!!");
    const QString release = Path("server/rel");
    QVERIFY(WriteFile(release + "/" + name, newer));
    QVERIFY(WriteFile(release + "/other.txt", "beside it"));
    const Run written = RunUpdater(m_install, m_tmp, {"--sha256", release, release + "/list.txt"});
    QVERIFY2(written.finished && written.exitCode == 0, qPrintable(written.log));
    QVERIFY2(ReadFile(release + "/list.txt").contains("\r\n+=" + name.toUtf8() + "="),
             ReadFile(release + "/list.txt").constData());
    if (installed)
        QVERIFY(WriteFile(m_install + "/" + name, older));

    TestHttpServer server;
    server.ServeFolder(release);
    QVERIFY(server.Listen());
    const QString listUrl = server.Url("/list.txt");
    const Run run = RunUpdater(m_install, m_tmp, {listUrl});
    QVERIFY2(run.finished && run.exitCode == 0, qPrintable(run.log));
    QVERIFY(ReadFile(m_install + "/" + name) == newer);
    QCOMPARE(ReadFile(m_install + "/other.txt"), QByteArray("beside it"));
    // Nothing of the swap's is left beside the file (the chunk catalogue stays, on purpose).
    const QStringList left = Snapshot(m_install).keys().filter(".tarvonix-");
    QCOMPARE(left.filter(QRegularExpression("tarvonix-(new|old|staging|journal)")), QStringList());
    if (installed) {
        // Only the changed chunk came over the network; the rest was read from the older file.
        const QRegularExpression assembled(QRegularExpression::escape(name) +
                                           ": (\\d+) bytes fetched, \\d+ bytes found");
        const QRegularExpressionMatch match = assembled.match(run.log);
        QVERIFY2(match.hasMatch() && match.captured(1).toLongLong() < newer.size() / 2,
                 qPrintable(run.log));
    }

    Updater check(m_install, m_tmp);
    check.Start({"--verify", listUrl});
    const Run checked = check.Wait();
    const QString out = QString::fromUtf8(check.StandardOutput());
    QVERIFY2(checked.finished && checked.exitCode == 0, qPrintable(checked.log + out));
    QVERIFY2(out.contains("Verified 2 files: the installation matches the file list"),
             qPrintable(out));

    // The kept list may note that this server has no list pointer; nothing else changes.
    const Tree before = WithoutKeptList(Snapshot(m_install));
    const Run again = RunUpdater(m_install, m_tmp, {listUrl});
    QVERIFY2(again.finished && again.exitCode == 0, qPrintable(again.log));
    QVERIFY2(again.log.contains("Up to date: nothing to fetch (2 files checked)"),
             qPrintable(again.log));
    QCOMPARE(WithoutKeptList(Snapshot(m_install)), before);
}

void TestEndToEnd::droppedFiles_data()
{
    QTest::addColumn<QString>("firstForm");
    QTest::addColumn<QString>("secondForm");
    QTest::addColumn<bool>("removes");
    QTest::addColumn<bool>("onlyDrops"); // release 2 changes no file, it only drops some
    QTest::addColumn<bool>("validator"); // the server gives the list an ETag
    QTest::addColumn<bool>("moved");     // release 2's list has another URL

    QTest::newRow("both lists with digests")
        << QString("sha256") << QString("sha256") << true << false << true << false;
    QTest::newRow("both lists signed")
        << QString("signed") << QString("signed") << true << false << true << false;
    QTest::newRow("a release that only drops files")
        << QString("sha256") << QString("sha256") << true << true << true << false;
    QTest::newRow("a server that names no version of the list")
        << QString("sha256") << QString("sha256") << true << false << false << false;
    QTest::newRow("the old list without digests")
        << QString("plain") << QString("sha256") << false << false << true << false;
    QTest::newRow("the new list without digests")
        << QString("sha256") << QString("plain") << false << false << true << false;
    // Another application's list may have named them: nothing goes, and a line says why.
    QTest::newRow("the list moved to another URL")
        << QString("sha256") << QString("sha256") << false << false << true << true;
}

// Release 2 drops four files of release 1: those still as installed go, with the folders they
// leave empty; the one the user edited stays and is named, and so does everything no list
// named. Without digests on either side nothing goes.
void TestEndToEnd::droppedFiles()
{
    QFETCH(QString, firstForm);
    QFETCH(QString, secondForm);
    QFETCH(bool, removes);
    QFETCH(bool, onlyDrops);
    QFETCH(bool, validator);
    QFETCH(bool, moved);

    const QString release = Path("server/rel");
    const Tree first = {{"keep.txt", "kept, version 1"},
                        {"old.txt", "dropped in release 2"},
                        {"docs/notes.txt", "notes as shipped"},
                        {"gone/deep/only.txt", "alone in its folders"},
                        {"shared/a.txt", "stays"},
                        {"shared/b.txt", "goes"}};
    for (auto it = first.cbegin(); it != first.cend(); ++it)
        QVERIFY(WriteFile(release + "/" + it.key(), it.value()));
    QString program = TARVONIX_EXE;
    if (firstForm == "signed") {
        QVERIFY(GenerateKey("publisher"));
        program = TrustingProgram({"publisher"});
        QVERIFY(!program.isEmpty());
    }
    QVERIFY(Publish(release, firstForm, 1));
    QVERIFY(WriteFile(m_install + "/user.txt", "never listed"));

    // The updater keeps the list it installed as the release's, with or without a validator.
    TestHttpServer server;
    server.ServeFolder(Path("server"));
    QVERIFY(server.Listen());
    const auto serveList = [&](const QByteArray &etag) {
        TestHttpServer::Answer answer;
        answer.body = ReadFile(release + "/filelist.txt");
        if (validator)
            answer.headers = {{"ETag", etag}};
        server.Set("/rel/filelist.txt", answer);
    };
    serveList("\"r1\"");
    const QString url = server.Url("/rel/filelist.txt");
    const Run one = RunUpdater(m_install, m_tmp, {url}, program);
    QVERIFY2(one.finished && one.exitCode == 0, qPrintable(one.log));
    QVERIFY(FileSystem::Exists(m_install + "/" + KeptList::kFileName));

    QVERIFY(WriteFile(m_install + "/docs/notes.txt", "notes the user edited"));
    for (const char *dropped : {"old.txt", "docs/notes.txt", "gone/deep/only.txt", "shared/b.txt"})
        QVERIFY(QFile::remove(release + "/" + dropped));
    QVERIFY(QDir(release + "/gone").removeRecursively());
    const QByteArray keep = onlyDrops ? "kept, version 1" : "kept, version 2 (longer)";
    QVERIFY(WriteFile(release + "/keep.txt", keep));
    QVERIFY(Publish(release, secondForm, 2));
    QString secondUrl = url;
    if (moved) {
        QVERIFY(QDir().rename(release, Path("server/moved")));
        secondUrl = server.Url("/moved/filelist.txt");
    } else {
        serveList("\"r2\"");
    }
    const Run two = RunUpdater(m_install, m_tmp, {secondUrl}, program);
    QVERIFY2(two.finished && two.exitCode == 0, qPrintable(two.log));

    Tree expected = first;
    expected.insert("keep.txt", keep);
    expected.insert("docs/notes.txt", "notes the user edited");
    expected.insert("user.txt", "never listed");
    if (removes) {
        for (const char *gone : {"old.txt", "gone/deep/only.txt", "shared/b.txt"})
            expected.remove(gone);
    }
    const QStringList files = expected.keys();
    for (const QString &path : files) {
        for (int slash = path.indexOf('/'); slash > 0; slash = path.indexOf('/', slash + 1))
            expected.insert(path.left(slash + 1), QByteArray());
    }
    Tree installed = WithoutKeptList(Installed(m_install));
    installed.remove(".tarvonix-state");
    QCOMPARE(installed.keys(), expected.keys());
    QVERIFY(installed == expected);
    QVERIFY2(NothingLeftBehind(), qPrintable(Snapshot(m_install).keys().join(' ')));

    const QString removedLine = "Removed " + QDir::toNativeSeparators("gone/deep/only.txt") + "\n";
    const QString keptLine = "Kept " + QDir::toNativeSeparators("docs/notes.txt") +
                             ": it changed since it was installed\n";
    QCOMPARE(two.log.contains(removedLine), removes);
    QCOMPARE(two.log.contains("Removed old.txt\n"), removes);
    QCOMPARE(two.log.contains(keptLine), removes);
    // The end line counts them: after what was updated, or alone when nothing was.
    QCOMPARE(two.log.contains(", 3 files removed in ") || two.log.contains("\nRemoved 3 files in "),
             removes);
    QCOMPARE(two.log.contains("\nRemoved 3 files in "), onlyDrops);
    QVERIFY2(!two.log.contains("user.txt"), qPrintable(two.log));
    QCOMPARE(two.log.contains("Kept 4 files that the last list named and this one does not: that "
                              "list came from another URL, " +
                              url + "\n"),
             moved);

    // The installation matches the new list: nothing it dropped is reported.
    Updater verifier(m_install, m_tmp);
    verifier.Start({"--verify", secondUrl}, program);
    const Run verified = verifier.Wait();
    QVERIFY2(verified.finished && verified.exitCode == 0, qPrintable(verified.log));
    QCOMPARE(QString::fromUtf8(verifier.StandardOutput()).trimmed(),
             QString("Verified 2 files: the installation matches the file list"));

    // The same list again: nothing more goes.
    const Tree before = Snapshot(m_install);
    const Run three = RunUpdater(m_install, m_tmp, {secondUrl}, program);
    QVERIFY2(three.finished && three.exitCode == 0, qPrintable(three.log));
    QVERIFY(!three.log.contains("Removed "));
    QCOMPARE(WithoutKeptList(Installed(m_install)).keys(), WithoutKeptList(before).keys());
}

void TestEndToEnd::powerCutWithRemovals_data()
{
    QTest::addColumn<QString>("fault"); // where the upgrade dies before the cut; empty: exit 0
    QTest::addColumn<bool>("newRelease");
    QTest::newRow("while writing the swap") << QString("journal 1") << false;
    QTest::newRow("after the first dropped file is set aside") << QString("placed 2") << true;
    QTest::newRow("before the journal goes") << QString("dropped 0") << true;
    QTest::newRow("after exit 0") << QString() << true;
}

// The power goes out during a swap that removes files, or right after it: once the disk is
// back and the updater has started again, the installation is exactly the old release or
// exactly the new one.
void TestEndToEnd::powerCutWithRemovals()
{
    QFETCH(QString, fault);
    QFETCH(bool, newRelease);
    PowerCutDisk disk(Path("power"));
    if (!disk.Why().isEmpty())
        QSKIP(disk.Why().constData());
    const QString install = disk.MountPoint() + "/install";
    QVERIFY(QDir().mkpath(install));
    const QString release = Path("server/rel");
    const Tree oldRelease = {{"a.txt", "a, version 1"},
                             {"b.txt", "dropped"},
                             {"gone/", ""},
                             {"gone/deep/", ""},
                             {"gone/deep/x.txt", "dropped with its folders"}};
    const Tree nextRelease = {{"a.txt", "a, version 2 (longer)"}};
    for (auto it = oldRelease.cbegin(); it != oldRelease.cend(); ++it) {
        if (!it.key().endsWith('/'))
            QVERIFY(WriteFile(release + "/" + it.key(), it.value()));
    }
    QVERIFY(Publish(release, "sha256", 1));
    TestHttpServer server;
    server.ServeFolder(Path("server"));
    QVERIFY(server.Listen());
    const auto serveList = [&](const QByteArray &etag) {
        TestHttpServer::Answer answer;
        answer.body = ReadFile(release + "/filelist.txt");
        answer.headers = {{"ETag", etag}};
        server.Set("/rel/filelist.txt", answer);
    };
    serveList("\"r1\"");
    const QString url = server.Url("/rel/filelist.txt");
    const Run first = RunUpdater(install, m_tmp, {url});
    QVERIFY2(first.finished && first.exitCode == 0, qPrintable(first.log));
    QCOMPARE(QProcess::execute("sync", {"-f", install}), 0);

    QVERIFY(QDir(release).removeRecursively());
    QVERIFY(WriteFile(release + "/a.txt", nextRelease.value("a.txt")));
    QVERIFY(Publish(release, "sha256", 2));
    serveList("\"r2\"");
    Updater second(install, m_tmp);
    if (!fault.isEmpty())
        second.SetEnvironment("TARVONIX_FAULT", fault);
    second.Start({url}, fault.isEmpty() ? TARVONIX_EXE : TARVONIX_FAULTY_EXE);
    const Run ran = second.Wait();
    QVERIFY2(fault.isEmpty() ? ran.finished && ran.exitCode == 0 : ran.crashed,
             qPrintable(ran.log));

    const QString why = disk.Cut();
    QVERIFY2(why.isEmpty(), qPrintable(why));
    const QString after = disk.AfterPoint() + "/install";
    // The next start cannot reach the server: only the repair runs.
    const Run repair = RunUpdater(after, m_tmp, {"http://127.0.0.1:1/rel/filelist.txt"});
    QVERIFY2(repair.finished && repair.exitCode == 1, qPrintable(repair.log));
    Tree repaired = WithoutKeptList(Installed(after));
    repaired.remove(".tarvonix-state");
    repaired.remove("lost+found/");
    const Tree &expected = newRelease ? nextRelease : oldRelease;
    QCOMPARE(repaired.keys(), expected.keys());
    QVERIFY(repaired == expected);
}

QTEST_GUILESS_MAIN(TestEndToEnd)
#include "tst_endtoend.moc"
