// The upgrade controller: which files it fetches, its staging folder, its window and log texts.
#include "TestFiles.h"
#include "TestHttpServer.h"
#include "TestLog.h"
#include "app/CMainApp.h"
#include "app/MainWindow.h"
#include "app/MainWindowForm.h"
#include "base/ExitCode.h"
#include "listformat/FileSelection.h"
#include "upgrade/FileProgress.h"
#include "upgrade/InstalledFiles.h"

#include <QCryptographicHash>
#include <QListWidget>
#include <QProgressBar>
#include <QTemporaryDir>
#include <QtTest>

// Calls the rules for picking files and scaling progress directly with table rows, and runs whole
// upgrades through a MainWindow against a local TestHttpServer. init() makes an empty installation
// folder the current directory before any window exists, and cleanup() leaves it again. An upgrade
// goes from window.Start() through the list and the downloads into the staging folder to the
// installed files. The tests wait in the event loop on a progress bar, the message list or the
// window's closing, and only then compare files, messages, requests and exit code. Captured log
// lines collect in the global g_log, which init() empties.
class TestUpgrade : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void decision_data();
    void decision();
    void digestCheck_data();
    void digestCheck();
    void fileProgress_data();
    void fileProgress();
    void installedSizes();
    void installedSizeThroughLink();
    void prepareTempDir();
    void stagingLinkIsRemovedNotFollowed();
    void stagingIgnoresTempVariable_data();
    void stagingIgnoresTempVariable();
    void upgradeInProcess();
    void sizeBeyond32Bits();
    void stops_data();
    void stops();
    void followUpCannotStart();
    void fileBarFollowsTransfer();

private:
    // Outlives cleanup(): the folder is removed when the next init() assigns a new one, or with
    // the test object.
    std::unique_ptr<QTemporaryDir> m_dir;
    // Declared after m_dir, so it is destroyed first and never points at a folder that is already
    // gone.
    std::unique_ptr<TempFolderOverride> m_tempFolder;
    QString m_install;
    // Read before init() changes the current directory, so that cleanup() can go back.
    QString m_previousDir;
};

// Runs before each test function and each data row, so no row sees files another one left. A
// failed QVERIFY here returns at once, and QtTest then does not run the test itself.
void TestUpgrade::init()
{
    // The new folder is made under the system's temporary folder before the old one is deleted.
    // The override of the previous test has to be gone by then, or the new folder would lie inside
    // the old one and vanish with it.
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_install = m_dir->filePath("install");
    QVERIFY(QDir().mkpath(m_install));
    QVERIFY(QDir().mkpath(m_dir->filePath("tmp")));
    m_tempFolder = std::make_unique<TempFolderOverride>(m_dir->filePath("tmp"));
    // The installation folder is the current directory when the controller is made.
    m_previousDir = QDir::currentPath();
    QVERIFY(QDir::setCurrent(m_install));
    // g_log is global and the tests compare its first lines by position, so lines of an earlier
    // test must not stay in it.
    g_log.clear();
}

// Also runs after a failure. A failed QVERIFY or QCOMPARE returns from the test early and skips
// the test's own handler reset, which is why the reset is repeated here.
void TestUpgrade::cleanup()
{
    qInstallMessageHandler(nullptr);
    // Has to happen before m_dir is replaced: Windows does not delete a folder that is a process's
    // current directory.
    QDir::setCurrent(m_previousDir);
    m_tempFolder.reset();
}

