// What a transfer by chunk map costs at its worst: it ends for files of any size, and answers
// longer than asked for cost it the delta, never memory.
#include "NginxServer.h"
#include "PeakMemory.h"
#include "ScriptedServer.h"
#include "TestFiles.h"
#include "TestHttpServer.h"
#include "UpdaterProcess.h"

#include "listformat/ChunkMap.h"
#include "net/CDownloader.h"
#include "upgrade/CChunkCatalogue.h"
#include "upgrade/CDeltaFetch.h"
#include "upgrade/DeltaPlan.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QtTest>

#include <functional>
#include <memory>

namespace {

constexpr qint64 kKiB = 1024;
constexpr qint64 kMiB = 1024 * 1024;

// The updater's own memory (Qt, libcurl, OpenSSL; about 40 MiB) with the delta's 8 MiB of
// buffers and room to spare, far below the 256 MiB a hostile answer below offers.
constexpr qint64 kMostMemory = 128 * kMiB;

// Random bytes fast enough for hundreds of MiB: word w of a block is splitmix64 of the
// block's seed and w, so that any block can be made alone.
quint64 SplitMix(quint64 x)
{
    x += 0x9E3779B97F4A7C15ULL;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
    return x ^ (x >> 31);
}

QByteArray RandomBlock(qint64 size, quint64 seed)
{
    QByteArray bytes(int(size), Qt::Uninitialized);
    const qint64 words = size / 8;
    auto *out = reinterpret_cast<quint64 *>(bytes.data());
    for (qint64 w = 0; w < words; ++w)
        out[w] = SplitMix(seed * 0x100000001B3ULL + quint64(w));
    for (qint64 at = words * 8; at < size; ++at)
        bytes[int(at)] = char(SplitMix(seed + quint64(at)));
    return bytes;
}

// A file of size bytes, made of 1 MiB blocks whose seeds seedOf gives by block number.
bool WriteRandomFile(const QString &path, qint64 size, const std::function<quint64(qint64)> &seedOf)
{
    if (!QDir().mkpath(QFileInfo(path).path()))
        return false;
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    for (qint64 block = 0; block * kMiB < size; ++block) {
        const QByteArray bytes = RandomBlock(qMin(kMiB, size - block * kMiB), seedOf(block));
        if (file.write(bytes) != bytes.size())
            return false;
    }
    return true;
}

QByteArray Sha256Of(const QString &path)
{
    QFile file(path);
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!file.open(QIODevice::ReadOnly) || !hash.addData(&file))
        return {};
    return hash.result();
}

QByteArray Hex(const QByteArray &bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex();
}

QByteArray Edited(QByteArray bytes, qint64 at, qint64 length, quint64 seed)
{
    return bytes.replace(int(at), int(length), RandomBlock(length, seed));
}

} // namespace

class TestDeltaBounds : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void hostileLengths_data();
    void hostileLengths();
    void stalled_data();
    void stalled();
    void bigFile_data();
    void bigFile();

private:
    QString Path(const QString &relative) const { return m_dir->filePath(relative); }

    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_release;
    QString m_install;
    QString m_tmp;
};

void TestDeltaBounds::init()
{
    m_dir = TestFolder({"srv/rel", "install", "tmp"});
    QVERIFY(m_dir);
    NginxServer::OpenToWorkers(m_dir->path());
    m_release = Path("srv/rel");
    m_install = Path("install");
    m_tmp = Path("tmp");
}

void TestDeltaBounds::hostileLengths_data()
{
    QTest::addColumn<QString>("where");
    QTest::addColumn<bool>("announced");

    for (const char *where : {"map head", "map groups", "file range"}) {
        QTest::newRow(qPrintable(QStringLiteral("%1, announced").arg(where)))
            << QString::fromLatin1(where) << true;
        QTest::newRow(qPrintable(QStringLiteral("%1, chunked").arg(where)))
            << QString::fromLatin1(where) << false;
    }
}

