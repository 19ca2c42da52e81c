#include "TestFiles.h"
#include "TestHttpServer.h"
#include "UpdaterProcess.h"

#include "listformat/FileList.h"
#include "listformat/ReleaseObjects.h"
#include "tools/CPatchWriter.h"
#include "trust/Sha256.h"

#include <QCryptographicHash>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QtTest>

#include <zstd.h>

#include <memory>

namespace {

constexpr qint64 kKiB = 1024;

// Bytes that compiled code resembles enough: text, numbers and random runs.
QByteArray LibraryBytes(qint64 size, quint32 seed)
{
    QRandomGenerator generator(seed);
    QByteArray bytes;
    while (bytes.size() < size) {
        if (generator.bounded(4) == 0)
            bytes += RandomBytes(generator.bounded(64, 512), generator.generate());
        else
            bytes += "call " + QByteArray::number(generator.bounded(4096)) + " ret\n";
    }
    bytes.truncate(int(size));
    return bytes;
}

// The same library rebuilt: some bytes changed here and there, some inserted.
QByteArray Rebuilt(QByteArray bytes, quint32 seed)
{
    QRandomGenerator generator(seed);
    for (int i = 0; i < 20; ++i) {
        const int at = int(generator.bounded(bytes.size() - 100));
        bytes.replace(at, 8, RandomBytes(generator.bounded(4, 16), generator.generate()));
    }
    return bytes;
}

QByteArray Sha(const QByteArray &bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256);
}

QByteArray Source(const QByteArray &bytes)
{
    return Sha(bytes).left(FileList::kPatchSourceSize).toHex();
}

// What the list says of path: its entry, parsed; none when it has no such entry.
std::optional<FileList::Entry> EntryOf(const QByteArray &list, const QString &path)
{
    for (const QString &line : FileList::Read(list).lines.mid(1)) {
        std::optional<FileList::Entry> entry = FileList::ParseEntry(line);
        if (entry && entry->path == path)
            return entry;
    }
    return std::nullopt;
}

QByteArray Decoded(const QByteArray &patch, const QByteArray &from, qint64 size)
{
    QByteArray out(int(size), '\0');
    ZSTD_DCtx *context = ZSTD_createDCtx();
    ZSTD_DCtx_refPrefix(context, from.constData(), size_t(from.size()));
    const size_t got = ZSTD_decompressDCtx(context, out.data(), size_t(out.size()),
                                           patch.constData(), size_t(patch.size()));
    ZSTD_freeDCtx(context);
    return ZSTD_isError(got) ? QByteArray() : out.left(int(got));
}

// A frame of other bytes: decodes cleanly, to the wrong file.
QByteArray FrameOf(const QByteArray &bytes)
{
    QByteArray frame(int(ZSTD_compressBound(size_t(bytes.size()))), '\0');
    const size_t size = ZSTD_compress(frame.data(), size_t(frame.size()), bytes.constData(),
                                      size_t(bytes.size()), 3);
    frame.resize(int(size));
    return frame;
}

} // namespace

class TestPatches : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void levels();
    void publisherWritesChangedOnly();
    void publisherKeepsWhatIsThere();
    void publisherRefuses_data();
    void publisherRefuses();
    void upgradeByPatch_data();
    void upgradeByPatch();
    void fallbacks_data();
    void fallbacks();

private:
    QString Path(const QString &relative) const { return m_dir->filePath(relative); }
    // Writes the release folder's files.
    bool WriteRelease(const QString &folder, const QHash<QString, QByteArray> &files) const
    {
        for (auto it = files.cbegin(); it != files.cend(); ++it) {
            if (!WriteFile(folder + '/' + it.key(), it.value()))
                return false;
        }
        return true;
    }
    QString PatchFile(const QString &release, const QByteArray &from, const QByteArray &to) const
    {
        return release + '/' + ReleaseObjects::PatchPath(Sha(from), Sha(to));
    }
    // The publisher run on release with the older folders; its log.
    Run Publish(const QString &release, const QStringList &previous,
                const QStringList &mode = {QStringLiteral("--sha256")}) const
    {
        QStringList args = mode;
        for (const QString &folder : previous)
            args << QStringLiteral("--previous") << folder;
        args << release << release + "/list.txt";
        return RunUpdater(m_install, m_tmp, args);
    }

    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_install;
    QString m_tmp;
    QByteArray m_core1;
    QByteArray m_core2;
};