// QtTest pairs a slot ending in _data with the slot of the same name and runs that once per row.
// QFETCH finds a column by its name and type, so both have to agree in the two functions.
void TestUpgrade::decision_data()
{
    QTest::addColumn<QString>("flag");
    QTest::addColumn<QString>("path");
    QTest::addColumn<int>("listed");
    QTest::addColumn<int>("local");
    QTest::addColumn<bool>("replace");

    // "+" asks for the listed size exactly: 1100 bytes against 1200 is replaced, 1200 against 1200
    // is kept.
    QTest::newRow("+ smaller") << "+"
                               << "bin/app.dll" << 1200 << 1100 << true;
    QTest::newRow("+ equal") << "+"
                             << "bin/app.dll" << 1200 << 1200 << false;
    QTest::newRow("+ missing") << "+"
                               << "bin/app.dll" << 1200 << 0 << true;
    // With "-" the size is only a hint. A file of 1100 bytes is kept although 1200 are listed, and
    // only a missing one, local size 0, is fetched.
    QTest::newRow("- smaller") << "-"
                               << "bin/app.dll" << 1200 << 1100 << false;
    QTest::newRow("- equal") << "-"
                             << "bin/app.dll" << 1200 << 1200 << false;
    QTest::newRow("- missing") << "-"
                               << "bin/app.dll" << 1200 << 0 << true;
    // An empty flag behaves like "-" here: a differing size alone does not replace the file.
    QTest::newRow("empty flag smaller") << ""
                                        << "bin/app.dll" << 1200 << 1100 << false;
    // A listed size of 0 replaces the file even under "-", and even though 1200 bytes are there.
    QTest::newRow("listed 0") << "-"
                              << "bin/app.dll" << 0 << 1200 << true;
    // The two sibling programs are replaced even when the sizes agree, whatever the flag and
    // whatever folder they are in.
    QTest::newRow("sibling equal") << "+"
                                   << "Corvane.exe" << 1200 << 1200 << true;
    QTest::newRow("admin sibling, other flag") << "-"
                                               << "CorvaneAdmin.exe" << 1200 << 1200 << true;
    QTest::newRow("sibling in sub-folder") << "+"
                                           << "tools/Corvane.exe" << 1200 << 1200 << true;
    // The sibling's name is matched with its case: "corvane.exe" is an ordinary file, and 1200
    // against 1200 keeps it.
    QTest::newRow("sibling other case") << "+"
                                        << "tools/corvane.exe" << 1200 << 1200 << false;
}

// The entry is built without a digest, so flag, name and sizes alone decide.
void TestUpgrade::decision()
{
    QFETCH(QString, flag);
    QFETCH(QString, path);
    QFETCH(int, listed);
    QFETCH(int, local);
    QFETCH(bool, replace);
    QCOMPARE(FileSelection::NeedsReplacement({flag, path, listed}, local), replace);
}

// A digest check is wanted only where the sizes would keep the file and a digest is listed. The
// rows vary one condition at a time around the case of 1200 bytes on both sides.
void TestUpgrade::digestCheck_data()
{
    QTest::addColumn<QString>("flag");
    QTest::addColumn<QString>("path");
    QTest::addColumn<int>("listed");
    QTest::addColumn<qint64>("local");
    QTest::addColumn<bool>("digest");
    QTest::addColumn<bool>("check");

    QTest::newRow("+ equal with digest") << "+"
                                         << "bin/app.dll" << 1200 << qint64(1200) << true << true;
    QTest::newRow("- equal with digest") << "-"
                                         << "bin/app.dll" << 1200 << qint64(1200) << true << true;
    QTest::newRow("empty flag equal with digest")
        << ""
        << "bin/app.dll" << 1200 << qint64(1200) << true << true;
    // Replaced anyway: nothing to check.
    QTest::newRow("+ sizes differ") << "+"
                                    << "bin/app.dll" << 1200 << qint64(1100) << true << false;
    QTest::newRow("+ missing") << "+"
                               << "bin/app.dll" << 1200 << qint64(0) << true << false;
    // The digest decides whether an empty file is the one listed; without it, it is fetched.
    QTest::newRow("listed 0, local empty") << "+"
                                           << "bin/app.dll" << 0 << qint64(0) << true << true;
    QTest::newRow("listed 0, local empty, other flag")
        << "-"
        << "bin/app.dll" << 0 << qint64(0) << true << true;
    QTest::newRow("listed 0, local empty, no digest")
        << "+"
        << "bin/app.dll" << 0 << qint64(0) << false << false;
    // A sibling program is replaced in any case, so hashing the local copy first could not change
    // the outcome.
    QTest::newRow("listed 0, empty sibling program")
        << "+"
        << "Corvane.exe" << 0 << qint64(0) << true << false;
    QTest::newRow("listed 0, local there") << "-"
                                           << "bin/app.dll" << 0 << qint64(1200) << true << false;
    QTest::newRow("sibling program") << "+"
                                     << "Corvane.exe" << 1200 << qint64(1200) << true << false;
    QTest::newRow("sibling in sub-folder")
        << "-"
        << "tools/CorvaneAdmin.exe" << 1200 << qint64(1200) << true << false;
    // Kept for its flag whatever its size: the digest does not overrule the flag.
    QTest::newRow("- sizes differ") << "-"
                                    << "bin/app.dll" << 1200 << qint64(1100) << true << false;
    QTest::newRow("no digest") << "+"
                               << "bin/app.dll" << 1200 << qint64(1200) << false << false;
}

