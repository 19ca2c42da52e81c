#include "listformat/CChunker.h"
#include "listformat/ChunkMap.h"

#include <QBuffer>
#include <QRandomGenerator>
#include <QtEndian>
#include <QtTest>

#include <vector>

namespace {

using ChunkMap::Chunk;

QByteArray RandomBytes(int size, quint32 seed)
{
    QRandomGenerator generator(seed);
    QByteArray bytes(size, Qt::Uninitialized);
    generator.fillRange(reinterpret_cast<quint32 *>(bytes.data()), size / 4);
    return bytes;
}

// Where the chunker ends chunks, as offsets into bytes, fed in pieces of the given size.
std::vector<qint64> Ends(const QByteArray &bytes, int piece)
{
    std::vector<qint64> ends;
    CChunker chunker;
    const auto *data = reinterpret_cast<const uchar *>(bytes.constData());
    qint64 fed = 0;
    while (fed < bytes.size()) {
        const qint64 size = qMin<qint64>(piece, bytes.size() - fed);
        qint64 at = 0;
        while (at < size) {
            const qint64 end = chunker.FindEnd(data + fed + at, size - at);
            if (end < 0)
                break;
            at += end;
            ends.push_back(fed + at);
        }
        fed += size;
    }
    if (chunker.Pending() > 0)
        ends.push_back(bytes.size());
    return ends;
}

QByteArray IndexOf(const QByteArray &map)
{
    return map.left(int(ChunkMap::IndexSize(map).value_or(0)));
}

} // namespace

// A device that gives good bytes up to a point and then fails, as a disk can.
class FailingDevice : public QIODevice
{
public:
    explicit FailingDevice(qint64 goodBytes) : m_good(goodBytes) { open(QIODevice::ReadOnly); }

protected:
    qint64 readData(char *data, qint64 maxSize) override
    {
        if (m_given >= m_good) {
            setErrorString(QStringLiteral("Input/output error"));
            return -1;
        }
        const qint64 size = qMin(maxSize, m_good - m_given);
        memset(data, 'x', size_t(size));
        m_given += size;
        return size;
    }
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    qint64 m_good = 0;
    qint64 m_given = 0;
};

class TestChunkMap : public QObject
{
    Q_OBJECT

private slots:
    void knownEnds_data();
    void knownEnds();
    void endsSurviveAnEdit_data();
    void endsSurviveAnEdit();
    void mapRoundTrip();
    void mapRefused_data();
    void mapRefused();
    void groupRefused();
    void firstRead_data();
    void firstRead();
    void readFails_data();
    void readFails();
    void stopped();
};

// The ends are part of the published format: a change here strands every map already out.
void TestChunkMap::knownEnds_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<std::vector<qint64>>("ends");

    QTest::newRow("empty") << QByteArray() << std::vector<qint64>{};
    QTest::newRow("shorter than the least chunk")
        << QByteArray(500, 'a') << std::vector<qint64>{500};
    QTest::newRow("zeros end at the largest size")
        << QByteArray(20000, '\0') << std::vector<qint64>{8192, 16384, 20000};
    QTest::newRow("random") << RandomBytes(20000, 7)
                            << std::vector<qint64>{2063,  3935,  6794,  8987, 11480,
                                                   13917, 16624, 18933, 20000};
}

void TestChunkMap::knownEnds()
{
    QFETCH(QByteArray, bytes);
    QFETCH(std::vector<qint64>, ends);
    const std::vector<qint64> found = Ends(bytes, int(bytes.size() + 1));
    QCOMPARE(found, ends);
    // Any split of the stream gives the same ends.
    for (int piece : {1, 7, 4096})
        QCOMPARE(Ends(bytes, piece), found);
}

void TestChunkMap::endsSurviveAnEdit_data()
{
    QTest::addColumn<int>("at");
    QTest::addColumn<int>("removed");
    QTest::addColumn<QByteArray>("inserted");

    QTest::newRow("insert") << 300000 << 0 << RandomBytes(1000, 3);
    QTest::newRow("remove") << 300000 << 777 << QByteArray();
    QTest::newRow("overwrite") << 300000 << 5000 << RandomBytes(5000, 4);
    QTest::newRow("at the start") << 0 << 0 << QByteArray("x");
}