// A 206 with the Content-Range asked for, and then a body that does not end: announced as
// 1 GiB, or chunked. The updater takes no more than it asked for, fetches the file whole, and
// its memory stays bounded.
void TestDeltaBounds::hostileLengths()
{
    QFETCH(QString, where);
    QFETCH(bool, announced);

    // A file whose map is read from its index on, and one whose map comes whole.
    const bool fileRange = where == QLatin1String("file range");
    const qint64 size = fileRange ? kMiB : 4 * kMiB;
    QCOMPARE(ChunkMap::FirstReadIsWhole(size), fileRange);
    const QByteArray before = RandomBlock(size, 1);
    const QByteArray after = Edited(before, size / 2, 64 * kKiB, 2);
    const QByteArray map = ChunkMap::Write(ChunkMap::OfBytes(after));
    const QByteArray mapPath =
        "/.tarvonix-maps/" + ChunkMap::FileName(ChunkMap::Digest(map)).toLatin1();
    const QByteArray list = "Ver=1.1.1\r\n+=big.bin=" + QByteArray::number(after.size()) + '=' +
                            Hex(after) + '=' + mapPath.mid(16) + "\r\n";
    QVERIFY(WriteFile(m_install + "/big.bin", before));

    const auto hostile = [announced](qint64 total) {
        return ScriptedServer::Reply{
            "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes $RANGE/" +
                QByteArray::number(total) + "\r\n" +
                (announced ? "Content-Length: 1073741824\r\n" : "Transfer-Encoding: chunked\r\n") +
                "\r\n",
            ScriptedServer::Reply::After::Endless};
    };
    const qint64 first = ChunkMap::FirstRead(size);
    const ScriptedServer::Reply head{
        ScriptedServer::Whole(map.left(int(first)),
                              "Content-Range: bytes 0-" + QByteArray::number(first - 1) + '/' +
                                  QByteArray::number(map.size()) + "\r\n",
                              "206 Partial Content")};
    ScriptedServer server;
    QVERIFY(server.Listen());
    server.Script("/list.txt", {{ScriptedServer::Whole(list)}});
    if (where == QLatin1String("map head"))
        server.Script(mapPath, {hostile(map.size())});
    else if (where == QLatin1String("map groups"))
        server.Script(mapPath, {head, hostile(map.size())});
    else
        server.Script(mapPath, {{ScriptedServer::Whole(map)}});
    if (fileRange)
        server.Script("/big.bin", {hostile(after.size()), {ScriptedServer::Whole(after)}});
    else
        server.Script("/big.bin", {{ScriptedServer::Whole(after)}});

    Updater updater(m_install, m_tmp);
    updater.Start({server.Url("/list.txt")});
    const PeakMemory memory(updater.Pid());
    const Run run = updater.Wait(120000);
    QVERIFY2(run.finished && run.exitCode == 0, qPrintable(run.log));
    QCOMPARE(ReadFile(m_install + "/big.bin"), after);
    const QString whole = QStringLiteral("big.bin: fetched whole: ");
    QVERIFY2(run.log.contains(fileRange ? whole : whole + "its chunk map cannot be read: "),
             qPrintable(run.log));
    QCOMPARE(server.Requests("/big.bin"), fileRange ? 2 : 1);
    // Every request of the delta asked for an exact range, none longer than 1 MiB.
    for (const QByteArray &path : {mapPath, QByteArray("/big.bin")}) {
        for (const QByteArray &request : server.Heads(path)) {
            const QByteArray range = ScriptedServer::AskedRange(request);
            if (range.isEmpty())
                continue;
            const QList<QByteArray> ends = range.split('-');
            QCOMPARE(ends.size(), 2);
            QVERIFY2(ends.at(1).toLongLong() - ends.at(0).toLongLong() < DeltaPlan::kMaxRange,
                     range.constData());
        }
    }
    const qint64 peak = memory.Bytes();
    qInfo("peak memory of the updater: %lld bytes", peak);
    if (peak < 0)
        QSKIP("the child's peak memory cannot be read here");
    if (!kMemoryBoundsApply)
        QSKIP("a sanitizer's own memory is part of the peak");
    QVERIFY2(peak <= kMostMemory, qPrintable(QStringLiteral("peak %1 bytes").arg(peak)));
}