void TestPatches::init()
{
    m_dir = TestFolder({"r1", "r2", "r3", "install", "tmp"});
    QVERIFY(m_dir);
    m_install = Path("install");
    m_tmp = Path("tmp");
    m_core1 = LibraryBytes(200 * kKiB, 1);
    m_core2 = Rebuilt(m_core1, 2);
}

// A small release gets the best patches; a large one stays within minutes.
void TestPatches::levels()
{
    QCOMPARE(CPatchWriter::LevelFor(6 * 1024 * 1024), 19);
    QVERIFY(CPatchWriter::LevelFor(1024LL * 1024 * 1024) < 19);
    QVERIFY(CPatchWriter::LevelFor(1024LL * 1024 * 1024) >= CPatchWriter::LevelFor(8LL << 30));
    QVERIFY(CPatchWriter::MostFileSize() >= 512LL * 1024 * 1024);
}

// Two older releases: a patch from each older version of a changed file (one for two files of
// the same bytes), none for a file that did not change, is new, was renamed, or changed beyond
// what a patch saves.
void TestPatches::publisherWritesChangedOnly()
{
    const QByteArray core3 = Rebuilt(m_core2, 3);
    const QByteArray same = LibraryBytes(80 * kKiB, 4);
    const QByteArray random1 = RandomBytes(100 * kKiB, 5);
    const QByteArray random3 = RandomBytes(100 * kKiB, 6);
    const QByteArray moved = LibraryBytes(90 * kKiB, 7);
    const QByteArray help1 = LibraryBytes(30 * kKiB, 8);
    const QByteArray help3 = Rebuilt(help1, 9);
    QVERIFY(WriteRelease(Path("r1"), {{"bin/core.dll", m_core1},
                                      {"bin/copy.dll", m_core1},
                                      {"same.txt", same},
                                      {"random.bin", random1},
                                      {"old/moved.so", moved},
                                      {"help.txt", help1}}));
    // The newer release has the help file as the newest one: only the oldest gets a patch.
    QVERIFY(WriteRelease(Path("r2"), {{"bin/core.dll", m_core2}, {"help.txt", help3}}));
    QVERIFY(WriteRelease(Path("r3"), {{"bin/core.dll", core3},
                                      {"bin/copy.dll", core3},
                                      {"same.txt", same},
                                      {"random.bin", random3},
                                      {"new/moved.so", moved},
                                      {"help.txt", help3},
                                      {"added.txt", "new\n"}}));
    const Run run = Publish(Path("r3"), {Path("r2"), Path("r1")});
    QVERIFY2(run.finished && run.exitCode == 0, qPrintable(run.log));
    const QByteArray list = ReadFile(Path("r3/list.txt"));

    const std::optional<FileList::Entry> core = EntryOf(list, QStringLiteral("bin/core.dll"));
    QVERIFY2(core, list.constData());
    // Newest release first.
    QCOMPARE(core->patchSources.size(), size_t(2));
    QCOMPARE(core->patchSources.at(0).toHex(), Source(m_core2));
    QCOMPARE(core->patchSources.at(1).toHex(), Source(m_core1));
    for (const QByteArray &from : {m_core1, m_core2}) {
        const QByteArray patch = ReadFile(PatchFile(Path("r3"), from, core3));
        QVERIFY(!patch.isEmpty());
        QVERIFY2(patch.size() < core3.size() / 2, QByteArray::number(patch.size()).constData());
        QCOMPARE(Decoded(patch, from, core3.size()), core3);
    }
    // A copy of the same bytes shares the patch.
    const std::optional<FileList::Entry> copy = EntryOf(list, QStringLiteral("bin/copy.dll"));
    QVERIFY(copy);
    QCOMPARE(copy->patchSources.size(), size_t(1));
    QCOMPARE(copy->patchSources.at(0).toHex(), Source(m_core1));
    const std::optional<FileList::Entry> help = EntryOf(list, QStringLiteral("help.txt"));
    QVERIFY(help);
    QCOMPARE(help->patchSources.size(), size_t(1));
    QCOMPARE(help->patchSources.at(0).toHex(), Source(help1));
    QVERIFY(QFile::exists(PatchFile(Path("r3"), help1, help3)));

    for (const char *path : {"same.txt", "random.bin", "new/moved.so", "added.txt"}) {
        const std::optional<FileList::Entry> entry = EntryOf(list, QString::fromLatin1(path));
        QVERIFY2(entry, path);
        QVERIFY2(entry->patchSources.empty(), path);
    }
    // Three patches, no more: the folder is not listed, and no line calls it left out.
    QCOMPARE(QDir(Path("r3/.tarvonix-patches")).entryList(QDir::Files).size(), 3);
    QVERIFY2(run.log.contains(QStringLiteral("Patches: 3 written (")), qPrintable(run.log));
    QVERIFY2(!run.log.contains(QStringLiteral(".tarvonix-patches: it is hidden")),
             qPrintable(run.log));
    QVERIFY(!list.contains(".tarvonix-patches"));
}

