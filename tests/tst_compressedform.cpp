/*
 * Checks the compressed form of a release file, a zstd index frame followed by data frames, from
 * the publisher's writing of it to the updater's use of it. The smaller tests call the index, the
 * folder writer, the sink and the frame choice directly with made-up bytes. The larger ones write
 * a release with Publish(), serve it with nginx, run the updater on an install folder, and then
 * compare the installed bytes, the log and the requests nginx saw. They share the temporary folder
 * and its three paths, which init() sets anew. A test of a fault spoils the form after Publish()
 * and before the updater runs, since publishing again would write a damaged form anew.
 */
#include "NginxServer.h"
#include "TestFiles.h"
#include "UpdaterProcess.h"

#include "listformat/ChunkMap.h"
#include "listformat/FrameIndex.h"
#include "listformat/ReleaseObjects.h"
#include "tools/CCompressedFolder.h"
#include "trust/Sha256.h"
#include "upgrade/CCompressedSink.h"
#include "upgrade/CompressedFrames.h"
#include "upgrade/DeltaPlan.h"

#include <QCryptographicHash>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QtEndian>
#include <QtTest>

#include <zstd.h>

#include <algorithm>
#include <numeric>
#include <vector>

namespace {

// Sizes are qint64 so that sums and products of them match the index's types and do not overflow
// an int.
constexpr qint64 kKiB = 1024;
constexpr qint64 kMiB = 1024 * 1024;

// Bytes that compress as a program's do, roughly: text, numbers and some noise.
QByteArray Compressible(qint64 size, quint32 seed)
{
    // A fixed seed gives the same bytes on each run, and different seeds give the tests contents
    // that differ in their bytes and so in their SHA-256.
    QRandomGenerator generator(seed);
    QByteArray bytes;
    // The loop may overshoot by up to 63 bytes, when a piece of 64 is added one byte short of the
    // size.
    bytes.reserve(int(size) + 64);
    while (bytes.size() < size) {
        // One draw in eight adds 64 random bytes and the others a line of 21 to 24, so a little
        // over a quarter of the result is noise. That leaves enough text for a form well under
        // half the size, which writtenForm() counts on.
        if (generator.bounded(8) == 0)
            bytes += RandomBytes(64, generator.generate());
        else
            bytes += "entry " + QByteArray::number(generator.bounded(5000)) + " of the table\n";
    }
    // Cuts the last piece so that the size is exact; tests compare listed sizes and group sums
    // with it.
    bytes.truncate(int(size));
    return bytes;
}

// Lower-case hex, as the SHA-256 stands in list.txt. Sha() gives the same digest as 32 raw bytes,
// which the folder writer and the form's path take.
QByteArray Hex(const QByteArray &bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex();
}

QByteArray Sha(const QByteArray &bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256);
}

// The raw length of each group of the file's chunk map, in file order. Their sum is the file's
// size, and FramePlan(), Write() and FrameIndex::Read() take them in this shape.
std::vector<qint64> GroupBytes(const QByteArray &bytes)
{
    const std::vector<ChunkMap::Group> groups = ChunkMap::OfBytes(bytes).groups;
    std::vector<qint64> sizes(groups.size());
    std::transform(groups.begin(), groups.end(), sizes.begin(),
                   [](const ChunkMap::Group &group) { return qint64(group.bytes); });
    return sizes;
}

// What plain zstd makes of a whole form: the file, the index skipped.
QByteArray Decompressed(const QByteArray &form, qint64 most)
{
    // A form is several zstd frames in a row, so one stream context is fed until the input ends.
    // The index is a skippable frame, which zstd passes over without output.
    ZSTD_DCtx *context = ZSTD_createDCtx();
    // One byte more than expected, so that a form holding too much gives a longer result or an
    // unfinished frame and cannot pass for the file.
    QByteArray out(int(most + 1), '\0');
    ZSTD_inBuffer in{form.constData(), size_t(form.size()), 0};
    ZSTD_outBuffer to{out.data(), size_t(out.size()), 0};
    // Starts as not finished, so that an empty form, for which the loop never runs, counts as not
    // decodable.
    size_t hint = 1;
    while (in.pos < in.size) {
        // Returns 0 once a frame is decoded and flushed, an error code, or else a hint of how much
        // input comes next.
        hint = ZSTD_decompressStream(context, &to, &in);
        if (ZSTD_isError(hint))
            break;
    }
    ZSTD_freeDCtx(context);
    // A value other than 0 after the last byte means the form ends inside a frame. The text
    // returned here differs from any content the tests make, so the caller's comparison fails.
    if (ZSTD_isError(hint) || hint != 0)
        return "not decodable";
    out.truncate(int(to.pos));
    return out;
}

// Bytes fetched for path, as the updater's log says of a file assembled from chunks.
qint64 FetchedBytes(const QString &log, const QString &path)
{
    // The path is escaped because the dot in a file name would otherwise match any character.
    const QRegularExpression line(QRegularExpression::escape(path) +
                                  QStringLiteral(": (\\d+) bytes fetched, (\\d+) bytes found"));
    const QRegularExpressionMatch match = line.match(log);
    // -1 tells a missing line from one that says 0 bytes fetched; deltaFrames() takes neither.
    return match.hasMatch() ? match.captured(1).toLongLong() : -1;
}

} // namespace

// QTest keeps the columns of a data table in QVariants, which need these vector types declared as
// metatypes before addColumn and QFETCH name them.
Q_DECLARE_METATYPE(std::vector<qint64>)
Q_DECLARE_METATYPE(std::vector<DeltaPlan::Range>)
Q_DECLARE_METATYPE(std::vector<size_t>)

class TestCompressedForm : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test runs this before each test function and again before each data row, so a row does
    // not see files that another row published or installed.
    void init();
    void indexRoundTrip_data();
    void indexRoundTrip();
    void malformedIndex_data();
    void malformedIndex();
    void framePlan();
    void levels();
    void writtenForm_data();
    void writtenForm();
    void formKeptAndRefused();
    void sinkOutcomes_data();
    void sinkOutcomes();
    void publisherMarks();
    void wholeCompressed();
    void wholeFallbacks_data();
    void wholeFallbacks();
    void chooseFrames_data();
    void chooseFrames();
    void deltaFrames_data();
    void deltaFrames();
    void newFileWithoutMap();

private:
    QString Path(const QString &relative) const { return m_dir->filePath(relative); }
    // The release as the publisher writes it (--sha256): files, maps, forms and list.txt.
    bool Publish(const QHash<QString, QByteArray> &files);
    // The form is found by the SHA-256 of the raw content, not by the file's name. Tests can so
    // reach it without reading list.txt, and must pass the content that was published.
    QString FormPath(const QByteArray &content) const
    {
        return m_release + '/' + ReleaseObjects::CompressedPath(Sha(content));
    }

    // Assigning a new folder in init() destroys the QTemporaryDir of the test before.
    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_release;
    QString m_install;
    QString m_tmp;
};