// Ties the two rules together, since a check that is asked for a file due for replacement would be
// wasted. Rows without a check are compared with NeedsReplacement only when one size is 0. With
// 1200 against 1100 the flag decides, so those rows are left out.
void TestUpgrade::digestCheck()
{
    QFETCH(QString, flag);
    QFETCH(QString, path);
    QFETCH(int, listed);
    QFETCH(qint64, local);
    QFETCH(bool, digest);
    QFETCH(bool, check);

    FileList::Entry entry{flag, path, listed};
    // Any digest will do, because only its presence matters: no file is read in this test.
    if (digest)
        entry.sha256 = QCryptographicHash::hash("abc", QCryptographicHash::Sha256);
    QCOMPARE(FileSelection::NeedsDigestCheck(entry, local), check);
    // A file to check is one the sizes alone would keep; the others that give a digest are
    // replaced, or kept for their flag.
    if (check)
        QVERIFY(!FileSelection::NeedsReplacement(entry, int(local)));
    else if (listed == 0 || local == 0)
        QVERIFY(FileSelection::NeedsReplacement(entry, int(local)));
}

// The totals lie on both sides of 2147483647, the largest value a QProgressBar can hold in its int
// range.
void TestUpgrade::fileProgress_data()
{
    QTest::addColumn<qint64>("received");
    QTest::addColumn<qint64>("total");

    QTest::newRow("small") << qint64(300) << qint64(1000);
    QTest::newRow("just below 2 GiB") << qint64(1) << qint64(0x7fffffff);
    // qint64 comes first so that the whole product is computed in 64 bits. Half of 3 GiB is
    // 1610612736 bytes, which must come out as 500 thousandths.
    QTest::newRow("3 GiB, half") << qint64(3) * 512 * 1024 * 1024 << qint64(3) * 1024 * 1024 * 1024;
    QTest::newRow("5 GiB, done") << (qint64(5) << 30) << (qint64(5) << 30);
    QTest::newRow("8 TiB, a quarter") << (qint64(2) << 40) << (qint64(8) << 40);
}

// The bar shows the same share of the file whatever its size.
void TestUpgrade::fileProgress()
{
    QFETCH(qint64, received);
    QFETCH(qint64, total);
    // Both results have to fit an int, so large sizes are scaled down together. The checks below
    // ask only for the right share, not for particular numbers.
    const auto [value, maximum] = FileProgress::Scaled(received, total);
    QVERIFY(maximum > 0);
    QVERIFY(value >= 0 && value <= maximum);
    // Compared in thousandths, since scaling may lose the last digits: 300 of 1000 gives 300 on
    // both sides, and 1 of 2147483647 gives 0 on both.
    QCOMPARE(qRound(1000.0 * value / maximum), qRound(1000.0 * double(received) / double(total)));

    // A total of -1 stands for an unknown length: the maximum stays -1 and the bytes pass through
    // unscaled. The remainder keeps the count small enough for an int, so 1610612736 becomes 736.
    const auto [unknownValue, unknownMaximum] = FileProgress::Scaled(received % 1000, -1);
    QCOMPARE(unknownMaximum, -1);
    QCOMPARE(qint64(unknownValue), received % 1000);
}