// Listed again, the release keeps the patches it has (content-named, never rewritten) and
// its list does not change.
void TestPatches::publisherKeepsWhatIsThere()
{
    QVERIFY(WriteRelease(Path("r1"), {{"bin/core.dll", m_core1}}));
    QVERIFY(WriteRelease(Path("r2"), {{"bin/core.dll", m_core2}}));
    const Run first = Publish(Path("r2"), {Path("r1")});
    QVERIFY2(first.finished && first.exitCode == 0, qPrintable(first.log));
    const QByteArray list = ReadFile(Path("r2/list.txt"));
    const QString patch = PatchFile(Path("r2"), m_core1, m_core2);
    QVERIFY(QFile::exists(patch));
    // A mark of this test's own: a patch that were written again would lose it.
    QVERIFY(WriteFile(patch, "kept as it was"));

    const Run again = Publish(Path("r2"), {Path("r1")});
    QVERIFY2(again.finished && again.exitCode == 0, qPrintable(again.log));
    QCOMPARE(ReadFile(Path("r2/list.txt")), list);
    QCOMPARE(ReadFile(patch), QByteArray("kept as it was"));
    QVERIFY2(again.log.contains(QStringLiteral("Patches: 0 written (0 bytes), 1 already there")),
             qPrintable(again.log));
}

void TestPatches::publisherRefuses_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("line"); // a pattern; <r2> and <r9> stand for the folders

    QTest::newRow("patch folder is a file")
        << QStringLiteral("file")
        << QStringLiteral("Cannot write <r2>/.tarvonix-patches: it is "
                          "not a folder");
#ifndef Q_OS_WIN
    QTest::newRow("patch folder is a link")
        << QStringLiteral("link")
        << QStringLiteral("Cannot write <r2>/.tarvonix-patches: it is "
                          "a link");
#endif
    QTest::newRow("older release missing")
        << QStringLiteral("missing") << QStringLiteral("Cannot read <r9>: ");
}

// A patch folder that cannot be written, or an older release that cannot be read, fails the
// list with one line; the older list stays.
void TestPatches::publisherRefuses()
{
    QFETCH(QString, fault);
    QFETCH(QString, line);
    QVERIFY(WriteRelease(Path("r1"), {{"bin/core.dll", m_core1}}));
    QVERIFY(WriteRelease(Path("r2"), {{"bin/core.dll", m_core2}}));
    QVERIFY(WriteFile(Path("r2/list.txt"), "Ver=0.9\r\n+=bin/core.dll=1\r\n"));
    if (fault == QLatin1String("file"))
        QVERIFY(WriteFile(Path("r2/.tarvonix-patches"), "in the way"));
    if (fault == QLatin1String("link"))
        QVERIFY(QFile::link(Path("r3"), Path("r2/.tarvonix-patches")));
    const QString older = fault == QLatin1String("missing") ? Path("r9") : Path("r1");
    const Run run = Publish(Path("r2"), {older});
    QVERIFY2(run.finished && run.exitCode != 0, qPrintable(run.log));
    // The lines hold no "/" but the paths', which the program shows in the system's form.
    const QString expected = QDir::toNativeSeparators(
        line.replace(QLatin1String("<r2>"), Path("r2")).replace(QLatin1String("<r9>"), Path("r9")));
    QVERIFY2(run.log.contains(expected), qPrintable(run.log));
    QCOMPARE(ReadFile(Path("r2/list.txt")), QByteArray("Ver=0.9\r\n+=bin/core.dll=1\r\n"));
    // Nothing was written through the link.
    QVERIFY(QDir(Path("r3")).entryList(QDir::Files | QDir::Hidden).isEmpty());
}

