/*
 * Tests delta upgrades at three levels: planning which byte ranges to copy or fetch, indexing the
 * chunks of installed files, and running the updater as a separate process against a local HTTP
 * server. The lower tests call DeltaPlan and CChunkCatalogue directly with hand-made chunks or
 * random files. The upper ones write an older file into the install folder and a newer one into a
 * release with list.txt and chunk maps, run the updater, then compare the installed bytes and read
 * the log and the server's request records to see how they got there. init() must run first, since
 * the paths the tests use lie in the temporary folder it creates. Test content comes from seeded
 * generators, so a failing run can be repeated with the same bytes.
 */
#include "NginxServer.h"
#include "ScriptedServer.h"
#include "TestFiles.h"
#include "TestHttpServer.h"
#include "UpdaterProcess.h"

#include "listformat/ChunkMap.h"
#include "trust/Sha256.h"
#include "upgrade/CChunkCatalogue.h"
#include "upgrade/DeltaPlan.h"
#include "upgrade/KeptList.h"

#include <QCryptographicHash>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QtTest>

#include <memory>
#include <numeric>
#include <vector>

using DeltaPlan::Copy;
using DeltaPlan::Range;

namespace {

// Typed qint64 so that products such as 300 * kKiB have that type too: a test data row must stream
// exactly the type its column was declared with, and mostFetched is a qint64 column.
constexpr qint64 kKiB = 1024;
constexpr qint64 kMiB = 1024 * 1024;

// Release-like bytes: runs of random data, text and zeros.
QByteArray ReleaseBytes(qint64 size, quint32 seed)
{
    // A seeded generator gives the same sequence on each run, and the random runs below take their
    // own seed from it, so size and seed alone decide the content.
    QRandomGenerator generator(seed);
    QByteArray bytes;
    while (bytes.size() < size) {
        // The upper bound is exclusive, so a run is at least 16 KiB and shorter than 256 KiB.
        const int run = int(generator.bounded(int(16 * kKiB), int(256 * kKiB)));
        switch (generator.bounded(3)) {
        case 0:
            bytes += RandomBytes(run, generator.generate());
            break;
        case 1:
            // A line is at most 24 bytes (5 + up to 10 digits + 9), so run / 40 lines make a text
            // run shorter than run. The size check inside the loop stops the text once enough
            // bytes exist.
            for (int line = 0; bytes.size() < size && line < run / 40; ++line)
                bytes += "line " + QByteArray::number(generator.generate()) + " of text\n";
            break;
        default:
            bytes += QByteArray(run, '\0');
        }
    }
    // The last run may overshoot, so the excess is cut to give exactly size bytes.
    bytes.truncate(int(size));
    return bytes;
}

// One replace serves three kinds of edit: removed equal to the inserted length overwrites in
// place, removed of 0 inserts and shifts all that follows, and an empty inserted deletes. The
// array is taken by value, so the caller's base stays as it was for the next row.
QByteArray Edited(QByteArray bytes, qint64 at, qint64 removed, const QByteArray &inserted)
{
    return bytes.replace(int(at), int(removed), inserted);
}

QByteArray Scattered(QByteArray bytes, int edits, qint64 length, quint32 seed)
{
    for (int i = 0; i < edits; ++i) {
        // Edits are spread evenly, 1000 bytes into equal parts. For 3 MiB and 12 edits the parts
        // are 262144 bytes, so the edits start at 1000, 263144 and so on up to 2884584. edits must
        // not be larger than the size, or the parts become empty and the edits pile up on one
        // place.
        const qint64 at = (bytes.size() / edits) * i + 1000;
        // Each edit has its own seed, so no two of them insert the same bytes, which could
        // otherwise be found as a chunk already present.
        bytes.replace(int(at), int(length), RandomBytes(length, seed + quint32(i)));
    }
    return bytes;
}

// Lower-case hex of the SHA-256, 64 characters, in the form the release lists of these tests carry
// it.
QByteArray Hex(const QByteArray &bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex();
}

// A chunk of the given length whose hash tells it apart from others.
ChunkMap::Chunk ChunkOf(quint32 length, quint64 hash)
{
    return {length, hash};
}

// Chunks found locally: hash -> (file, offset).
DeltaPlan::Lookup LookupIn(const QHash<quint64, QPair<int, qint64>> &local)
{
    // The table is captured by value, so the returned function stays usable after the caller's
    // table is gone. Only the hash is looked up; the chunk's length plays no part, so rows must
    // give different chunks different hashes.
    return [local](const ChunkMap::Chunk &chunk) -> std::optional<DeltaPlan::Source> {
        const auto it = local.constFind(chunk.hash);
        if (it == local.constEnd())
            return std::nullopt;
        return DeltaPlan::Source{it->first, it->second};
    };
}

// Bytes fetched for path, as the updater's log says; -1 when it says nothing of it.
qint64 FetchedBytes(const QString &log, const QString &path)
{
    // The path is escaped because its dots would otherwise match any character. Both counts must
    // be in the log line for it to match, though only the first is returned.
    const QRegularExpression line(QRegularExpression::escape(path) +
                                  QStringLiteral(": (\\d+) bytes fetched, (\\d+) bytes found"));
    const QRegularExpressionMatch match = line.match(log);
    // -1 keeps "no such line" apart from a real count of 0, which is why callers test for at least
    // 0 or more than 0 before comparing with their upper bound.
    return match.hasMatch() ? match.captured(1).toLongLong() : -1;
}

} // namespace

