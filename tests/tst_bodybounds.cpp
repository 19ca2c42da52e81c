// Hostile lengths: a server that announces or sends more than was asked for. Every body stops
// at what was asked (a range, a body held in memory, a file whose digest the list gives, a
// list however well it unpacks), before the bytes past it are kept, and is not asked for again.
// The downloader is tried directly; the program is run as a user runs it, its peak memory
// measured.
#include "PeakMemory.h"
#include "ScriptedServer.h"
#include "TestFiles.h"
#include "TestGzip.h"
#include "UpdaterProcess.h"

#include "net/CDownloader.h"
#include "upgrade/CListFetch.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <functional>
#include <memory>

namespace {

using Reply = ScriptedServer::Reply;
using After = ScriptedServer::Reply::After;

constexpr int kRetryUnitMs = 1;
constexpr int kDeliveryTimeoutMs = 20000;
constexpr qint64 kRange = 8192;
constexpr qint64 kHugeLength = 300LL * 1024 * 1024;
constexpr qint64 kMemoryLimit = 64 * 1024;
constexpr qint64 kListed = 10;
constexpr qint64 kAnnouncedFile = 53687091200LL;
// What a stopped body may still have cost the server: its socket's buffers and the client's
// receive buffer, far below what it would have sent (ScriptedServer::kEndlessCap).
constexpr qint64 kMostSentAfterStop = 16 * 1024 * 1024;
// A gzip body several hundred times smaller than the list it unpacks into, which is larger
// than a list may be.
constexpr int kBombDecoded = 100 * 1024 * 1024;
// The program's peak resident memory in every hostile run. A list is held whole up to its
// cap (64 MiB) while it grows; before the cap, a 260 MB list peaked at 1.44 GB.
constexpr long kMostPeakKiB = 240 * 1024;

QByteArray Sha256Hex(const QByteArray &bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex();
}

// The head of a 206 for the first kRange bytes of a long resource.
QByteArray PartialHead(const QByteArray &more)
{
    return "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-" +
           QByteArray::number(kRange - 1) + "/400000000\r\n" + more + "\r\n";
}

} // namespace

class TestBodyBounds : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void hostileLength_data();
    void hostileLength();
    void hostileUpgrade_data();
    void hostileUpgrade();

private:
    std::unique_ptr<QTemporaryDir> m_dir;
};

void TestBodyBounds::init()
{
    CDownloader::SetRetryWaitUnit(kRetryUnitMs);
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
}

void TestBodyBounds::hostileLength_data()
{
    QTest::addColumn<QString>("request"); // range, memory, digest (a bound that always holds)
    QTest::addColumn<qint64>("asked");    // the range's length, the memory limit, the size
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<int>("after");
    QTest::addColumn<QString>("error");

    const QByteArray huge = "Content-Length: " + QByteArray::number(kHugeLength) + "\r\n";
    const QByteArray chunked = "Transfer-Encoding: chunked\r\n";
    const QByteArray ok = "HTTP/1.1 200 OK\r\n";
    const int endless = int(After::Endless);
    const int close = int(After::Close);
    const QString rangeLonger = QStringLiteral("the range answer holds more than 8192 bytes");
    const QString cannotMatch =
        QStringLiteral(": a longer body cannot match its SHA-256, so fetching it again is "
                       "pointless");

    QTest::newRow("range, Content-Length 300 MiB")
        << "range" << kRange << PartialHead(huge) << endless
        << QStringLiteral("the range answer announces 314572800 bytes, not 8192");
    QTest::newRow("range, chunked without end")
        << "range" << kRange << PartialHead(chunked) << endless << rangeLonger;
    QTest::newRow("range, unannounced until the close")
        << "range" << kRange
        << PartialHead("Connection: close\r\n") + QByteArray(4 * 1024 * 1024, 'r') << close
        << rangeLonger;
    QTest::newRow("range, multipart/byteranges")
        << "range" << kRange
        << PartialHead("Content-Type: multipart/byteranges; boundary=B\r\n" + huge) << endless
        << QStringLiteral(
               "the server's range answer is multipart/byteranges, not the one range asked for");
    QTest::newRow("memory, Content-Length 300 MiB")
        << "memory" << kMemoryLimit << ok + huge + "\r\n"
        << endless
        << QStringLiteral("the server announces 314572800 bytes, more than 65536 held in memory");
    QTest::newRow("memory, chunked without end")
        << "memory" << kMemoryLimit << ok + chunked + "\r\n"
        << endless
        << QStringLiteral("body of more than 65536 bytes is too large to hold in memory");
    const QByteArray bomb = TestGzip::Gzip(QByteArray(8 * 1024 * 1024, '\n'));
    QTest::newRow("memory, gzip bomb counted decoded")
        << "memory" << kMemoryLimit << ScriptedServer::Whole(bomb, "Content-Encoding: gzip\r\n")
        << close
        << QStringLiteral(
               "body of more than 65536 bytes (decoded from gzip) is too large to hold in memory");
    QTest::newRow("digest entry, announced 50 GB")
        << "digest" << kListed
        << ok + "Content-Length: " + QByteArray::number(kAnnouncedFile) + "\r\n\r\n"
        << endless
        << QStringLiteral("the server announces 53687091200 bytes, the file list says 10") +
               cannotMatch;
    QTest::newRow("digest entry, chunked one byte too long")
        << "digest" << kListed << ok + chunked + "\r\nb\r\n0123456789a\r\n0\r\n\r\n"
        << close
        << QStringLiteral("more than 10 bytes received, the file list says 10") + cannotMatch;
    QTest::newRow("digest entry of size 0, chunked without end")
        << "digest" << qint64(0) << ok + chunked + "\r\n"
        << endless
        << QStringLiteral("more than 0 bytes received, the file list says 0") + cannotMatch;
}