// Sizes as the installation has them, whatever order the list asks in.
void TestUpgrade::installedSizes()
{
    QVERIFY(WriteFile(m_install + "/top.dll", "12345"));
    QVERIFY(WriteFile(m_install + "/a/one.dat", "1"));
    QVERIFY(WriteFile(m_install + "/a/two.dat", "22"));
    QVERIFY(WriteFile(m_install + "/a/b/three.dat", "333"));
    QVERIFY(WriteFile(m_install + "/a/empty.dat", ""));
    // The name is spelled as UTF-8 bytes, so the test does not depend on the encoding the source
    // is read in.
    QVERIFY(WriteFile(m_install + QString::fromUtf8("/d\xC3\xA9j\xC3\xA0/\xC3\xBC.txt"), "4444"));

    // The order leaves folder "a" and comes back to it, asks twice for the same file, and writes
    // paths with "//" and "./". A missing file, a missing folder and an empty file all give 0, so
    // the size alone cannot tell them apart.
    const QList<QPair<QString, qint64>> lookups = {
        {"a/one.dat", 1},     {"a/two.dat", 2},
        {"a/b/three.dat", 3}, {"a/one.dat", 1},
        {"top.dll", 5},       {"a/missing.dat", 0},
        {"nowhere/x.dat", 0}, {"a/two.dat", 2},
        {"a/empty.dat", 0},   {"a//two.dat", 2},
        {"./top.dll", 5},     {QString::fromUtf8("d\xC3\xA9j\xC3\xA0/\xC3\xBC.txt"), 4}};
    // One object answers the whole list, so whatever it keeps from one lookup must not spoil a
    // later one. Paths are relative to the current directory, which init() set to the
    // installation.
    CInstalledFiles installed;
    for (const auto &lookup : lookups)
        QVERIFY2(installed.Stat(lookup.first).size == lookup.second, qPrintable(lookup.first));
}

// A link in the installation counts with the size of the file it points at.
void TestUpgrade::installedSizeThroughLink()
{
#ifdef Q_OS_WIN
    QSKIP("QFile::link makes a .lnk shortcut on Windows, which the file system does not follow");
#endif
    QVERIFY(WriteFile(m_install + "/a/b/three.dat", "333"));
    QVERIFY(QFile::link(m_install + "/a/b/three.dat", m_install + "/link.dat"));
    // The same three bytes are asked for by their own path and through the link. The link's own
    // length would be that of its target's path, not 3.
    CInstalledFiles installed;
    QCOMPARE(installed.Stat("a/b/three.dat").size, qint64(3));
    QCOMPARE(installed.Stat("link.dat").size, qint64(3));
}

// PrepareTempDir(false) leaves an empty staging folder, whatever was in it before;
// PrepareTempDir(true) leaves none. Both report success.
void TestUpgrade::prepareTempDir()
{
    MainWindow window;
    CMainApp *app = window.App();
    // In the installation, on its file system, under a name of the updater's own.
    const QString staging = app->StagingDir();
    QCOMPARE(staging, m_install + "/.tarvonix-staging");
    // Stands for what an interrupted upgrade leaves behind, including a sub-folder with a hidden
    // file.
    QVERIFY(WriteFile(staging + "/old.dll", "stale"));
    QVERIFY(WriteFile(staging + "/sub/.hidden", "stale"));
    QVERIFY(WriteFile(m_install + "/neighbour.txt", "not ours"));

    QVERIFY(app->PrepareTempDir(false));
    QVERIFY(QFileInfo(staging).isDir());
    // Hidden has to be named: without it, QDir::isEmpty() would pass a folder that still holds a
    // dot file on Unix.
    QVERIFY(QDir(staging).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot));

#ifdef Q_OS_UNIX
    // Windows keeps a user's temporary folder private by its access list, not by these bits.
    QCOMPARE(QFileInfo(staging).permissions() & (QFile::ReadOther | QFile::ReadGroup),
             QFile::Permissions());
