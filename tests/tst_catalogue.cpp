// The catalogue of installed chunks as anyone who can write the installation may leave it:
// read in bounded time and memory, what does not hold up dropped (and said), and an upgrade
// with it installs the right bytes without writing more than the file's size.
#include "NginxServer.h"
#include "PeakMemory.h"
#include "TestFiles.h"
#include "UpdaterProcess.h"
#include "base/LittleEndian.h"

#include "listformat/CChunker.h"
#include "listformat/ChunkMap.h"
#include "trust/Sha256.h"
#include "upgrade/CChunkCatalogue.h"
#include "upgrade/KeptList.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtEndian>
#include <QtTest>

#include <memory>
#include <vector>

namespace {

constexpr qint64 kKiB = 1024;
constexpr qint64 kMiB = 1024 * 1024;
// The installed files a list names.
const QStringList kListed = {QStringLiteral("big.bin"), QStringLiteral("other.bin")};

// One file's entry of a catalogue, taken apart so that a test can change any field of it.
struct Entry
{
    QByteArray path;
    quint64 size = 0;
    quint64 mtimeNs = 0;
    std::vector<ChunkMap::Chunk> chunks;
    std::vector<ChunkMap::Group> groups;

    QByteArray EntriesOf(size_t firstChunk, size_t count) const
    {
        QByteArray out;
        for (size_t c = firstChunk; c < firstChunk + count; ++c) {
            LittleEndian::AppendU32(out, chunks[c].length);
            LittleEndian::AppendU64(out, chunks[c].hash);
        }
        return out;
    }
    // Group g's digest taken again from its chunks, as the publisher's tool takes it.
    void Redigest(size_t g)
    {
        size_t first = 0;
        for (size_t i = 0; i < g; ++i)
            first += groups[i].chunks;
        groups[g].digest =
            CSha256::Of(EntriesOf(first, groups[g].chunks)).left(ChunkMap::kGroupDigestSize);
    }
    QByteArray Bytes() const
    {
        QByteArray out;
        LittleEndian::AppendU32(out, quint32(path.size()));
        out += path;
        LittleEndian::AppendU64(out, size);
        LittleEndian::AppendU64(out, mtimeNs);
        LittleEndian::AppendU32(out, quint32(chunks.size()));
        LittleEndian::AppendU32(out, quint32(groups.size()));
        out += EntriesOf(0, chunks.size());
        for (const ChunkMap::Group &group : groups) {
            LittleEndian::AppendU32(out, group.chunks);
            LittleEndian::AppendU32(out, group.bytes);
            out += group.digest;
        }
        return out;
    }
};

QByteArray CatalogueOf(const std::vector<Entry> &entries)
{
    QByteArray out("TVXCAT03");
    LittleEndian::AppendU32(out, quint32(entries.size()));
    for (const Entry &entry : entries)
        out += entry.Bytes();
    return out;
}

// A catalogue's entries, read the simple way: the test trusts what the program wrote.
std::vector<Entry> EntriesOf(const QByteArray &catalogue)
{
    std::vector<Entry> entries;
    qint64 at = 8;
    const auto u32 = [&] {
        at += 4;
        return qFromLittleEndian<quint32>(catalogue.constData() + at - 4);
    };
    const auto u64 = [&] {
        at += 8;
        return qFromLittleEndian<quint64>(catalogue.constData() + at - 8);
    };
    const quint32 count = u32();
    for (quint32 i = 0; i < count; ++i) {
        Entry entry;
        const quint32 pathBytes = u32();
        entry.path = catalogue.mid(int(at), int(pathBytes));
        at += pathBytes;
        entry.size = u64();
        entry.mtimeNs = u64();
        const quint32 chunks = u32();
        const quint32 groups = u32();
        for (quint32 c = 0; c < chunks; ++c) {
            const quint32 length = u32();
            entry.chunks.push_back({length, u64()});
        }
        for (quint32 g = 0; g < groups; ++g) {
            ChunkMap::Group group;
            group.chunks = u32();
            group.bytes = u32();
            group.digest = catalogue.mid(int(at), ChunkMap::kGroupDigestSize);
            at += ChunkMap::kGroupDigestSize;
            entry.groups.push_back(group);
        }
        entries.push_back(entry);
    }
    return entries;
}

// The process's peak resident memory in KiB (Linux); 0 where it is not known.
qint64 PeakKiB()
{
    return qMax<qint64>(0, PeakMemory::HighWaterKiB(QStringLiteral("self")));
}

// The change a row makes to big.bin's entry; an empty name leaves it as it is.
enum class Plant {
    Sound,
    GroupSumsWrong,
    ZeroChunk,
    OversizeChunk,
    ShortChunkInside,
    EditedUnderMapDigest,
    AmplifyingGroup,
    ForeignGroup,
    CountsBeyondSize,
    ManyTinyChunksClaimed,
    OverTheCap,
    LargerThanInstallationNeeds,
    Truncated,
    Garbage,
};

} // namespace

