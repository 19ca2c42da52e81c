// The installation's log file as a history of runs: each run under its header, the per-entry
// trace only with --verbose, the newest whole runs kept within the limit, and a file that is
// huge or damaged read no further than that limit.
#include "PeakMemory.h"
#include "TestFiles.h"
#include "TestHttpServer.h"
#include "UpdaterProcess.h"

#include "app/BufferedLog.h"

#include <QTemporaryDir>
#include <QtTest>

#ifdef Q_OS_WIN
#include <qt_windows.h>
#else
#include <unistd.h>
#endif

namespace {

constexpr auto kLogName = ".tarvonix-log";
// A no-change check of a large release and a verbose run of it.
constexpr int kManyEntries = 50000;
constexpr int kEntriesPerFolder = 1000;

QString EntryPath(int i)
{
    return QStringLiteral("d%1/f%2.dat").arg(i / kEntriesPerFolder).arg(i);
}

// A hard link: tens of thousands of files that share one block, which a file system that
// discards freed blocks one file at a time removes in moments.
bool HardLink(const QString &target, const QString &link)
{
#ifdef Q_OS_WIN
    return CreateHardLinkW(reinterpret_cast<const wchar_t *>(link.utf16()),
                           reinterpret_cast<const wchar_t *>(target.utf16()), nullptr);
#else
    return ::link(QFile::encodeName(target).constData(), QFile::encodeName(link).constData()) == 0;
#endif
}

QByteArray OldRun(int number, int lines)
{
    QByteArray run = "2025-01-02T03:04:05Z Tarvonix 1.04: Tarvonix http://old/" +
                     QByteArray::number(number) + "/filelist.txt\n";
    for (int i = 0; i < lines; ++i)
        run += "run " + QByteArray::number(number) + ", line " + QByteArray::number(i) + "\n";
    return run;
}

QList<QByteArray> LogLines(const QByteArray &log)
{
    QList<QByteArray> lines = log.split('\n');
    if (!lines.isEmpty() && lines.constLast().isEmpty())
        lines.removeLast();
    for (QByteArray &line : lines) {
        if (line.endsWith('\r'))
            line.chop(1);
    }
    return lines;
}

// The lines of the program's own: what Qt says of the platform it runs on (the offscreen
// platform's notes, a font folder Wine's set-up lacks) is the machine's, not the run's.
QList<QByteArray> OwnLines(const QList<QByteArray> &lines)
{
    QList<QByteArray> own;
    for (const QByteArray &line : lines) {
        if (!line.startsWith("QFontDatabase:") &&
            !line.startsWith("Note that Qt no longer ships fonts") &&
            !line.startsWith("This plugin does not support"))
            own << line;
    }
    return own;
}

} // namespace

class TestInstallationLog : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void runHeader_data();
    void runHeader();
    void newestRuns_data();
    void newestRuns();
    void noChangeCheckAddsFewLines();
    void verboseRunLargerThanTheLimit();
    void limitDropsWholeOldestRuns();
    void hugeFileReadNoFurtherThanTheLimit();

private:
    QString Path(const QString &relative) const { return m_dir->filePath(relative); }
    QString LogPath() const { return m_install + QLatin1Char('/') + QLatin1String(kLogName); }
    // A release of kManyEntries one-byte files, all installed already.
    void ServeInstalledRelease(TestHttpServer &server);

    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_install;
    QString m_tmp;
};

void TestInstallationLog::init()
{
    m_dir = TestFolder({"install", "tmp"});
    QVERIFY(m_dir);
    m_install = Path("install");
    m_tmp = Path("tmp");
}

void TestInstallationLog::runHeader_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<bool>("header");

    QTest::newRow("header") << QByteArray("2026-12-18T07:21:22Z Tarvonix 1.04: Tarvonix http://h/l")
                            << true;
    QTest::newRow("an older version's")
        << QByteArray("2024-01-01T00:00:00Z Tarvonix 1.03: x") << true;
    QTest::newRow("a line of a run") << QByteArray("Download: a.dll") << false;
    QTest::newRow("date without the name")
        << QByteArray("2026-12-18T07:21:22Z Upgrade stopped: x") << false;
    QTest::newRow("letters for digits")
        << QByteArray("2026-12-1xT07:21:22Z Tarvonix 1.04: Tarvonix") << false;
    QTest::newRow("cut short") << QByteArray("2026-12-18T07:21:22Z Tarv") << false;
    QTest::newRow("empty") << QByteArray() << false;
}

void TestInstallationLog::runHeader()
{
    QFETCH(QByteArray, line);
    QFETCH(bool, header);
    QCOMPARE(BufferedLog::IsRunHeader(line), header);
}

