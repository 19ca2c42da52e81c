// A shared cache between the updater and the server that still serves an older release's
// files: each file whose bytes do not match the list is fetched once more past caches, and
// where that does not heal it the stop names the cache.
#include "ScriptedServer.h"
#include "TestFetch.h"
#include "TestFiles.h"
#include "TestHttpServer.h"
#include "TestInstallation.h"
#include "app/MainWindow.h"
#include "app/MainWindowForm.h"
#include "listformat/ChunkMap.h"
#include "net/CDownloader.h"
#include "upgrade/CChunkCatalogue.h"

#include <QBuffer>
#include <QtTest>

#include <QCryptographicHash>
#include <algorithm>

namespace {

constexpr qint64 kKiB = 1024;

QByteArray Hex(const QByteArray &bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex();
}

bool AsksPastCaches(const QByteArray &head)
{
    return TestHttpServer::HeaderOf(head, "cache-control") == "no-cache" &&
           TestHttpServer::HeaderOf(head, "pragma") == "no-cache";
}

bool NamesCaches(const QByteArray &head)
{
    return !TestHttpServer::HeaderOf(head, "cache-control").isEmpty() ||
           !TestHttpServer::HeaderOf(head, "pragma").isEmpty();
}

// The request heads for path, in order.
QList<QByteArray> HeadsOf(const TestHttpServer &server, const QByteArray &path)
{
    QList<QByteArray> heads;
    const QList<QByteArray> all = server.Heads();
    for (const QByteArray &head : all) {
        if (head.left(head.indexOf("\r\n")).split(' ').value(1) == path)
            heads << head;
    }
    return heads;
}

// The installation but for the catalogue of its chunks, which a run may leave for the next.
Tree Files(const QString &root)
{
    Tree tree = Installed(root);
    tree.remove(QLatin1String(CChunkCatalogue::kFileName));
    return tree;
}

} // namespace

class TestCacheRetry : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void headerOnlyWhenAsked_data();
    void headerOnlyWhenAsked();
    void pastBound_data();
    void pastBound();
    void staleCache_data();
    void staleCache();

private:
    InstallationFixture m_fixture;
    QString m_install;
};

void TestCacheRetry::init()
{
    CDownloader::SetRetryWaitUnit(1);
    QVERIFY(m_fixture.Enter());
    m_install = m_fixture.Install();
}

void TestCacheRetry::cleanup()
{
    m_fixture.Leave();
}

void TestCacheRetry::headerOnlyWhenAsked_data()
{
    QTest::addColumn<bool>("pastCaches");
    QTest::newRow("an ordinary fetch") << false;
    QTest::newRow("a fetch past caches") << true;
}

// Only a fetch asked to go past caches tells them to revalidate, in both forms a cache knows.
void TestCacheRetry::headerOnlyWhenAsked()
{
    QFETCH(bool, pastCaches);
    TestHttpServer server;
    QVERIFY(server.Listen());
    server.SetBody("/a.bin", "fresh");
    CDownloader downloader;
    QBuffer output;
    QVERIFY(output.open(QIODevice::WriteOnly));
    bool done = false;
    connect(&downloader, &CDownloader::DataReadyRead, this, [&] { done = true; });
    if (pastCaches)
        downloader.DownloadPastCaches(server.Url("/a.bin"), &output, 5, CDownloader::Bound::Always);
    else
        downloader.Download(server.Url("/a.bin"), &output, 5, CDownloader::Bound::Always);
    QTRY_VERIFY_WITH_TIMEOUT(done, TestFetch::kDeliveryTimeoutMs);
    QVERIFY(downloader.Succeeded());
    QCOMPARE(output.data(), QByteArray("fresh"));
    QCOMPARE(server.Heads().size(), 1);
    const QByteArray head = server.Heads().constFirst();
    QVERIFY2(pastCaches ? AsksPastCaches(head) : !NamesCaches(head), head.constData());
}

