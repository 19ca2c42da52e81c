// The stages of an upgrade, each driven on its own, and the whole pipeline without a window.
#include "TestFiles.h"
#include "TestHttpServer.h"
#include "TestLog.h"
#include "listformat/FileList.h"
#include "trust/Ed25519Key.h"
#include "trust/SignatureFile.h"
#include "upgrade/CFetchQueue.h"
#include "upgrade/CUpgrade.h"
#include "upgrade/CUpgradePlan.h"
#include "upgrade/CUpgradeState.h"
#include "upgrade/CVerify.h"
#include "upgrade/DroppedFiles.h"
#include "upgrade/FetchCheck.h"
#include "upgrade/FollowUp.h"
#include "upgrade/StagingFolder.h"
#include "upgrade/UpgradeSummary.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

// Lets a CMode::End be held in a QVariant. QSignalSpy keeps signal arguments as QVariants, and the
// tests read the second argument of Ended back with value<CMode::End>().
Q_DECLARE_METATYPE(CMode::End)

namespace {

// Gives 64 lowercase hex digits, the form a list line carries. Where a test fills a struct
// instead, such as Fetch::sha256, it hashes directly and passes the raw 32 bytes.
QByteArray Sha256Hex(const QByteArray &bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex();
}

// Marks an absent file in the data tables, which an empty byte array could not do, since that is
// an empty file. The checks that compare it with ReadFile rely on ReadFile giving this same text
// for a file that is not there.
const QByteArray kMissing = "<missing>";

} // namespace

// The tests share process-wide state: the current directory, the message handler and g_log. init()
// and cleanup() set and restore it around each data row, so a row does not depend on the one
// before.
class TestUpgradeStages : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void planStep_data();
    void planStep();
    void planHoldsSiblingsBack();
    void refusal_data();
    void refusal();
    void fetchCheck_data();
    void fetchCheck();
    void upgradeWithoutWindow();
    void summary_data();
    void summary();
    void upgradeStopsWithoutWindow();
    void lockCannotBeCreated();
    void fileBarGathersReports();
    void followUpReasons_data();
    void followUpReasons();
    void verifyWithoutWindow_data();
    void verifyWithoutWindow();
    void droppedFiles_data();
    void droppedFiles();

private:
    // Held by pointer so that init() can replace it; replacing it deletes the previous row's
    // folder with all that is in it.
    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_install;
    // The current directory as it was before init() changed it, for cleanup() to go back to.
    QString m_previousDir;
};

void TestUpgradeStages::initTestCase()
{
    // Must come before the first QSignalSpy on Ended: the spy looks up the argument types when it
    // is built and cannot record one that is not registered.
    qRegisterMetaType<CMode::End>();
}

// Qt Test calls this before each data row, not just once for each test function, so rows never see
// each other's files.
void TestUpgradeStages::init()
{
    // This deletes the folder of the row before. cleanup() has already left it as the current
    // directory, which matters on Windows, where a process's current directory cannot be removed.
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_install = m_dir->filePath("install");
    QVERIFY(QDir().mkpath(m_install));
    // Installed files are looked up relative to the current directory, the installation.
    m_previousDir = QDir::currentPath();
    // Has to follow the saving of the old directory; the other way round, cleanup() would go back
    // into a folder about to be deleted.
    QVERIFY(QDir::setCurrent(m_install));
    g_log.clear();
}

void TestUpgradeStages::cleanup()
{
    // A failed QVERIFY or QCOMPARE returns from the test at once and skips the reset in its body,
    // so the handler is put back here too.
    qInstallMessageHandler(nullptr);
    QDir::setCurrent(m_previousDir);
}