Q_DECLARE_METATYPE(Plant)

class TestCatalogue : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void planted_data();
    void planted();
    void upgradeWithPlanted_data();
    void upgradeWithPlanted();
    void listedOnly_data();
    void listedOnly();
    void olderDropped_data();
    void olderDropped();
    void upgradeInHomeFolder();

private:
    QString Path(const QString &relative) const { return m_dir->filePath(relative); }
    QString CataloguePath() const { return m_install + '/' + CChunkCatalogue::kFileName; }
    // big.bin and other.bin installed, and their genuine catalogue, planted as the row says.
    // Empty, or why not.
    QString PlantCatalogue(Plant plant);

    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_install;
    QString m_tmp;
    QByteArray m_big;
    QByteArray m_after; // big.bin in the release
    QByteArray m_genuine;
};

void TestCatalogue::init()
{
    m_dir = TestFolder({"install", "tmp"});
    QVERIFY(m_dir);
    NginxServer::OpenToWorkers(m_dir->path());
    m_install = Path("install");
    m_tmp = Path("tmp");
    m_big = RandomBytes(3 * kMiB, 1);
    m_after = m_big;
    m_after.replace(int(kMiB), int(64 * kKiB), RandomBytes(64 * kKiB, 9));
    QVERIFY(WriteFile(m_install + "/big.bin", m_big));
    QVERIFY(WriteFile(m_install + "/other.bin", RandomBytes(kMiB, 2)));
    CChunkCatalogue catalogue(m_install);
    QCOMPARE(catalogue.Build(kListed), QString());
    QCOMPARE(catalogue.FileCount(), 2);
    m_genuine = ReadFile(CataloguePath());
}