void TestPatches::upgradeByPatch_data()
{
    QTest::addColumn<bool>("signedList");
    QTest::addColumn<bool>("sameSize"); // the installed file's digest is read for the plan too
    QTest::newRow("--sha256") << false << false;
    QTest::newRow("--sign") << true << false;
    QTest::newRow("--sha256, same size") << false << true;
}

// The release as the publisher writes it, installed over the one before: the changed file
// comes as its patch, byte for byte, for fewer bytes than the file; a signature covers the
// list with its patch sources.
void TestPatches::upgradeByPatch()
{
    QFETCH(bool, signedList);
    QFETCH(bool, sameSize);
    if (sameSize) {
        m_core2 = m_core1;
        for (int at = 1000; at < m_core2.size(); at += 9000)
            m_core2[at] = char(m_core2.at(at) ^ 0x55);
    }
#ifdef Q_OS_WIN
    const QString program = Path("bin/Tarvonix.exe");
#else
    const QString program = Path("bin/Tarvonix");
#endif
    QVERIFY(QDir().mkpath(Path("bin")));
    QVERIFY(QFile::copy(TARVONIX_EXE, program));
    QVERIFY(WriteRelease(Path("r1"), {{"bin/core.dll", m_core1}, {"readme.txt", "one\n"}}));
    QVERIFY(WriteRelease(Path("r2"), {{"bin/core.dll", m_core2}, {"readme.txt", "two\n"}}));
    QVERIFY(WriteRelease(m_install, {{"bin/core.dll", m_core1}, {"readme.txt", "one\n"}}));
    QStringList mode = {QStringLiteral("--sha256")};
    if (signedList) {
        const Run key = RunUpdater(m_install, m_tmp, {"--generate-key", Path("publisher")});
        QVERIFY2(key.finished && key.exitCode == 0, qPrintable(key.log));
        QVERIFY(QFile::copy(Path("publisher.pub"), Path("bin/Tarvonix.pub")));
        mode = QStringList{"--sign", Path("publisher.key")};
    }
    const Run written = Publish(Path("r2"), {Path("r1")}, mode);
    QVERIFY2(written.finished && written.exitCode == 0, qPrintable(written.log));
    QCOMPARE(QFile::exists(Path("r2/list.txt.sig")), signedList);
    QVERIFY(ReadFile(Path("r2/list.txt")).contains("=" + Source(m_core1) + "\r\n"));

    TestHttpServer server;
    server.ServeFolder(Path("r2"));
    QVERIFY(server.Listen());
    const Run run = RunUpdater(m_install, m_tmp, {server.Url("/list.txt")}, program);
    QVERIFY2(run.finished && run.exitCode == 0, qPrintable(run.log));
    QCOMPARE(ReadFile(m_install + "/bin/core.dll"), m_core2);
    QCOMPARE(ReadFile(m_install + "/readme.txt"), QByteArray("two\n"));
    if (signedList)
        QVERIFY2(!run.log.contains(QLatin1String("signature not checked")), qPrintable(run.log));
    const QRegularExpression patched(
        QStringLiteral("bin/core.dll: patched, (\\d+) bytes fetched\n"));
    const QRegularExpressionMatch match = patched.match(run.log);
    QVERIFY2(match.hasMatch(), qPrintable(run.log));
    const qint64 patchSize = QFileInfo(PatchFile(Path("r2"), m_core1, m_core2)).size();
    QCOMPARE(match.captured(1).toLongLong(), patchSize);
    QVERIFY(patchSize < m_core2.size() / 2);
    // Neither the file nor its map was asked for: the patch alone.
    const QList<QByteArray> requests = server.RequestLog();
    QCOMPARE(requests.count("/bin/core.dll"), 0);
    QCOMPARE(requests.count("/" + ReleaseObjects::PatchPath(Sha(m_core1), Sha(m_core2)).toUtf8()),
             1);
    QVERIFY(!run.log.contains(QLatin1String("patch not used")));
    // Nothing of the patch is left in the installation.
    QVERIFY(!QFileInfo::exists(m_install + "/.tarvonix-staging/.tarvonix-patches"));
    QVERIFY(!QFileInfo::exists(m_install + "/.tarvonix-patches"));
}