// "installed" and "staged" are the bytes of a.dll in the installation and in the staging folder
// before planning. "entry" says whether the step carries a parsed entry, "from" is the offset at
// which the fetch begins, and "stagedAfter" is what planning leaves in the staging folder.
void TestUpgradeStages::planStep_data()
{
    QTest::addColumn<QByteArray>("installed");
    QTest::addColumn<QString>("line");
    QTest::addColumn<bool>("resuming");
    QTest::addColumn<QByteArray>("staged");
    QTest::addColumn<bool>("entry");
    QTest::addColumn<bool>("fetch");
    QTest::addColumn<qint64>("from");
    QTest::addColumn<QByteArray>("stagedAfter");

    // Makes "12345" the right content in the rows that use it. "abcde" and "xxxxx" have the same
    // five bytes in length but another digest.
    const QString digest = QString::fromLatin1(Sha256Hex("12345"));
    // Without a digest in the line, the size alone decides: "abcde" is not "12345", but its 5
    // bytes match the listed 5, so it is kept.
    QTest::newRow("same size kept") << QByteArray("abcde") << "+=a.dll=5" << false << kMissing
                                    << true << false << qint64(0) << kMissing;
    QTest::newRow("other size fetched") << QByteArray("abc") << "+=a.dll=5" << false << kMissing
                                        << true << true << qint64(0) << kMissing;
    QTest::newRow("missing fetched")
        << kMissing << "+=a.dll=5" << false << kMissing << true << true << qint64(0) << kMissing;
    // The digest overrules the size: 5 bytes are installed and 5 are listed, yet the file is
    // fetched.
    QTest::newRow("same size, other digest")
        << QByteArray("abcde") << "+=a.dll=5=" + digest << false << kMissing << true << true
        << qint64(0) << kMissing;
    QTest::newRow("same size, same digest") << QByteArray("12345") << "+=a.dll=5=" + digest << false
                                            << kMissing << true << false << qint64(0) << kMissing;
    // A name the updater keeps for itself yields a step without an entry. The line is still taken
    // from the plan, so the plan reaches its end.
    QTest::newRow("own name passed over") << QByteArray("abc") << "+=.tarvonix-state=5" << false
                                          << kMissing << false << false << qint64(0) << kMissing;
    QTest::newRow("outside passed over") << kMissing << "+=../a.dll=5" << false << kMissing << false
                                         << false << qint64(0) << kMissing;
    // Across runs only a digest proves staged bytes are this release's.
    QTest::newRow("staged whole, digest: used")
        << kMissing << "+=a.dll=5=" + digest << true << QByteArray("12345") << true << false
        << qint64(0) << QByteArray("12345");
    // The whole 5 bytes are there, but nothing proves which release they came from, so the offset
    // is 0. Planning leaves the old bytes in place; they are not removed at this stage.
    QTest::newRow("staged whole, no digest: fetched again")
        << kMissing << "+=a.dll=5" << true << QByteArray("12345") << true << true << qint64(0)
        << QByteArray("12345");
    // Two of five bytes are staged, so the fetch goes on from offset 2. The digest will show at
    // the end whether both parts belong together.
    QTest::newRow("staged part, digest: continued")
        << kMissing << "+=a.dll=5=" + digest << true << QByteArray("12") << true << true
        << qint64(2) << QByteArray("12");
    QTest::newRow("staged part, no digest: from the start")
        << kMissing << "+=a.dll=5" << true << QByteArray("12") << true << true << qint64(0)
        << QByteArray("12");
    // A file of full length with the wrong digest has nothing left to continue, so the offset is 0
    // and not 5.
    QTest::newRow("staged whole, other digest, from the start")
        << kMissing << "+=a.dll=5=" + digest << true << QByteArray("xxxxx") << true << true
        << qint64(0) << QByteArray("xxxxx");
    // An earlier run staged it, but the installed file is now right: it must not be installed.
    QTest::newRow("staged but not needed is removed")
        << QByteArray("12345") << "+=a.dll=5" << true << QByteArray("54321") << true << false
        << qint64(0) << kMissing;
}

void TestUpgradeStages::planStep()
{
    QFETCH(QByteArray, installed);
    QFETCH(QString, line);
    QFETCH(bool, resuming);
    QFETCH(QByteArray, staged);
    QFETCH(bool, entry);
    QFETCH(bool, fetch);
    QFETCH(qint64, from);
    QFETCH(QByteArray, stagedAfter);

    // The same path goes to the plan and to the checks below, so files planted here are the ones
    // the plan finds.
    const QString staging = StagingFolder::Path(m_install);
    if (installed != kMissing)
        QVERIFY(WriteFile(m_install + "/a.dll", installed));
    if (staged != kMissing)
        QVERIFY(WriteFile(staging + "/a.dll", staged));

    // Capturing covers just the state and the plan, so that g_log can be compared as a whole
    // further down.
    qInstallMessageHandler(CaptureLog);
    CUpgradeState state(m_install);
    // With a list of one line, AtEnd() must be false before Take() and true after it, also when
    // the line is passed over.
    CUpgradePlan plan({line}, staging, resuming, state);
    QVERIFY(!plan.AtEnd());
    const CUpgradePlan::Step step = plan.Take();
    qInstallMessageHandler(nullptr);

    QVERIFY(plan.AtEnd());
    // Compares the whole log, so a second message from planning would fail the row as surely as a
    // missing one.
    QCOMPARE(g_log, QStringList{"UpgradeProcess: \"" + line + "\""});
    QCOMPARE(step.line, line);
    QCOMPARE(step.entry.has_value(), entry);
    QCOMPARE(step.fetch, fetch);
    QCOMPARE(step.staged, from);
    // The staging path is checked where it matters: for a file to be fetched, or when an earlier
    // run may have staged it. For other steps nothing is asserted about it.
    if (fetch || resuming)
        QCOMPARE(step.stagingPath, staging + "/a.dll");
    // Nothing has been fetched by now, so a change in the staged file can come from planning
    // alone, as in the row where a file no longer needed is removed.
    QCOMPARE(ReadFile(staging + "/a.dll"), stagedAfter);
}

// The updater's own programs are fetched alone: the plan says so before it examines them.
void TestUpgradeStages::planHoldsSiblingsBack()
{
    CUpgradeState state(m_install);
    // Three cases in one list: a program beside the updater, a program in a subfolder and a
    // library. Just the first is to be held back, so being an .exe is not enough.
    CUpgradePlan plan({"+=Corvane.exe=3", "+=bin/other.exe=3", "+=a.dll=1"},
                      StagingFolder::Path(m_install), false, state);
    // Looks at the next line without taking it: the Take() that follows still returns that line. A
    // caller can thus wait for running fetches before it takes a sibling.
    QVERIFY(plan.NextIsSibling());
    const CUpgradePlan::Step first = plan.Take();
    QVERIFY(first.sibling);
    QVERIFY(first.fetch);
    QVERIFY(!plan.NextIsSibling());
    QVERIFY(!plan.Take().sibling);
    QVERIFY(!plan.NextIsSibling());
    // The third Take() gives the third line, so the looks ahead in between consumed nothing and
    // the order of the list is kept.
    QCOMPARE(plan.Take().entry->path, QStringLiteral("a.dll"));
    QVERIFY(plan.AtEnd());
}