void TestCacheRetry::pastBound_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<bool>("always"); // Bound::Always, else Bound::Unannounced
    QTest::addColumn<bool>("past");   // DeliveredPastBound

    QTest::newRow("announced longer, bound always")
        << ScriptedServer::Whole("0123456789") << true << true;
    QTest::newRow("growing longer, bound always")
        << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                      "a\r\n0123456789\r\n0\r\n\r\n")
        << true << true;
    // An announced length bounds the body itself: no failure at all.
    QTest::newRow("announced longer, bound unannounced")
        << ScriptedServer::Whole("0123456789") << false << false;
    QTest::newRow("another failure")
        << ScriptedServer::Whole("gone", {}, "404 Not Found") << true << false;
}

// A body longer than a listed size allows is told apart from other failures: a cache in
// between may hold an older, longer file.
void TestCacheRetry::pastBound()
{
    QFETCH(QByteArray, reply);
    QFETCH(bool, always);
    QFETCH(bool, past);
    ScriptedServer server;
    QVERIFY(server.Listen());
    server.Script("/a.bin", {{reply}});
    CDownloader downloader;
    QBuffer output;
    QVERIFY(output.open(QIODevice::WriteOnly));
    bool done = false;
    bool pastBound = !past;
    connect(&downloader, &CDownloader::DataReadyRead, this, [&] {
        done = true;
        pastBound = downloader.DeliveredPastBound();
    });
    downloader.Download(server.Url("/a.bin"), &output, 5,
                        always ? CDownloader::Bound::Always : CDownloader::Bound::Unannounced);
    QTRY_VERIFY_WITH_TIMEOUT(done, TestFetch::kDeliveryTimeoutMs);
    QCOMPARE(pastBound, past);
    QVERIFY(output.data().size() <= (always ? 5 : 10));
    QCOMPARE(server.Requests("/a.bin"), 1);
}

void TestCacheRetry::staleCache_data()
{
    QTest::addColumn<bool>("map");   // the stale file has a chunk map: its ranges come stale
    QTest::addColumn<bool>("heals"); // the cache revalidates when asked to
    QTest::addColumn<int>("longer"); // the stale file's bytes past the new one's size

    QTest::newRow("whole, healed") << false << true << 0;
    QTest::newRow("whole, kept stale") << false << false << 0;
    QTest::newRow("whole, longer, healed") << false << true << 10;
    QTest::newRow("whole, longer, kept stale") << false << false << 10;
    QTest::newRow("by chunk map, healed") << true << true << 0;
    QTest::newRow("by chunk map, kept stale") << true << false << 0;
}