void TestPatches::fallbacks_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("why"); // after "bin/core.dll: patch not used: "; empty: no line

    QTest::newRow("missing patch") << QStringLiteral("404") << QStringLiteral("HTTP 404 Not Found");
    QTest::newRow("damaged patch")
        << QStringLiteral("damaged") << QStringLiteral("the patch cannot be decoded: ");
    QTest::newRow("patch to other bytes")
        << QStringLiteral("other bytes")
        << QStringLiteral("the patched file does not match its SHA-256");
    QTest::newRow("patch to fewer bytes")
        << QStringLiteral("shorter")
        << QStringLiteral("the patch gives 1000 bytes, the file list says %1");
    QTest::newRow("empty patch") << QStringLiteral("empty") << QStringLiteral("the patch is empty");
    QTest::newRow("patch sent encoded")
        << QStringLiteral("encoded") << QStringLiteral("it came encoded (gzip)");
    QTest::newRow("installed file matches no source")
        << QStringLiteral("changed installed") << QString();
}

// A patch that does not serve costs the file its patch, never the upgrade: one line, then the
// file comes by its chunk map or whole.
void TestPatches::fallbacks()
{
    QFETCH(QString, fault);
    QFETCH(QString, why);
    QVERIFY(WriteRelease(Path("r1"), {{"bin/core.dll", m_core1}}));
    QVERIFY(WriteRelease(Path("r2"), {{"bin/core.dll", m_core2}}));
    const QByteArray installed =
        fault == QLatin1String("changed installed") ? Rebuilt(m_core1, 11) : m_core1;
    QVERIFY(WriteRelease(m_install, {{"bin/core.dll", installed}}));
    const Run written = Publish(Path("r2"), {Path("r1")});
    QVERIFY2(written.finished && written.exitCode == 0, qPrintable(written.log));
    const QString patch = PatchFile(Path("r2"), m_core1, m_core2);
    QVERIFY(QFile::exists(patch));
    const QByteArray patchPath =
        "/" + ReleaseObjects::PatchPath(Sha(m_core1), Sha(m_core2)).toUtf8();

    TestHttpServer server;
    server.ServeFolder(Path("r2"));
    if (fault == QLatin1String("404"))
        QVERIFY(QFile::remove(patch));
    if (fault == QLatin1String("damaged"))
        QVERIFY(WriteFile(patch, RandomBytes(4000, 12)));
    if (fault == QLatin1String("other bytes")) {
        QByteArray other = m_core2;
        other[100] = char(other.at(100) ^ 1);
        QVERIFY(WriteFile(patch, FrameOf(other)));
    }
    if (fault == QLatin1String("shorter"))
        QVERIFY(WriteFile(patch, FrameOf(m_core2.left(1000))));
    if (fault == QLatin1String("empty"))
        QVERIFY(WriteFile(patch, QByteArray()));
    if (fault == QLatin1String("encoded")) {
        TestHttpServer::Answer answer;
        answer.body = ReadFile(patch);
        answer.headers << qMakePair(QByteArray("Content-Encoding"), QByteArray("gzip"));
        server.Set(patchPath, answer);
    }
    QVERIFY(server.Listen());
    const Run run = RunUpdater(m_install, m_tmp, {server.Url("/list.txt")});
    QVERIFY2(run.finished && run.exitCode == 0, qPrintable(run.log));
    QCOMPARE(ReadFile(m_install + "/bin/core.dll"), m_core2);
    if (why.isEmpty()) {
        // No source fits: the patch is never asked for.
        QVERIFY2(!run.log.contains(QLatin1String("patch not used")), qPrintable(run.log));
        QCOMPARE(server.RequestLog().count(patchPath), 0);
    } else {
        const QString line = QStringLiteral("bin/core.dll: patch not used: ") +
                             (why.contains(QLatin1String("%1")) ? why.arg(m_core2.size()) : why);
        QVERIFY2(run.log.contains(line), qPrintable(run.log));
        QCOMPARE(run.log.count(QStringLiteral("patch not used")), 1);
        QCOMPARE(server.RequestLog().count(patchPath), 1);
    }
    QVERIFY2(!run.log.contains(QLatin1String("bin/core.dll: patched")), qPrintable(run.log));
    QVERIFY(!QFileInfo::exists(m_install + "/.tarvonix-staging/.tarvonix-patches"));
}

QTEST_GUILESS_MAIN(TestPatches)
#include "tst_patches.moc"