#endif

    QVERIFY(app->PrepareTempDir(true));
    QVERIFY(!QFileInfo::exists(staging));
    // Removing a folder that is already gone counts as success, so the clean-up may run twice.
    QVERIFY(app->PrepareTempDir(true));
    QVERIFY(!QFileInfo::exists(staging));
    // The staging folder sits among the installed files, so emptying it must stay within that one
    // folder.
    QCOMPARE(ReadFile(m_install + "/neighbour.txt"), QByteArray("not ours"));
}

// Someone put a link at the staging folder's name: the link goes, what it points at stays.
void TestUpgrade::stagingLinkIsRemovedNotFollowed()
{
#ifdef Q_OS_WIN
    QSKIP("QFile::link makes a .lnk shortcut on Windows, not a link the file system follows");
#endif
    MainWindow window;
    CMainApp *app = window.App();
    const QString staging = app->StagingDir();
    // The file lies outside the installation. Emptying the staging folder through the link would
    // delete it.
    QVERIFY(WriteFile(m_dir->filePath("victim/precious.txt"), "keep me"));
    QVERIFY(QFile::link(m_dir->filePath("victim"), staging));
    QVERIFY(app->PrepareTempDir(false));
    QCOMPARE(ReadFile(m_dir->filePath("victim/precious.txt")), QByteArray("keep me"));
    // isDir() follows links, so it would also hold for the old link. Only together with
    // isSymLink() does it show that a real folder took its place.
    QVERIFY(QFileInfo(staging).isDir() && !QFileInfo(staging).isSymLink());
    QVERIFY(QDir(staging).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot));
}

void TestUpgrade::stagingIgnoresTempVariable_data()
{
    QTest::addColumn<QByteArray>("variable");
    for (const QByteArray &name : TempFolderVariables())
        QTest::newRow(name.constData()) << name;
}

// The staging folder belongs to the installation: no variable the system reads the temporary
// folder from moves it to another file system.
void TestUpgrade::stagingIgnoresTempVariable()
{
    // The override of init() is still in force. This one is laid over it for a single variable and
    // ends with the function, before cleanup() drops the outer one.
    QFETCH(QByteArray, variable);
    const QString folder = m_dir->filePath("only-" + QString::fromLatin1(variable));
    QVERIFY(QDir().mkpath(folder));
    const TempFolderOverride only(folder, {variable});
    // Makes sure that the variable really moves the system's temporary folder; otherwise the
    // comparison at the end would prove nothing.
    QCOMPARE(QDir::tempPath(), folder);
    MainWindow window;
    QCOMPARE(window.App()->StagingDir(), m_install + "/.tarvonix-staging");
}