using LocalChunks = QHash<quint64, QPair<int, qint64>>;
// Qt Test stores column values in type-erased form, so these types must be known to the meta-type
// system before addColumn and QFETCH can use them.
Q_DECLARE_METATYPE(std::vector<ChunkMap::Chunk>)
Q_DECLARE_METATYPE(std::vector<Copy>)
Q_DECLARE_METATYPE(std::vector<Range>)

class TestDelta : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls this before each test function and again before each data row, so no row sees
    // files left by another.
    void init();
    void plan_data();
    void plan();
    void coalesce_data();
    void coalesce();
    void gather_data();
    void gather();
    void chunkCatalogue();
    void upgradeShapes_data();
    void upgradeShapes();
    void fallbacks_data();
    void fallbacks();
    void rangeRefused();
    void smallServer();
    void publishedWithMaps_data();
    void publishedWithMaps();

private:
    QString Path(const QString &relative) const { return m_dir->filePath(relative); }
    // Writes the release: files, their maps and list.txt with map digests where withMaps.
    bool WriteRelease(const QHash<QString, QByteArray> &files, bool withMaps = true);
    // Recomputes the map's name from the content, so a test can find, damage or compare the file
    // that WriteRelease or the publisher wrote. It checks neither that the map exists nor that the
    // content is large enough to have one.
    QString MapPath(const QByteArray &content) const;
    // The last accepted list, as an earlier upgrade keeps it, naming these files: only what a
    // list names lends its chunks.
    bool KeepPrevious(const QStringList &paths) const
    {
        // The kept list gives each path a size of 1, whatever the real file holds: what the tests
        // need from it is the names. Save answers with an empty text on success, which becomes
        // true here.
        KeptList::Copy copy;
        copy.url = KeptList::Key(QStringLiteral("http://old.example.com/list.txt"));
        copy.list = "Ver=1.1.1\r\n";
        for (const QString &path : paths)
            copy.list += "+=" + path.toUtf8() + "=1\r\n";
        copy.listValidators.etag = "\"1\"";
        return KeptList::Save(m_install, copy).isEmpty();
    }

    // Owns the whole tree. The three paths below point into it and hold only until the next init()
    // replaces it.
    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_release;
    QString m_install;
    QString m_tmp;
};

void TestDelta::init()
{
    // Assigning a new folder destroys the previous QTemporaryDir and with it, by default, its
    // files. This must come before the Path() calls below, which go through m_dir.
    m_dir = TestFolder({"srv/rel", "install", "tmp"});
    QVERIFY(m_dir);
    NginxServer::OpenToWorkers(m_dir->path());
    m_release = Path("srv/rel");
    m_install = Path("install");
    m_tmp = Path("tmp");
}

// Writes files, maps and list in one pass, one list line per file in the form
// "+=name=size=sha256", with "=map name" added for those that have a map. Failure is passed back
// as false for the caller's QVERIFY, since a QVERIFY in here would leave only this helper and the
// test would go on.
bool TestDelta::WriteRelease(const QHash<QString, QByteArray> &files, bool withMaps)
{
    QByteArray list = "Ver=1.1.1\r\n";
    QStringList names = files.keys();
    // The order of keys in a QHash is unspecified; sorting makes the list the same on each run.
    names.sort();
    for (const QString &name : names) {
        const QByteArray &content = files.value(name);
        if (!WriteFile(m_release + '/' + name, content))
            return false;
        list +=
            "+=" + name.toUtf8() + '=' + QByteArray::number(content.size()) + '=' + Hex(content);
        // Files below kMinFileSize get no map and no map field even with withMaps set, as a small
        // readme beside a large binary shows.
        if (withMaps && content.size() >= ChunkMap::kMinFileSize) {
            const QByteArray map = ChunkMap::Write(ChunkMap::OfBytes(content));
            // A map is stored under a name made from its own digest, so the name in the list also
            // tells the updater what the map's bytes must hash to.
            const QString mapName = ChunkMap::FileName(ChunkMap::Digest(map));
            if (!WriteFile(m_release + '/' + ChunkMap::kFolder + '/' + mapName, map))
                return false;
            list += '=' + mapName.toLatin1();
        }
        list += "\r\n";
    }
    return WriteFile(m_release + "/list.txt", list);
}

QString TestDelta::MapPath(const QByteArray &content) const
{
    const QByteArray map = ChunkMap::Write(ChunkMap::OfBytes(content));
    return m_release + '/' + ChunkMap::kFolder + '/' + ChunkMap::FileName(ChunkMap::Digest(map));
}