void TestCompressedForm::init()
{
    m_dir = TestFolder({"srv/rel", "install", "tmp"});
    // A failure in init() makes Qt Test leave out the test function that would follow, so the
    // tests use m_dir unchecked.
    QVERIFY(m_dir);
    NginxServer::OpenToWorkers(m_dir->path());
    m_release = Path("srv/rel");
    m_install = Path("install");
    m_tmp = Path("tmp");
}

// Writes the given files into the release folder, then has the updater list the folder. Files from
// an earlier call stay, so Publish({}) lists the same release again. False means a file could not
// be written, or the run did not finish or did not exit with 0.
bool TestCompressedForm::Publish(const QHash<QString, QByteArray> &files)
{
    for (auto it = files.cbegin(); it != files.cend(); ++it) {
        if (!WriteFile(m_release + '/' + it.key(), it.value()))
            return false;
    }
    const Run written =
        RunUpdater(m_install, m_tmp, {"--sha256", m_release, m_release + "/list.txt"});
    // The callers' QVERIFY shows no more than the failed expression, so the updater's log is
    // printed here.
    if (!written.finished || written.exitCode != 0)
        qWarning("%s", qPrintable(written.log));
    return written.finished && written.exitCode == 0;
}

void TestCompressedForm::indexRoundTrip_data()
{
    QTest::addColumn<qint64>("fileSize");
    QTest::addColumn<std::vector<qint64>>("groupBytes");
    // What each frame covers: a number of groups if groupBytes has any, a number of raw bytes if
    // it is empty. Over groups of 100, 120 and 80 bytes, {2, 1} means frames of 220 and 80 raw
    // bytes.
    QTest::addColumn<std::vector<qint64>>("covers");

    QTest::newRow("groups, one frame each")
        << qint64(300) << std::vector<qint64>{100, 120, 80} << std::vector<qint64>{1, 1, 1};
    QTest::newRow("groups, gathered")
        << qint64(300) << std::vector<qint64>{100, 120, 80} << std::vector<qint64>{2, 1};
    QTest::newRow("raw bytes, one frame")
        << qint64(5000) << std::vector<qint64>{} << std::vector<qint64>{5000};
    QTest::newRow("raw bytes, frames of the most and the rest")
        << FrameIndex::kMaxFrameBytes * 2 + 7 << std::vector<qint64>{}
        << std::vector<qint64>{FrameIndex::kMaxFrameBytes, FrameIndex::kMaxFrameBytes, 7};
    // No bytes and no frames: the form is its index alone, and both sums at the end of the test
    // must agree with that.
    QTest::newRow("an empty file") << qint64(0) << std::vector<qint64>{} << std::vector<qint64>{};
}

// The index the publisher writes is read back frame by frame, offsets adding up.
void TestCompressedForm::indexRoundTrip()
{
    QFETCH(qint64, fileSize);
    QFETCH(std::vector<qint64>, groupBytes);
    QFETCH(std::vector<qint64>, covers);
    std::vector<FrameIndex::Entry> entries;
    // Compressed sizes of 20, 21, 22 and so on differ from frame to frame, so entries read in the
    // wrong order would show.
    for (size_t i = 0; i < covers.size(); ++i)
        entries.push_back({qint64(20 + i), covers[i]});
    const FrameIndex::Unit unit =
        groupBytes.empty() ? FrameIndex::Unit::Bytes : FrameIndex::Unit::Groups;
    const QByteArray index = FrameIndex::Write(fileSize, unit, entries);
    // For a given number of frames the index has one length, which lets a reader work out
    // beforehand how much to ask for.
    QCOMPARE(qint64(index.size()), FrameIndex::MostSize(qint64(entries.size())));
    // The skippable header alone is enough to tell the length of the whole index.
    QCOMPARE(FrameIndex::Size(index.left(FrameIndex::kSkippableHeaderSize)),
             std::optional<qint64>(index.size()));
    // What follows the index does not disturb it.
    const FrameIndex::Index read = FrameIndex::Read(index + "frames follow", fileSize, groupBytes);
    // The 13 bytes after the index are fewer than the entries claim for their frames in the rows
    // with groups, and Read() accepts that: it judges the index without needing the frames.
    QVERIFY2(read.why.isEmpty(), qPrintable(read.why));
    QCOMPARE(read.frames.size(), entries.size());
    // Frame offsets count from the start of the form, index included, while raw offsets count from
    // the start of the file. For {2, 1} the frames are at index.size() with raw bytes 0 to 219,
    // and at index.size() + 20 with raw bytes 220 to 299, whose first group is 2.
    qint64 at = index.size();
    qint64 raw = 0;
    qint64 group = 0;
    for (size_t i = 0; i < entries.size(); ++i) {
        const FrameIndex::Frame &frame = read.frames[i];
        QCOMPARE(frame.at, at);
        QCOMPARE(frame.compressedSize, entries[i].compressedSize);
        QCOMPARE(frame.rawOffset, raw);
        if (unit == FrameIndex::Unit::Groups) {
            QCOMPARE(frame.firstGroup, group);
            QCOMPARE(frame.groups, covers[i]);
            // The index stores how many groups a frame has, not their bytes, so the raw length
            // must come from the sizes the caller passes in.
            QCOMPARE(frame.rawLength,
                     std::accumulate(groupBytes.begin() + group,
                                     groupBytes.begin() + group + covers[i], qint64(0)));
            group += covers[i];
        } else {
            QCOMPARE(frame.rawLength, covers[i]);
        }
        at += frame.compressedSize;
        raw += frame.rawLength;
    }
    // The frames cover the file with no gap and nothing left over.
    QCOMPARE(raw, fileSize);
    // The form's size is the index plus the compressed frames the entries claim; the text appended
    // after the index is not counted.
    QCOMPARE(read.formSize, at);
}