// Each answer is refused with a line that says what it did, keeps no byte past what was asked
// (none at all when the excess was announced), costs the server little of what it would have
// sent, and is asked for once: a longer answer would come again.
void TestBodyBounds::hostileLength()
{
    QFETCH(QString, request);
    QFETCH(qint64, asked);
    QFETCH(QByteArray, reply);
    QFETCH(int, after);
    QFETCH(QString, error);

    if (reply.contains("Content-Encoding: gzip") && !TestGzip::CurlDecodes())
        QSKIP("this libcurl is built without zlib: it decodes no compressed body");

    ScriptedServer server;
    QVERIFY(server.Listen());
    server.Script("/f", {{reply, After(after)}});
    QFile file(m_dir->filePath("f"));
    QVERIFY(file.open(QIODevice::ReadWrite));
    QBuffer buffer;
    QVERIFY(buffer.open(QIODevice::ReadWrite));

    CDownloader downloader;
    bool done = false;
    QString outcome;
    qint64 inMemory = -1;
    QStringList retries;
    QObject context;
    QObject::connect(&downloader, &CDownloader::DataReadyRead, &context,
                     [&](const QByteArray *data) {
                         done = true;
                         outcome = downloader.ErrorString();
                         inMemory = data->size();
                     });
    QObject::connect(&downloader, &CDownloader::Retrying, &context,
                     [&](int, const QString &, const QString &reason) { retries << reason; });
    const QString url = server.Url("/f");
    qint64 kept = 0;
    if (request == QLatin1String("range")) {
        downloader.DownloadRange(url, &buffer, 0, asked);
    } else if (request == QLatin1String("memory")) {
        downloader.Download(url, nullptr, asked);
    } else {
        downloader.Download(url, &file, asked, CDownloader::Bound::Always);
    }
    QVERIFY(QTest::qWaitFor([&] { return done; }, kDeliveryTimeoutMs));
    if (request == QLatin1String("range"))
        kept = buffer.size();
    else if (request == QLatin1String("memory"))
        kept = inMemory;
    else
        kept = (file.flush(), file.size());

    QCOMPARE(outcome, error);
    QVERIFY2(retries.isEmpty(), qPrintable(retries.join('\n')));
    QCOMPARE(server.Requests("/f"), 1);
    QVERIFY2(kept <= asked, qPrintable(QString::number(kept)));
    // An excess the head announced is refused before the body's first byte.
    if (reply.contains("Content-Length") && !reply.contains("Content-Encoding"))
        QCOMPARE(kept, qint64(0));
    QVERIFY2(server.EndlessSent() < kMostSentAfterStop,
             qPrintable(QString::number(server.EndlessSent())));
}