// "signedList" merely tells Refusal() that the list was signed; no signature is made or checked
// here. "refusal" holds the beginning of the expected reason, and is empty where the list is
// accepted.
void TestUpgradeStages::refusal_data()
{
    QTest::addColumn<QByteArray>("list");
    QTest::addColumn<bool>("signedList");
    QTest::addColumn<QString>("refusal");

    const QByteArray digest = Sha256Hex("x");
    QTest::newRow("plain") << QByteArray("Ver=1\r\n+=a=1\r\n") << false << QString();
    // A version line with no entries is refused even when unsigned. The reason goes on after the
    // colon, so the row gives its fixed beginning.
    QTest::newRow("header only") << QByteArray("Ver=1\r\n") << false
                                 << "the file list is not usable: ";
    QTest::newRow("signed with digests")
        << QByteArray("Ver=1\r\n+=a=1=" + digest + "\r\n") << true << QString();
    // One entry without a digest refuses the whole signed list, and the reason names that entry: a
    // has its digest, b does not.
    QTest::newRow("signed, one without") << QByteArray("Ver=1\r\n+=a=1=" + digest + "\r\n+=b=2\r\n")
                                         << true << "the signed file list gives no SHA-256 for b";
    // Three hex digits instead of 64. A signed list is refused for it, while the same line in an
    // unsigned list passes in the last row.
    QTest::newRow("signed, malformed") << QByteArray("Ver=1\r\n+=a=1=abc\r\n") << true
                                       << "the signed file list gives a malformed SHA-256 for a";
    QTest::newRow("unsigned, no digests needed")
        << QByteArray("Ver=1\r\n+=a=1=abc\r\n") << false << QString();
}

void TestUpgradeStages::refusal()
{
    QFETCH(QByteArray, list);
    QFETCH(bool, signedList);
    QFETCH(QString, refusal);
    const QString why = CUpgradePlan::Refusal(FileList::Read(list), signedList);
    // An empty expectation needs its own exact comparison, because startsWith() with an empty
    // string is true for any reason.
    if (refusal.isEmpty())
        QCOMPARE(why, QString());
    else
        QVERIFY2(why.startsWith(refusal), qPrintable(why));
}

// "why" is the reason for refusing the body, empty when it is accepted; "warning" is what Check()
// notes in the fetch for a body it accepts. No row expects both.
void TestUpgradeStages::fetchCheck_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<qint64>("listed");
    QTest::addColumn<bool>("plus");
    QTest::addColumn<QByteArray>("sha256");
    QTest::addColumn<bool>("succeeded");
    QTest::addColumn<bool>("framed");
    QTest::addColumn<QString>("why");
    QTest::addColumn<QString>("warning");

    // Raw 32-byte digests, since Fetch::sha256 is compared with the hash itself and not with its
    // hex text.
    const QByteArray right = QCryptographicHash::hash("hello", QCryptographicHash::Sha256);
    const QByteArray wrong = QCryptographicHash::hash("other", QCryptographicHash::Sha256);
    QTest::newRow("whole") << QByteArray("hello") << qint64(5) << true << QByteArray() << true
                           << true << QString() << QString();
    // The body here is an error page of 6 bytes. The transfer's failure is reported, not the
    // difference from the listed 5 bytes, which would hide the cause.
    QTest::newRow("failed transfer") << QByteArray("<html>") << qint64(5) << true << QByteArray()
                                     << false << true << "URL: HTTP 404 Not Found" << QString();
    // Nothing but the listed size can show that this body is incomplete, so 3 bytes against 5 is a
    // refusal. In the next row the framing vouches for the length, and a difference is just a
    // warning.
    QTest::newRow("cut short, unframed")
        << QByteArray("hel") << qint64(5) << true << QByteArray() << true << false
        << "URL: received 3 bytes, the file list says 5" << QString();
    QTest::newRow("other size, framed: installed with a warning")
        << QByteArray("hello") << qint64(9) << true << QByteArray() << true << true << QString()
        << "a.dll: received 5 bytes, the file list says 9";
    // The same sizes as in the row before, but unframed. With a plus entry that would be refused;
    // for a minus entry the size does not decide.
    QTest::newRow("minus entry: a hint only")
        << QByteArray("hello") << qint64(9) << false << QByteArray() << true << false << QString()
        << "a.dll: received 5 bytes, the file list says 9";
    // A listed size of 0 means there is nothing to compare with, so 5 bytes arrive without a
    // warning although the transfer is unframed.
    QTest::newRow("no listed size") << QByteArray("hello") << qint64(0) << true << QByteArray()
                                    << true << false << QString() << QString();
    QTest::newRow("digest matches") << QByteArray("hello") << qint64(5) << true << right << true
                                    << true << QString() << QString();
    // Size and framing are both in order, so the refusal can come from the digest alone.
    QTest::newRow("digest differs")
        << QByteArray("hello") << qint64(5) << true << wrong << true << true
        << "URL: the received file does not match the SHA-256 in the file list" << QString();
}

