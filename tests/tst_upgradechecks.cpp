// What the updater asks the server for and what it tells the user: listed sizes of any
// magnitude compared, every file fetched under its own name, and stops that name their cause.
#include "SmallDisk.h"
#include "TestFiles.h"
#include "TestHttpServer.h"
#include "TestInstallation.h"
#include "TestLog.h"
#include "app/CMainApp.h"
#include "app/MainWindow.h"
#include "app/MainWindowForm.h"
#include "upgrade/BodyChecks.h"
#include "upgrade/Mode.h"

#include <QListWidget>
#include <QProgressBar>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// In milliseconds. The wait ends as soon as its condition holds, so only a failing run takes this
// long.
constexpr int kUpgradeMs = 20000;

} // namespace

// Checks the rules for URLs, cut lists and encoded answers directly with table rows, then runs
// upgrades against a local server and compares requests, messages and files. init() enters a fresh
// installation through the fixture and cleanup() leaves it. Most upgrade tests go through
// Upgrade(), which fixes the list's path at /rel/list.txt, so their files are served below /rel/.
// A test that needs another list URL starts the window itself.
class TestUpgradeChecks : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void fileUrl_data();
    void fileUrl();
    void cutList_data();
    void cutList();
    void encodedFile_data();
    void encodedFile();
    void fetchedUnderOwnName_data();
    void fetchedUnderOwnName();
    void listedSizeBeyond32Bits();
    void stagingFolderInTheWay();
    void percentInUrlKeptInMessage();
    void installationDiskFull();

private:
    // Runs an upgrade from server's /rel/list.txt in the installation; the window stays for
    // the caller to look at.
    void Upgrade(MainWindow &window, const TestHttpServer &server, int entries);

    InstallationFixture m_fixture;
    QString m_install;
};

// The path is read only after Enter() has succeeded; a failure there keeps the test from running.
void TestUpgradeChecks::init()
{
    QVERIFY(m_fixture.Enter());
    m_install = m_fixture.Install();
}

void TestUpgradeChecks::cleanup()
{
    m_fixture.Leave();
}

// Callers pass the number of entry lines in their list. They read exit code, messages and g_log
// straight afterwards, so RunUpgrade() has to return only once the upgrade has ended, whether
// finished or stopped.
void TestUpgradeChecks::Upgrade(MainWindow &window, const TestHttpServer &server, int entries)
{
    RunUpgrade(window, server.Url(QStringLiteral("/rel/list.txt")), entries);
}