// The cache holds the older release's big.bin (of the same size or longer, other bytes), not
// the list nor the other files. big.bin is fetched once more, whole, past caches; the others
// never are.
void TestCacheRetry::staleCache()
{
    QFETCH(bool, map);
    QFETCH(bool, heals);
    QFETCH(int, longer);

    const QByteArray before = RandomBytes(256 * kKiB, 1);
    QByteArray after = before;
    after.replace(int(100 * kKiB), int(8 * kKiB), RandomBytes(8 * kKiB, 2));
    const QByteArray other = "a file the cache does not hold\n";
    const QString origin = m_fixture.Path(QStringLiteral("origin"));
    const QString stale = m_fixture.Path(QStringLiteral("cache"));
    QByteArray list =
        "Ver=1.1.1\r\n+=big.bin=" + QByteArray::number(after.size()) + '=' + Hex(after);
    if (map) {
        const QByteArray mapBytes = ChunkMap::Write(ChunkMap::OfBytes(after));
        const QString mapName = ChunkMap::FileName(ChunkMap::Digest(mapBytes));
        QVERIFY(WriteFile(origin + "/rel/" + ChunkMap::kFolder + '/' + mapName, mapBytes));
        list += '=' + mapName.toLatin1();
    }
    list += "\r\n+=other.txt=" + QByteArray::number(other.size()) + '=' + Hex(other) + "\r\n";
    QVERIFY(WriteFile(origin + "/rel/list.txt", list));
    QVERIFY(WriteFile(origin + "/rel/big.bin", after));
    QVERIFY(WriteFile(origin + "/rel/other.txt", other));
    QVERIFY(WriteFile(stale + "/rel/big.bin", before + QByteArray(longer, 'x')));
    QVERIFY(WriteFile(m_install + "/big.bin", before));
    const Tree installed = Files(m_install);

    TestHttpServer server;
    QVERIFY(server.Listen());
    server.ServeFolder(origin);
    server.CacheInFront(stale, heals);
    const QString url = server.Url(QStringLiteral("/rel/big.bin"));

    MainWindow window;
    RunUpgrade(window, server.Url(QStringLiteral("/rel/list.txt")), 2);
    QString retry = QStringLiteral("big.bin: the received file does not match its SHA-256; "
                                   "fetching it again past any cache (Cache-Control: no-cache)");
    if (map)
        retry = QStringLiteral("big.bin: fetched whole: the assembled file does not match its "
                               "SHA-256; fetching it past any cache (Cache-Control: no-cache)");
    if (longer > 0)
        retry = QStringLiteral("big.bin: the server sends more bytes than the file list says; "
                               "fetching it again past any cache (Cache-Control: no-cache)");
    QVERIFY2(g_log.count(retry) == 1, qPrintable(g_log.join('\n')));
    QCOMPARE(g_log.filter(QStringLiteral("past any cache")).size(), 1);
    if (heals) {
        QCOMPARE(window.ExitCode(), 0);
        QCOMPARE(ReadFile(m_install + "/big.bin"), after);
        QCOMPARE(ReadFile(m_install + "/other.txt"), other);
    } else {
        QCOMPARE(window.ExitCode(), 1);
        // A longer body is refused by its announced length before its first byte.
        const QString wrong =
            longer > 0 ? QStringLiteral("the server announces %1 bytes, the file list says %2: a "
                                        "longer body cannot match its SHA-256, so fetching it "
                                        "again is pointless")
                             .arg(after.size() + longer)
                             .arg(after.size())
                       : QStringLiteral("the received file does not match the SHA-256 in the "
                                        "file list");
        const QString stop = QStringLiteral("Upgrade stopped: %1: %2, also when fetched past "
                                            "caches: a cache between here and the server may "
                                            "hold an older release and need purging")
                                 .arg(url, wrong);
        QCOMPARE(Lines(window.Form()->m_listWidgetInfo).constLast(), stop);
        QVERIFY2(g_log.contains(stop), qPrintable(g_log.join('\n')));
        QCOMPARE(Files(m_install), installed);
    }

    // big.bin: its ranges or one whole fetch through the cache, then one whole fetch past it,
    // the last request; the header goes with that one only.
    const QList<QByteArray> heads = HeadsOf(server, "/rel/big.bin");
    QVERIFY(heads.size() >= 2);
    QVERIFY2(AsksPastCaches(heads.constLast()), heads.constLast().constData());
    QVERIFY(TestHttpServer::HeaderOf(heads.constLast(), "range").isEmpty());
    for (int i = 0; i + 1 < heads.size(); ++i) {
        QVERIFY2(!NamesCaches(heads.at(i)), heads.at(i).constData());
        QCOMPARE(TestHttpServer::HeaderOf(heads.at(i), "range").isEmpty(), !map);
    }
    if (!map)
        QCOMPARE(heads.size(), 2);
    // Every other request went as ever.
    const QList<QByteArray> all = server.Heads();
    QCOMPARE(int(std::count_if(all.begin(), all.end(), NamesCaches)), 1);
    QCOMPARE(server.Requests("/rel/list.txt"), 1);
    // A stop may come before other.txt is asked for; it is never asked twice.
    QVERIFY(heals ? server.Requests("/rel/other.txt") == 1
                  : server.Requests("/rel/other.txt") <= 1);
}

QTEST_MAIN(TestCacheRetry)
#include "tst_cacheretry.moc"