// One run over a list with good, refused and malformed lines. a.dll already has its 5 bytes and is
// kept, sub/b.dll and the quoted name are fetched, and the rest is passed over without stopping
// the upgrade.
void TestUpgrade::upgradeInProcess()
{
    QVERIFY(WriteFile(m_install + "/a.dll", "12345"));
    // A name the URL must carry percent-encoded; '"' cannot stand in a Windows file name.
#ifdef Q_OS_WIN
    const QByteArray quoted = "say{hi}.txt";
    const QByteArray quotedUrl = "/rel/say%7Bhi%7D.txt";
#else
    const QByteArray quoted = "say\"hi\".txt";
    const QByteArray quotedUrl = "/rel/say%22hi%22.txt";
#endif
    TestHttpServer server;
    QVERIFY(server.Listen());
    // Also covers a byte order mark, a blank after "Ver=", empty lines, a path leading out of the
    // folder, an absolute path and a line without "=".
    server.SetBody("/rel/list.txt", "\xEF\xBB\xBFVer= 2.10.3\r\n\r\n+=a.dll=5\r\n+=sub/b.dll=3\r\n"
                                    "+=../escape.dll=4\r\n+=/abs.dll=4\r\nnoequals\r\n"
                                    "+=" +
                                        quoted + "=2\r\n\r\n");
    server.SetBody("/rel/sub/b.dll", "bbb");
    server.SetBody(quotedUrl, "hi");
    // The escaping file is served under both spellings a client might ask for, so its absence
    // later comes from the refused entry and not from a 404.
    server.SetBody("/rel/../escape.dll", "evil");
    server.SetBody("/escape.dll", "evil");

    // Installed before the window is made, because the comparison below starts at the very first
    // log line.
    qInstallMessageHandler(CaptureLog);
    MainWindow window;
    window.show();
    window.Start(server.Url("/rel/list.txt"), QString());
    const QProgressBar *overall = window.Form()->m_progressBar;
    // The list has six non-empty lines after the version, and the bar ends one past them: 6 + 1 =
    // 7. Refused lines count as well, while blank ones do not.
    QTRY_COMPARE_WITH_TIMEOUT(overall->value(), 7, 20000);
    qInstallMessageHandler(nullptr);

    // Kept and refused entries give no "Download" line. The total is 3 bytes of sub/b.dll plus 2
    // of the quoted file, 5 in all; WithoutTimes() makes the duration comparable.
    const QStringList messages = {"New firmware available:2.10.3", "Download: sub/b.dll",
                                  "Download: " + QString::fromLatin1(quoted),
                                  "Updated 2 files (5 bytes; 5 bytes fetched) in T s"};
    // Lines reach the list in batches: on Windows the whole upgrade from a loopback server can
    // end within one pass of the event loop, before the first batch is due.
    QTRY_COMPARE_WITH_TIMEOUT(WithoutTimes(Lines(window.Form()->m_listWidgetInfo)), messages, 5000);
    const QStringList log = {"No state file " +
                                 QDir::toNativeSeparators(m_install + "/.tarvonix-state") +
                                 ": the installation starts unpinned",
                             "signature not checked: no trusted keys",
                             "upgradeVersion: \"2.10.3\"",
                             "UpgradeProcess: \"+=a.dll=5\"",
                             "UpgradeProcess: \"+=sub/b.dll=3\"",
                             "UpgradeProcess: \"+=" + QString::fromLatin1(quoted) + "=2\""};
    // Only the first five lines are compared by position. The refused entries are logged between
    // sub/b.dll and the quoted name, so the sixth expected line is merely looked for.
    QCOMPARE(g_log.mid(0, 5), log.mid(0, 5));
    QVERIFY2(g_log.contains(log.last()), qPrintable(g_log.join('\n')));
    QVERIFY(g_log.contains("UpgradeProcess: \"+=../escape.dll=4\""));
    QVERIFY(g_log.contains("UpgradeProcess: \"noequals\""));

    QCOMPARE(overall->maximum(), 7);
    QCOMPARE(window.Form()->m_progressBarFile->value(), 100);
    QCOMPARE(ReadFile(m_install + "/sub/b.dll"), QByteArray("bbb"));
    QCOMPARE(ReadFile(m_install + "/" + QString::fromLatin1(quoted)), QByteArray("hi"));
    QCOMPARE(ReadFile(m_install + "/a.dll"), QByteArray("12345"));
    // From the installation, "../escape.dll" would land in its parent, which is m_dir.
    QVERIFY(!QFileInfo::exists(m_dir->filePath("escape.dll")));
    QCOMPARE(server.Requests("/escape.dll") + server.Requests("/rel/../escape.dll"), 0);
    QCOMPARE(window.ExitCode(), 0);
    QVERIFY(window.isVisible()); // no follow-up program: the window waits for the user
    QVERIFY(!QFileInfo::exists(window.App()->StagingDir()));
}