void TestUpgradeStages::fetchCheck()
{
    QFETCH(QByteArray, body);
    QFETCH(qint64, listed);
    QFETCH(bool, plus);
    QFETCH(QByteArray, sha256);
    QFETCH(bool, succeeded);
    QFETCH(bool, framed);
    QFETCH(QString, why);
    QFETCH(QString, warning);

    const QString path = m_dir->filePath("a.dll");
    CFetchQueue::Fetch fetch;
    fetch.path = "a.dll";
    fetch.url = "URL";
    fetch.listedSize = listed;
    fetch.plus = plus;
    fetch.sha256 = sha256;
    // The fetch owns the open file, as it does during a download, and Check() is expected to give
    // it up.
    fetch.file = std::make_unique<QFile>(path);
    // Opened for reading as well as writing, so that the body can be read back through the same
    // file for its digest.
    QVERIFY(fetch.file->open(QIODevice::ReadWrite | QIODevice::Truncate));
    QCOMPARE(fetch.file->write(body), qint64(body.size()));

    const FetchCheck::Transfer transfer{succeeded, succeeded ? QString() : "HTTP 404 Not Found",
                                        framed};
    // Check() is called with the file still open and the body perhaps still in its write buffer,
    // so it has to deal with unflushed bytes itself.
    QCOMPARE(FetchCheck::Check(fetch, transfer), why);
    QCOMPARE(fetch.warning, warning);
    // The file must be let go by now: this closes it, so the ReadFile() below sees the whole body,
    // and Windows allows the file to be moved or removed.
    QVERIFY(!fetch.file);
    // A refused body never stays where the swap would take it.
    QCOMPARE(ReadFile(path), why.isEmpty() ? body : kMissing);
}

// The pipeline reports lines, both bars and its end through signals: no window is needed.
void TestUpgradeStages::upgradeWithoutWindow()
{
    // Five bytes, as listed, so this file must not be fetched; the server has no body set for it.
    // user.ini is not in the list and must survive untouched.
    QVERIFY(WriteFile(m_install + "/same.dll", "12345"));
    QVERIFY(WriteFile(m_install + "/user.ini", "mine"));
    TestHttpServer server;
    QVERIFY(server.Listen());
    // The list lies in /rel/, and so do the files: entry paths are resolved against the list's own
    // folder, not the server's root.
    server.SetBody("/rel/list.txt", "Ver=2.0\r\n+=same.dll=5\r\n+=new.dll=3\r\n+=sub/b.dll=2\r\n");
    server.SetBody("/rel/new.dll", "new");
    server.SetBody("/rel/sub/b.dll", "bb");

    CUpgrade upgrade(m_install);
    // The spies are connected before Start(), so signals sent from within it are recorded too.
    QSignalSpy info(&upgrade, &CMode::Info);
    QSignalSpy progress(&upgrade, &CMode::Progress);
    QSignalSpy fileProgress(&upgrade, &CMode::FileProgress);
    QSignalSpy ended(&upgrade, &CMode::Ended);
    upgrade.Start(server.Url("/rel/list.txt"), QString());
    // Waits while the event loop runs, which the pipeline needs for its network work. A pipeline
    // that never ends fails here after 20 seconds.
    QTRY_COMPARE_WITH_TIMEOUT(ended.count(), 1, 20000);

    QCOMPARE(ended.at(0).at(0).toInt(), 0);
    QCOMPARE(ended.at(0).at(1).value<CMode::End>(), CMode::End::WaitForUser);
    QStringList lines;
    for (const QList<QVariant> &signal : qAsConst(info))
        lines << signal.at(0).toString();
    // The exact list of lines shows that same.dll was never announced as a download. The 5 bytes
    // are 3 of new.dll and 2 of sub/b.dll; the elapsed time varies, so it is replaced by T before
    // comparing.
    QCOMPARE(WithoutTimes(lines),
             QStringList({"New firmware available:2.0", "Download: new.dll", "Download: sub/b.dll",
                          "Updated 2 files (5 bytes; 5 bytes fetched) in T s"}));
    QCOMPARE(progress.constLast(), QList<QVariant>({4, 4}));
    QCOMPARE(fileProgress.constLast(), QList<QVariant>({100, 100}));
    QCOMPARE(ReadFile(m_install + "/new.dll"), QByteArray("new"));
    QCOMPARE(ReadFile(m_install + "/sub/b.dll"), QByteArray("bb"));
    QCOMPARE(ReadFile(m_install + "/user.ini"), QByteArray("mine"));
    // The staging folder must be gone after success, or the next run would take its contents for
    // those of an interrupted one.
    QVERIFY(!QFileInfo::exists(StagingFolder::Path(m_install)));
    // Nothing is reported after the end.
    QTest::qWait(50);
    // The short wait lets late timers and queued signals arrive: a second Ended or a file bar
    // report held back too long would show up here.
    QCOMPARE(ended.count(), 1);
    QCOMPARE(fileProgress.constLast(), QList<QVariant>({100, 100}));

    // A second run finds nothing to do, and says so.
    CUpgrade again(m_install);
    QSignalSpy againInfo(&again, &CMode::Info);
    QSignalSpy againEnded(&again, &CMode::Ended);
    again.Start(server.Url("/rel/list.txt"), QString());
    QTRY_COMPARE_WITH_TIMEOUT(againEnded.count(), 1, 20000);
    QCOMPARE(againEnded.at(0).at(0).toInt(), 0);
    // All three entries now match by size, so the count of files checked is 3 and the line speaks
    // of no download.
    QCOMPARE(againInfo.constLast().at(0).toString(),
             QStringLiteral("Up to date: nothing to fetch (3 files checked)"));
}