void TestCompressedForm::malformedIndex_data()
{
    QTest::addColumn<QByteArray>("index");
    QTest::addColumn<qint64>("fileSize");
    QTest::addColumn<std::vector<qint64>>("groupBytes");
    QTest::addColumn<QString>("why");

    // The groups add up to the 300 bytes of the file, and the two frames of the good index cover
    // all three: 100 + 120 and 80. Most rows then spoil one thing in it, so that one check has to
    // refuse it.
    const std::vector<qint64> groups{100, 120, 80};
    const QString damaged = QStringLiteral("its compressed form's index is damaged");
    const QByteArray good = FrameIndex::Write(300, FrameIndex::Unit::Groups, {{30, 2}, {20, 1}});
    // Overwrites four bytes of a copy of the good index, in the little-endian order of zstd's
    // frame headers. The rows patch the magic number at 0, the payload length at 4, the unit at 24
    // and the frame count at 28.
    const auto patched = [&](int at, quint32 value) {
        QByteArray bytes = good;
        qToLittleEndian(value, bytes.data() + at);
        return bytes;
    };
    QTest::newRow("empty") << QByteArray() << qint64(300) << groups << damaged;
    // This is the magic number of an ordinary zstd frame, so the bytes look like compressed data
    // that begins without an index.
    QTest::newRow("no skippable frame")
        << patched(0, 0xFD2FB528) << qint64(300) << groups << damaged;
    QTest::newRow("other magic") << QByteArray(good).replace(8, 8, "TVXZST99") << qint64(300)
                                 << groups << damaged;
    QTest::newRow("cut") << good.left(good.size() - 1) << qint64(300) << groups << damaged;
    QTest::newRow("length beyond the bytes")
        << patched(4, 0xFFFFFFF0) << qint64(300) << groups << damaged;
    // The length leaves room for three entries of 8 bytes after the 24 fixed ones, 48 in all,
    // while the index has two.
    QTest::newRow("length not of its frames")
        << patched(4, 24 + 8 * 3) << qint64(300) << groups << damaged;
    // The index is sound in itself, and the size it was written for differs by one byte. This row
    // alone expects a reason other than damage.
    QTest::newRow("another file's size")
        << good << qint64(301) << groups
        << QStringLiteral("its compressed form is of a file of another size");
    QTest::newRow("raw bytes where groups are expected")
        << patched(24, quint32(FrameIndex::Unit::Bytes)) << qint64(300) << groups << damaged;
    QTest::newRow("more frames than groups")
        << FrameIndex::Write(300, FrameIndex::Unit::Groups, {{30, 1}, {20, 1}, {5, 1}, {5, 1}})
        << qint64(300) << groups << damaged;
    // The counts still add up to three groups, so a check of the sum would let this pass; a frame
    // has to cover at least one.
    QTest::newRow("a frame of no group")
        << FrameIndex::Write(300, FrameIndex::Unit::Groups, {{30, 3}, {20, 0}}) << qint64(300)
        << groups << damaged;
    // One frame covers 220 of the 300 bytes, and the group of 80 belongs to none.
    QTest::newRow("groups left over") << FrameIndex::Write(300, FrameIndex::Unit::Groups, {{30, 2}})
                                      << qint64(300) << groups << damaged;
    // Two and two make four groups where the file has three, so summing up the second frame would
    // read past the end of groupBytes.
    QTest::newRow("past the last group")
        << FrameIndex::Write(300, FrameIndex::Unit::Groups, {{30, 2}, {20, 2}}) << qint64(300)
        << groups << damaged;
    // The second frame covers 80 raw bytes, for which ZSTD_compressBound gives 143. A claim of
    // 5000 could not come from compressing them and would make a reader fetch too much.
    QTest::newRow("a frame longer than zstd's bound")
        << FrameIndex::Write(300, FrameIndex::Unit::Groups, {{30, 2}, {5000, 1}}) << qint64(300)
        << groups << damaged;
    // Even a zstd frame of no content has a header, so a compressed size of 0 cannot be right.
    QTest::newRow("an empty frame")
        << FrameIndex::Write(300, FrameIndex::Unit::Groups, {{0, 2}, {20, 1}}) << qint64(300)
        << groups << damaged;
    // Both groups in one frame make 3 MiB of raw bytes. The bound on a frame also bounds what a
    // reader must hold to decode it.
    QTest::newRow("groups beyond a frame's most")
        << FrameIndex::Write(3 * kMiB, FrameIndex::Unit::Groups, {{30, 2}}) << 3 * kMiB
        << std::vector<qint64>{2 * kMiB, kMiB} << damaged;
    // The lengths add up to the file, but raw frames have a fixed cut: kMaxFrameBytes each, with a
    // shorter one just at the end.
    QTest::newRow("raw frames of other lengths")
        << FrameIndex::Write(3 * kMiB, FrameIndex::Unit::Bytes, {{30, kMiB}, {30, 2 * kMiB}})
        << 3 * kMiB << std::vector<qint64>{} << damaged;
    QTest::newRow("raw frames short of the file")
        << FrameIndex::Write(5000, FrameIndex::Unit::Bytes, {{30, 4000}}) << qint64(5000)
        << std::vector<qint64>{} << damaged;
    // This count times 8 bytes an entry does not fit in 32 bits. The row expects a plain refusal,
    // not a wrapped sum or a huge allocation.
    QTest::newRow("a frame count of 2^32 - 1")
        << patched(28, 0xFFFFFFFF) << qint64(300) << groups << damaged;
}

// An index that cannot be the form of this file is refused, whatever else it claims.
void TestCompressedForm::malformedIndex()
{
    QFETCH(QByteArray, index);
    QFETCH(qint64, fileSize);
    QFETCH(std::vector<qint64>, groupBytes);
    QFETCH(QString, why);
    const FrameIndex::Index read = FrameIndex::Read(index, fileSize, groupBytes);
    // The text is compared in full because it reaches the user: the updater's log gives it as the
    // reason for falling back, as deltaFrames() checks.
    QCOMPARE(read.why, why);
    // A refused index gives no frames at all, not even those read before the fault, so a caller
    // cannot use half of one.
    QVERIFY(read.frames.empty());
}

void TestCompressedForm::framePlan()
{
    const qint64 target = CCompressedFolder::kFrameTarget;
    // Groups gathered up to the target, a group larger than it alone.
    const std::vector<qint64> groups{target / 2, target / 2, target / 4, 2 * target, 10};
    // The first two halves fill the target exactly and make one frame. The quarter would pass the
    // target together with the next group, so it stands alone; so does the group of twice the
    // target, and the 10 bytes left make the last frame.
    QCOMPARE(CCompressedFolder::FramePlan(std::accumulate(groups.begin(), groups.end(), qint64(0)),
                                          groups),
             (std::vector<qint64>{2, 1, 1, 1}));
    // Without a map: raw frames of the most, the last shorter.
    QCOMPARE(CCompressedFolder::FramePlan(FrameIndex::kMaxFrameBytes + 1, {}),
             (std::vector<qint64>{FrameIndex::kMaxFrameBytes, 1}));
    // With no groups the plan counts bytes, so a small file is one frame of its own length.
    QCOMPARE(CCompressedFolder::FramePlan(100, {}), std::vector<qint64>{100});
}

void TestCompressedForm::levels()
{
    // Both limits are inclusive, and both must be passed before the faster level is taken: the
    // release by one byte and the file by one byte in the last case below.
    const qint64 full = CCompressedFolder::kFullLevelBytes;
    const qint64 file = CCompressedFolder::kFullLevelFile;
    // A release of modest size: every file at the full level.
    QCOMPARE(CCompressedFolder::LevelFor(full, full), CCompressedFolder::kFullLevel);
    // A large one: small files still, large ones at the faster level.
    QCOMPARE(CCompressedFolder::LevelFor(file, full + 1), CCompressedFolder::kFullLevel);
    QCOMPARE(CCompressedFolder::LevelFor(file + 1, full + 1), CCompressedFolder::kLargeLevel);
}