void TestInstallationLog::newestRuns_data()
{
    QTest::addColumn<QByteArray>("logEnd");
    QTest::addColumn<bool>("atFileStart");
    QTest::addColumn<QByteArray>("kept");

    const QByteArray a = "2026-01-01T00:00:00Z Tarvonix 1.04: a\nline a\n";
    const QByteArray b = "2026-01-02T00:00:00Z Tarvonix 1.04: b\nline b1\nline b2\n";
    QTest::newRow("whole runs") << a + b << true << a + b;
    QTest::newRow("a run cut off at the front") << a.mid(5) + b << false << b;
    // What an older version's cut left before the first header goes with the cut run.
    QTest::newRow("lines before the first header") << "stray\nlines\n" + b << true << b;
    // Cut exactly at a header's start, the header still counts only after a line break: the
    // end of a file is read from anywhere.
    QTest::newRow("cut at a header") << b << false << QByteArray();
    QTest::newRow("after a line break") << "\n" + b << false << b;
    QTest::newRow("no header") << QByteArray("one\ntwo\n") << true << QByteArray();
    QTest::newRow("no line break") << QByteArray(5000, 'x') << false << QByteArray();
    QTest::newRow("header without its line break") << "x\n" + b.left(40) << false << b.left(40);
    QTest::newRow("empty") << QByteArray() << true << QByteArray();
}

void TestInstallationLog::newestRuns()
{
    QFETCH(QByteArray, logEnd);
    QFETCH(bool, atFileStart);
    QFETCH(QByteArray, kept);
    QCOMPARE(BufferedLog::NewestRuns(logEnd, atFileStart), kept);
}

void TestInstallationLog::ServeInstalledRelease(TestHttpServer &server)
{
    QByteArray list = "Ver=2.0\r\n";
    const QString one = Path("one-byte");
    QVERIFY(WriteFile(one, "x"));
    for (int i = 0; i < kManyEntries; ++i) {
        list += "+=" + EntryPath(i).toLatin1() + "=1\r\n";
        if (i % kEntriesPerFolder == 0)
            QVERIFY(QDir().mkpath(m_install + QStringLiteral("/d%1").arg(i / kEntriesPerFolder)));
        QVERIFY(HardLink(one, m_install + QLatin1Char('/') + EntryPath(i)));
    }
    server.SetBody("/rel/filelist.txt", list);
}

// The check of a large release that finds nothing to do adds its header and a few lines to
// the file, not a line per entry; standard error still gets the trace of every entry.
void TestInstallationLog::noChangeCheckAddsFewLines()
{
    TestHttpServer server;
    QVERIFY(server.Listen());
    ServeInstalledRelease(server);
    const QString url = server.Url("/rel/filelist.txt");

    const Run first = RunUpdater(m_install, m_tmp, {url});
    QVERIFY2(first.finished && first.exitCode == 0, qPrintable(first.log.right(2000)));
    const QByteArray before = ReadFile(LogPath());
    const Run check = RunUpdater(m_install, m_tmp, {url});
    QVERIFY2(check.finished && check.exitCode == 0, qPrintable(check.log.right(2000)));
    const QByteArray after = ReadFile(LogPath());

    QVERIFY(after.startsWith(before));
    const QList<QByteArray> added = OwnLines(LogLines(after.mid(before.size())));
    QVERIFY2(added.size() <= 8, after.mid(before.size()).constData());
    QVERIFY2(added.join('\n').size() < 2048, after.mid(before.size()).constData());
    QVERIFY2(BufferedLog::IsRunHeader(added.first()), added.first().constData());
    QVERIFY2(added.first().endsWith(url.toUtf8()), added.first().constData());
    QCOMPARE(added.constLast(), QByteArray("Up to date: nothing to fetch (50,000 files checked)"));
    QVERIFY(!after.contains("UpgradeProcess:"));
    // Standard error as it always was: every entry examined.
    QCOMPARE(check.log.count(QStringLiteral("UpgradeProcess: \"+=")), kManyEntries);
    QVERIFY(check.log.contains("UpgradeProcess: \"+=" + EntryPath(kManyEntries - 1) + "=1\"\n"));
}

// With --verbose the file gets the trace too; a run larger than the limit alone keeps its
// header, a line that says how many lines were dropped, and its last lines.
void TestInstallationLog::verboseRunLargerThanTheLimit()
{
    TestHttpServer server;
    QVERIFY(server.Listen());
    ServeInstalledRelease(server);
    const QString url = server.Url("/rel/filelist.txt");
    QVERIFY(WriteFile(LogPath(), OldRun(1, 10)));

    const Run run = RunUpdater(m_install, m_tmp, {"--verbose", url});
    QVERIFY2(run.finished && run.exitCode == 0, qPrintable(run.log.right(2000)));
    const QByteArray log = ReadFile(LogPath());
    QVERIFY2(log.size() <= BufferedLog::kFileLimit, QByteArray::number(log.size()).constData());
    const QList<QByteArray> lines = LogLines(log);
    QVERIFY2(BufferedLog::IsRunHeader(lines.at(0)), lines.at(0).constData());
    QVERIFY2(lines.at(0).endsWith("--verbose " + url.toUtf8()), lines.at(0).constData());
    const QRegularExpression dropped(
        "^\\[(\\d+) lines of this run dropped: the log keeps at most 1 MiB\\]$");
    const QRegularExpressionMatch match = dropped.match(QString::fromLatin1(lines.at(1)));
    QVERIFY2(match.hasMatch(), lines.at(1).constData());
    // Every line of the run is there or counted: the trace, the header's neighbours, the end.
    const int kept = lines.size() - 2;
    QVERIFY2(match.captured(1).toInt() + kept > kManyEntries, lines.at(1).constData());
    QVERIFY(match.captured(1).toInt() > 0);
    QCOMPARE(lines.at(lines.size() - 2),
             "UpgradeProcess: \"+=" + EntryPath(kManyEntries - 1).toLatin1() + "=1\"");
    QCOMPARE(lines.constLast(), QByteArray("Up to date: nothing to fetch (50,000 files checked)"));
    QCOMPARE(log.count(" Tarvonix 1.04: "), 1);
}