// "updated", "bytes" and "fetched" are independent: staged files cost nothing to fetch, and a
// delta costs less than the file it rebuilds. "checked" shows up in the line just when nothing was
// updated or removed.
void TestUpgradeStages::summary_data()
{
    QTest::addColumn<int>("updated");
    QTest::addColumn<qint64>("bytes");
    QTest::addColumn<qint64>("fetched");
    QTest::addColumn<int>("removed");
    QTest::addColumn<int>("checked");
    QTest::addColumn<qint64>("ms");
    QTest::addColumn<QString>("line");

    QTest::newRow("nothing") << 0 << qint64(0) << qint64(0) << 0 << 5000 << qint64(800)
                             << "Up to date: nothing to fetch (5,000 files checked)";
    QTest::newRow("one checked") << 0 << qint64(0) << qint64(0) << 0 << 1 << qint64(0)
                                 << "Up to date: nothing to fetch (1 file checked)";
    // What the user paid: a delta's few kilobytes, not the size of what it rebuilt.
    QTest::newRow("delta") << 15 << qint64(9500000) << qint64(4100) << 0 << 300 << qint64(301)
                           << "Updated 15 files (9.5 MB; 4.1 kB fetched) in 0.3 s";
    // Units are powers of 1000 with one decimal: 3,400,500 bytes are 3.4 MB, and 2149 ms are 2.1
    // s.
    QTest::newRow("megabytes") << 12 << qint64(3400000) << qint64(3400500) << 0 << 20
                               << qint64(2149)
                               << "Updated 12 files (3.4 MB; 3.4 MB fetched) in 2.1 s";
    // Below 1000 the bytes are given whole, without a decimal. 50 ms is the rounding edge: 0.05 s
    // is shown as 0.1 s.
    QTest::newRow("one file, bytes") << 1 << qint64(999) << qint64(999) << 0 << 1 << qint64(50)
                                     << "Updated 1 file (999 bytes; 999 bytes fetched) in 0.1 s";
    QTest::newRow("staged by an earlier run")
        << 2 << qint64(1000) << qint64(0) << 0 << 2 << qint64(0)
        << "Updated 2 files (1.0 kB; 0 bytes fetched) in 0.0 s";
    // Rounded up into the next unit, not "1000.0 kB".
    QTest::newRow("just below a megabyte")
        << 3 << qint64(999960) << qint64(999960) << 0 << 3 << qint64(0)
        << "Updated 3 files (1.0 MB; 1.0 MB fetched) in 0.0 s";
    // 1,073,741,824 bytes divided by 1000 three times is 1.07, so 1.1 GB, where units of 1024
    // would give 1.0. Times of a minute and more stay in seconds.
    QTest::newRow("gigabytes") << 1 << qint64(1073741824) << qint64(1073741824) << 0 << 1
                               << qint64(61000)
                               << "Updated 1 file (1.1 GB; 1.1 GB fetched) in 61.0 s";
    QTest::newRow("a million files")
        << 1234567 << qint64(9) << qint64(9) << 0 << 1234567 << qint64(0)
        << "Updated 1,234,567 files (9 bytes; 9 bytes fetched) in 0.0 s";
    // Removed files have their place before the time.
    QTest::newRow("updated and removed")
        << 15 << qint64(9500000) << qint64(4100) << 2 << 300 << qint64(301)
        << "Updated 15 files (9.5 MB; 4.1 kB fetched), 2 files removed in 0.3 s";
    QTest::newRow("one removed") << 1 << qint64(5) << qint64(5) << 1 << 2 << qint64(100)
                                 << "Updated 1 file (5 bytes; 5 bytes fetched), 1 file removed "
                                    "in 0.1 s";
    // With nothing updated the line begins with the removal; neither "Updated 0 files" nor "Up to
    // date" would be true to what happened.
    QTest::newRow("only removed") << 0 << qint64(0) << qint64(0) << 2 << 300 << qint64(120)
                                  << "Removed 2 files in 0.1 s";
    QTest::newRow("thousands removed")
        << 1 << qint64(1000) << qint64(1000) << 1234 << 1300 << qint64(300)
        << "Updated 1 file (1.0 kB; 1.0 kB fetched), 1,234 files removed in 0.3 s";
}

// The end line of a successful upgrade.
void TestUpgradeStages::summary()
{
    QFETCH(int, updated);
    QFETCH(qint64, bytes);
    QFETCH(qint64, fetched);
    QFETCH(int, removed);
    QFETCH(int, checked);
    QFETCH(qint64, ms);
    QFETCH(QString, line);
    UpgradeSummary::Counts counts;
    counts.updatedFiles = updated;
    counts.updatedBytes = bytes;
    counts.fetchedBytes = fetched;
    counts.removedFiles = removed;
    counts.checkedFiles = checked;
    counts.elapsedMs = ms;
    // Line() works from the numbers alone, so the rows can cover gigabytes and a million files
    // without an upgrade being run.
    QCOMPARE(UpgradeSummary::Line(counts), line);
}