void TestDelta::plan_data()
{
    QTest::addColumn<std::vector<ChunkMap::Chunk>>("chunks");
    QTest::addColumn<LocalChunks>("local");
    QTest::addColumn<std::vector<Copy>>("copies");
    QTest::addColumn<std::vector<Range>>("fetches");

    // In the rows below a Copy reads as offset in the new file, source file number, offset in the
    // source, length; a Range reads as offset, length. So {2 * c, 1, 10 * c, 2 * c} fills bytes
    // 8192 to 16383 from file 1 at 40960. Neighbouring chunks become one Copy only when they are
    // also neighbours in the same source file.
    const quint32 c = 4 * kKiB;
    const std::vector<ChunkMap::Chunk> four = {ChunkOf(c, 1), ChunkOf(c, 2), ChunkOf(c, 3),
                                               ChunkOf(c, 4)};
    QTest::newRow("nothing to reuse") << four << QHash<quint64, QPair<int, qint64>>()
                                      << std::vector<Copy>{} << std::vector<Range>{{0, 4 * c}};
    QTest::newRow("all in one file, in order")
        << four
        << QHash<quint64, QPair<int, qint64>>{{1, {0, 0}},
                                              {2, {0, c}},
                                              {3, {0, 2 * c}},
                                              {4, {0, 3 * c}}}
        << std::vector<Copy>{{0, 0, 0, 4 * c}} << std::vector<Range>{};
    QTest::newRow("reused from another file, elsewhere in it")
        << four
        << QHash<quint64, QPair<int, qint64>>{{1, {0, 0}},
                                              {2, {0, c}},
                                              {3, {1, 10 * c}},
                                              {4, {1, 11 * c}}}
        << std::vector<Copy>{{0, 0, 0, 2 * c}, {2 * c, 1, 10 * c, 2 * c}} << std::vector<Range>{};
    QTest::newRow("moved within the file")
        << four << QHash<quint64, QPair<int, qint64>>{{1, {0, 3 * c}}, {2, {0, 0}}}
        << std::vector<Copy>{{0, 0, 3 * c, c}, {c, 0, 0, c}} << std::vector<Range>{{2 * c, 2 * c}};
    // A gap of chunks found locally is fetched along only when it costs less than a request.
    QTest::newRow("a gap wider than a request costs keeps ranges apart")
        << four << QHash<quint64, QPair<int, qint64>>{{2, {0, c}}, {3, {0, 2 * c}}}
        << std::vector<Copy>{{c, 0, c, 2 * c}} << std::vector<Range>{{0, c}, {3 * c, c}};
    // Sits one byte below the cost of a request, so this row and the next, which uses narrow + 1,
    // test both sides of the bound. In the narrow case the middle chunk appears in both results:
    // it is still planned as a copy, while the single fetch of 2 * c + narrow bytes runs across
    // it.
    const quint32 narrow = quint32(DeltaPlan::kRequestBytes - 1);
    QTest::newRow("a gap narrower than a request costs is fetched with its neighbours")
        << std::vector<ChunkMap::Chunk>{ChunkOf(c, 1), ChunkOf(narrow, 2), ChunkOf(c, 3)}
        << QHash<quint64, QPair<int, qint64>>{{2, {0, 5 * c}}}
        << std::vector<Copy>{{c, 0, 5 * c, narrow}} << std::vector<Range>{{0, 2 * c + narrow}};
    QTest::newRow("a gap of exactly a request's cost keeps ranges apart")
        << std::vector<ChunkMap::Chunk>{ChunkOf(c, 1), ChunkOf(narrow + 1, 2), ChunkOf(c, 3)}
        << QHash<quint64, QPair<int, qint64>>{{2, {0, 5 * c}}}
        << std::vector<Copy>{{c, 0, 5 * c, narrow + 1}}
        << std::vector<Range>{{0, c}, {c + narrow + 1, c}};

    // Chunks of 16 KiB: a local run of 80 KiB keeps its neighbours apart.
    std::vector<ChunkMap::Chunk> wide;
    // Of the seven chunks 100 to 106, numbers 101 to 105 are local at their own offsets. They form
    // one copy of 5 * 16 = 80 KiB from 16 KiB on, leaving the first chunk and the last, at 96 KiB,
    // to fetch.
    QHash<quint64, QPair<int, qint64>> middle;
    for (quint64 i = 0; i < 7; ++i) {
        wide.push_back(ChunkOf(16 * kKiB, 100 + i));
        if (i >= 1 && i <= 5)
            middle.insert(100 + i, {0, qint64(i) * 16 * kKiB});
    }
    QTest::newRow("a large gap keeps ranges apart")
        << wide << middle << std::vector<Copy>{{16 * kKiB, 0, 16 * kKiB, 80 * kKiB}}
        << std::vector<Range>{{0, 16 * kKiB}, {96 * kKiB, 16 * kKiB}};

    // 80 chunks of 16 KiB make 1280 KiB with nothing local, so the one missing stretch exceeds 1
    // MiB and is expected as 1 MiB plus the remaining 256 KiB.
    std::vector<ChunkMap::Chunk> long_;
    for (quint64 i = 0; i < 80; ++i)
        long_.push_back(ChunkOf(16 * kKiB, 1000 + i));
    QTest::newRow("a long range is cut")
        << long_ << QHash<quint64, QPair<int, qint64>>() << std::vector<Copy>{}
        << std::vector<Range>{{0, kMiB}, {kMiB, 256 * kKiB}};
}

void TestDelta::plan()
{
    QFETCH(std::vector<ChunkMap::Chunk>, chunks);
    // The alias is needed here: the preprocessor would split QHash<quint64, QPair<int, qint64>> at
    // its commas and pass the macro too many arguments.
    QFETCH(LocalChunks, local);
    QFETCH(std::vector<Copy>, copies);
    QFETCH(std::vector<Range>, fetches);
    const DeltaPlan::Plan plan = DeltaPlan::Make(chunks, LookupIn(local));
    QVERIFY(plan.copies == copies);
    QVERIFY(plan.fetches == fetches);
    // The total is that of the merged ranges, so it includes local gaps that are fetched along
    // with their neighbours. It is what the plan costs in transfer, not the sum of the missing
    // chunks.
    QCOMPARE(plan.fetchBytes,
             std::accumulate(fetches.begin(), fetches.end(), qint64(0),
                             [](qint64 sum, const Range &range) { return sum + range.length; }));
}