// A path from the list is a plain name, not a piece of a URL. What has a meaning in URLs is
// encoded, while "/" and "\" separate folders.
void TestUpgradeChecks::fileUrl_data()
{
    QTest::addColumn<QString>("base");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("url");

    const QString base = QStringLiteral("https://example.com/app/");
    QTest::newRow("plain") << base << QStringLiteral("bin/core.dll")
                           << QStringLiteral("https://example.com/app/bin/core.dll");
    QTest::newRow("unreserved kept") << base << QStringLiteral("a-b_c.d~e")
                                     << QStringLiteral("https://example.com/app/a-b_c.d~e");
    QTest::newRow("percent") << base << QStringLiteral("100%.txt")
                             << QStringLiteral("https://example.com/app/100%25.txt");
    QTest::newRow("hash and question mark")
        << base << QStringLiteral("a#b?.txt")
        << QStringLiteral("https://example.com/app/a%23b%3F.txt");
    // The "%" itself is encoded, so the server decodes "%252e%252e" back to the name "%2e%2e" and
    // never sees "..".
    QTest::newRow("encoded dots are a name")
        << base << QStringLiteral("%2e%2e/secret.dat")
        << QStringLiteral("https://example.com/app/%252e%252e/secret.dat");
    QTest::newRow("non-ASCII as UTF-8")
        << base << QString::fromUtf8("daten/\xC3\xBC.txt")
        << QStringLiteral("https://example.com/app/daten/%C3%BC.txt");
    QTest::newRow("blank and quote")
        << base << QStringLiteral("say \"hi\".txt")
        << QStringLiteral("https://example.com/app/say%20%22hi%22.txt");
    QTest::newRow("backslash separates folders")
        << base << QStringLiteral("bin\\core.dll")
        << QStringLiteral("https://example.com/app/bin/core.dll");
    QTest::newRow("blank, \"=\" and \"%\" of a decoded name")
        << base << QStringLiteral("docs/read me=1%.txt")
        << QStringLiteral("https://example.com/app/docs/read%20me%3D1%25.txt");
    QTest::newRow("dot folders name the folder they stand in")
        << base << QStringLiteral("./bin/./app.exe")
        << QStringLiteral("https://example.com/app/bin/app.exe");
    // The last "/" of this base is inside the query. Cutting the URL there would put the file name
    // behind "?x=1/", so the query has to be set aside first.
    QTest::newRow("base's encoding kept, query after the path")
        << QStringLiteral("http://h/a%20b/?x=1/") << QStringLiteral("c d")
        << QStringLiteral("http://h/a%20b/c%20d?x=1/");
    // The list's own name is dropped and the file takes its place, again with a "/" in the query
    // that must not count.
    QTest::newRow("the list URL itself as the base")
        << QStringLiteral("http://h/rel/filelist.txt?v=2/x") << QStringLiteral("a.bin")
        << QStringLiteral("http://h/rel/a.bin?v=2/x");
    // The query goes along unchanged, "%2F" included, since a signature no longer matches once its
    // encoding is altered.
    QTest::newRow("token granting a folder")
        << QStringLiteral("https://cdn.example.com/rel/?sig=abc%2F123&exp=9")
        << QStringLiteral("bin/core.dll")
        << QStringLiteral("https://cdn.example.com/rel/bin/core.dll?sig=abc%2F123&exp=9");
    QTest::newRow("fragment never carried")
        << QStringLiteral("http://h/rel/list.txt#section") << QStringLiteral("a.bin")
        << QStringLiteral("http://h/rel/a.bin");
    // "%40" must stay encoded: a bare "@" would end the credentials early and change which host is
    // meant.
    QTest::newRow("credentials stay with the host")
        << QStringLiteral("http://user:pa%40ss@h:81/rel/") << QStringLiteral("a.bin")
        << QStringLiteral("http://user:pa%40ss@h:81/rel/a.bin");
    // Without a path there is no "/" to append to, so one is put between host and file name.
    QTest::newRow("server without a path")
        << QStringLiteral("http://h?v=1") << QStringLiteral("a.bin")
        << QStringLiteral("http://h/a.bin?v=1");
}

void TestUpgradeChecks::fileUrl()
{
    QFETCH(QString, base);
    QFETCH(QString, path);
    QFETCH(QString, url);
    QCOMPARE(Mode::FileUrl(base, path), url);
    // The list URL and its folder URL lead to the same file.
    QCOMPARE(Mode::FileUrl(Mode::BaseUrl(base), path), url);
}

// A body that ends when the connection closes looks the same whether complete or broken off, so
// its last line must have a line end. A framed body has its end marked by the transfer and needs
// no such proof.
void TestUpgradeChecks::cutList_data()
{
    QTest::addColumn<bool>("framed");
    QTest::addColumn<QByteArray>("list");
    QTest::addColumn<bool>("cut");

    const QByteArray whole = "Ver=1.1.1\r\n+=a.bin=4\r\n+=b.bin=4\r\n";
    QTest::newRow("to the close, ends with a line end") << false << whole << false;
    // The first 20 bytes are the 11 of the version line and the 9 of "+=a.bin=4". The entry looks
    // complete, but without a line end its "4" could be the first digit of a longer size.
    QTest::newRow("to the close, ends within a line") << false << whole.left(20) << true;
    // Only the LF is missing. A CR alone does not count as a line end.
    QTest::newRow("to the close, ends after CR") << false << whole.chopped(1) << true;
    QTest::newRow("to the close, bare LF") << false << QByteArray("Ver=1.1.1\n+=a=1\n") << false;
    QTest::newRow("framed, no final line end") << true << whole.chopped(2) << false;
    // An empty list says so itself, with its own words.
    QTest::newRow("to the close, empty") << false << QByteArray() << false;
}

void TestUpgradeChecks::cutList()
{
    QFETCH(bool, framed);
    QFETCH(QByteArray, list);
    QFETCH(bool, cut);
    QCOMPARE(BodyChecks::CutList(framed, list),
             cut ? QStringLiteral("the file list was cut short") : QString());
}