void TestCompressedForm::writtenForm_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<bool>("withMap");
    // The odd 12345 bytes keep the last group and frame from ending on a round boundary.
    QTest::newRow("a large file, by its groups") << Compressible(3 * kMiB + 12345, 1) << true;
    QTest::newRow("a small file, one frame") << Compressible(20 * kKiB, 2) << false;
}

// The form decodes with plain zstd to the file, and its index covers the file's groups.
void TestCompressedForm::writtenForm()
{
    QFETCH(QByteArray, content);
    QFETCH(bool, withMap);
    QVERIFY(WriteFile(m_release + "/file.bin", content));
    const std::vector<qint64> groups = withMap ? GroupBytes(content) : std::vector<qint64>{};
    CCompressedFolder folder(m_release, 0);
    // The writer gets the hash and the size from its caller and reads the file again itself;
    // formKeptAndRefused() shows what happens when the two disagree.
    const CCompressedFolder::Written written =
        folder.Write(m_release + "/file.bin", Sha(content), content.size(), groups);
    QVERIFY2(written.error.isEmpty(), qPrintable(written.error));
    // Marked means that the form is there and the list may offer it. It is separate from the
    // error, since a file that does not compress gives neither.
    QVERIFY(written.marked);
    QVERIFY(folder.Sync().isEmpty());
    const QByteArray form = ReadFile(FormPath(content));
    QVERIFY(form.size() < content.size() / 2);
    QCOMPARE(Decompressed(form, content.size()), content);
    const FrameIndex::Index index = FrameIndex::Read(form, content.size(), groups);
    QVERIFY2(index.why.isEmpty(), qPrintable(index.why));
    QCOMPARE(index.formSize, qint64(form.size()));
    // The index must follow the plan, which depends on nothing but the size and the groups.
    QCOMPARE(index.frames.size(), CCompressedFolder::FramePlan(content.size(), groups).size());
    // With a single frame the offsets checked below would all be trivial.
    if (withMap)
        QVERIFY(index.frames.size() > 1);
    // Each frame alone gives its bytes of the file.
    for (const FrameIndex::Frame &frame : index.frames) {
        // The buffer is exactly the frame's raw length: a longer frame makes zstd fail, a shorter
        // one fails the comparison of lengths. The updater relies on frames that decode on their
        // own, since it fetches some without the others.
        QByteArray raw(int(frame.rawLength), '\0');
        const size_t made =
            ZSTD_decompress(raw.data(), size_t(raw.size()), form.constData() + frame.at,
                            size_t(frame.compressedSize));
        QVERIFY(!ZSTD_isError(made));
        QCOMPARE(qint64(made), frame.rawLength);
        QVERIFY(raw == content.mid(int(frame.rawOffset), int(frame.rawLength)));
    }
}

// A form that is there is kept; one that saves too little is not written; a folder that cannot
// be written, and a file that changed since it was hashed, fail.
void TestCompressedForm::formKeptAndRefused()
{
    const QByteArray content = Compressible(200 * kKiB, 3);
    QVERIFY(WriteFile(m_release + "/a.bin", content));
    const std::vector<qint64> groups = GroupBytes(content);
    {
        // Each attempt has a folder object of its own, as separate runs of the publisher would, so
        // the later ones can know of the form from the disk alone.
        CCompressedFolder folder(m_release, 0);
        QVERIFY(folder.Write(m_release + "/a.bin", Sha(content), content.size(), groups).marked);
    }
    const QString form = FormPath(content);
    const QDateTime made = QFileInfo(form).lastModified();
    // The wait moves the clock on, so that a form written again would get another modification
    // time than the one noted above.
    QTest::qWait(20);
    {
        CCompressedFolder folder(m_release, 0);
        const CCompressedFolder::Written again =
            folder.Write(m_release + "/a.bin", Sha(content), content.size(), groups);
        QVERIFY(again.marked && again.error.isEmpty());
        QVERIFY(folder.Sync().isEmpty());
    }
    // An unchanged time shows that the form was left alone, not replaced by an equal one.
    QCOMPARE(QFileInfo(form).lastModified(), made);
    // A damaged one is written anew.
    QVERIFY(WriteFile(form, ReadFile(form).left(100)));
    {
        CCompressedFolder folder(m_release, 0);
        // Its first 100 bytes are all that is left at the right path. That a file exists there is
        // not enough for the writer to keep it.
        QVERIFY(folder.Write(m_release + "/a.bin", Sha(content), content.size(), groups).marked);
    }
    QCOMPARE(Decompressed(ReadFile(form), content.size()), content);

    // Random bytes do not compress: no form, no mark, no error.
    const QByteArray noise = RandomBytes(100 * kKiB, 4);
    QVERIFY(WriteFile(m_release + "/noise.bin", noise));
    {
        CCompressedFolder folder(m_release, 0);
        const CCompressedFolder::Written written =
            folder.Write(m_release + "/noise.bin", Sha(noise), noise.size(), GroupBytes(noise));
        // Saving too little is an outcome and not a failure; an error here would fail the whole
        // list.
        QVERIFY(!written.marked && written.error.isEmpty());
    }
    QVERIFY(!QFile::exists(FormPath(noise)));

    // Bytes other than those hashed.
    {
        CCompressedFolder folder(m_release, 0);
        // The size is right and the hash is not, which is what a file rewritten after hashing
        // looks like. The writer notices because it checks the bytes it reads against the hash it
        // was given.
        const CCompressedFolder::Written written =
            folder.Write(m_release + "/a.bin", Sha("other"), content.size(), groups);
        QVERIFY(!written.marked);
        QCOMPARE(written.error, QStringLiteral("Cannot read %1: it changed while it was read")
                                    .arg(QDir::toNativeSeparators(m_release + "/a.bin")));
    }

    // A file where the folder should be.
    const QString other = Path("other");
    QVERIFY(WriteFile(other + "/a.bin", content));
    QVERIFY(WriteFile(other + '/' + ReleaseObjects::kCompressedFolder, "in the way"));
    // The constructor reports nothing; the fault comes out of the first Write().
    CCompressedFolder blocked(other, 0);
    const CCompressedFolder::Written written =
        blocked.Write(other + "/a.bin", Sha(content), content.size(), groups);
    QVERIFY(!written.marked);
    QVERIFY2(written.error.startsWith(QStringLiteral("Cannot write ")), qPrintable(written.error));
}