void TestUpgradeStages::upgradeStopsWithoutWindow()
{
    // Three bytes installed against five listed, so the plan must fetch the file and meets the
    // 404.
    QVERIFY(WriteFile(m_install + "/a.dll", "old"));
    TestHttpServer server;
    QVERIFY(server.Listen());
    server.SetBody("/list.txt", "Ver=2.0\r\n+=a.dll=5\r\n");
    TestHttpServer::Answer missing;
    missing.status = 404;
    missing.reason = "Not Found";
    server.Set("/a.dll", missing);

    qInstallMessageHandler(CaptureLog);
    CUpgrade upgrade(m_install);
    QSignalSpy info(&upgrade, &CMode::Info);
    QSignalSpy ended(&upgrade, &CMode::Ended);
    // Names a follow-up program, to show that a stopped upgrade does not move on to it.
    upgrade.Start(server.Url("/list.txt"), "true");
    QTRY_COMPARE_WITH_TIMEOUT(ended.count(), 1, 20000);
    qInstallMessageHandler(nullptr);

    const QString line = "Upgrade stopped: " + server.Url("/a.dll") + ": HTTP 404 Not Found";
    QCOMPARE(info.constLast().at(0).toString(), line);
    // The reason must reach the log as well as the window, since the log is what remains once the
    // window is closed.
    QVERIFY(g_log.contains(line));
    QCOMPARE(ended.at(0).at(0).toInt(), 1);
    // A stop waits for the user even with a follow-up program named.
    QCOMPARE(ended.at(0).at(1).value<CMode::End>(), CMode::End::WaitForUser);
    QCOMPARE(ReadFile(m_install + "/a.dll"), QByteArray("old"));
}

// The lock's line says why it could not be made; the installation stays as it was.
void TestUpgradeStages::lockCannotBeCreated()
{
    // A folder at the lock's name: it cannot be opened as a file, and the updater must not remove
    // it by itself.
    QVERIFY(QDir().mkpath(m_install + "/.tarvonix-lock"));
    QVERIFY(WriteFile(m_install + "/a.dll", "old"));
    CUpgrade upgrade(m_install);
    QSignalSpy info(&upgrade, &CMode::Info);
    QSignalSpy ended(&upgrade, &CMode::Ended);
    // Nothing needs to answer at this address. The last line speaks of the lock and not of a
    // failed connection, so the run stops before the list matters.
    upgrade.Start("http://127.0.0.1:9/list.txt", QString());
    QTRY_COMPARE_WITH_TIMEOUT(ended.count(), 1, 20000);
    QCOMPARE(ended.at(0).at(0).toInt(), 1);
    QCOMPARE(info.constLast().at(0).toString(),
             "Upgrade stopped: the lock file " +
                 QDir::toNativeSeparators(m_install + "/.tarvonix-lock") +
                 " is not a regular file: remove it and run again");
    QCOMPARE(ReadFile(m_install + "/a.dll"), QByteArray("old"));
}

// Thousands of small files must not repaint the file bar for each progress report: reports
// that come within a moment are shown once.
void TestUpgradeStages::fileBarGathersReports()
{
    // Enough small files that one showing for each of them would go well beyond the bound in a
    // quick run.
    constexpr int kFiles = 300;
    TestHttpServer server;
    QVERIFY(server.Listen());
    QByteArray list = "Ver=1\r\n";
    for (int i = 0; i < kFiles; ++i) {
        const QByteArray name = "f" + QByteArray::number(i) + ".dat";
        list += "+=" + name + "=64\r\n";
        server.SetBody("/" + name, QByteArray(64, 'x'));
    }
    server.SetBody("/list.txt", list);

    // Keeps the lines for 300 downloads in g_log and out of the test's output.
    qInstallMessageHandler(CaptureLog);
    CUpgrade upgrade(m_install);
    QSignalSpy fileProgress(&upgrade, &CMode::FileProgress);
    QSignalSpy ended(&upgrade, &CMode::Ended);
    QElapsedTimer clock;
    // Started before the upgrade and read after its end, so the measured time covers the whole run
    // and the bound is never too tight.
    clock.start();
    upgrade.Start(server.Url("/list.txt"), QString());
    QTRY_COMPARE_WITH_TIMEOUT(ended.count(), 1, 60000);
    const qint64 elapsedMs = clock.elapsed();
    qInstallMessageHandler(nullptr);

    QCOMPARE(ended.at(0).at(0).toInt(), 0);
    // At most one showing per 10 ms of the run, beside the list's own reports and the end.
    const qint64 bound = elapsedMs / 10 + 10;
    // A run of 500 ms may show the bar 500 / 10 + 10 = 60 times, far fewer than the 300 files.
    QVERIFY2(fileProgress.count() <= bound,
             qPrintable(
                 QStringLiteral("%1 showings in %2 ms").arg(fileProgress.count()).arg(elapsedMs)));
    // Gathering must not swallow the last report: the bar still ends full.
    QCOMPARE(fileProgress.constLast(), QList<QVariant>({100, 100}));
}

void TestUpgradeStages::followUpReasons_data()
{
    QTest::addColumn<QString>("command"); // %1: the test's folder
    QTest::addColumn<QString>("reason");  // empty: it starts

    // The quotes keep the program's path, spaces included, in one piece apart from its argument.
    QTest::newRow("missing") << "\"%1/no such program\" --updated"
                             << "no such file";
    QTest::newRow("a folder") << "\"%1\""
                              << "it is a folder";
    QTest::newRow("nothing named") << "\"\""
                                   << "no program named";
#ifndef Q_OS_WIN
    // run.sh exists, but is written without the execute permission, so the reason must differ from
    // that for a missing file.
    QTest::newRow("not executable") << "%1/run.sh"
                                    << "it is not executable";
    // A name without a slash is searched for in PATH, so the reason speaks of PATH and not of a
    // missing file.
    QTest::newRow("not in PATH") << "tarvonix-no-such-program --x"
                                 << "not found in the folders of PATH";
    QTest::newRow("starts") << "true" << QString();
#endif
}