void TestDelta::coalesce_data()
{
    QTest::addColumn<std::vector<Range>>("ranges");
    QTest::addColumn<std::vector<Range>>("merged");

    // The rows are written for a gap bound and a longest range of 100 each. {0, 10} and {99, 1}
    // leave a gap of 89 and merge into exactly 100 bytes; {110, 1} leaves a gap of 100, which is
    // already too wide. The bound is therefore exclusive for gaps and inclusive for length.
    QTest::newRow("none") << std::vector<Range>{} << std::vector<Range>{};
    QTest::newRow("touching") << std::vector<Range>{{0, 10}, {10, 10}}
                              << std::vector<Range>{{0, 20}};
    QTest::newRow("gap below the bound")
        << std::vector<Range>{{0, 10}, {99, 1}} << std::vector<Range>{{0, 100}};
    QTest::newRow("gap at the bound")
        << std::vector<Range>{{0, 10}, {110, 1}} << std::vector<Range>{{0, 10}, {110, 1}};
    QTest::newRow("cut at the longest")
        << std::vector<Range>{{0, 250}} << std::vector<Range>{{0, 100}, {100, 100}, {200, 50}};
}

void TestDelta::coalesce()
{
    QFETCH(std::vector<Range>, ranges);
    QFETCH(std::vector<Range>, merged);
    QVERIFY(DeltaPlan::Coalesce(ranges, 100, 100) == merged);
}

void TestDelta::gather_data()
{
    QTest::addColumn<std::vector<Range>>("ranges");
    QTest::addColumn<std::vector<Range>>("gathered");

    // The same bounds of 100 as for Coalesce, but with inputs kept whole. In the crossing row, 0
    // to 80 holds two ranges and a third would make 120, so a new group starts at 80. In the last
    // row the ranges touch, yet joining either neighbour to the 250 would exceed 100, so all three
    // stay as they are.
    QTest::newRow("none") << std::vector<Range>{} << std::vector<Range>{};
    QTest::newRow("close ones as one")
        << std::vector<Range>{{0, 10}, {10, 10}, {50, 10}} << std::vector<Range>{{0, 60}};
    QTest::newRow("far ones apart")
        << std::vector<Range>{{0, 10}, {110, 10}} << std::vector<Range>{{0, 10}, {110, 10}};
    // Where Coalesce would cut at 100, the range that crosses it begins the next one whole.
    QTest::newRow("never cut at the longest")
        << std::vector<Range>{{0, 40}, {40, 40}, {80, 40}, {120, 40}}
        << std::vector<Range>{{0, 80}, {80, 80}};
    QTest::newRow("one longer than the longest stays whole")
        << std::vector<Range>{{0, 10}, {10, 250}, {260, 5}}
        << std::vector<Range>{{0, 10}, {10, 250}, {260, 5}};
}

// Groups of a map are each read from one answer: no range is ever split.
void TestDelta::gather()
{
    QFETCH(std::vector<Range>, ranges);
    QFETCH(std::vector<Range>, gathered);
    const std::vector<Range> result = DeltaPlan::Gather(ranges, 100, 100);
    QVERIFY(result == gathered);
    for (const Range &range : ranges) {
        // Exactly one result must contain the whole input range: a count of 0 would mean it was
        // split or dropped, 2 or more that results overlap and bytes are asked for twice.
        QCOMPARE(std::count_if(result.begin(), result.end(),
                               [&](const Range &r) {
                                   return r.offset <= range.offset &&
                                          range.offset + range.length <= r.offset + r.length;
                               }),
                 std::ptrdiff_t(1));
    }
}

void TestDelta::chunkCatalogue()
{
    const QByteArray a = RandomBytes(300 * kKiB, 1);
    const QByteArray b = RandomBytes(200 * kKiB, 2);
    QVERIFY(WriteFile(m_install + "/a.bin", a));
    QVERIFY(WriteFile(m_install + "/sub/b.bin", b));
    QVERIFY(WriteFile(m_install + "/small.txt", a.left(1000)));
    // Neither a link nor the updater's own files lend chunks.
    const QByteArray c = RandomBytes(100 * kKiB, 3);
    QVERIFY(WriteFile(Path("outside.bin"), c));
    // Creating the link can fail on some systems, so the outcome is kept and the check on its
    // content below counts only where a link was made.
    const bool linked = QFile::link(Path("outside.bin"), m_install + "/link.bin");
    QVERIFY(WriteFile(m_install + "/.tarvonix-staging/staged.bin", RandomBytes(100 * kKiB, 4)));

    // Every one of them named, as a list could name them.
    const QStringList listed = {"a.bin", "sub/b.bin", "small.txt", "link.bin",
                                ".tarvonix-staging/staged.bin"};
    const ChunkMap::Chunks aChunks = ChunkMap::OfBytes(a);
    const ChunkMap::Chunks bChunks = ChunkMap::OfBytes(b);
    {
        CChunkCatalogue catalogue(m_install);
        catalogue.Build(listed);
        // Five names are listed but two files count: the 1000-byte text, the link and the staged
        // file add nothing. The chunk total below confirms the same from the other side, being
        // just the chunks of a and b.
        QCOMPARE(catalogue.FileCount(), 2);
        QCOMPARE(catalogue.ChunkCount(), qint64(aChunks.chunks.size() + bChunks.chunks.size()));
        const std::optional<DeltaPlan::Source> found = catalogue.Find(bChunks.chunks.at(2));
        QVERIFY(found);
        QCOMPARE(QDir(m_install).relativeFilePath(catalogue.Path(found->file)),
                 QStringLiteral("sub/b.bin"));
        // Chunks follow each other without gaps, so the third one starts at the summed lengths of
        // the first two. A nonzero index also shows that offsets are tracked, which chunk 0 could
        // not.
        QCOMPARE(found->offset, qint64(bChunks.chunks.at(0).length + bChunks.chunks.at(1).length));
        // A group is a run of consecutive chunks under one digest. Finding it must give back as
        // many chunks as the map says it spans.
        const auto group = catalogue.FindGroup(aChunks.groups.at(0).digest);
        QCOMPARE(group.size(), size_t(aChunks.groups.at(0).chunks));
        QVERIFY(!catalogue.Find(ChunkMap::OfBytes(c).chunks.at(0)) || !linked);
    }
    QVERIFY(QFile::exists(m_install + '/' + CChunkCatalogue::kFileName));

    // A changed file is cut again; the kept catalogue serves the others.
    const QByteArray b2 = RandomBytes(200 * kKiB, 5);
    // The new content is as long as the old, so the file's size alone does not give the change
    // away.
    QVERIFY(WriteFile(m_install + "/sub/b.bin", b2));
    {
        CChunkCatalogue catalogue(m_install);
        catalogue.Build(listed);
        // Chunks of the old content must be gone, not just joined by the new ones: a stale entry
        // would point a copy at bytes that no longer exist.
        QVERIFY(!catalogue.Find(bChunks.chunks.at(2)));
        QVERIFY(catalogue.Find(ChunkMap::OfBytes(b2).chunks.at(2)));
        QVERIFY(catalogue.Find(aChunks.chunks.at(1)));
    }

    // A damaged catalogue is only a slower start.
    for (const QByteArray &damage :
         {QByteArray("TVXCAT01\xff\xff\xff\xff"), QByteArray("garbage"), QByteArray()}) {
        // Three kinds of damage, each written over whatever the previous pass left: a start
        // followed by 0xff bytes, plain text, and an empty file. Each time Build must end with the
        // same two files and their chunks.
        QVERIFY(WriteFile(m_install + '/' + CChunkCatalogue::kFileName, damage));
        CChunkCatalogue catalogue(m_install);
        catalogue.Build(listed);
        QCOMPARE(catalogue.FileCount(), 2);
        QVERIFY(catalogue.Find(aChunks.chunks.at(1)));
    }
}