// Many runs: the file stays within the limit, begins at a run's header, keeps the runs it
// keeps whole, and holds the newest run's header and end.
void TestInstallationLog::limitDropsWholeOldestRuns()
{
    QByteArray old;
    for (int number = 0; old.size() < 3 * BufferedLog::kFileLimit / 2; ++number)
        old += OldRun(number, 200);
    QVERIFY(WriteFile(LogPath(), old));
    const QString url = QStringLiteral("http://127.0.0.1:9/runs/filelist.txt");

    constexpr int kRuns = 3;
    for (int i = 0; i < kRuns; ++i) {
        const Run run = RunUpdater(m_install, m_tmp, {url});
        QVERIFY2(run.finished && run.exitCode != 0, qPrintable(run.log));
    }
    const QByteArray log = ReadFile(LogPath());
    QVERIFY2(log.size() <= BufferedLog::kFileLimit, QByteArray::number(log.size()).constData());
    QVERIFY2(log.size() > BufferedLog::kFileLimit / 2, QByteArray::number(log.size()).constData());
    const QList<QByteArray> lines = LogLines(log);
    QVERIFY2(BufferedLog::IsRunHeader(lines.first()), lines.first().constData());

    // The older runs kept are whole: each header is followed by all of that run's lines.
    int headers = 0;
    int ours = 0;
    for (int at = 0; at < lines.size(); ++at) {
        if (!BufferedLog::IsRunHeader(lines.at(at)))
            continue;
        ++headers;
        if (lines.at(at).endsWith(url.toUtf8())) {
            ++ours;
            continue;
        }
        const QByteArray number = lines.at(at).split('/').at(3);
        QVERIFY(at + 200 < lines.size());
        QCOMPARE(lines.at(at + 1), "run " + number + ", line 0");
        QCOMPARE(lines.at(at + 200), "run " + number + ", line 199");
    }
    QVERIFY(headers > kRuns);
    QCOMPARE(ours, kRuns);
    QVERIFY2(!log.contains("run 0, line"), log.left(200).constData());
    QVERIFY2(lines.constLast().startsWith("Upgrade stopped: "), lines.constLast().constData());
    QVERIFY2(lines.constLast().endsWith("connection refused"), lines.constLast().constData());
}

// A log file that another program made huge, with no line break in its last megabyte: the run
// reads its end only, starts the history anew under its own header, and keeps to the limit.
void TestInstallationLog::hugeFileReadNoFurtherThanTheLimit()
{
    constexpr qint64 kHuge = 3LL * 1024 * 1024 * 1024;
    {
        QFile file(LogPath());
        QVERIFY(file.open(QIODevice::WriteOnly));
        QVERIFY(file.write(OldRun(7, 3)) > 0);
        // Sparse where the file system allows: its size is the point, not its disk space.
        if (!file.resize(kHuge))
            QSKIP("The file system cannot hold a 3 GiB file here");
    }
    Updater updater(m_install, m_tmp);
    updater.Start({QStringLiteral("http://127.0.0.1:9/huge/filelist.txt")});
    const PeakMemory peak(updater.Pid());
    const Run run = updater.Wait();
    QVERIFY2(run.finished && run.exitCode != 0, qPrintable(run.log));
    const QByteArray log = ReadFile(LogPath());
    QVERIFY2(log.size() <= BufferedLog::kFileLimit, QByteArray::number(log.size()).constData());
    const QList<QByteArray> lines = LogLines(log);
    QVERIFY2(BufferedLog::IsRunHeader(lines.first()), lines.first().constData());
    QVERIFY(lines.first().endsWith("/huge/filelist.txt"));
    QVERIFY2(lines.constLast().startsWith("Upgrade stopped: "), lines.constLast().constData());
    if (kMemoryBoundsApply && peak.Bytes() >= 0)
        QVERIFY2(peak.Bytes() < 256 * 1024 * 1024, QByteArray::number(peak.Bytes()).constData());
}

QTEST_MAIN(TestInstallationLog)
#include "tst_installationlog.moc"