// A coded body is no error when a digest is listed or when a "+" entry's size matches. Otherwise
// the message names the coding and both sizes.
void TestUpgradeChecks::encodedFile_data()
{
    QTest::addColumn<QByteArray>("encoding");
    QTest::addColumn<qint64>("received");
    QTest::addColumn<qint64>("listedSize");
    QTest::addColumn<bool>("plus");
    QTest::addColumn<bool>("digestListed");
    QTest::addColumn<QString>("error");

    const QString stop =
        QStringLiteral("sent encoded (gzip), 81 bytes where the file list says 4000");
    QTest::newRow("not encoded") << QByteArray() << qint64(81) << qint64(4000) << true << false
                                 << QString();
    QTest::newRow("compressed unasked, size differs")
        << QByteArray("gzip") << qint64(81) << qint64(4000) << true << false << stop;
    // The file is itself a .gz and the server merely labels it. All 4000 listed bytes arrived, so
    // it is what the list means.
    QTest::newRow("stored .gz labelled encoded, listed size matches")
        << QByteArray("gzip") << qint64(4000) << qint64(4000) << true << false << QString();
    // The size of a "-" entry is not binding, so a match proves nothing and the message ends up
    // naming 4000 twice.
    QTest::newRow("size matches, but only a hint (\"-\" entry)")
        << QByteArray("gzip") << qint64(4000) << qint64(4000) << false << false
        << QStringLiteral("sent encoded (gzip), 4000 bytes where the file list says 4000");
    // Whether the bytes are right is left to the digest, even with 81 bytes against 4000.
    QTest::newRow("digest listed: the digest decides")
        << QByteArray("gzip") << qint64(81) << qint64(4000) << true << true << QString();
    QTest::newRow("two codings named")
        << QByteArray("gzip, br") << qint64(81) << qint64(4000) << true << false
        << QStringLiteral("sent encoded (gzip, br), 81 bytes where the file list says 4000");
}

void TestUpgradeChecks::encodedFile()
{
    QFETCH(QByteArray, encoding);
    QFETCH(qint64, received);
    QFETCH(qint64, listedSize);
    QFETCH(bool, plus);
    QFETCH(bool, digestListed);
    QFETCH(QString, error);
    QCOMPARE(BodyChecks::EncodedFile(encoding, received, listedSize, plus, digestListed), error);
}

void TestUpgradeChecks::fetchedUnderOwnName_data()
{
    QTest::addColumn<QByteArray>("entry");   // the path as the list gives it, UTF-8
    QTest::addColumn<QByteArray>("request"); // the path the server must see
    QTest::addColumn<QString>("installed");  // where the file lands, relative to the installation
    QTest::addColumn<QString>("shown");      // the window's line for it

    QTest::newRow("percent") << QByteArray("100%.txt") << QByteArray("/rel/100%25.txt")
                             << QStringLiteral("100%.txt") << QStringLiteral("Download: 100%.txt");
    QTest::newRow("hash") << QByteArray("a#b.txt") << QByteArray("/rel/a%23b.txt")
                          << QStringLiteral("a#b.txt") << QStringLiteral("Download: a#b.txt");
#ifndef Q_OS_WIN
    // A Windows file name cannot hold "?".
    QTest::newRow("question mark")
        << QByteArray("why?.txt") << QByteArray("/rel/why%3F.txt") << QStringLiteral("why?.txt")
        << QStringLiteral("Download: why?.txt");
#endif
    // Once sent as "../secret.dat", a file outside the release.
    QTest::newRow("encoded dots") << QByteArray("%2e%2e/secret.dat")
                                  << QByteArray("/rel/%252e%252e/secret.dat")
                                  << QStringLiteral("%2e%2e/secret.dat")
                                  << QStringLiteral("Download: %2e%2e/secret.dat");
    // The name is UTF-8 in the list, percent-encoded byte by byte in the request, and plain text
    // on disk and in the window.
    QTest::newRow("non-ASCII") << QByteArray("daten/\xC3\xBC.txt")
                               << QByteArray("/rel/daten/%C3%BC.txt")
                               << QString::fromUtf8("daten/\xC3\xBC.txt")
                               << QString::fromUtf8("Download: daten/\xC3\xBC.txt");
#ifndef Q_OS_WIN
    // Shown escaped: a name must not send the terminal or the window a control sequence.
    QTest::newRow("control character")
        << QByteArray("esc\x1b[2J.txt") << QByteArray("/rel/esc%1B%5B2J.txt")
        << QStringLiteral("esc\x1b[2J.txt") << QStringLiteral("Download: esc\\x1b[2J.txt");
#endif
}