void TestDeltaBounds::stalled_data()
{
    QTest::addColumn<bool>("cutGroups");
    QTest::newRow("groups read whole") << false;
    QTest::newRow("a group cut between two answers") << true;
}

// The delta's own guard: a file whose transfers leave a group of its map unread (as a cut at
// a fixed length once did) has work left and nothing in flight, and ends with a line instead
// of waiting for ever. Driven there on purpose through the gathering of group ranges.
void TestDeltaBounds::stalled()
{
    QFETCH(bool, cutGroups);

    const QByteArray before = RandomBlock(4 * kMiB, 3);
    const QByteArray after = Edited(before, 3 * kMiB / 2, kMiB, 4);
    const QByteArray map = ChunkMap::Write(ChunkMap::OfBytes(after));
    const QByteArray digest = ChunkMap::Digest(map);
    QVERIFY(WriteFile(m_release + "/big.bin", after));
    QVERIFY(WriteFile(m_release + "/.tarvonix-maps/" + ChunkMap::FileName(digest), map));
    QVERIFY(WriteFile(m_install + "/big.bin", before));
    CChunkCatalogue catalogue(m_install);
    catalogue.Build({"big.bin"});
    QVERIFY(catalogue.ChunkCount() > 0);

    TestHttpServer server;
    server.ServeFolder(m_release);
    QVERIFY(server.Listen());
    CDownloader downloader;
    QFile staging(m_tmp + "/big.bin");
    QVERIFY(staging.open(QIODevice::ReadWrite | QIODevice::Truncate));
    int inFlight = 0;
    const CDeltaFetch::File file{
        QStringLiteral("big.bin"),
        server.Url(QStringLiteral("/big.bin")),
        server.Url(QStringLiteral("/.tarvonix-maps/") + ChunkMap::FileName(digest)),
        after.size(),
        digest,
        true};
    CDeltaFetch delta(&downloader, catalogue, file, &staging, inFlight);
    if (cutGroups) {
        // Pieces of 4 KiB whatever the groups: the changed MiB's groups take about 6 KiB of
        // entries, so one of them lies across a cut.
        delta.SetGroupGatherer([](const std::vector<DeltaPlan::Range> &entries) {
            return DeltaPlan::Coalesce(entries, DeltaPlan::kMaxMapGap, 4 * kKiB);
        });
    }

    QEventLoop loop;
    CDeltaFetch::Outcome outcome = CDeltaFetch::Outcome::Pending;
    QObject::connect(&downloader, &CDownloader::DataReadyRead, &loop, [&] {
        outcome = delta.Received(downloader.DeliveredId());
        if (outcome != CDeltaFetch::Outcome::Pending)
            loop.quit();
    });
    outcome = delta.Start();
    QCOMPARE(outcome, CDeltaFetch::Outcome::Pending);
    QTimer::singleShot(30000, &loop, &QEventLoop::quit);
    loop.exec();

    QCOMPARE(inFlight, 0);
    if (!cutGroups) {
        QCOMPARE(outcome, CDeltaFetch::Outcome::Assembled);
        staging.close();
        QCOMPARE(ReadFile(m_tmp + "/big.bin"), after);
        QVERIFY(delta.FetchedBytes() < after.size() / 2);
        return;
    }
    QCOMPARE(outcome, CDeltaFetch::Outcome::Failed);
    QCOMPARE(delta.Why(), QStringLiteral("big.bin: the transfer by chunk map has work left and "
                                         "nothing in flight (a fault of the updater)"));
}