void TestCompressedForm::sinkOutcomes_data()
{
    QTest::addColumn<QByteArray>("form");
    QTest::addColumn<qint64>("listedSize");
    QTest::addColumn<QString>("why");

    // The rows share one good form, built once here, and differ in how it is cut or damaged or in
    // the size the list claims for it.
    const QByteArray content = Compressible(300 * kKiB, 5);
    QVERIFY(WriteFile(Path("sink.bin"), content));
    CCompressedFolder folder(Path(""), 0);
    QVERIFY(
        folder.Write(Path("sink.bin"), Sha(content), content.size(), GroupBytes(content)).marked);
    const QByteArray form = ReadFile(Path(ReleaseObjects::CompressedPath(Sha(content))));
    QTest::newRow("whole") << form << qint64(content.size()) << QString();
    // One byte too few in the list. The sink has to stop at the listed size, so it can say that
    // there is more but not how much.
    QTest::newRow("a longer file than listed")
        << form << qint64(content.size() - 1)
        << QStringLiteral("it holds more than the listed %1 bytes").arg(content.size() - 1);
    // One byte too many in the list. The form decodes to its end, and the shortfall is known when
    // the sink finishes.
    QTest::newRow("a shorter file than listed")
        << form << qint64(content.size() + 1)
        << QStringLiteral("it holds %1 bytes, the file list says %2")
               .arg(content.size())
               .arg(content.size() + 1);
    QTest::newRow("cut inside a frame") << form.left(form.size() - 10) << qint64(content.size())
                                        << QStringLiteral("it ends inside a frame");
    // The first frame's magic number made another.
    QByteArray damaged = form;
    // Size() gives the length of the index, which is also the offset of the first data frame. With
    // its first byte zeroed the frame has no magic number zstd knows, and the text in brackets is
    // zstd's own.
    damaged[int(FrameIndex::Size(form).value_or(0))] = '\x00';
    QTest::newRow("damaged") << damaged << qint64(content.size())
                             << QStringLiteral("it is damaged (Unknown frame descriptor)");
    // An empty body counts as unfinished, so that it cannot pass for a form of no bytes.
    QTest::newRow("nothing") << QByteArray() << qint64(content.size())
                             << QStringLiteral("it ends inside a frame");
}

// The form streams into the file piece by piece, bounded by the listed size.
void TestCompressedForm::sinkOutcomes()
{
    QFETCH(QByteArray, form);
    QFETCH(qint64, listedSize);
    QFETCH(QString, why);
    QFile staging(Path("staged"));
    QVERIFY(staging.open(QIODevice::ReadWrite | QIODevice::Truncate));
    // The sink decodes what is written to it into the staging file, so the file must be open
    // before and stay open until Finish().
    CCompressedSink sink(&staging, listedSize);
    // In odd pieces, as a network gives them.
    for (int at = 0; at < form.size(); at += 1777) {
        // A failed write ends the transfer early, as it would a download; the reason is kept for
        // Finish().
        if (sink.write(form.constData() + at, qMin(1777, form.size() - at)) < 0)
            break;
    }
    QCOMPARE(sink.Finish(), why);
    // This holds for the rows that fail as well: a form that decodes to more than the list says
    // never fills the disk beyond the listed size.
    QVERIFY(staging.size() <= listedSize);
    if (why.isEmpty()) {
        // Writing left the file position at the end.
        staging.seek(0);
        QCOMPARE(Sha(staging.readAll()), Sha(Decompressed(form, listedSize)));
    }
}

// The publisher writes each file's form and marks the entry "z", but only where it pays.
void TestCompressedForm::publisherMarks()
{
    const QByteArray big = Compressible(kMiB, 6);
    const QByteArray text = Compressible(10 * kKiB, 7);
    const QByteArray noise = RandomBytes(80 * kKiB, 8);
    // Two files of many frames each, compressed side by side on the writer's threads.
    const QByteArray large = Compressible(6 * kMiB, 18);
    const QByteArray larger = Compressible(7 * kMiB, 19);
    QVERIFY(Publish({{"bin/big.dll", big},
                     {"notes.txt", text},
                     {"data/noise.bin", noise},
                     {"lib/large.so", large},
                     {"lib/larger.so", larger}}));
    QCOMPARE(Decompressed(ReadFile(FormPath(large)), large.size()), large);
    QCOMPARE(Decompressed(ReadFile(FormPath(larger)), larger.size()), larger);
    const QByteArray list = ReadFile(m_release + "/list.txt");
    // The map's file name comes from the digest of the map's bytes, so the test can work out by
    // itself what the list must say.
    const QByteArray bigMap =
        ChunkMap::FileName(ChunkMap::Digest(ChunkMap::Write(ChunkMap::OfBytes(big)))).toLatin1();
    const QByteArray noiseMap =
        ChunkMap::FileName(ChunkMap::Digest(ChunkMap::Write(ChunkMap::OfBytes(noise)))).toLatin1();
    // An entry's fields are path, size, SHA-256, map and mark, separated by "=". The line end is
    // part of the match, so nothing may follow the "z".
    QVERIFY2(list.contains("+=bin/big.dll=" + QByteArray::number(big.size()) + '=' + Hex(big) +
                           '=' + bigMap + "=z\r\n"),
             list.constData());
    // A file this small has no map. Its field stays, empty, so that the mark keeps its place.
    QVERIFY2(list.contains("+=notes.txt=" + QByteArray::number(text.size()) + '=' + Hex(text) +
                           "==z\r\n"),
             list.constData());
    // Without a form the entry ends at the map, with no empty field for the mark after it.
    QVERIFY2(list.contains("+=data/noise.bin=" + QByteArray::number(noise.size()) + '=' +
                           Hex(noise) + '=' + noiseMap + "\r\n"),
             list.constData());
    QCOMPARE(Decompressed(ReadFile(FormPath(big)), big.size()), big);
    QCOMPARE(Decompressed(ReadFile(FormPath(text)), text.size()), text);
    QVERIFY(!QFile::exists(FormPath(noise)));
    // Listed again, the folder of forms is the writer's own, no file of the release.
    QVERIFY(Publish({}));
    QVERIFY(!ReadFile(m_release + "/list.txt").contains(ReleaseObjects::kCompressedFolder));

    // A folder of forms that cannot be made fails the list, which stays as it was.
    QVERIFY(QDir(m_release + '/' + ReleaseObjects::kCompressedFolder).removeRecursively());
    QVERIFY(WriteFile(m_release + '/' + ReleaseObjects::kCompressedFolder, "in the way"));
    // Run directly and not through Publish(), because the exit code must be other than 0 and the
    // log is needed.
    const Run failed =
        RunUpdater(m_install, m_tmp, {"--sha256", m_release, m_release + "/list.txt"});
    QVERIFY(failed.finished && failed.exitCode != 0);
    const QString folder = QDir::toNativeSeparators(
        QDir(m_release).absoluteFilePath(ReleaseObjects::kCompressedFolder));
    QVERIFY2(failed.log.contains(QStringLiteral("Cannot write %1: it is not a folder").arg(folder)),
             qPrintable(failed.log));
    // The list was read before the second publishing, so this also shows that listing an unchanged
    // release again gives the same bytes.
    QCOMPARE(ReadFile(m_release + "/list.txt"), list);
}