// Follows one name through its four forms: in the list, in the request, on disk and in the window.
void TestUpgradeChecks::fetchedUnderOwnName()
{
    QFETCH(QByteArray, entry);
    QFETCH(QByteArray, request);
    QFETCH(QString, installed);
    QFETCH(QString, shown);

    TestHttpServer server;
    QVERIFY(server.Listen());
    server.SetBody("/rel/list.txt", "Ver=1.1.1\r\n+=" + entry + "=4\r\n");
    server.SetBody(request, "data");
    // Served so that a request leading out of /rel/ would get an answer and show up as a wrong
    // request, not as a plain 404.
    server.SetBody("/secret.dat", "secret");

    MainWindow window;
    Upgrade(window, server, 1);
    QCOMPARE(window.ExitCode(), 0);
    // The whole log is compared, so an additional request under another spelling fails as well.
    QCOMPARE(server.RequestLog(), (QList<QByteArray>{"/rel/list.txt", request}));
    QCOMPARE(ReadFile(m_install + QLatin1Char('/') + installed), QByteArray("data"));
    // The version line comes first, the download second. value() gives an empty text if that line
    // is missing, where an index would go out of range.
    QCOMPARE(Lines(window.Form()->m_listWidgetInfo).value(1), shown);
    // Derived from the window's line, so the log must escape the name in the same way: "Download:
    // a#b.txt" becomes "+=a#b.txt=4" in the log.
    const QString logged = QStringLiteral("UpgradeProcess: \"+=") +
                           shown.mid(QStringLiteral("Download: ").size()) + QStringLiteral("=4\"");
    QVERIFY2(g_log.contains(logged), qPrintable(g_log.join(QLatin1Char('\n'))));
}

// A listed size past 2 GiB used to read as 0, so such a file was fetched at every run.
void TestUpgradeChecks::listedSizeBeyond32Bits()
{
    // Above 2147483647, so it does not fit a signed 32-bit number.
    constexpr qint64 kBig = 3000000000;
    QFile big(m_install + QStringLiteral("/big.dat"));
    QVERIFY(big.open(QIODevice::WriteOnly));
    QVERIFY(big.resize(kBig)); // sparse: no disk space used
    big.close();

    TestHttpServer server;
    QVERIFY(server.Listen());
    // big.dat already has its listed size and is to be kept. small.dat is missing, so the run
    // still has something to fetch after it.
    server.SetBody("/rel/list.txt", "Ver=1.1.1\r\n+=big.dat=3000000000\r\n+=small.dat=5\r\n");
    server.SetBody("/rel/big.dat", "not this");
    server.SetBody("/rel/small.dat", "small");

    MainWindow window;
    Upgrade(window, server, 2);
    QCOMPARE(window.ExitCode(), 0);
    QCOMPARE(server.Requests("/rel/big.dat"), 0);
    // Had the file been fetched, it would be the 8 bytes of "not this" now.
    QCOMPARE(QFileInfo(big.fileName()).size(), kBig);
    QCOMPARE(ReadFile(m_install + QStringLiteral("/small.dat")), QByteArray("small"));
}

// A folder that cannot be made says why.
void TestUpgradeChecks::stagingFolderInTheWay()
{
    TestHttpServer server;
    QVERIFY(server.Listen());
    // The same name is listed as a file and then as a folder. Once a.dat is staged, the folder for
    // b.dat cannot be made.
    server.SetBody("/rel/list.txt", "Ver=1.1.1\r\n+=a.dat=1\r\n+=a.dat/b.dat=1\r\n");
    server.SetBody("/rel/a.dat", "a");
    server.SetBody("/rel/a.dat/b.dat", "b");

    MainWindow window;
    Upgrade(window, server, 2);
    QCOMPARE(window.ExitCode(), 1);
    const QString expected = QStringLiteral("Upgrade stopped: cannot create folder ") +
                             QDir::toNativeSeparators(window.App()->StagingDir()) +
                             QDir::separator() + QStringLiteral("a.dat: a file is in the way");
    QCOMPARE(Lines(window.Form()->m_listWidgetInfo).constLast(), expected);
    QVERIFY(g_log.contains(expected));
    // The installation is still empty: a.dat reached the staging folder, but is not installed
    // after the stop.
    QCOMPARE(Installed(m_install), Tree());
}