QString TestCatalogue::PlantCatalogue(Plant plant)
{
    std::vector<Entry> entries = EntriesOf(m_genuine);
    if (entries.size() != 2)
        return QStringLiteral("the genuine catalogue has %1 entries").arg(entries.size());
    // big.bin first, so that what follows a fault in it is other.bin's entry.
    if (entries[0].path != "big.bin")
        std::swap(entries[0], entries[1]);
    Entry &big = entries[0];
    std::vector<ChunkMap::Chunk> &chunks = big.chunks;
    std::vector<ChunkMap::Group> &groups = big.groups;
    if (groups.size() < 3 || groups[0].chunks < 4)
        return QStringLiteral("too few groups or chunks to plant");
    QByteArray bytes;
    switch (plant) {
    case Plant::Sound:
        break;
    case Plant::GroupSumsWrong:
        // The file's total still right.
        groups[0].bytes += 100;
        groups[1].bytes -= 100;
        break;
    case Plant::ZeroChunk:
        chunks.insert(chunks.begin() + 1, ChunkMap::Chunk{0, 42});
        ++groups[0].chunks;
        big.Redigest(0);
        break;
    case Plant::OversizeChunk:
        // Chunks merged, up to past the chunker's most.
        while (chunks[0].length <= CChunker::kMaxSize) {
            chunks[0].length += chunks[1].length;
            chunks.erase(chunks.begin() + 1);
            --groups[0].chunks;
        }
        big.Redigest(0);
        break;
    case Plant::ShortChunkInside:
        chunks.insert(chunks.begin(), ChunkMap::Chunk{100, 7});
        chunks[1].length -= 100;
        ++groups[0].chunks;
        big.Redigest(0);
        break;
    case Plant::EditedUnderMapDigest:
        // Lengths within bounds and adding up, but no longer what the digest stands for.
        std::swap(chunks[0].hash, chunks[1].hash);
        break;
    case Plant::AmplifyingGroup:
        // A group the map knows by its digest, made of one chunk many times over, each half
        // the file long: reused as it says, it would write the file many times.
        for (quint32 c = 0; c < groups[0].chunks; ++c)
            chunks[c] = {quint32(big.size / 2), 0x5eed};
        break;
    case Plant::ForeignGroup: {
        // other.bin's entry made one group under the digest of a group of the new big.bin
        // that no installed file has, with as many chunks as that group, long enough to add
        // up to other.bin: they would stand in for that group's chunks, many times its bytes.
        const ChunkMap::Chunks after = ChunkMap::OfBytes(m_after);
        const ChunkMap::Chunks before = ChunkMap::OfBytes(m_big);
        const auto unknown = std::find_if(
            after.groups.begin(), after.groups.end(), [&before](const ChunkMap::Group &group) {
                return std::none_of(before.groups.begin(), before.groups.end(),
                                    [&group](const ChunkMap::Group &known) {
                                        return known.digest == group.digest;
                                    });
            });
        if (unknown == after.groups.end())
            return QStringLiteral("the new big.bin has no group of its own");
        Entry &other = entries[1];
        const quint32 count = unknown->chunks;
        other.chunks.clear();
        for (quint32 c = 0; c < count; ++c)
            other.chunks.push_back({quint32(other.size / count), 0xf00d + c});
        other.chunks.back().length += quint32(other.size % count);
        other.groups.assign(1, ChunkMap::Group{count, quint32(other.size), unknown->digest});
        break;
    }
    case Plant::CountsBeyondSize:
        // One-byte chunks, far more than a file of its size can have.
        chunks.assign(1000, ChunkMap::Chunk{1, 1});
        groups.assign(1, ChunkMap::Group{1000, 1000, QByteArray(16, 'g')});
        big.size = ChunkMap::kMinFileSize;
        break;
    case Plant::ManyTinyChunksClaimed:
    case Plant::OverTheCap: {
        // 40 M one-byte chunks claimed, and the bytes to hold them (sparse: no disk used).
        big.size = 40'000'000;
        chunks.clear();
        groups.clear();
        bytes = CatalogueOf(entries);
        const int at = bytes.indexOf(big.path) + big.path.size() + 16;
        char counts[8];
        qToLittleEndian(quint32(40'000'000), counts);
        qToLittleEndian(quint32(plant == Plant::OverTheCap ? 1 : 40'000'000), counts + 4);
        bytes.replace(at, 8, QByteArray(counts, 8));
        if (plant == Plant::ManyTinyChunksClaimed)
            break;
        if (!WriteFile(CataloguePath(), bytes))
            return QStringLiteral("cannot write the catalogue");
        QFile file(CataloguePath());
        if (!file.resize(480 * kMiB))
            return file.errorString();
        return {};
    }
    case Plant::LargerThanInstallationNeeds:
        bytes = CatalogueOf(entries) + QByteArray(int(2 * kMiB), 'x');
        break;
    case Plant::Truncated:
        bytes = CatalogueOf(entries);
        bytes.truncate(big.Bytes().size() / 2);
        break;
    case Plant::Garbage:
        bytes = RandomBytes(64 * kKiB, 3);
        break;
    }
    if (bytes.isEmpty())
        bytes = CatalogueOf(entries);
    return WriteFile(CataloguePath(), bytes) ? QString()
                                             : QStringLiteral("cannot write the catalogue");
}