// A file that comes whole comes as its compressed form: the same bytes, fewer on the wire.
void TestCompressedForm::wholeCompressed()
{
#ifdef Q_OS_WIN
    QSKIP("nginx is a Linux program that Wine cannot run");
#else
    // The tests that need a server are skipped where nginx is not installed, so the rest of the
    // suite still runs there.
    if (!QFile::exists(QLatin1String(NginxServer::kBinary)))
        QSKIP("nginx is missing (package nginx-light)");
    const QByteArray big = Compressible(2 * kMiB, 9);
    const QByteArray small = Compressible(5 * kKiB, 10);
    QVERIFY(Publish({{"bin/big.dll", big}, {"notes.txt", small}}));
    NginxServer nginx;
    QVERIFY2(nginx.Start(Path("srv")), qPrintable(nginx.Error()));
    // The install folder is empty, so both files are new and have to come whole.
    const Run run = RunUpdater(m_install, m_tmp, {nginx.Url("/rel/list.txt")});
    QVERIFY2(run.finished && run.exitCode == 0, qPrintable(run.log));
    QCOMPARE(ReadFile(m_install + "/bin/big.dll"), big);
    QCOMPARE(ReadFile(m_install + "/notes.txt"), small);
    // The updater falls back to the raw file without failing, so the right bytes alone do not
    // prove that the forms were used.
    QVERIFY2(!run.log.contains(QLatin1String("fetched uncompressed")), qPrintable(run.log));
    // Neither raw file was asked for, nor a map: nothing is installed to lend chunks.
    const QStringList paths = nginx.RequestedPaths();
    QVERIFY(!paths.contains(QStringLiteral("/rel/bin/big.dll")));
    QVERIFY(!paths.contains(QStringLiteral("/rel/notes.txt")));
    QVERIFY(
        paths.contains('/' + QStringLiteral("rel/") + ReleaseObjects::CompressedPath(Sha(big))));
    const qint64 forms = QFileInfo(FormPath(big)).size() + QFileInfo(FormPath(small)).size();
    // The two forms and the list are all that should be sent; 4 KiB are left for response headers.
    // A raw file of 2 MiB or an extra fetch of the form would go well beyond that.
    QVERIFY2(nginx.BytesSent() < forms + ReadFile(m_release + "/list.txt").size() + 4 * kKiB,
             qPrintable(QString::number(nginx.BytesSent())));
    QVERIFY(nginx.BytesSent() < (big.size() + small.size()) / 2);
#endif
}

void TestCompressedForm::wholeFallbacks_data()
{
    QTest::addColumn<QString>("fault");
    // Some reasons end in a line break and so must match to the end of the log line. The others
    // stop where sizes or further text would follow.
    QTest::addColumn<QString>("why"); // after "bin/big.dll: fetched uncompressed: "

    QTest::newRow("missing form") << QStringLiteral("missing")
                                  << QStringLiteral(
                                         "its compressed form cannot be read: HTTP 404 Not Found");
    QTest::newRow("corrupt frame")
        << QStringLiteral("corrupt")
        << QStringLiteral(
               "its compressed form cannot be read: it is damaged (Unknown frame descriptor)\n");
    QTest::newRow("another file's form")
        << QStringLiteral("other")
        << QStringLiteral("its compressed form cannot be read: it holds ");
    QTest::newRow("oversized body")
        << QStringLiteral("oversized")
        << QStringLiteral("its compressed form cannot be read: the server announces ");
    // The size is right here, so the sink has nothing to object to, and it is the hash of the
    // decoded file that catches it.
    QTest::newRow("decodes to other bytes of the same size")
        << QStringLiteral("same size")
        << QStringLiteral("its compressed form does not match the SHA-256 in the file list\n");
}

// A form that does not serve costs the file its compression, never the upgrade.
void TestCompressedForm::wholeFallbacks()
{
#ifdef Q_OS_WIN
    QSKIP("nginx is a Linux program that Wine cannot run");
#else
    if (!QFile::exists(QLatin1String(NginxServer::kBinary)))
        QSKIP("nginx is missing (package nginx-light)");
    QFETCH(QString, fault);
    QFETCH(QString, why);
    const QByteArray big = Compressible(kMiB, 11);
    QVERIFY(Publish({{"bin/big.dll", big}}));
    const QString form = FormPath(big);
    // Without this check a release published without the form would pass the row of the missing
    // form for the wrong reason.
    QVERIFY(QFile::exists(form));
    if (fault == QLatin1String("missing"))
        QVERIFY(QFile::remove(form));
    if (fault == QLatin1String("corrupt")) {
        // The first frame's magic number made another.
        QByteArray bytes = ReadFile(form);
        bytes[int(FrameIndex::Size(bytes).value_or(0))] = '\x00';
        QVERIFY(WriteFile(form, bytes));
    }
    const QByteArray other = Compressible(kMiB / 2, 12);
    if (fault == QLatin1String("other") || fault == QLatin1String("same size")) {
        // The form of half the size is caught by the length it decodes to. The one made from
        // another seed has the same length and other bytes, so it gets as far as the hash.
        const QByteArray bytes = fault == QLatin1String("other") ? other : Compressible(kMiB, 13);
        QVERIFY(WriteFile(Path("other.bin"), bytes));
        // The other form is built outside the served folder, then put in the place of the real one
        // under the real one's name.
        CCompressedFolder folder(Path(""), 0);
        QVERIFY(
            folder.Write(Path("other.bin"), Sha(bytes), bytes.size(), GroupBytes(bytes)).marked);
        // QFile::copy does not overwrite, so the real form has to go first.
        QVERIFY(QFile::remove(form));
        QVERIFY(QFile::copy(Path(ReleaseObjects::CompressedPath(Sha(bytes))), form));
    }
    // One byte more than the largest body allowed for a file of this size. The length the server
    // announces is enough to refuse it, whatever the bytes are.
    if (fault == QLatin1String("oversized"))
        QVERIFY(WriteFile(form, QByteArray(int(CCompressedSink::MostBody(big.size()) + 1), 'x')));
    NginxServer nginx;
    QVERIFY2(nginx.Start(Path("srv")), qPrintable(nginx.Error()));
    const Run run = RunUpdater(m_install, m_tmp, {nginx.Url("/rel/list.txt")});
    QVERIFY2(run.finished && run.exitCode == 0, qPrintable(run.log));
    QCOMPARE(ReadFile(m_install + "/bin/big.dll"), big);
    QVERIFY2(run.log.contains(QStringLiteral("bin/big.dll: fetched uncompressed: ") + why),
             qPrintable(run.log));
    // The fallback asks for the raw file once and does not repeat it.
    QCOMPARE(nginx.RequestedPaths().count(QStringLiteral("/rel/bin/big.dll")), 1);
#endif
}