// A follow-up program that cannot start says why, not only that it did not.
void TestUpgradeStages::followUpReasons()
{
    QFETCH(QString, command);
    QFETCH(QString, reason);
    // Written for all rows, though just one names it; a file in the folder does not change the
    // outcome of the others.
    QVERIFY(WriteFile(m_dir->filePath("run.sh"), "#!/bin/sh\n"));
    // arg() is called just where there is a %1 to fill, because QString::arg() prints a warning
    // when the placeholder is missing.
    const QString line = command.contains("%1") ? command.arg(m_dir->path()) : command;
    // Start() returns an empty string on success. On failure the message repeats the command line
    // as given, so the user sees which one to correct.
    QCOMPARE(FollowUp::Start(line),
             reason.isEmpty() ? QString() : "Cannot start " + line + ": " + reason);
}

// The exit code tells three outcomes apart: 0 for a match, 1 for a difference and 2 when the check
// itself could not be made.
void TestUpgradeStages::verifyWithoutWindow_data()
{
    QTest::addColumn<QByteArray>("installed");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("last");

    QTest::newRow("matches") << QByteArray("12345") << 0
                             << "Verified 1 files: the installation matches the file list";
    QTest::newRow("differs") << QByteArray("123") << 1
                             << "Verified 1 files: 1 differ from the file list";
    QTest::newRow("could not check")
        << QByteArray() << 2 << "Cannot verify: %1: HTTP 404 Not Found";
}

void TestUpgradeStages::verifyWithoutWindow()
{
    QFETCH(QByteArray, installed);
    QFETCH(int, exitCode);
    QFETCH(QString, last);

    QVERIFY(WriteFile(m_install + "/a.dll", installed));
    TestHttpServer server;
    QVERIFY(server.Listen());
    // In the row for exit code 2 the list is simply not set up, and the server's 404 becomes the
    // reason in the last line.
    if (exitCode != 2)
        server.SetBody("/list.txt", "Ver=2.0\r\n+=a.dll=5\r\n");

    CVerify verify(m_install);
    QSignalSpy info(&verify, &CMode::Info);
    QSignalSpy ended(&verify, &CMode::Ended);
    verify.Start(server.Url("/list.txt"));
    QTRY_COMPARE_WITH_TIMEOUT(ended.count(), 1, 20000);
    QCOMPARE(ended.at(0).at(0).toInt(), exitCode);
    QCOMPARE(info.constLast().at(0).toString(),
             last.contains("%1") ? last.arg(server.Url("/list.txt")) : last);
    // Nothing changed, nothing fetched but the list.
    QCOMPARE(ReadFile(m_install + "/a.dll"), installed);
    // One request in every row, the list, even where a.dll differs: verifying reports a difference
    // and does not fetch the file.
    QCOMPARE(server.RequestLog().size(), 1);
}

namespace {

// Builds a list line with its true size and digest: "a.txt" with content "a" gives "+=a.txt=1=",
// 64 hex digits and a line end.
QByteArray EntryWithDigest(const char *path, const QByteArray &content, const char *flag = "+")
{
    return QByteArray(flag) + '=' + path + '=' + QByteArray::number(content.size()) + '=' +
           QCryptographicHash::hash(content, QCryptographicHash::Sha256).toHex() + "\r\n";
}

} // namespace