// Text from a URL goes into a message as it stands: "%01" in it is no place for a number.
void TestUpgradeChecks::percentInUrlKeptInMessage()
{
    TestHttpServer server;
    QVERIFY(server.Listen());
    server.SetBody("/%01x/list.txt", "Ver=1.1.1\r\n+=a.dat=3\r\n");
    TestHttpServer::Answer cut;
    cut.body = "hello";
    // With no length announced, the excess shows only while bytes arrive: "hello" has 5 and the
    // list allows 3.
    cut.delivery = TestHttpServer::Delivery::NoLength;
    server.Set("/%01x/a.dat", cut);

    qInstallMessageHandler(CaptureLog);
    MainWindow window;
    window.show();
    window.Start(server.Url(QStringLiteral("/%01x/list.txt")), QString());
    // Waits for the exit code, because a stopped upgrade does not bring the overall bar to its
    // end.
    QTRY_VERIFY_WITH_TIMEOUT(window.ExitCode() == 1, kUpgradeMs);
    // Lines reach the list in batches, so the last one is pushed through before it is read.
    window.FlushInfo();
    qInstallMessageHandler(nullptr);
    // Joined with "+" on purpose: QString::arg() would take the "%01" of the URL for a place
    // marker.
    QCOMPARE(Lines(window.Form()->m_listWidgetInfo).constLast(),
             QStringLiteral("Upgrade stopped: ") + server.Url(QStringLiteral("/%01x/a.dat")) +
                 QStringLiteral(": more than 3 bytes received, the file list says 3"));
}

// A full installation disk used to read "Input/output error". The staging folder is on the
// installation's disk, so the download is where it fills up.
void TestUpgradeChecks::installationDiskFull()
{
    // Must be large enough for keep.dat and too small for the 200000 bytes of big.dat. Declared
    // first, it outlives the server and the window, which may still use files on it.
    const SmallDisk disk(m_install, 64);
    if (!disk.Mounted())
        QSKIP(disk.Why().constData());
    // Into the mounted file system, not the folder beneath it.
    QVERIFY(QDir::setCurrent(m_fixture.PreviousDir()));
    QVERIFY(QDir::setCurrent(m_install));
    QVERIFY(WriteFile(m_install + QStringLiteral("/keep.dat"), "old content"));
    // Taken before the upgrade and compared at the end, so it has to include the old keep.dat.
    const Tree before = Snapshot(m_install);

    TestHttpServer server;
    QVERIFY(server.Listen());
    // keep.dat has 11 bytes where 3 are listed, so it is fetched first and fits. big.dat then
    // fills the disk.
    server.SetBody("/rel/list.txt", "Ver=1.1.1\r\n+=keep.dat=3\r\n+=big.dat=200000\r\n");
    server.SetBody("/rel/keep.dat", "new");
    server.SetBody("/rel/big.dat", QByteArray(200000, 'b'));

    MainWindow window;
    Upgrade(window, server, 2);
    // A file system that holds a process's current directory cannot be unmounted, so the test
    // steps out before the disk goes at the end of the function.
    QDir::setCurrent(m_fixture.PreviousDir());
    QCOMPARE(window.ExitCode(), 1);
    const QString last = Lines(window.Form()->m_listWidgetInfo).constLast();
    // Only the beginning and the end of the message are fixed; the path of the file being written
    // stands between them.
    QVERIFY2(last.startsWith(QStringLiteral("Upgrade stopped: ") +
                             server.Url(QStringLiteral("/rel/big.dat")) +
                             QStringLiteral(": cannot write ")),
             qPrintable(last));
    QVERIFY2(last.endsWith(QStringLiteral(": No space left on device")), qPrintable(last));
    // keep.dat was already downloaded, yet its old content must still be there: a full disk may
    // not leave a half-made installation.
    QCOMPARE(Installed(m_install), before);
}

QTEST_MAIN(TestUpgradeChecks)
#include "tst_upgradechecks.moc"