// An installed file 4 GiB longer than listed is no file of the listed size: it is replaced.
void TestUpgrade::sizeBeyond32Bits()
{
    const QString big = m_install + "/big.dat";
    QFile file(big);
    QVERIFY(file.open(QIODevice::WriteOnly));
    // The size is 4294967301. Cut to 32 bits it would read as 5, exactly the listed size, and the
    // file would wrongly be kept.
    QVERIFY(file.resize((qint64(1) << 32) + 5)); // sparse: no disk space used
    file.close();
    TestHttpServer server;
    QVERIFY(server.Listen());
    const QByteArray digest = QCryptographicHash::hash("hello", QCryptographicHash::Sha256);
    server.SetBody("/rel/list.txt", "Ver=1.1.1\r\n+=big.dat=5=" + digest.toHex() + "\r\n");
    server.SetBody("/rel/big.dat", "hello");

    MainWindow window;
    window.show();
    window.Start(server.Url("/rel/list.txt"), QString());
    // One entry plus one gives 2 as the bar's last value.
    QTRY_COMPARE_WITH_TIMEOUT(window.Form()->m_progressBar->value(), 2, 20000);
    QCOMPARE(window.ExitCode(), 0);
    // The size first: reading 4 GiB back would not fit.
    QCOMPARE(QFileInfo(big).size(), qint64(5));
    QCOMPARE(ReadFile(big), QByteArray("hello"));
}

// The "%1" in a reason is filled in by stops() with the server's address, which is known only once
// the server listens.
void TestUpgrade::stops_data()
{
    QTest::addColumn<QByteArray>("list");
    QTest::addColumn<QByteArray>("failingPath");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("reason");

    const QByteArray list = "Ver=1.1.1\r\n+=ok.dll=2\r\n+=bad.dll=3\r\n";
    QTest::newRow("list 404") << list << QByteArray("/list.txt") << 404
                              << "Upgrade stopped: %1/list.txt: HTTP 404 Not Found";
    QTest::newRow("file 404") << list << QByteArray("/bad.dll") << 404
                              << "Upgrade stopped: %1/bad.dll: HTTP 404 Not Found";
    QTest::newRow("file redirected")
        << list << QByteArray("/bad.dll") << 301
        << "Upgrade stopped: %1/bad.dll: redirect to http://elsewhere.invalid/ not followed";
    // A version line without any entry. No path fails here, and the reason is only the beginning
    // of the message.
    QTest::newRow("unusable list") << QByteArray("Ver=1.1.1\r\n") << QByteArray() << 200
                                   << "Upgrade stopped: the file list is not usable: ";
}

// Whatever the cause, a stop must leave the installation as it was, keep the window open, give
// exit code 1 and put the same line in the list and the log.
void TestUpgrade::stops()
{
    QFETCH(QByteArray, list);
    QFETCH(QByteArray, failingPath);
    QFETCH(int, status);
    QFETCH(QString, reason);

    // One byte where 2 are listed, so ok.dll is due for replacement and is fetched before bad.dll
    // fails.
    QVERIFY(WriteFile(m_install + "/ok.dll", "o"));
    TestHttpServer server;
    QVERIFY(server.Listen());
    server.SetBody("/list.txt", list);
    server.SetBody("/ok.dll", "ok");
    server.SetBody("/bad.dll", "bad");
    if (!failingPath.isEmpty()) {
        TestHttpServer::Answer failure;
        failure.status = status;
        failure.reason = status == 404 ? "Not Found" : status == 301 ? "Moved Permanently" : "OK";
        failure.body = "<html>error page</html>";
        // Sent with the 404 answers too, where it has no meaning; only the 301 row makes it a
        // redirect.
        failure.headers = {{"Location", "http://elsewhere.invalid/"}};
        server.Set(failingPath, failure);
    }

    qInstallMessageHandler(CaptureLog);
    MainWindow window;
    window.show();
    // A follow-up program is given so that the visible window below shows something: after a
    // finished upgrade with a follow-up, the window closes (see followUpCannotStart).
    window.Start(server.Url("/list.txt"), "true");
    const QListWidget *messages = window.Form()->m_listWidgetInfo;
    QTRY_VERIFY_WITH_TIMEOUT(
        messages->count() > 0 &&
            messages->item(messages->count() - 1)->text().startsWith("Upgrade stopped"),
        20000);
    qInstallMessageHandler(nullptr);

    const QString line = messages->item(messages->count() - 1)->text();
    // QString::arg() prints a warning when the text has no place marker, so it is called only for
    // reasons that have one.
    const QString expected = reason.contains("%1") ? reason.arg(server.Url(QString())) : reason;
    QVERIFY2(line.startsWith(expected), qPrintable(line));
    QVERIFY(g_log.contains(line));
    QCOMPARE(window.ExitCode(), 1);
    QVERIFY(window.isVisible());
    // In the rows where bad.dll fails, ok.dll was already downloaded. That its old content is
    // still there shows that nothing is installed until the downloads have succeeded.
    QCOMPARE(ReadFile(m_install + "/ok.dll"), QByteArray("o"));
    QCOMPARE(ReadFile(m_install + "/bad.dll"), QByteArray("<missing>"));
    QCOMPARE(server.Requests("http://elsewhere.invalid/"), 0);
    QTest::qWait(50); // nothing more is requested after a stop
    // A stop at the list leaves one request. A stop at bad.dll leaves three: the list, ok.dll and
    // bad.dll.
    QCOMPARE(server.RequestLog().size(),
             failingPath == "/list.txt" || failingPath.isEmpty() ? 1 : 3);
}