void TestDeltaBounds::bigFile_data()
{
    QTest::addColumn<QString>("installed");
    QTest::addColumn<QString>("line"); // what the log says of big.bin

    QTest::newRow("first install") << QStringLiteral("nothing") << QString();
    QTest::newRow("mostly changed")
        << QStringLiteral("other bytes")
        << QStringLiteral("big.bin: fetched whole: more than half of it changed\n");
    QTest::newRow("a third changed") << QStringLiteral("a third differs")
                                     << QStringLiteral(" bytes found in the installation\n");
}

// A file of 320 MiB, new or changed, with the map the program's own --sha256 writes: the
// upgrade ends with the right bytes. The guard is generous; it runs in seconds.
void TestDeltaBounds::bigFile()
{
#ifdef Q_OS_WIN
    QSKIP("nginx is a Linux program that Wine cannot run");
#else
    if (!QFile::exists(QLatin1String(NginxServer::kBinary)))
        QSKIP("nginx is missing (package nginx-light)");
    QFETCH(QString, installed);
    QFETCH(QString, line);

    constexpr qint64 kSize = 320 * kMiB;
    constexpr qint64 kBlocks = kSize / kMiB;
    QElapsedTimer clock;
    clock.start();
    QVERIFY(WriteRandomFile(m_release + "/big.bin", kSize, [](qint64 block) { return block; }));
    if (installed == QLatin1String("other bytes")) {
        QVERIFY(WriteRandomFile(m_install + "/big.bin", kSize,
                                [](qint64 block) { return kBlocks + block; }));
    } else if (installed == QLatin1String("a third differs")) {
        QVERIFY(WriteRandomFile(m_install + "/big.bin", kSize, [](qint64 block) {
            return block < kBlocks / 3 ? kBlocks + block : block;
        }));
    }
    const Run written =
        RunUpdater(m_install, m_tmp, {"--sha256", m_release, m_release + "/list.txt"});
    QVERIFY2(written.finished && written.exitCode == 0, qPrintable(written.log));
    QVERIFY(ReadFile(m_release + "/list.txt").contains("=big.bin=" + QByteArray::number(kSize)));
    qInfo("release written in %lld ms", clock.elapsed());

    NginxServer nginx;
    QVERIFY2(nginx.Start(Path("srv")), qPrintable(nginx.Error()));
    clock.restart();
    Updater updater(m_install, m_tmp);
    updater.Start({nginx.Url("/rel/list.txt")});
    const Run run = updater.Wait(300000);
    QVERIFY2(run.finished && run.exitCode == 0, qPrintable(run.log));
    qInfo("upgraded in %lld ms", clock.elapsed());
    QCOMPARE(Sha256Of(m_install + "/big.bin"), Sha256Of(m_release + "/big.bin"));
    if (line.isEmpty())
        QVERIFY2(!run.log.contains(QLatin1String("big.bin:")), qPrintable(run.log));
    else
        QVERIFY2(run.log.contains(line), qPrintable(run.log));

    // Nothing installed: no map is asked for. Otherwise each of its reads is a range of at
    // most 1 MiB.
    const QStringList paths = nginx.RequestedPaths();
    const QStringList ranges = nginx.RequestRanges();
    int mapReads = 0;
    const QRegularExpression bounds(QStringLiteral("^bytes=(\\d+)-(\\d+)$"));
    for (int i = 0; i < paths.size(); ++i) {
        if (!paths.at(i).contains(QLatin1String(ChunkMap::kFolder)))
            continue;
        ++mapReads;
        const QRegularExpressionMatch match = bounds.match(ranges.value(i));
        QVERIFY2(match.hasMatch(), qPrintable(ranges.value(i)));
        QVERIFY2(match.captured(2).toLongLong() - match.captured(1).toLongLong() <
                     DeltaPlan::kMaxRange,
                 qPrintable(ranges.value(i)));
    }
    QCOMPARE(mapReads > 0, installed != QLatin1String("nothing"));
    if (installed == QLatin1String("a third differs"))
        QVERIFY(nginx.BytesSent() < kSize / 2);
#endif
}

QTEST_GUILESS_MAIN(TestDeltaBounds)
#include "tst_deltabounds.moc"