void TestDelta::upgradeShapes_data()
{
    QTest::addColumn<QByteArray>("before");
    QTest::addColumn<QByteArray>("after");
    QTest::addColumn<QString>("installedAs"); // where the older copy lies
    QTest::addColumn<qint64>("mostFetched");

    // All rows change the same 3 MiB. The limits in the last column are far above the bytes really
    // changed, because an edit costs the whole of each chunk it touches. The 12 edits replace only
    // 24 KiB but may cost 900 KiB, or 75 KiB each.
    const QByteArray base = ReleaseBytes(3 * kMiB, 42);
    QTest::newRow("64 KiB overwritten")
        << base << Edited(base, kMiB, 64 * kKiB, RandomBytes(64 * kKiB, 7))
        << QStringLiteral("app/big.bin") << 300 * kKiB;
    // An insertion moves all later bytes by 10 KiB. The limit of 200 KiB can be kept only if chunk
    // borders follow the content; with fixed offsets nearly everything after 300 KiB would differ.
    QTest::newRow("10 KiB inserted")
        << base << Edited(base, 300 * kKiB, 0, RandomBytes(10 * kKiB, 8))
        << QStringLiteral("app/big.bin") << 200 * kKiB;
    QTest::newRow("12 scattered edits")
        << base << Scattered(base, 12, 2 * kKiB, 9) << QStringLiteral("app/big.bin") << 900 * kKiB;
    QTest::newRow("two releases behind")
        << base << Scattered(Edited(base, 2 * kMiB, 0, RandomBytes(30 * kKiB, 10)), 4, 4 * kKiB, 11)
        << QStringLiteral("app/big.bin") << 600 * kKiB;
    QTest::newRow("moved to another path")
        << base << Edited(base, 100 * kKiB, 64 * kKiB, RandomBytes(64 * kKiB, 12))
        << QStringLiteral("old/place.bin") << 300 * kKiB;
}

// Each shape of change installs exactly the new bytes, having fetched only a part of them.
void TestDelta::upgradeShapes()
{
#ifdef Q_OS_WIN
    QSKIP("nginx is a Linux program that Wine cannot run");
#else
    // Without the server program the row is skipped, not failed, so the rest of the suite still
    // runs.
    if (!QFile::exists(QLatin1String(NginxServer::kBinary)))
        QSKIP("nginx is missing (package nginx-light)");
    QFETCH(QByteArray, before);
    QFETCH(QByteArray, after);
    QFETCH(QString, installedAs);
    QFETCH(qint64, mostFetched);

    const QByteArray small = "a small file without a map\n";
    QVERIFY(WriteRelease({{"app/big.bin", after}, {"readme.txt", small}}));
    QVERIFY(WriteFile(m_install + '/' + installedAs, before));
    // A file the release moved was named by the release before.
    QVERIFY(KeepPrevious({installedAs}));
    NginxServer nginx;
    QVERIFY2(nginx.Start(Path("srv")), qPrintable(nginx.Error()));

    const Run run = RunUpdater(m_install, m_tmp, {nginx.Url("/rel/list.txt")});
    QVERIFY2(run.finished && run.exitCode == 0, qPrintable(run.log));
    QCOMPARE(ReadFile(m_install + "/app/big.bin"), after);
    QCOMPARE(ReadFile(m_install + "/readme.txt"), small);
    const qint64 fetched = FetchedBytes(run.log, QStringLiteral("app/big.bin"));
    // The lower bound rejects the -1 that FetchedBytes gives when the log has no line for the
    // file, which would otherwise pass as a very small fetch.
    QVERIFY2(fetched >= 0 && fetched <= mostFetched, qPrintable(run.log));
    QVERIFY2(!run.log.contains(QLatin1String("fetched whole")), qPrintable(run.log));
    // The release file was asked for in ranges only.
    const QStringList paths = nginx.RequestedPaths();
    const QStringList ranges = nginx.RequestRanges();
    // Paths and ranges are parallel lists, one entry per request. value(i) yields an empty string
    // past the end, so a request without a recorded range fails the check instead of reading out
    // of bounds.
    for (int i = 0; i < paths.size(); ++i) {
        if (paths.at(i) == QLatin1String("/rel/app/big.bin"))
            QVERIFY2(ranges.value(i).startsWith(QLatin1String("bytes=")),
                     qPrintable(ranges.value(i)));
    }
    // This counts what the server sent for all requests together, list and map included, so it
    // holds the updater to under half the file independently of what its own log claims.
    QVERIFY(nginx.BytesSent() < after.size() / 2);

    // The next run finds nothing to do, and the catalogue lent its chunks.
    QVERIFY(QFile::exists(m_install + '/' + CChunkCatalogue::kFileName));
    // The same folders and list are used again with nothing reset, so this also shows that the
    // first run left the installation in a state the updater recognises as complete.
    const Run again = RunUpdater(m_install, m_tmp, {nginx.Url("/rel/list.txt")});
    QVERIFY2(again.finished && again.exitCode == 0, qPrintable(again.log));
    QVERIFY2(again.log.contains(QLatin1String("Up to date")), qPrintable(again.log));
#endif
}