void TestCompressedForm::chooseFrames_data()
{
    using Ranges = std::vector<DeltaPlan::Range>;
    QTest::addColumn<Ranges>("missing");
    QTest::addColumn<std::vector<size_t>>("frames");
    QTest::addColumn<Ranges>("raw");
    QTest::addColumn<Ranges>("reads");

    // Three frames of 100,000 raw bytes each, compressed to 30,000, 40,000 and 20,000.
    const qint64 cost = DeltaPlan::kRequestBytes;
    QTest::newRow("nothing missing") << Ranges{} << std::vector<size_t>{} << Ranges{} << Ranges{};
    QTest::newRow("a little missing: raw")
        << Ranges{{1000, 500}} << std::vector<size_t>{} << Ranges{{1000, 500}} << Ranges{};
    QTest::newRow("much missing: the frame")
        << Ranges{{1000, 50000}} << std::vector<size_t>{0} << Ranges{} << Ranges{{64, 30000}};
    // 30000 raw bytes against a frame of 30000: on a tie the raw range is kept, so a frame must be
    // strictly cheaper.
    QTest::newRow("as much as the frame costs: raw")
        << Ranges{{0, 30000}} << std::vector<size_t>{} << Ranges{{0, 30000}} << Ranges{};
    // The four ranges hold 30001 - 3 * cost bytes and take three requests more than the one frame
    // would. That makes 30001 against 30000, so the frame wins by a single byte.
    QTest::newRow("many small pieces: their requests count")
        << Ranges{{0, 9000}, {20000, 9000}, {40000, 9000}, {60000, 3000 - 3 * cost + 1}}
        << std::vector<size_t>{0} << Ranges{} << Ranges{{64, 30000}};
    // The range runs from 90000 to 150000 and is split at 100000. Its first 10000 bytes are
    // cheaper than frame 0 at 30000 and stay raw; the other 50000 cost more than frame 1 at 40000,
    // which lies at 64 + 30000.
    QTest::newRow("one range over two frames, cut at their edge")
        << Ranges{{90000, 60000}} << std::vector<size_t>{1} << Ranges{{90000, 10000}}
        << Ranges{{30064, 40000}};
    // All three frames lie side by side in the form, so one read of 30000 + 40000 + 20000 bytes
    // replaces three.
    QTest::newRow("frames that touch are read together")
        << Ranges{{0, 300000}} << std::vector<size_t>{0, 1, 2} << Ranges{} << Ranges{{64, 90000}};
}

// A frame comes where it costs fewer bytes than the raw ranges it replaces.
void TestCompressedForm::chooseFrames()
{
    QFETCH(std::vector<DeltaPlan::Range>, missing);
    QFETCH(std::vector<size_t>, frames);
    QFETCH(std::vector<DeltaPlan::Range>, raw);
    QFETCH(std::vector<DeltaPlan::Range>, reads);
    std::vector<FrameIndex::Frame> index;
    const qint64 sizes[] = {30000, 40000, 20000};
    // The first frame does not start at 0, as an index stands before it in a real form. The
    // expected reads count from there.
    qint64 at = 64;
    for (int f = 0; f < 3; ++f) {
        FrameIndex::Frame frame;
        frame.at = at;
        frame.compressedSize = sizes[f];
        frame.rawOffset = f * 100000;
        frame.rawLength = 100000;
        index.push_back(frame);
        at += sizes[f];
    }
    const CompressedFrames::Choice choice = CompressedFrames::Choose(index, missing);
    QCOMPARE(choice.frames, frames);
    QVERIFY(choice.raw == raw);
    QVERIFY(choice.reads == reads);
    // The count of bytes is what will be transferred, without the charge for requests: for the
    // range cut at the edge, 40000 for the frame and 10000 raw.
    const qint64 frameBytes = std::accumulate(frames.begin(), frames.end(), qint64(0),
                                              [&](qint64 sum, size_t f) { return sum + sizes[f]; });
    const qint64 rawBytes = std::accumulate(
        raw.begin(), raw.end(), qint64(0),
        [](qint64 sum, const DeltaPlan::Range &range) { return sum + range.length; });
    QCOMPARE(choice.bytes, frameBytes + rawBytes);
}

void TestCompressedForm::deltaFrames_data()
{
    QTest::addColumn<QString>("fault");
    // The log line that tells how the updater fell back, empty where it should not. Without a
    // usable index it can still fetch raw ranges; once a fetched frame proves wrong, it takes the
    // whole file.
    QTest::addColumn<QString>("line");
    QTest::newRow("frames") << QString() << QString();
    QTest::newRow("no index")
        << QStringLiteral("missing")
        << QStringLiteral("app/big.bin: fetched as raw ranges: its compressed form cannot be "
                          "read: HTTP 404 Not Found\n");
    QTest::newRow("a damaged index")
        << QStringLiteral("damaged index")
        << QStringLiteral("app/big.bin: fetched as raw ranges: its compressed form's index is "
                          "damaged\n");
    QTest::newRow("a frame of other bytes")
        << QStringLiteral("other frame")
        << QStringLiteral("app/big.bin: fetched whole: its compressed form cannot be read: a "
                          "frame does not match the chunk map\n");
}

