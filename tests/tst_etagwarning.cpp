// The list writer warns of changed files that keep their size and modification time: web
// servers derive ETags from both, so caches would keep the old bytes.
#include "TestFiles.h"
#include "TestLog.h"
#include "listformat/FileList.h"
#include "tools/EtagCollisions.h"
#include "tools/ReleaseTools.h"
#include "trust/Sha256.h"

#include <QDateTime>
#include <QtTest>

namespace {

// A fixed time, to the second, and one with a part of a second on it.
const QDateTime kTime = QDateTime(QDate(2026, 12, 18), QTime(10, 0, 0), Qt::UTC);

bool SetTime(const QString &path, const QDateTime &time)
{
    QFile file(path);
    return file.open(QIODevice::ReadWrite) &&
           file.setFileTime(time, QFileDevice::FileModificationTime);
}

QString KeepsBoth(const QString &path, const QDateTime &time)
{
    return QStringLiteral("Warning: %1 changed but keeps its size and modification time (%2 UTC): "
                          "web servers that derive ETag from them (nginx, Apache) will let "
                          "caches keep the old bytes; touch the file or give caches "
                          "content-named objects")
        .arg(path, time.toUTC().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")));
}

QString NotAfterList(const QString &path, const QDateTime &time)
{
    return QStringLiteral("Warning: %1 changed but keeps its size, and its modification time (%2 "
                          "UTC) is not after the list it replaces: where it equals the old "
                          "file's, web servers that derive ETag from them (nginx, Apache) will "
                          "let caches keep the old bytes; touch the file or give caches "
                          "content-named objects")
        .arg(path, time.toUTC().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")));
}

} // namespace

class TestEtagWarning : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void cases_data();
    void cases();
    void manyCounted();

private:
    QString Path(const QString &relative) const { return m_dir->filePath(relative); }
    std::unique_ptr<QTemporaryDir> m_dir;
};

void TestEtagWarning::init()
{
    m_dir = TestFolder({"old", "new/data"});
    QVERIFY(m_dir);
    g_log.clear();
    qInstallMessageHandler(CaptureLog);
}

void TestEtagWarning::cleanup()
{
    qInstallMessageHandler(nullptr);
}

void TestEtagWarning::cases_data()
{
    QTest::addColumn<QString>("known");      // what the writer knows of the release before
    QTest::addColumn<QByteArray>("oldFile"); // the file it replaces ("new" as in the release)
    QTest::addColumn<int>("newSecs");        // the new file's time after kTime (ms allowed below)
    QTest::addColumn<int>("newMs");
    QTest::addColumn<bool>("hashed");     // written with --sha256
    QTest::addColumn<QString>("warning"); // "both", "list", or "" for none

    const QByteArray same = "new bytes!";  // the new release's data/a.bin, 10 bytes
    const QByteArray other = "old bytes!"; // same size, other bytes
    const QByteArray longer = "old bytes!!";
    // An older release's folder: its file's time is kTime.
    QTest::newRow("folder: same size and time -> warning")
        << "folder" << other << 0 << 0 << true << "both";
    QTest::newRow("folder: same second, another millisecond -> warning")
        << "folder" << other << 0 << 700 << true << "both";
    QTest::newRow("folder: another size -> none") << "folder" << longer << 0 << 0 << true << "";
    QTest::newRow("folder: another time -> none") << "folder" << other << 1 << 0 << true << "";
    QTest::newRow("folder: unchanged file -> none") << "folder" << same << 0 << 0 << true << "";
    QTest::newRow("folder: not hashed -> none") << "folder" << other << 0 << 0 << false << "";
    // Only the list being replaced, written at kTime: sizes and digests, no times.
    QTest::newRow("old list: same size, time set back -> warning")
        << "list" << other << -3600 << 0 << true << "list";
    QTest::newRow("old list: same size, the list's own second -> warning")
        << "list" << other << 0 << 0 << true << "list";
    QTest::newRow("old list: same size, time after it -> none")
        << "list" << other << 1 << 0 << true << "";
    QTest::newRow("old list: another size -> none") << "list" << longer << -3600 << 0 << true << "";
    QTest::newRow("old list: unchanged file -> none") << "list" << same << -3600 << 0 << true << "";
    // The older folder knows the old file's time, which differs: the list's guess is not made.
    QTest::newRow("folder and old list: the folder's time differs -> none")
        << "both" << other << -3600 << 0 << true << "";
    QTest::newRow("folder and old list: same size and time -> warning")
        << "both" << other << 0 << 0 << true << "both";
}

void TestEtagWarning::cases()
{
    QFETCH(QString, known);
    QFETCH(QByteArray, oldFile);
    QFETCH(int, newSecs);
    QFETCH(int, newMs);
    QFETCH(bool, hashed);
    QFETCH(QString, warning);

    const QString release = Path("new");
    const QString output = Path("new/list.txt");
    const QString newFile = Path("new/data/a.bin");
    const QByteArray bytes = "new bytes!";
    QVERIFY(WriteFile(newFile, bytes));
    // A file that changes nothing of the case.
    QVERIFY(WriteFile(Path("new/b.txt"), "unchanged"));
    const QDateTime newTime = kTime.addSecs(newSecs).addMSecs(newMs);
    QVERIFY(SetTime(newFile, newTime));

    ReleaseTools::WriteOptions options;
    if (known != QLatin1String("list")) {
        QVERIFY(WriteFile(Path("old/data/a.bin"), oldFile));
        QVERIFY(SetTime(Path("old/data/a.bin"), kTime));
        options.previous << Path("old");
    }
    if (known != QLatin1String("folder")) {
        const QByteArray list = FileList::HeaderLine() + "+=" +
                                FileList::EntryText(QStringLiteral("data/a.bin"), oldFile.size(),
                                                    CSha256::ToHex(CSha256::Of(oldFile)))
                                    .toUtf8() +
                                "\r\n";
        QVERIFY(WriteFile(output, list));
        QVERIFY(SetTime(output, kTime));
    }

    const ReleaseTools::WriteResult result =
        ReleaseTools::WriteListFile(release, output, hashed, options);
    QVERIFY2(result.ok, qPrintable(result.error));
    // The list is written all the same.
    QVERIFY(ReadFile(output).contains("data/a.bin=10"));
    QStringList expected;
    if (warning == QLatin1String("both"))
        expected << KeepsBoth(QStringLiteral("data/a.bin"), newTime);
    if (warning == QLatin1String("list"))
        expected << NotAfterList(QStringLiteral("data/a.bin"), newTime);
    QCOMPARE(result.warnings, expected);
    QCOMPARE(g_log.filter(QStringLiteral("Warning: ")), expected);
}

// A release of many such files names the first few and counts the rest.
void TestEtagWarning::manyCounted()
{
    constexpr int kFiles = EtagCollisions::kMaxNamed + 3;
    ReleaseTools::WriteOptions options;
    options.previous << Path("old");
    for (int i = 0; i < kFiles; ++i) {
        const QString name = QStringLiteral("data/f%1.bin").arg(i, 2, 10, QLatin1Char('0'));
        QVERIFY(WriteFile(Path("new/" + name), "new " + QByteArray::number(i % 10)));
        QVERIFY(WriteFile(Path("old/" + name), "old " + QByteArray::number(i % 10)));
        QVERIFY(SetTime(Path("new/" + name), kTime));
        QVERIFY(SetTime(Path("old/" + name), kTime));
    }
    const ReleaseTools::WriteResult result =
        ReleaseTools::WriteListFile(Path("new"), Path("new/list.txt"), true, options);
    QVERIFY2(result.ok, qPrintable(result.error));
    QCOMPARE(result.warnings.size(), EtagCollisions::kMaxNamed + 1);
    QCOMPARE(result.warnings.first(), KeepsBoth(QStringLiteral("data/f00.bin"), kTime));
    QCOMPARE(result.warnings.at(EtagCollisions::kMaxNamed - 1),
             KeepsBoth(QStringLiteral("data/f09.bin"), kTime));
    QCOMPARE(result.warnings.last(),
             QStringLiteral("Warning: 3 more changed files keep their size and may keep their "
                            "modification time, as above"));
    QCOMPARE(g_log.filter(QStringLiteral("Warning: ")), result.warnings);
}

QTEST_MAIN(TestEtagWarning)
#include "tst_etagwarning.moc"