void TestDelta::fallbacks_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("why"); // after "app/big.bin: fetched whole: "

    // The second column is matched word for word in the log together with the line end, so each
    // row proves that the delta was given up for its own reason and not for some other one.
    QTest::newRow("the server ignores Range")
        << QStringLiteral("no ranges") << QStringLiteral("the server ignores Range");
    QTest::newRow("missing map") << QStringLiteral("no map")
                                 << QStringLiteral(
                                        "its chunk map cannot be read: HTTP 404 Not Found");
    QTest::newRow("map of another file")
        << QStringLiteral("other map") << QStringLiteral("its chunk map does not match its digest");
    QTest::newRow("damaged map") << QStringLiteral("damaged map")
                                 << QStringLiteral("its chunk map is damaged");
    QTest::newRow("map cut inside its index")
        << QStringLiteral("cut map") << QStringLiteral("its chunk map is damaged");
    QTest::newRow("index longer than the file allows")
        << QStringLiteral("huge index") << QStringLiteral("its chunk map is damaged");
    QTest::newRow("most of it changed")
        << QStringLiteral("all new") << QStringLiteral("more than half of it changed");
    QTest::newRow("a new file beside others")
        << QStringLiteral("new file")
        << QStringLiteral("less than half of it is in the installation");
}

// A map that does not serve costs the file its delta, never the upgrade.
void TestDelta::fallbacks()
{
#ifdef Q_OS_WIN
    QSKIP("nginx is a Linux program that Wine cannot run");
#else
    if (!QFile::exists(QLatin1String(NginxServer::kBinary)))
        QSKIP("nginx is missing (package nginx-light)");
    QFETCH(QString, fault);
    QFETCH(QString, why);

    const QByteArray before = ReleaseBytes(2 * kMiB, 5);
    // Both of these rows use content from another seed, so little of it can be found locally. They
    // differ in where the old file lies, under the same name or another, and that decides which
    // reason is logged.
    const bool allNew = fault == QLatin1String("all new") || fault == QLatin1String("new file");
    const QByteArray after = allNew
                                 ? ReleaseBytes(2 * kMiB, 6)
                                 : Edited(before, 500 * kKiB, 64 * kKiB, RandomBytes(64 * kKiB, 3));
    QVERIFY(WriteRelease({{"app/big.bin", after}}));
    // A new file: nothing is installed under its name, only other files.
    QVERIFY(WriteFile(m_install +
                          (fault == QLatin1String("new file") ? "/app/other.bin" : "/app/big.bin"),
                      before));
    // A file the release before shipped, which the new one no longer names.
    if (fault == QLatin1String("new file"))
        QVERIFY(KeepPrevious({QStringLiteral("app/other.bin")}));
    const QString map = MapPath(after);
    if (fault == QLatin1String("no map"))
        QVERIFY(QFile::remove(map));
    // A well-formed map of the old content under the new map's name: it parses, so only the digest
    // comparison can reject it.
    if (fault == QLatin1String("other map"))
        QVERIFY(WriteFile(map, ChunkMap::Write(ChunkMap::OfBytes(before))));
    if (fault == QLatin1String("damaged map"))
        QVERIFY(WriteFile(map, "TVXMAP01 not a map at all"));
    // Keeps the complete header and 10 bytes after it, so the header can be read but what it
    // announces is not there.
    if (fault == QLatin1String("cut map"))
        QVERIFY(WriteFile(map, ReadFile(map).left(ChunkMap::kHeaderSize + 10)));
    if (fault == QLatin1String("huge index")) {
        // A header as the format has it, naming 2^32 - 1 groups.
        QByteArray header = ReadFile(map).left(ChunkMap::kHeaderSize);
        // Four bytes replace four, so the header keeps its length. Even at one byte per group, the
        // announced count would need over 4 GB, while only 4096 bytes follow; the claim has to be
        // checked against the file's size before anything is read or reserved for it.
        header.replace(28, 4, QByteArray(4, '\xff'));
        QVERIFY(WriteFile(map, header + QByteArray(4096, '\0')));
    }
    NginxServer nginx;
    // max_ranges 0 makes nginx answer range requests with the whole file and status 200. It has to
    // be set before Start, when the server's configuration is used.
    if (fault == QLatin1String("no ranges"))
        nginx.SetServerDirectives(QStringLiteral("max_ranges 0;"));
    QVERIFY2(nginx.Start(Path("srv")), qPrintable(nginx.Error()));

    const Run run = RunUpdater(m_install, m_tmp, {nginx.Url("/rel/list.txt")});
    QVERIFY2(run.finished && run.exitCode == 0, qPrintable(run.log));
    QCOMPARE(ReadFile(m_install + "/app/big.bin"), after);
    QVERIFY2(run.log.contains(QStringLiteral("app/big.bin: fetched whole: ") + why + '\n'),
             qPrintable(run.log));
    // Falling back concerns the one file: the list is not requested a second time and the upgrade
    // does not start over.
    QCOMPARE(nginx.RequestedPaths().count(QStringLiteral("/rel/list.txt")), 1);
    // Whatever the map claims, no more of it is asked for than a map of the file can hold:
    // a range of it, or the whole of a small one.
    const QStringList paths = nginx.RequestedPaths();
    const QStringList ranges = nginx.RequestRanges();
    const QList<qint64> sent = nginx.RequestBytesSent();
    const QRegularExpression bounds(QStringLiteral("^bytes=(\\d+)-(\\d+)$"));
    for (int i = 0; i < paths.size(); ++i) {
        if (!paths.at(i).contains(QLatin1String(ChunkMap::kFolder)))
            continue;
        const QRegularExpressionMatch match = bounds.match(ranges.value(i));
        if (!match.hasMatch()) {
            // A request without a closed range is accepted only where a map for a file of this
            // size is small enough to be read whole, and then the bytes sent are limited to the
            // largest such map plus 1024 bytes of room.
            QVERIFY2(ChunkMap::FirstReadIsWhole(after.size()), qPrintable(ranges.value(i)));
            QVERIFY(sent.value(i) <= ChunkMap::MostMapSize(after.size()) + 1024);
            continue;
        }
        // Both ends of an HTTP range are inclusive, so the difference is one less than the length.
        // bytes=0-65535 is exactly 64 KiB and passes; one byte more fails.
        QVERIFY2(match.captured(2).toLongLong() - match.captured(1).toLongLong() < 64 * kKiB,
                 qPrintable(ranges.value(i)));
    }
#endif
}