// Missing groups come as frames of the compressed form, proved chunk by chunk: the same bytes
// as raw ranges give, for fewer on the wire.
void TestCompressedForm::deltaFrames()
{
#ifdef Q_OS_WIN
    QSKIP("nginx is a Linux program that Wine cannot run");
#else
    if (!QFile::exists(QLatin1String(NginxServer::kBinary)))
        QSKIP("nginx is missing (package nginx-light)");
    QFETCH(QString, fault);
    QFETCH(QString, line);
    const QByteArray before = Compressible(4 * kMiB, 14);
    QByteArray after = before;
    // 700 KiB in the middle are replaced by as many other bytes, so the size stays and the parts
    // before and after can still be taken from the installed file.
    after.replace(int(kMiB + 100 * kKiB), int(700 * kKiB), Compressible(700 * kKiB, 15));
    QVERIFY(Publish({{"app/big.bin", after}}));
    QVERIFY(WriteFile(m_install + "/app/big.bin", before));
    const QString form = FormPath(after);
    if (fault == QLatin1String("missing"))
        QVERIFY(QFile::remove(form));
    if (fault == QLatin1String("damaged index")) {
        QByteArray bytes = ReadFile(form);
        // The skippable header stays as it was, so the length still reads correctly and the fault
        // lies in the index's own magic.
        bytes.replace(FrameIndex::kSkippableHeaderSize, 8, "TVXZST99");
        QVERIFY(WriteFile(form, bytes));
    }
    if (fault == QLatin1String("other frame")) {
        // Every frame of the form made of other bytes of the same lengths: each decodes, and
        // none matches the chunk map.
        const QByteArray bytes = ReadFile(form);
        const FrameIndex::Index index = FrameIndex::Read(bytes, after.size(), GroupBytes(after));
        QVERIFY(index.why.isEmpty());
        // Keeps room for the index at the front; the new one can be written when the sizes of the
        // forged frames are known.
        QByteArray forged = bytes.left(int(index.frames.front().at));
        std::vector<FrameIndex::Entry> entries;
        for (const FrameIndex::Frame &frame : index.frames) {
            QByteArray other = after.mid(int(frame.rawOffset), int(frame.rawLength));
            // One flipped bit keeps the frame's length but changes the chunk it is in, so neither
            // zstd nor the size can tell, and the chunk map can.
            other[0] = char(other[0] ^ 1);
            QByteArray packed(int(ZSTD_compressBound(size_t(other.size()))), '\0');
            const size_t made = ZSTD_compress(packed.data(), size_t(packed.size()),
                                              other.constData(), size_t(other.size()), 3);
            QVERIFY(!ZSTD_isError(made));
            forged += packed.left(int(made));
            // The group count stays that of the real frame and the compressed size is the new one,
            // so the forged index is consistent with its frames.
            entries.push_back({qint64(made), frame.groups});
        }
        // The number of entries is unchanged and so is the length of the index, which means this
        // replacement does not shift the frames behind it.
        forged.replace(0, int(index.frames.front().at),
                       FrameIndex::Write(after.size(), FrameIndex::Unit::Groups, entries));
        QVERIFY(WriteFile(form, forged));
    }
    NginxServer nginx;
    QVERIFY2(nginx.Start(Path("srv")), qPrintable(nginx.Error()));
    const Run run = RunUpdater(m_install, m_tmp, {nginx.Url("/rel/list.txt")});
    QVERIFY2(run.finished && run.exitCode == 0, qPrintable(run.log));
    QCOMPARE(ReadFile(m_install + "/app/big.bin"), after);
    const QString formUrl = QStringLiteral("/rel/") + ReleaseObjects::CompressedPath(Sha(after));
    const QStringList paths = nginx.RequestedPaths();
    // The bytes sent are listed in the order of the paths, so the same position in both is the
    // same request. The loop adds them up for the form and for the raw file.
    const QList<qint64> sent = nginx.RequestBytesSent();
    qint64 formBytes = 0;
    qint64 rawBytes = 0;
    for (int i = 0; i < paths.size(); ++i) {
        if (paths.at(i) == formUrl)
            formBytes += sent.at(i);
        if (paths.at(i) == QLatin1String("/rel/app/big.bin"))
            rawBytes += sent.at(i);
    }
    if (!line.isEmpty()) {
        QVERIFY2(run.log.contains(line), qPrintable(run.log));
        if (fault != QLatin1String("other frame")) {
            qInfo("raw ranges %lld bytes sent", rawBytes);
            // The changed bytes come as raw ranges, and only they.
            QVERIFY2(rawBytes > 700 * kKiB && rawBytes < 1200 * kKiB,
                     qPrintable(QString::number(rawBytes)));
        } else {
            // The whole raw file follows, not the form again.
            const QStringList ranges = nginx.RequestRanges();
            QCOMPARE(paths.last(), QStringLiteral("/rel/app/big.bin"));
            // The dash means a request without a range, so the last thing asked for is the whole
            // raw file.
            QCOMPARE(ranges.last(), QStringLiteral("-"));
            QVERIFY(rawBytes >= after.size());
        }
        // The rows with a fault end here; what follows holds for a good form alone.
        return;
    }
    QVERIFY2(!run.log.contains(QLatin1String("fetched whole")) &&
                 !run.log.contains(QLatin1String("raw ranges")),
             qPrintable(run.log));
    const qint64 fetched = FetchedBytes(run.log, QStringLiteral("app/big.bin"));
    // Rules out both a missing log line, given as -1, and a file said to have cost nothing.
    QVERIFY2(fetched > 0, qPrintable(run.log));
    qInfo("form %lld bytes sent, raw ranges %lld, the form whole %lld", formBytes, rawBytes,
          QFileInfo(form).size());
    // Frames instead of the 700 KiB changed and more: fewer bytes than the change itself.
    QVERIFY2(formBytes > 0 && formBytes + rawBytes < 600 * kKiB,
             qPrintable(QStringLiteral("%1 + %2").arg(formBytes).arg(rawBytes)));
#endif
}

// A file new to the installation, with no installed file that the new list dropped to have
// come from, comes whole: its map is not read, its compressed form is.
void TestCompressedForm::newFileWithoutMap()
{
#ifdef Q_OS_WIN
    QSKIP("nginx is a Linux program that Wine cannot run");
#else
    if (!QFile::exists(QLatin1String(NginxServer::kBinary)))
        QSKIP("nginx is missing (package nginx-light)");
    const QByteArray kept = Compressible(300 * kKiB, 16);
    const QByteArray added = Compressible(500 * kKiB, 17);
    QVERIFY(Publish({{"app/kept.bin", kept}, {"app/new.bin", added}}));
    // The installed file equals the published one, so it needs no fetching, and it is still in the
    // new list, so the new file cannot be a renamed copy of it.
    QVERIFY(WriteFile(m_install + "/app/kept.bin", kept));
    NginxServer nginx;
    QVERIFY2(nginx.Start(Path("srv")), qPrintable(nginx.Error()));
    const Run run = RunUpdater(m_install, m_tmp, {nginx.Url("/rel/list.txt")});
    QVERIFY2(run.finished && run.exitCode == 0, qPrintable(run.log));
    QCOMPARE(ReadFile(m_install + "/app/new.bin"), added);
    // The installed file lends chunks, yet no map is asked for.
    QVERIFY2(run.log.contains(QLatin1String("Chunks of installed files: 1 files")),
             qPrintable(run.log));
    const QStringList paths = nginx.RequestedPaths();
    // A map is asked for under the map folder's name, so not one request path may contain it.
    for (const QString &path : paths)
        QVERIFY2(!path.contains(QLatin1String(ChunkMap::kFolder)), qPrintable(path));
    QVERIFY(paths.contains(QStringLiteral("/rel/") + ReleaseObjects::CompressedPath(Sha(added))));
#endif
}

// Runs the slots with a QCoreApplication, so the tests need no display. The moc file is included
// below because the class with Q_OBJECT is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestCompressedForm)
#include "tst_compressedform.moc"