void TestCatalogue::planted_data()
{
    QTest::addColumn<Plant>("plant");
    QTest::addColumn<int>("kept");    // entries of the planted catalogue used
    QTest::addColumn<QString>("why"); // in the line logged; empty: nothing dropped

    const QString entry = QStringLiteral("The catalogue of installed chunks drops big.bin: ");
    const QString whole = QStringLiteral("The catalogue of installed chunks is not used: ");
    QTest::newRow("sound") << Plant::Sound << 2 << QString();
    QTest::newRow("group sums wrong")
        << Plant::GroupSumsWrong << 1 << entry + "a group's chunks do not add up to the group";
    QTest::newRow("zero-length chunk")
        << Plant::ZeroChunk << 1 << entry + "a chunk's length lies outside the chunker's bounds";
    QTest::newRow("oversize chunk") << Plant::OversizeChunk << 1
                                    << entry + "a chunk's length lies outside the chunker's bounds";
    QTest::newRow("short chunk inside")
        << Plant::ShortChunkInside << 1
        << entry + "a chunk's length lies outside the chunker's bounds";
    QTest::newRow("entries edited under the map's digest")
        << Plant::EditedUnderMapDigest << 1 << entry + "a group's chunks do not match its digest";
    QTest::newRow("one chunk many times under the map's digest")
        << Plant::AmplifyingGroup << 1
        << entry + "a chunk's length lies outside the chunker's bounds";
    QTest::newRow("another file's chunks under a digest of the new map")
        << Plant::ForeignGroup << 1
        << "The catalogue of installed chunks drops other.bin: a group's chunks do not match its "
           "digest";
    QTest::newRow("counts beyond the size")
        << Plant::CountsBeyondSize << 1 << entry + "its chunk and group counts do not fit its size";
    QTest::newRow("40 M tiny chunks claimed")
        << Plant::ManyTinyChunksClaimed << 0
        << QStringLiteral("The catalogue of installed chunks ends early");
    QTest::newRow("480 MB over the cap") << Plant::OverTheCap << 0 << whole + "it is larger than";
    QTest::newRow("larger than the installation needs")
        << Plant::LargerThanInstallationNeeds << 0 << whole + "it is larger than";
    QTest::newRow("truncated") << Plant::Truncated << 0
                               << QStringLiteral("The catalogue of installed chunks ends early");
    QTest::newRow("garbage") << Plant::Garbage << 0 << whole + "it is not one this version writes";
}

// Each planted catalogue is read in moments and within little memory; what does not hold up
// is dropped and said, the rest is used, and the catalogue is written anew, sound and
// owner-only.
void TestCatalogue::planted()
{
    QFETCH(Plant, plant);
    QFETCH(int, kept);
    QFETCH(QString, why);

    QCOMPARE(PlantCatalogue(plant), QString());
    // A catalogue larger than the installation could need is refused before it is parsed.
    if (plant != Plant::OverTheCap && plant != Plant::LargerThanInstallationNeeds) {
        const CChunkCatalogue::Parsed parsed = CChunkCatalogue::Parse(ReadFile(CataloguePath()));
        QCOMPARE(int(parsed.files.size()), kept);
        QCOMPARE(parsed.dropped.isEmpty(), why.isEmpty());
        if (!why.isEmpty())
            QVERIFY2(parsed.dropped.constFirst().startsWith(why),
                     qPrintable(parsed.dropped.join('\n')));
    }

    const qint64 peakBefore = PeakKiB();
    QElapsedTimer clock;
    clock.start();
    CChunkCatalogue catalogue(m_install);
    QCOMPARE(catalogue.Build(kListed), QString());
    // Guards against a hang and a blow-up, not a measure of speed.
    QVERIFY2(clock.elapsed() < 30000, qPrintable(QString::number(clock.elapsed())));
    QVERIFY2(PeakKiB() - peakBefore < 200 * 1024,
             qPrintable(QStringLiteral("%1 KiB more").arg(PeakKiB() - peakBefore)));
    QCOMPARE(catalogue.Dropped().isEmpty(), why.isEmpty());
    if (!why.isEmpty())
        QVERIFY2(catalogue.Dropped().constFirst().startsWith(why),
                 qPrintable(catalogue.Dropped().join('\n')));

    // Every file known again, as it is.
    QCOMPARE(catalogue.FileCount(), 2);
    const ChunkMap::Chunks big = ChunkMap::OfBytes(m_big);
    for (const ChunkMap::Group &group : big.groups) {
        const std::vector<ChunkMap::Chunk> found = catalogue.FindGroup(group.digest);
        QVERIFY(std::equal(found.begin(), found.end(), big.chunks.begin() + group.firstChunk,
                           big.chunks.begin() + group.firstChunk + group.chunks));
    }
    const QByteArray written = ReadFile(CataloguePath());
    const CChunkCatalogue::Parsed again = CChunkCatalogue::Parse(written);
    QCOMPARE(int(again.files.size()), 2);
    QVERIFY2(again.dropped.isEmpty(), qPrintable(again.dropped.join('\n')));
#ifdef Q_OS_LINUX
    QCOMPARE(QFile::permissions(CataloguePath()), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                      QFileDevice::ReadUser |
                                                      QFileDevice::WriteUser);
#endif
}