// A server that refuses ranges of the file (416, 501) while serving the map.
void TestDelta::rangeRefused()
{
    const QByteArray before = RandomBytes(512 * kKiB, 1);
    const QByteArray after = Edited(before, 100 * kKiB, 20 * kKiB, RandomBytes(20 * kKiB, 2));
    const QByteArray map = ChunkMap::Write(ChunkMap::OfBytes(after));
    const QByteArray mapName = ChunkMap::FileName(ChunkMap::Digest(map)).toLatin1();
    // The list is put together by hand in the form WriteRelease uses, since this server answers
    // from scripts and needs no release folder.
    const QByteArray list = "Ver=1.1.1\r\n+=big.bin=" + QByteArray::number(after.size()) + '=' +
                            Hex(after) + '=' + mapName + "\r\n";
    QVERIFY(WriteFile(m_install + "/big.bin", before));

    ScriptedServer server;
    QVERIFY(server.Listen());
    server.Script("/list.txt", {{ScriptedServer::Whole(list)}});
    // The map is answered as a 206 whose Content-Range spans all of it, bytes 0 to size - 1. The
    // delta therefore gets as far as asking for ranges of the file itself, which is where the
    // refusal comes.
    server.Script(
        "/.tarvonix-maps/" + mapName,
        {{ScriptedServer::Whole(map,
                                "Content-Range: bytes 0-" + QByteArray::number(map.size() - 1) +
                                    '/' + QByteArray::number(map.size()) + "\r\n",
                                "206 Partial Content")}});
    // Two answers in order: the ranged request gets the 416, the request after it gets the full
    // file.
    server.Script("/big.bin", {{ScriptedServer::Whole("no", {}, "416 Range Not Satisfiable")},
                               {ScriptedServer::Whole(after)}});

    const Run run = RunUpdater(m_install, m_tmp, {server.Url("/list.txt")});
    QVERIFY2(run.finished && run.exitCode == 0, qPrintable(run.log));
    QCOMPARE(ReadFile(m_install + "/big.bin"), after);
    QVERIFY2(
        run.log.contains(QLatin1String("big.bin: fetched whole: HTTP 416 Range Not Satisfiable\n")),
        qPrintable(run.log));
    QVERIFY(server.Heads("/big.bin").first().contains("Range: bytes="));
    // The retry must drop the Range header, as otherwise it would ask for the very thing the
    // server has just refused.
    QVERIFY(!server.Heads("/big.bin").last().contains("Range:"));
}