// Find() leads to files being deleted, so most rows expect an empty result: whenever a list cannot
// be fully relied on, nothing counts as dropped. "signature" is a keyword that droppedFiles()
// turns into keys and a signature.
void TestUpgradeStages::droppedFiles_data()
{
    QTest::addColumn<QByteArray>("previous"); // the kept list
    QTest::addColumn<QByteArray>("next");     // the new one
    QTest::addColumn<QString>("signature");   // of the kept list, where keys are trusted
    QTest::addColumn<QStringList>("dropped");

    const QByteArray a = EntryWithDigest("a.txt", "a");
    const QByteArray b = EntryWithDigest("sub/b.txt", "b");
    const QByteArray c = EntryWithDigest("c.txt", "c");
    const QByteArray header = "Ver=1.0.0\r\n";
    const QString none = QStringLiteral("no keys");
    // The dropped paths are expected in the order of the kept list, since droppedFiles() compares
    // the lists as they are.
    QTest::newRow("dropped") << header + a + b + c << header + a << none
                             << QStringList{"sub/b.txt", "c.txt"};
    QTest::newRow("nothing dropped")
        << header + a + b << header + b + a + c << none << QStringList();
    QTest::newRow("no kept list") << QByteArray() << header + a << none << QStringList();
    // sub/b.txt is missing from the new list, but without a digest nothing shows that the file on
    // disk is the one the release installed, so it stays.
    QTest::newRow("the kept list without digests") << header + a + "+=sub/b.txt=1\r\n"
                                                   << header + a << none << QStringList();
    QTest::newRow("the new list without digests") << header + a + b << header + "+=a.txt=1\r\n"
                                                  << none << QStringList();
    QTest::newRow("a malformed digest") << header + a + b << header + "+=a.txt=1=xyz\r\n"
                                        << none << QStringList();
    QTest::newRow("named twice, dropped once")
        << header + a + b + b << header + a << none << QStringList{"sub/b.txt"};
    // None of these may be deleted on a list's word: the updater's own state, a path leading above
    // the installation and an absolute path.
    QTest::newRow("paths of the updater's own or leading outside")
        << header + a + EntryWithDigest(".tarvonix-state", "s") + EntryWithDigest("../x.txt", "x") +
               EntryWithDigest("/etc/passwd", "p")
        << header + a << none << QStringList();
    // The doubled backslash is a C++ escape, so the kept list says sub\b.txt. The new list has
    // sub/b.txt, the same file, which must not count as dropped.
    QTest::newRow("a backslash read as a folder separator")
        << header + a + EntryWithDigest("sub\\b.txt", "b") << header + a + b << none
        << QStringList();
#ifdef Q_OS_WIN
    QTest::newRow("another letter case names the same file")
        << header + a + b << header + a + EntryWithDigest("SUB/B.txt", "b") << none
        << QStringList();
#else
    // On a file system that tells letter case apart, SUB/B.txt does not replace sub/b.txt, so the
    // old file is dropped.
    QTest::newRow("another letter case names another file")
        << header + a + b << header + a + EntryWithDigest("SUB/B.txt", "b") << none
        << QStringList{"sub/b.txt"};
#endif
    QTest::newRow("signed by a trusted key")
        << header + a + b << header + a << QStringLiteral("trusted") << QStringList{"sub/b.txt"};
    // Expiry limits how long a list may be offered as new. This one was accepted earlier, and
    // still proves what was installed.
    QTest::newRow("signed, since expired")
        << header + a + b << header + a << QStringLiteral("expired") << QStringList{"sub/b.txt"};
    QTest::newRow("signed by another key")
        << header + a + b << header + a << QStringLiteral("other key") << QStringList();
    QTest::newRow("signed, but the kept list changed since")
        << header + a + b << header + a << QStringLiteral("changed") << QStringList();
    // The signature itself is right, but its sequence 20 lies below the last accepted 21, so the
    // kept list does not describe the latest release.
    QTest::newRow("signed, older than the release accepted")
        << header + a + b << header + a << QStringLiteral("older") << QStringList();
    QTest::newRow("not signed, while keys are trusted")
        << header + a + b << header + a << QStringLiteral("unsigned") << QStringList();
}

// What the release drops, from the kept list and the new one; the kept list believed only as
// far as it is proved.
void TestUpgradeStages::droppedFiles()
{
    QFETCH(QByteArray, previous);
    QFETCH(QByteArray, next);
    QFETCH(QString, signature);
    QFETCH(QStringList, dropped);

    KeptList::Copy kept;
    kept.list = previous;
    // For "no keys" both this and lastSequence stay empty, and the kept list is used without a
    // signature.
    std::vector<CEd25519Key> trusted;
    std::optional<quint64> lastSequence;
    if (signature != QLatin1String("no keys")) {
        const std::unique_ptr<CEd25519Key> key = CEd25519Key::Generate();
        const std::unique_ptr<CEd25519Key> other = CEd25519Key::Generate();
        QVERIFY(key && other);
        QString error;
        // Goes through the public PEM text, so the trusted key holds no private half and differs
        // as an object from the one that signs.
        trusted = CEd25519Key::PublicKeysFromPem(key->PublicPem(), &error);
        QCOMPARE(trusted.size(), size_t(1));
        SignatureFile::Fields fields;
        fields.keyId = key->Id();
        fields.sequence = 20;
        // The digest is taken from the list as it was kept; the "changed" row adds a line later
        // and so no longer matches it.
        fields.listSha256 = QCryptographicHash::hash(previous, QCryptographicHash::Sha256);
        if (signature == QLatin1String("expired"))
            fields.expires = QDateTime::currentSecsSinceEpoch() - 3600;
        // The key id changes together with the signing key, so the signature is consistent in
        // itself and fails just because that key is not trusted.
        if (signature == QLatin1String("other key"))
            fields.keyId = other->Id();
        // In the other rows the last accepted sequence equals the signature's 20, so an equal
        // number must pass and a lower one must not.
        lastSequence = signature == QLatin1String("older") ? 21 : 20;
        // The "unsigned" row still gets valid signature bytes below; with the flag off, Find()
        // must not accept the list on their strength.
        kept.isSigned = signature != QLatin1String("unsigned");
        kept.signature =
            SignatureFile::Write(fields, signature == QLatin1String("other key") ? *other : *key);
        QVERIFY(!kept.signature.isEmpty());
        // Added after signing, so the list and the signed digest disagree. The whole list must
        // then be disbelieved, sub/b.txt included, not just the added line.
        if (signature == QLatin1String("changed"))
            kept.list += EntryWithDigest("planted.txt", "p");
    }

    // mid(1) leaves out the version line, since Find() takes the new list as entry lines, while
    // the kept list goes in whole with its header.
    const QVector<CJournal::File> found =
        DroppedFiles::Find(kept, FileList::Read(next).lines.mid(1), trusted, lastSequence);

    QStringList paths;
    for (const CJournal::File &file : found) {
        paths << file.path;
        // The journal needs the raw 32 bytes, not the 64 hex digits of the list line, so the
        // digest must have been decoded on the way.
        QCOMPARE(file.sha256.size(), 32);
        QVERIFY(file.size >= 0);
    }
    QCOMPARE(paths, dropped);
}

QTEST_MAIN(TestUpgradeStages)
#include "tst_upgradestages.moc"