void TestCatalogue::upgradeWithPlanted_data()
{
    QTest::addColumn<Plant>("plant");
    QTest::newRow("sound") << Plant::Sound;
    QTest::newRow("group sums wrong") << Plant::GroupSumsWrong;
    QTest::newRow("entries edited under the map's digest") << Plant::EditedUnderMapDigest;
    QTest::newRow("one chunk many times under the map's digest") << Plant::AmplifyingGroup;
    QTest::newRow("another file's chunks under a digest of the new map") << Plant::ForeignGroup;
    QTest::newRow("480 MB over the cap") << Plant::OverTheCap;
}

// An upgrade of big.bin with a planted catalogue beside it installs the new bytes from the
// chunks it really has, and writes no more than the file's size (and its own small files).
void TestCatalogue::upgradeWithPlanted()
{
#ifndef Q_OS_LINUX
    QSKIP("nginx and the count of bytes written are Linux's");
#else
    if (!QFile::exists(QLatin1String(NginxServer::kBinary)))
        QSKIP("nginx is missing (package nginx-light)");
    QFETCH(Plant, plant);

    const QByteArray &after = m_after;
    const QString release = Path("srv/rel");
    QVERIFY(WriteFile(release + "/big.bin", after));
    const QByteArray map = ChunkMap::Write(ChunkMap::OfBytes(after));
    const QString mapName = ChunkMap::FileName(ChunkMap::Digest(map));
    QVERIFY(WriteFile(release + '/' + ChunkMap::kFolder + '/' + mapName, map));
    QVERIFY(WriteFile(release + "/list.txt",
                      "Ver=2\r\n+=big.bin=" + QByteArray::number(after.size()) + '=' +
                          QCryptographicHash::hash(after, QCryptographicHash::Sha256).toHex() +
                          '=' + mapName.toLatin1() + "\r\n"));
    QCOMPARE(PlantCatalogue(plant), QString());
    NginxServer nginx;
    QVERIFY2(nginx.Start(Path("srv")), qPrintable(nginx.Error()));

    Updater updater(m_install, m_tmp);
    updater.SetEnvironment(QStringLiteral("TARVONIX_REPORT_WRITES"), QStringLiteral("1"));
    updater.Start({nginx.Url("/rel/list.txt")}, TARVONIX_FAULTY_EXE);
    const Run run = updater.Wait();
    QVERIFY2(run.finished && run.exitCode == 0, qPrintable(run.log));
    QCOMPARE(ReadFile(m_install + "/big.bin"), after);
    QVERIFY2(run.log.contains(QLatin1String("big.bin: ")) &&
                 run.log.contains(QLatin1String("bytes found in the installation")),
             qPrintable(run.log));
    QVERIFY2(!run.log.contains(QLatin1String("fetched whole")), qPrintable(run.log));
    const QRegularExpressionMatch written =
        QRegularExpression(QStringLiteral("bytes written: (\\d+)")).match(run.log);
    QVERIFY2(written.hasMatch(), qPrintable(run.log));
    // The staged file once, and what the program's own files and requests take beside it.
    QVERIFY2(written.captured(1).toLongLong() <= after.size() + 512 * kKiB, qPrintable(run.log));
    qInfo("%s", qPrintable(written.captured(0)));
#endif
}