// A delta upgrade from the test's own server, where nginx cannot run (under Wine).
void TestDelta::smallServer()
{
    const QByteArray before = ReleaseBytes(kMiB, 21);
    const QByteArray after = Edited(before, 400 * kKiB, 0, RandomBytes(8 * kKiB, 22));
    QVERIFY(WriteRelease({{"bin/core.dll", after}}));
    // No kept list is needed here: the old file lies under the path that the new list itself
    // names, so it can lend its chunks.
    QVERIFY(WriteFile(m_install + "/bin/core.dll", before));
    TestHttpServer server;
    // The release folder is the root here, so the list is at /list.txt, whereas the nginx tests
    // serve its parent and ask for /rel/list.txt.
    server.ServeFolder(m_release);
    QVERIFY(server.Listen());

    const Run run = RunUpdater(m_install, m_tmp, {server.Url("/list.txt")});
    QVERIFY2(run.finished && run.exitCode == 0, qPrintable(run.log));
    QCOMPARE(ReadFile(m_install + "/bin/core.dll"), after);
    const qint64 fetched = FetchedBytes(run.log, QStringLiteral("bin/core.dll"));
    QVERIFY2(fetched > 0 && fetched < 100 * kKiB, qPrintable(run.log));
    // The end line tells what the user paid: the chunks and the map, not the file's size.
    const QRegularExpressionMatch end =
        QRegularExpression(
            QStringLiteral(
                "\nUpdated 1 file \\(1\\.[0-9] MB; ([0-9.]+) kB fetched\\) in [0-9.]+ s\n"))
            .match(run.log);
    QVERIFY2(end.hasMatch(), qPrintable(run.log.right(2000)));
    const double endKB = end.captured(1).toDouble();
    // The end line has one decimal of a kB, so rounding can hide up to 50 bytes: 41234 bytes print
    // as 41.2, and 41200 is still at least 41184. The upper limit of 150 leaves room above the
    // file's own 100 KiB for the map.
    QVERIFY2(endKB * 1000 >= double(fetched) - 50 && endKB < 150, qPrintable(end.captured(0)));
    for (const QByteArray &head : server.Heads()) {
        // The space after the path ends the match there, so requests for the map or for longer
        // names are not held to this rule.
        if (head.startsWith("GET /bin/core.dll "))
            QVERIFY2(head.contains("\r\nRange: bytes="), head.constData());
    }
}

void TestDelta::publishedWithMaps_data()
{
    QTest::addColumn<bool>("signedList");
    QTest::newRow("--sha256") << false;
    QTest::newRow("--sign") << true;
}

// The release as the publisher writes it, maps and all, upgraded from the tests' own server:
// the list names the map, a signature covers it, and the file is assembled, not fetched.
void TestDelta::publishedWithMaps()
{
    QFETCH(bool, signedList);
#ifdef Q_OS_WIN
    const QString program = Path("bin/Tarvonix.exe");
#else
    const QString program = Path("bin/Tarvonix");
#endif
    // init() creates no bin folder, and QFile::copy does not create missing ones.
    QVERIFY(QDir().mkpath(Path("bin")));
    // The upgrade runs from a private copy, so that the signed row can put a public key beside the
    // program without touching the built one.
    QVERIFY(QFile::copy(TARVONIX_EXE, program));

    const QByteArray before = ReleaseBytes(kMiB, 31);
    const QByteArray after = Edited(before, 600 * kKiB, 16 * kKiB, RandomBytes(16 * kKiB, 32));
    QVERIFY(WriteFile(m_release + "/bin/core.dll", after));
    QVERIFY(WriteFile(m_release + "/readme.txt", "small\n"));
    QVERIFY(WriteFile(m_install + "/bin/core.dll", before));
    const QString list = m_release + "/list.txt";
    QStringList publish = {m_release, list};
    if (signedList) {
        const Run key = RunUpdater(m_install, m_tmp, {"--generate-key", Path("publisher")});
        QVERIFY2(key.finished && key.exitCode == 0, qPrintable(key.log));
        QVERIFY(QFile::copy(Path("publisher.pub"), Path("bin/Tarvonix.pub")));
        // The option comes first, then its key file, then release folder and list. The public key
        // is copied before the upgrade runs, and the unsigned row leaves no key beside the
        // program.
        publish = QStringList{"--sign", Path("publisher.key")} + publish;
    } else {
        publish.prepend("--sha256");
    }
    const Run written = RunUpdater(m_install, m_tmp, publish);
    QVERIFY2(written.finished && written.exitCode == 0, qPrintable(written.log));
    // The comparison works both ways: a signature file must appear when signing and must not
    // appear otherwise.
    QCOMPARE(QFile::exists(list + ".sig"), signedList);
    // The expected map is computed here from the new content, so the published name and bytes are
    // checked against a second calculation and not against themselves.
    const QByteArray map = ChunkMap::Write(ChunkMap::OfBytes(after));
    const QByteArray mapHex = ChunkMap::FileName(ChunkMap::Digest(map)).toLatin1();
    // Release-like bytes compress: the entry is marked "z", the six-byte readme is not.
    QVERIFY2(ReadFile(list).contains("+=bin/core.dll=" + QByteArray::number(after.size()) + '=' +
                                     Hex(after) + '=' + mapHex + "=z\r\n"),
             ReadFile(list).constData());
    QVERIFY2(ReadFile(list).contains("+=readme.txt=6=" + Hex("small\n") + "\r\n"),
             ReadFile(list).constData());
    QCOMPARE(ReadFile(MapPath(after)), map);

    TestHttpServer server;
    server.ServeFolder(m_release);
    QVERIFY(server.Listen());
    // The last argument selects the copied program; the key generation and publishing runs above
    // use the default one.
    const Run run = RunUpdater(m_install, m_tmp, {server.Url("/list.txt")}, program);
    QVERIFY2(run.finished && run.exitCode == 0, qPrintable(run.log));
    QCOMPARE(ReadFile(m_install + "/bin/core.dll"), after);
    QCOMPARE(ReadFile(m_install + "/readme.txt"), QByteArray("small\n"));
    const qint64 fetched = FetchedBytes(run.log, QStringLiteral("bin/core.dll"));
    QVERIFY2(fetched > 0 && fetched < 100 * kKiB, qPrintable(run.log));
    // A small fetch count alone would not show which way was taken; this rules out that the
    // updater fell back to the whole file for any entry.
    QVERIFY2(!run.log.contains(QLatin1String("fetched whole")), qPrintable(run.log));
}

// Runs the tests under a QCoreApplication, so no display is needed. The moc file is included
// because the Q_OBJECT class is defined in this source file and its generated code needs the full
// definition.
QTEST_GUILESS_MAIN(TestDelta)
#include "tst_delta.moc"