// The upgrade is in place, but the caller must learn that its program did not start.
void TestUpgrade::followUpCannotStart()
{
    TestHttpServer server;
    QVERIFY(server.Listen());
    server.SetBody("/list.txt", "Ver=1.1.1\r\n+=new.dll=3\r\n");
    server.SetBody("/new.dll", "new");

    MainWindow window;
    window.show();
    const QString program = m_dir->filePath("no such program");
    // The path contains blanks, so it is quoted to stay one program name, apart from the argument
    // after it.
    window.Start(server.Url("/list.txt"), QStringLiteral("\"%1\" --updated").arg(program));
    // The window closes although the program cannot be started; only the message and the exit code
    // tell the caller.
    QTRY_VERIFY_WITH_TIMEOUT(!window.isVisible(), 20000);
    // Lines reach the list on the window's next tick, which a busy machine may not have had.
    window.FlushInfo();

    QCOMPARE(ReadFile(m_install + "/new.dll"), QByteArray("new"));
    // The last batch of lines reaches the list after the window closed (see upgradeInProcess).
    const auto lastLine = [&window] {
        const QStringList lines = Lines(window.Form()->m_listWidgetInfo);
        return lines.isEmpty() ? QString() : lines.last();
    };
    QTRY_COMPARE_WITH_TIMEOUT(
        lastLine(), QStringLiteral("Cannot start \"%1\" --updated: no such file").arg(program),
        5000);
    QCOMPARE(window.ExitCode(), ExitCode::kInstalledButFollowUpFailed);
}

// The file bar shows the bytes of the file being fetched while they arrive.
void TestUpgrade::fileBarFollowsTransfer()
{
    TestHttpServer server;
    QVERIFY(server.Listen());
    server.SetBody("/list.txt", "Ver=1.1.1\r\n+=slow.dat=16384\r\n");
    TestHttpServer::Answer slow;
    slow.body = QByteArray(16384, 's');
    // The body arrives in small pieces with pauses, which gives the event loop time to show values
    // between 0 and the end.
    slow.delivery = TestHttpServer::Delivery::Trickle;
    slow.trickleMs = 20;
    server.Set("/slow.dat", slow);

    MainWindow window;
    window.show();
    window.Start(server.Url("/list.txt"), QString());
    const QProgressBar *file = window.Form()->m_progressBarFile;
    // Both ends are excluded, so only a value seen in mid-transfer passes. At 16384 bytes the bar
    // counts in plain bytes.
    QTRY_VERIFY_WITH_TIMEOUT(file->maximum() == 16384 && file->value() > 0 && file->value() < 16384,
                             20000);
    QTRY_COMPARE_WITH_TIMEOUT(window.Form()->m_progressBar->value(), 2, 20000);
    // Once the upgrade is done, the bar no longer counts bytes but stands at 100 of 100.
    QCOMPARE(file->value(), 100);
    QCOMPARE(file->maximum(), 100);
    QCOMPARE(ReadFile(m_install + "/slow.dat"), QByteArray(16384, 's'));
}

QTEST_MAIN(TestUpgrade)
#include "tst_upgrade.moc"