void TestBodyBounds::hostileUpgrade_data()
{
    QTest::addColumn<QByteArray>("list");  // the list's raw answer
    QTest::addColumn<QByteArray>("path");  // the request the upgrade stops at
    QTest::addColumn<QByteArray>("reply"); // the answer to it, when it is not the list
    QTest::addColumn<QString>("stop");     // after "Upgrade stopped: <url>: "

    const QByteArray ten = "0123456789";
    const QByteArray ok = "HTTP/1.1 200 OK\r\n";
    // Such a body may be an older release's file that a cache in between still holds: it is
    // asked for once more, past caches, and bound the same way.
    const QString cannotMatch =
        QStringLiteral(": a longer body cannot match its SHA-256, so fetching it again is "
                       "pointless, also when fetched past caches: a cache between here and the "
                       "server may hold an older release and need purging");
    QTest::newRow("digest entry of 10 bytes announced as 50 GB")
        << ScriptedServer::Whole("Ver=1.1.1\r\n+=a.dat=10=" + Sha256Hex(ten) + "\r\n")
        << QByteArray("/rel/a.dat")
        << ok + "Content-Length: " + QByteArray::number(kAnnouncedFile) + "\r\n\r\n"
        << QStringLiteral("the server announces 53687091200 bytes, the file list says 10") +
               cannotMatch;
    QTest::newRow("empty digest entry answered chunked without end")
        << ScriptedServer::Whole("Ver=1.1.1\r\n+=user-notes.txt=0=" + Sha256Hex({}) + "\r\n")
        << QByteArray("/rel/user-notes.txt") << ok + "Transfer-Encoding: chunked\r\n\r\n"
        << QStringLiteral("more than 0 bytes received, the file list says 0") + cannotMatch;
    // Last: the children's peak is the largest any of them reached.
    const QByteArray bomb = TestGzip::Gzip("Ver=1.1.1\r\n" + QByteArray(kBombDecoded, '\n'));
    QTest::newRow("gzip list unpacking past the cap")
        << ScriptedServer::Whole(bomb, "Content-Encoding: gzip\r\n") << QByteArray("/rel/list.txt")
        << QByteArray()
        << QStringLiteral("body of more than %1 bytes (decoded from gzip) is too large to hold "
                          "in memory")
               .arg(CListFetch::kMaxListBytes);
}

// The program stops with one line, installs nothing, asks once (a file with a digest once more
// past caches), and its memory stays bounded however much the server announces or the list
// unpacks into.
void TestBodyBounds::hostileUpgrade()
{
    QFETCH(QByteArray, list);
    QFETCH(QByteArray, path);
    QFETCH(QByteArray, reply);
    QFETCH(QString, stop);

    if (list.contains("Content-Encoding: gzip") && !TestGzip::CurlDecodes())
        QSKIP("this libcurl is built without zlib: it decodes no compressed body");

    const QString install = m_dir->filePath("install");
    const QString tmp = m_dir->filePath("tmp");
    QVERIFY(QDir().mkpath(install));
    QVERIFY(QDir().mkpath(tmp));
    QVERIFY(WriteFile(install + "/user-notes.txt", "the user's own words"));
    const Tree before = Installed(install);

    ScriptedServer server;
    QVERIFY(server.Listen());
    server.Script("/rel/list.txt", {{list, After::Close}});
    if (!reply.isEmpty())
        server.Script(path, {{reply, After::Endless}});
    const Run run = RunUpdater(install, tmp, {server.Url("/rel/list.txt")});
    QVERIFY2(run.finished, qPrintable(run.log));
    QCOMPARE(run.exitCode, 1);
    const QString line = QStringLiteral("Upgrade stopped: %1: %2\n").arg(server.Url(path), stop);
    QVERIFY2(run.log.contains(line), qPrintable(run.log));
    const bool pastCaches = stop.contains(QLatin1String("also when fetched past caches"));
    QCOMPARE(server.Requests(path), pastCaches ? 2 : 1);
    if (pastCaches)
        QVERIFY(server.Heads(path).constLast().contains("\r\nCache-Control: no-cache"));
    QCOMPARE(Installed(install), before);
    QVERIFY2(server.EndlessSent() < kMostSentAfterStop,
             qPrintable(QString::number(server.EndlessSent())));
#ifdef Q_OS_LINUX
    // The largest resident size any waited-for child of this process reached.
    const qint64 peakKiB = PeakMemory::ChildrenPeakKiB();
    QVERIFY(peakKiB >= 0);
    qInfo("peak resident memory of the program so far: %lld KiB", peakKiB);
    if (kMemoryBoundsApply)
        QVERIFY2(peakKiB < kMostPeakKiB, qPrintable(QStringLiteral("peak %1 KiB").arg(peakKiB)));
#endif
}

QTEST_GUILESS_MAIN(TestBodyBounds)
#include "tst_bodybounds.moc"