void TestChunkMap::endsSurviveAnEdit()
{
    QFETCH(int, at);
    QFETCH(int, removed);
    QFETCH(QByteArray, inserted);
    const QByteArray before = RandomBytes(1 << 20, 11);
    QByteArray after = before;
    after.replace(at, removed, inserted);
    const qint64 shift = inserted.size() - removed;

    const std::vector<qint64> old = Ends(before, 65536);
    const std::vector<qint64> now = Ends(after, 65536);
    // Every end well behind the edit is found again, shifted by the edit's length.
    qint64 kept = 0;
    qint64 beyond = 0;
    for (qint64 end : old) {
        if (end < at + removed + CChunker::kMaxSize * 2)
            continue;
        ++beyond;
        kept += std::find(now.begin(), now.end(), end + shift) != now.end();
    }
    QVERIFY(beyond > 100);
    QCOMPARE(kept, beyond);
    // Sizes stay between the bounds, close to the average.
    qint64 previous = 0;
    for (size_t i = 0; i + 1 < now.size(); ++i) {
        QVERIFY(now[i] - previous >= CChunker::kMinSize);
        QVERIFY(now[i] - previous <= CChunker::kMaxSize);
        previous = now[i];
    }
    const double average = double(after.size()) / double(now.size());
    QVERIFY2(average > 1500 && average < 3000, qPrintable(QString::number(average)));
}

void TestChunkMap::mapRoundTrip()
{
    // Longer than several of the blocks the map is made from.
    const QByteArray bytes = RandomBytes(13 << 20, 5) + QByteArray(100000, 'z');
    const ChunkMap::Chunks chunks = ChunkMap::OfBytes(bytes);
    QVERIFY(chunks.error.isEmpty());
    QCOMPARE(chunks.size, qint64(bytes.size()));
    QCOMPARE(chunks.sha256, QCryptographicHash::hash(bytes, QCryptographicHash::Sha256));
    // Each chunk ends where the chunker ends it and carries its own bytes' digest.
    const std::vector<qint64> ends = Ends(bytes, 65536);
    QCOMPARE(chunks.chunks.size(), ends.size());
    qint64 start = 0;
    for (size_t i = 0; i < ends.size(); ++i) {
        QCOMPARE(qint64(chunks.chunks[i].length), ends[i] - start);
        const QByteArray digest = QCryptographicHash::hash(
            bytes.mid(int(start), int(ends[i] - start)), QCryptographicHash::Sha256);
        QCOMPARE(chunks.chunks[i].hash, qFromLittleEndian<quint64>(digest.constData()));
        start = ends[i];
    }
    QVERIFY(chunks.groups.size() > 3);

    const QByteArray map = ChunkMap::Write(chunks);
    const QByteArray digest = ChunkMap::Digest(map);
    QCOMPARE(digest.size(), 32);
    QCOMPARE(ChunkMap::FileName(digest).size(), 64);

    // A client that reads only the index, then each group on its own.
    const ChunkMap::Index index = ChunkMap::ReadIndex(IndexOf(map), digest, bytes.size());
    QVERIFY2(index.why.isEmpty(), qPrintable(index.why));
    QCOMPARE(index.chunkCount, qint64(chunks.chunks.size()));
    QCOMPARE(index.groups.size(), chunks.groups.size());
    std::vector<Chunk> read;
    qint64 offset = 0;
    for (const ChunkMap::Group &group : index.groups) {
        QCOMPARE(group.offset, offset);
        const auto entries = ChunkMap::ReadGroup(
            map.mid(int(group.entriesAt), int(group.chunks * ChunkMap::kChunkEntrySize)), group);
        QVERIFY(entries);
        read.insert(read.end(), entries->begin(), entries->end());
        offset += group.bytes;
    }
    QCOMPARE(offset, qint64(bytes.size()));
    QVERIFY(read == chunks.chunks);
    // The local side, which skips the file's digest, finds the same chunks and groups.
    QBuffer installed;
    installed.setData(bytes);
    QVERIFY(installed.open(QIODevice::ReadOnly));
    const ChunkMap::Chunks again = ChunkMap::Of(installed, ChunkMap::FileDigest::Skip);
    QVERIFY(again.sha256.isEmpty());
    QCOMPARE(again.size, qint64(bytes.size()));
    QVERIFY(again.chunks == chunks.chunks);
    QCOMPARE(again.groups.size(), index.groups.size());
    for (size_t i = 0; i < again.groups.size(); ++i)
        QCOMPARE(again.groups[i].digest, index.groups[i].digest);
}

void TestChunkMap::mapRefused_data()
{
    QTest::addColumn<int>("flip");     // a byte of the map changed; -1: none
    QTest::addColumn<int>("keep");     // bytes of the index given; -1: all
    QTest::addColumn<int>("sizeDiff"); // the listed size's difference from the file's
    QTest::addColumn<QString>("why");

    const QString digest = QStringLiteral("its chunk map does not match its digest");
    const QString damaged = QStringLiteral("its chunk map is damaged");
    QTest::newRow("whole") << -1 << -1 << 0 << QString();
    QTest::newRow("a group's digest changed") << ChunkMap::kHeaderSize + 10 << -1 << 0 << digest;
    QTest::newRow("the file size changed") << 9 << -1 << 0 << digest;
    QTest::newRow("other chunk sizes") << 17 << -1 << 0 << damaged;
    QTest::newRow("another format") << 0 << -1 << 0 << damaged;
    QTest::newRow("index cut short") << -1 << ChunkMap::kHeaderSize + 5 << 0 << damaged;
    QTest::newRow("header cut short") << -1 << 20 << 0 << damaged;
    QTest::newRow("listed size differs")
        << -1 << -1 << 1 << QStringLiteral("its chunk map is of a file of another size");
}