void TestCatalogue::listedOnly_data()
{
    QTest::addColumn<QStringList>("listed");   // the new list's entries
    QTest::addColumn<QStringList>("previous"); // the last accepted list's, kept; none when empty
    QTest::addColumn<QStringList>("planted");  // what an older catalogue recorded
    QTest::addColumn<QStringList>("recorded"); // what the catalogue holds then, sorted

    const QStringList big = {"big.bin"};
    QTest::newRow("a large unlisted file is never recorded")
        << big << QStringList() << QStringList() << big;
    QTest::newRow("listed files are, in any folder")
        << QStringList{"big.bin", "Documents/b.pdf", "other.bin"} << QStringList() << QStringList()
        << QStringList{"Documents/b.pdf", "big.bin", "other.bin"};
    QTest::newRow("and those of the last accepted list")
        << big << QStringList{"other.bin", "big.bin"} << QStringList()
        << QStringList{"big.bin", "other.bin"};
    QTest::newRow("an older catalogue's unlisted names are pruned")
        << big << QStringList()
        << QStringList{"big.bin", "Documents/photos/a.jpg", "Documents/b.pdf", "other.bin"} << big;
    QTest::newRow("names that are missing, small or a link lend nothing")
        << QStringList{"big.bin", "missing.bin", "small.txt", "link.bin"} << QStringList()
        << QStringList() << big;
}

// The catalogue covers the files the lists name and nothing else in the installation's
// folder: a run in a home folder must not read or record the user's documents.
void TestCatalogue::listedOnly()
{
    QFETCH(QStringList, listed);
    QFETCH(QStringList, previous);
    QFETCH(QStringList, planted);
    QFETCH(QStringList, recorded);

    QVERIFY(WriteFile(m_install + "/Documents/photos/a.jpg", RandomBytes(200 * kKiB, 7)));
    QVERIFY(WriteFile(m_install + "/Documents/b.pdf", RandomBytes(300 * kKiB, 8)));
    QVERIFY(WriteFile(m_install + "/small.txt", RandomBytes(kKiB, 9)));
    QVERIFY(WriteFile(Path("outside.bin"), RandomBytes(100 * kKiB, 10)));
#ifndef Q_OS_WIN
    QVERIFY(QFile::link(Path("outside.bin"), m_install + "/link.bin"));
#endif
    const auto lines = [](const QStringList &names) {
        QStringList out;
        for (const QString &name : names)
            out << "+=" + name + "=1";
        return out;
    };
    QVERIFY(QFile::remove(CataloguePath()));
    if (!planted.isEmpty()) {
        CChunkCatalogue older(m_install);
        QCOMPARE(older.Build(planted), QString());
        QCOMPARE(older.FileCount(), planted.size());
    }
    if (!previous.isEmpty()) {
        KeptList::Copy copy;
        copy.url = KeptList::Key("http://example.com/l.txt");
        copy.list = ("Ver=1.1.1\r\n" + lines(previous).join("\r\n") + "\r\n").toUtf8();
        copy.listValidators.etag = "\"1\"";
        QCOMPARE(KeptList::Save(m_install, copy), QString());
    }

    CChunkCatalogue catalogue(m_install);
    QCOMPARE(catalogue.Build(CChunkCatalogue::ListedNames(lines(listed), m_install)), QString());
    QCOMPARE(catalogue.FileCount(), recorded.size());
    const QByteArray written = ReadFile(CataloguePath());
    QVERIFY(!written.contains("a.jpg"));
    QStringList names;
    for (const CChunkCatalogue::File &file : CChunkCatalogue::Parse(written).files)
        names << file.path;
    names.sort();
    QCOMPARE(names, recorded);
#ifdef Q_OS_LINUX
    QCOMPARE(QFile::permissions(CataloguePath()) &
                 ~(QFileDevice::ReadUser | QFileDevice::WriteUser),
             QFileDevice::ReadOwner | QFileDevice::WriteOwner);
#endif
}

void TestCatalogue::olderDropped_data()
{
    QTest::addColumn<QString>("at"); // what stands at the catalogue's name
    QTest::addColumn<bool>("dropped");

    QTest::newRow("an older version's") << "older" << true;
    QTest::newRow("this version's") << "this" << false;
    QTest::newRow("none") << "none" << false;
#ifndef Q_OS_WIN
    QTest::newRow("a link to an older version's") << "link" << false;
#endif
}