void TestChunkMap::mapRefused()
{
    QFETCH(int, flip);
    QFETCH(int, keep);
    QFETCH(int, sizeDiff);
    QFETCH(QString, why);
    const QByteArray bytes = RandomBytes(1 << 20, 9);
    const QByteArray map = ChunkMap::Write(ChunkMap::OfBytes(bytes));
    const QByteArray digest = ChunkMap::Digest(map);
    QByteArray head = IndexOf(map);
    if (flip >= 0)
        head[flip] = char(head[flip] ^ 0x01);
    if (keep >= 0)
        head.truncate(keep);
    const ChunkMap::Index index = ChunkMap::ReadIndex(head, digest, bytes.size() + sizeDiff);
    QCOMPARE(index.why, why);
    QCOMPARE(index.groups.empty(), !why.isEmpty());
}

void TestChunkMap::groupRefused()
{
    const QByteArray map = ChunkMap::Write(ChunkMap::OfBytes(RandomBytes(1 << 20, 13)));
    const ChunkMap::Index index = ChunkMap::ReadIndex(IndexOf(map), ChunkMap::Digest(map), 1 << 20);
    QVERIFY(index.groups.size() >= 2);
    const ChunkMap::Group &group = index.groups[1];
    const QByteArray entries =
        map.mid(int(group.entriesAt), int(group.chunks * ChunkMap::kChunkEntrySize));
    QVERIFY(ChunkMap::ReadGroup(entries, group));
    QByteArray changed = entries;
    changed[3] = char(changed[3] ^ 0x40);
    QVERIFY(!ChunkMap::ReadGroup(changed, group));
    QVERIFY(!ChunkMap::ReadGroup(entries.left(entries.size() - 1), group));
    // Another group's entries are not this group's.
    const ChunkMap::Group &first = index.groups[0];
    QVERIFY(!ChunkMap::ReadGroup(
        map.mid(int(first.entriesAt), int(first.chunks * ChunkMap::kChunkEntrySize)), group));
}

void TestChunkMap::firstRead_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::newRow("64 KiB of noise") << RandomBytes(64 * 1024, 1);
    QTest::newRow("1 MiB of noise") << RandomBytes(1024 * 1024, 2);
    QTest::newRow("1 MiB of zeros") << QByteArray(1024 * 1024, '\0');
    QTest::newRow("16 MiB of noise") << RandomBytes(16 * 1024 * 1024, 3);
}

// The first request gets a small map whole and a large map's index whole, at a small cost;
// no true index is longer than the most a file of its size allows.
void TestChunkMap::firstRead()
{
    QFETCH(QByteArray, bytes);
    const QByteArray map = ChunkMap::Write(ChunkMap::OfBytes(bytes));
    const qint64 index = *ChunkMap::IndexSize(map);
    const qint64 first = ChunkMap::FirstRead(bytes.size());
    QVERIFY(first <= 64 * 1024);
    if (map.size() <= 16 * 1024)
        QVERIFY2(first >= map.size(),
                 qPrintable(QStringLiteral("%1 < %2").arg(first).arg(map.size())));
    else
        QVERIFY2(first >= index && first <= 2 * index + 1024,
                 qPrintable(QStringLiteral("%1 against %2").arg(first).arg(index)));
    QVERIFY(index <= ChunkMap::MostIndexSize(bytes.size()));
}

void TestChunkMap::readFails_data()
{
    QTest::addColumn<qint64>("goodBytes");
    QTest::newRow("at once") << qint64(0);
    QTest::newRow("in the first block") << qint64(100000);
    QTest::newRow("after several blocks") << qint64(10 << 20);
}

// A file that cannot be read to its end has no map and no digest: never those of a part.
void TestChunkMap::readFails()
{
    QFETCH(qint64, goodBytes);
    FailingDevice device(goodBytes);
    const ChunkMap::Chunks chunks = ChunkMap::Of(device);
    QCOMPARE(chunks.error, QStringLiteral("Input/output error"));
}

// A read told to stop (by another thread) ends at the next block, with no map and no digest.
void TestChunkMap::stopped()
{
    const std::atomic<bool> stop{true};
    FailingDevice device(64 << 20);
    const ChunkMap::Chunks chunks = ChunkMap::Of(device, ChunkMap::FileDigest::Take, &stop);
    QCOMPARE(chunks.error, QStringLiteral("stopped"));
    QVERIFY(chunks.chunks.empty());
    QVERIFY(chunks.sha256.isEmpty());
}

QTEST_APPLESS_MAIN(TestChunkMap)
#include "tst_chunkmap.moc"