// A catalogue an older version wrote may name any file of the folder: an upgrade removes it
// before anything reads it, and says so; this version's, and whatever else stands there, stay.
void TestCatalogue::olderDropped()
{
    QFETCH(QString, at);
    QFETCH(bool, dropped);

    QByteArray older = m_genuine;
    older.replace(0, 8, "TVXCAT02");
    QVERIFY(QFile::remove(CataloguePath()));
    if (at == "older")
        QVERIFY(WriteFile(CataloguePath(), older));
    else if (at == "this")
        QVERIFY(WriteFile(CataloguePath(), m_genuine));
    if (at == "link") {
        QVERIFY(WriteFile(Path("elsewhere"), older));
        QVERIFY(QFile::link(Path("elsewhere"), CataloguePath()));
    }
    const QString line = CChunkCatalogue::DropOlder(m_install);
    QCOMPARE(line.isEmpty(), !dropped);
    if (dropped)
        QCOMPARE(line, QStringLiteral("The catalogue of installed chunks of an older version is "
                                      "removed: it may name files that no list names"));
    QCOMPARE(QFileInfo(CataloguePath()).exists() || QFileInfo(CataloguePath()).isSymLink(),
             at != "none" && !dropped);
    if (at == "link")
        QCOMPARE(ReadFile(Path("elsewhere")), older);
}

// An upgrade run in a home folder by mistake, with an older version's catalogue that recorded
// the user's photos there: that catalogue goes, and the new one holds the listed file alone.
void TestCatalogue::upgradeInHomeFolder()
{
#ifndef Q_OS_LINUX
    QSKIP("nginx is a Linux program");
#else
    if (!QFile::exists(QLatin1String(NginxServer::kBinary)))
        QSKIP("nginx is missing (package nginx-light)");
    const QString release = Path("srv/rel");
    QVERIFY(WriteFile(release + "/big.bin", m_after));
    const QByteArray map = ChunkMap::Write(ChunkMap::OfBytes(m_after));
    const QString mapName = ChunkMap::FileName(ChunkMap::Digest(map));
    QVERIFY(WriteFile(release + '/' + ChunkMap::kFolder + '/' + mapName, map));
    QVERIFY(WriteFile(release + "/list.txt",
                      "Ver=2\r\n+=big.bin=" + QByteArray::number(m_after.size()) + '=' +
                          QCryptographicHash::hash(m_after, QCryptographicHash::Sha256).toHex() +
                          '=' + mapName.toLatin1() + "\r\n"));
    QVERIFY(WriteFile(m_install + "/Documents/photos/a.jpg", RandomBytes(200 * kKiB, 7)));
    {
        CChunkCatalogue older(m_install);
        QCOMPARE(older.Build({"big.bin", "other.bin", "Documents/photos/a.jpg"}), QString());
    }
    QByteArray older = ReadFile(CataloguePath());
    QVERIFY(older.contains("Documents/photos/a.jpg"));
    QVERIFY(WriteFile(CataloguePath(), older.replace(0, 8, "TVXCAT02")));
    NginxServer nginx;
    QVERIFY2(nginx.Start(Path("srv")), qPrintable(nginx.Error()));

    const Run run = RunUpdater(m_install, m_tmp, {nginx.Url("/rel/list.txt")});
    QVERIFY2(run.finished && run.exitCode == 0, qPrintable(run.log));
    QCOMPARE(ReadFile(m_install + "/big.bin"), m_after);
    QVERIFY2(run.log.contains("The catalogue of installed chunks of an older version is removed"),
             qPrintable(run.log));
    QVERIFY2(run.log.contains("bytes found in the installation"), qPrintable(run.log));
    QVERIFY2(run.log.contains("Chunks of installed files: 1 files"), qPrintable(run.log));
    const QByteArray written = ReadFile(CataloguePath());
    QVERIFY(written.startsWith("TVXCAT03"));
    QVERIFY(!written.contains("Documents"));
    QVERIFY(!written.contains("other.bin"));
#endif
}

QTEST_MAIN(TestCatalogue)
#include "tst_catalogue.moc"
