// The list fetched as a patch of the kept list: the pointer beside the list and the patches the
// publisher writes from older lists, their readers, and the upgrade that takes the kept list or
// a patch of it only when the bytes match the pointer (and the signature), and else fetches the
// whole list as before.
#include "NginxServer.h"
#include "TestFiles.h"
#include "UpdaterProcess.h"

#include "listformat/ListPatch.h"
#include "listformat/ListPointer.h"
#include "listformat/ReleaseObjects.h"
#include "tools/ReleaseSigning.h"
#include "tools/ReleaseTools.h"
#include "trust/Sha256.h"
#include "upgrade/KeptList.h"

#include <QDateTime>
#include <QtTest>

#include <memory>

namespace {

// Pieces of the updater's own log lines. The tests search the log for them, so a change of wording
// in the program has to be made here too. kUnusable and kWhole are the two ends of one line, with
// the reason between them.
constexpr auto kPatched = "File list fetched as a patch of the kept copy: ";
constexpr auto kReused = "File list unchanged since the last check (304): the kept copy is used";
constexpr auto kUnusable = "The file list's patch cannot be used: ";
constexpr auto kWhole = "; fetching the whole list";
constexpr auto kListPath = "/rel/list.txt";
constexpr auto kPointerPath = "/rel/list.txt.patches";
// Enough files that the list costs far more than what a release changes in it.
constexpr int kReleaseFiles = 300;
// Has to divide kReleaseFiles, because WriteFiles steps by their quotient: 300 / 6 = 50 changes
// files 0, 50, 100, 150, 200 and 250, six in all. With 7 the step would be 42 and eight files
// would change, and the request counts in listFetchedByPatch would no longer hold.
constexpr int kChangedFiles = 6;

// Takes content, not a digest: it hashes the bytes and gives the 64 hex digits that stand for them
// in a list or a pointer.
QByteArray Hex(const QByteArray &bytes)
{
    return CSha256::ToHex(CSha256::Of(bytes)).toLatin1();
}

// The publisher's tools log every line they write; here that is only noise.
void QuietDebug(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    // Warnings and worse still get through, among them the log that PublishSecondRelease prints
    // when its first check fails.
    if (type != QtDebugMsg)
        qt_message_output(type, context, message);
}

} // namespace

// Qt Test runs the private slots and feeds a test from the slot of the same name with _data. The
// tests with nginx share one course: PublishSecondRelease sets the scene, the test may damage what
// the server holds, Upgrade runs the updater, and then the log, the requests nginx saw, the
// installed files and the kept list are compared.
class TestListPatch : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { qInstallMessageHandler(QuietDebug); }
    // Qt Test calls this before every test and every data row, so damage done by one row does not
    // reach the next.
    void init();

    void pointerRoundTrip();
    void pointerDamaged_data();
    void pointerDamaged();
    void patchApplied_data();
    void patchApplied();

    void writerMakesPatchesAndPointer();
    void staleNoPointerLeft();

    void listFetchedByPatch();
    void fallsBackToTheWholeList_data();
    void fallsBackToTheWholeList();
    void signedListByPatch_data();
    void signedListByPatch();

private:
    // Usable once init has made m_dir; all the paths below are built on it.
    QString Path(const QString &relative) const { return m_dir->filePath(relative); }
    QString Release() const { return Path("srv/rel"); }
    QString Install() const { return Path("install"); }
    // The release's files; version 2 changes kChangedFiles of them.
    bool WriteFiles(int version);
    bool InstallFiles() const;
    // The release's list (signed with sequence when given), with the list of old/ as the
    // previous release's when previous.
    bool WriteList(bool previous, std::optional<quint64> sequence = std::nullopt);
    // The list of the release as it stands, put aside as the previous release's.
    bool KeepAsPrevious() const;
    // The path of a copy of the updater with the publisher's public key beside it, or an empty
    // string on failure. It needs the key pair, which WriteList makes at the first signed list.
    QString TrustingProgram();
    // One run of the updater on the installation, with the list's address as its single source.
    // The kept list is loaded from the Install() folder, so a second call starts from what the
    // first one left there.
    Run Upgrade(const NginxServer &nginx, const QString &program = TARVONIX_EXE) const
    {
        return RunUpdater(Install(), Path("tmp"), {nginx.Url(kListPath)}, program);
    }
    // Version 1 installed and its list kept through a first check; version 2 published with
    // patches from version 1's list.
    bool PublishSecondRelease(NginxServer *nginx, const QString &program,
                              std::optional<quint64> firstSequence = std::nullopt,
                              std::optional<quint64> secondSequence = std::nullopt);
    bool InstalledAreTheRelease() const;

    // Replaced in init, so a path taken from it is good for one test or data row.
    std::unique_ptr<QTemporaryDir> m_dir;
    // Path relative to the release, and content, as WriteFiles last wrote them.
    // InstalledAreTheRelease takes this map as the truth, so it has to describe the version the
    // installation is expected to have.
    QMap<QString, QByteArray> m_files;
    QMap<QString, QByteArray> m_olderFiles; // version 1's, once the second is published
};

void TestListPatch::init()
{
    m_dir = TestFolder({"srv/rel", "install", "tmp", "old"});
    QVERIFY(m_dir);
    // Done before a server is started, because nginx's workers must be able to read what lies
    // under this folder.
    NginxServer::OpenToWorkers(m_dir->path());
    m_files.clear();
}

bool TestListPatch::WriteFiles(int version)
{
    m_files.clear();
    for (int i = 0; i < kReleaseFiles; ++i) {
        QByteArray content = "content of file " + QByteArray::number(i) + '\n';
        // Version 1 has no changed files. In version 2, file 50 becomes "content of file 50", then
        // "changed in version 2", while file 1 stays as it was; two tests rely on file 1 having
        // the same digest in both lists.
        if (version > 1 && i % (kReleaseFiles / kChangedFiles) == 0)
            content += "changed in version " + QByteArray::number(version) + '\n';
        // Padded to four digits, so file 1 is data/file0001.txt, the name the tests look up in
        // m_files.
        m_files.insert(QStringLiteral("data/file%1.txt").arg(i, 4, 10, QLatin1Char('0')), content);
    }
    // Writes over the version before. Nothing has to be deleted, since the names are the same in
    // all versions.
    for (auto it = m_files.cbegin(); it != m_files.cend(); ++it) {
        if (!WriteFile(Release() + '/' + it.key(), it.value()))
            return false;
    }
    return true;
}

// Puts the files in place directly, without the updater, so that the first check finds version 1
// installed already.
bool TestListPatch::InstallFiles() const
{
    for (auto it = m_files.cbegin(); it != m_files.cend(); ++it) {
        if (!WriteFile(Install() + '/' + it.key(), it.value()))
            return false;
    }
    return true;
}

bool TestListPatch::InstalledAreTheRelease() const
{
    // Compares the files the map names; others in the installation folder are not noticed.
    for (auto it = m_files.cbegin(); it != m_files.cend(); ++it) {
        if (ReadFile(Install() + '/' + it.key()) != it.value())
            return false;
    }
    return true;
}

// Without a sequence the list is written unsigned by ReleaseTools; with one, ReleaseSigning writes
// list and signature. Both get the same options, so patches are made either way.
bool TestListPatch::WriteList(bool previous, std::optional<quint64> sequence)
{
    ReleaseTools::WriteOptions options;
    // A folder, not a file: KeepAsPrevious must have put list.txt there before.
    if (previous)
        options.previous = QStringList{Path("old")};
    const QString list = Release() + "/list.txt";
    if (!sequence)
        return ReleaseTools::WriteListFile(Release(), list, true, options).ok;
    // The key pair is made once for a test's folder, so both releases are signed with the same
    // key. A new pair for the second release would not match the public key the updater's copy was
    // given for the first.
    if (!QFile::exists(Path("keys/publisher.key"))) {
        QDir().mkpath(Path("keys"));
        if (!ReleaseSigning::GenerateKey(Path("keys/publisher")).ok)
            return false;
    }
    ReleaseSigning::SignOptions sign;
    sign.keyPath = Path("keys/publisher.key");
    sign.sequence = sequence;
    sign.list = options;
    return ReleaseSigning::WriteSignedList(Release(), list, sign,
                                           QDateTime::currentSecsSinceEpoch())
        .ok;
}

// To be called before the next WriteFiles and WriteList, which write over the release. The
// signature goes to older.sig, outside old/, for the row that serves it again later; an unsigned
// release has none, and that is no failure.
bool TestListPatch::KeepAsPrevious() const
{
    const QString signature = Release() + "/list.txt.sig";
    return WriteFile(Path("old/list.txt"), ReadFile(Release() + "/list.txt")) &&
           (!QFile::exists(signature) || WriteFile(Path("older.sig"), ReadFile(signature)));
}

QString TestListPatch::TrustingProgram()
{
    // The key is put beside a copy, so the folder of TARVONIX_EXE stays without one and the
    // unsigned tests run the program as it was built.
    const QString program = Path("bin/Tarvonix" + QLatin1String(kExeSuffix));
    QDir().mkpath(Path("bin"));
    // QFile::copy does not overwrite, so a second call in the same test has to skip it; the public
    // key is written anew at each call.
    if (!QFileInfo::exists(program) && !QFile::copy(TARVONIX_EXE, program))
        return {};
    return WriteFile(Path("bin/Tarvonix.pub"), ReadFile(Path("keys/publisher.pub"))) ? program
                                                                                     : QString();
}

// An empty program means the copy from TrustingProgram, and then firstSequence is needed too,
// because the key pair comes into being with the first signed list. On success the server is
// running, version 1 is installed and kept, and version 2 is published.
bool TestListPatch::PublishSecondRelease(NginxServer *nginx, const QString &program,
                                         std::optional<quint64> firstSequence,
                                         std::optional<quint64> secondSequence)
{
    // The order matters: WriteFiles fills m_files, from which InstallFiles then copies, and the
    // list is written from the files already on disk.
    if (!WriteFiles(1) || !WriteList(false, firstSequence) || !InstallFiles())
        return false;
    const QString runner = program.isEmpty() ? TrustingProgram() : program;
    if (runner.isEmpty() || !nginx->Start(Path("srv")))
        return false;
    const Run first = Upgrade(*nginx, runner);
    // Exit code 0 is not enough: without a kept list that loads, there would be nothing for a
    // patch to start from. The log is printed here because the caller's QVERIFY would show no more
    // than "false".
    if (!first.finished || first.exitCode != 0 || !KeptList::Load(Install()).why.isEmpty()) {
        qWarning("%s", qPrintable(first.log));
        return false;
    }
    // Has to come before WriteFiles(2), which clears m_files. In the same way KeepAsPrevious
    // stands first in the condition below, while list.txt is still version 1's.
    m_olderFiles = m_files;
    if (!KeepAsPrevious() || !WriteFiles(2) || !WriteList(true, secondSequence))
        return false;
    // nginx's validators count whole seconds: a list of the same size rewritten within the same
    // second would look unchanged.
    for (const char *name : {"/list.txt", "/list.txt.sig"}) {
        // An unsigned release has no signature file, and the loop passes it over. ReadWrite is
        // used because setFileTime needs an open file and WriteOnly alone would empty it.
        QFile file(Release() + QLatin1String(name));
        if (file.exists() && !(file.open(QIODevice::ReadWrite) &&
                               file.setFileTime(QDateTime::currentDateTimeUtc().addSecs(10),
                                                QFileDevice::FileModificationTime)))
            return false;
    }
    return true;
}

// ---- the pointer and the patch ----

void TestListPatch::pointerRoundTrip()
{
    ListPointer::Pointer pointer;
    pointer.sha256 = CSha256::Of("the new list");
    pointer.size = 105012;
    pointer.patches.push_back({CSha256::Of("an older list"), 2210});
    pointer.patches.push_back({CSha256::Of("an older one still"), 4417});
    const QByteArray bytes = ListPointer::Serialize(pointer);
    // The text is spelled out by hand, so a change to the format fails here even when Serialize
    // and Parse still agree with each other.
    QCOMPARE(bytes, "tarvonix-list-patches 1\n" + Hex("the new list") + " 105012\n" +
                        Hex("an older list") + " 2210\n" + Hex("an older one still") + " 4417\n");
    // The pointer must read the same with Windows line ends.
    for (const QByteArray &form : {bytes, QByteArray(bytes).replace("\n", "\r\n")}) {
        ListPointer::Pointer read;
        QCOMPARE(ListPointer::Parse(form, &read), QString());
        QCOMPARE(read.sha256, pointer.sha256);
        QCOMPARE(read.size, pointer.size);
        QCOMPARE(int(read.patches.size()), 2);
        // Looks a patch up by the digest of the list it starts from. The new list's own digest is
        // not such a start, so the next line expects nothing.
        QCOMPARE(ListPointer::From(read, CSha256::Of("an older one still"))->size, qint64(4417));
        QVERIFY(!ListPointer::From(read, CSha256::Of("the new list")));
    }
}

void TestListPatch::pointerDamaged_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("why");

    const QByteArray head = "tarvonix-list-patches 1\n";
    const QByteArray list = Hex("list") + " 100\n";
    // No bytes at all count as a missing line end, not as a wrong first line.
    QTest::newRow("empty") << QByteArray() << QStringLiteral("its last line has no end");
    QTest::newRow("another format")
        << "tarvonix-list-patches 2\n" + list
        << QStringLiteral("its first line is not \"tarvonix-list-patches 1\"");
    QTest::newRow("no list") << head << QStringLiteral("it names no list");
    QTest::newRow("cut") << head + list.chopped(1) << QStringLiteral("its last line has no end");
    // The middle character is the letter O, not a zero.
    QTest::newRow("size not a number") << head + Hex("list") + " 1O0\n"
                                       << QStringLiteral("line 2 is not a SHA-256 and a size");
    QTest::newRow("size negative") << head + Hex("list") + " -1\n"
                                   << QStringLiteral("line 2 is not a SHA-256 and a size");
    // Two digits are cut off, which leaves 62 of the 64.
    QTest::newRow("digest short") << head + Hex("list").mid(2) + " 100\n"
                                  << QStringLiteral("line 2 is not a SHA-256 and a size");
    QTest::newRow("an empty line") << head + list + '\n'
                                   << QStringLiteral("line 3 is not a SHA-256 and a size");
    QTest::newRow("a list twice") << head + list + Hex("old") + " 5\n" + Hex("old") + " 6\n"
                                  << QStringLiteral("line 4 names a list twice");
    // The filler alone is as long as the limit, so the lines before it push the whole over. It has
    // no line end either, which shows that the size is judged first.
    QTest::newRow("too large") << head + list + QByteArray(ListPointer::kMaxBytes, 'x')
                               << QStringLiteral("it is larger than 65536 bytes");
}

void TestListPatch::pointerDamaged()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, why);
    ListPointer::Pointer pointer;
    // A value that is not the default, to show that Parse clears what the caller's pointer held
    // when it fails.
    pointer.size = 7;
    QCOMPARE(ListPointer::Parse(bytes, &pointer), why);
    QVERIFY(pointer.sha256.isEmpty());
    QCOMPARE(pointer.size, qint64(0));
    QVERIFY(pointer.patches.empty());
}

void TestListPatch::patchApplied_data()
{
    QTest::addColumn<QString>("damage");
    QTest::addColumn<QString>("why");

    QTest::newRow("intact") << QString() << QString();
    QTest::newRow("another older list")
        << QStringLiteral("base") << QStringLiteral("it makes other bytes");
    // The 199 here and the size set in patchApplied belong together.
    QTest::newRow("a list shorter than it makes")
        << QStringLiteral("size") << QStringLiteral("it makes more than 199 bytes");
    // Compared as a beginning only; what follows the bracket is left open.
    QTest::newRow("cut") << QStringLiteral("cut") << QStringLiteral("it is damaged (");
    QTest::newRow("not zstd") << QStringLiteral("noise") << QStringLiteral("it is damaged (");
}

// A patch turns the older list into the new one byte for byte, and never makes more bytes than
// the pointer's size.
void TestListPatch::patchApplied()
{
    QFETCH(QString, damage);
    QFETCH(QString, why);

    // The digests hardly compress by themselves, so a small patch is possible only if it refers to
    // the older list.
    QByteArray older = "Ver=1.1.1\r\n";
    for (int i = 0; i < 200; ++i)
        older += "+=data/file" + QByteArray::number(i) + ".txt=12=" + Hex(QByteArray::number(i)) +
                 "\r\n";
    QByteArray newer = older;
    // One digest is swapped for another of the same length and one line is added at the end, so
    // the patch has to cover a change inside the list and growth.
    newer.replace(Hex("7"), Hex("seven"));
    newer += "+=data/new.txt=3=" + Hex("new") + "\r\n";
    QString made;
    QByteArray patch = ListPatch::Make(older, newer, &made);
    QCOMPARE(made, QString());
    // The new list is 17584 bytes long, so a patch of up to 879 bytes passes.
    QVERIFY2(patch.size() * 20 < newer.size(), qPrintable(QString::number(patch.size())));

    QByteArray base = older;
    qint64 size = newer.size();
    // The length stays the same and one digest differs, so the patch still fits the base but
    // carries the wrong digits over into what it makes.
    if (damage == QLatin1String("base"))
        base.replace(Hex("3"), Hex("three"));
    else if (damage == QLatin1String("size"))
        size = 199;
    else if (damage == QLatin1String("cut"))
        patch.chop(5);
    else if (damage == QLatin1String("noise"))
        patch = RandomBytes(patch.size(), 7);
    QByteArray list;
    const QString reason = ListPatch::Apply(base, patch, size, &list);
    if (why.isEmpty()) {
        QCOMPARE(reason, QString());
        QCOMPARE(list, newer);
    } else if (damage == QLatin1String("base")) {
        // zstd cannot tell: the list's digest does.
        QVERIFY(list != newer);
        QVERIFY(CSha256::Of(list) != CSha256::Of(newer));
    } else {
        QVERIFY2(reason.startsWith(why), qPrintable(reason));
        // On failure the caller must not be left with part of a list.
        QVERIFY(list.isEmpty());
    }
}

// ---- the publisher ----

// With --previous, each older list gets a patch named by the two digests, and the pointer
// names them; neither is listed as a file of the release.
void TestListPatch::writerMakesPatchesAndPointer()
{
    QVERIFY(WriteFiles(1));
    QVERIFY(WriteList(false));
    QVERIFY(!QFile::exists(Release() + "/list.txt.patches"));
    QVERIFY(KeepAsPrevious());
    // A second older release whose folder has no list: passed over.
    QVERIFY(QDir().mkpath(Path("older")));
    QVERIFY(WriteFiles(2));
    ReleaseTools::WriteOptions options;
    // The second folder yields no patch, and the checks below expect one patch in the pointer, no
    // error and nothing in leftOut.
    options.previous = QStringList{Path("old"), Path("older")};
    const ReleaseTools::WriteResult result =
        ReleaseTools::WriteListFile(Release(), Release() + "/list.txt", true, options);
    QVERIFY2(result.ok, qPrintable(result.error));
    QVERIFY(result.leftOut.isEmpty());

    const QByteArray older = ReadFile(Path("old/list.txt"));
    const QByteArray list = ReadFile(Release() + "/list.txt");
    // Pointer and patches lie inside the release folder that the list is made from, so they have
    // to be kept out of it.
    QVERIFY(!list.contains(".patches") && !list.contains(ReleaseObjects::kPatchFolder));
    ListPointer::Pointer pointer;
    QCOMPARE(ListPointer::Parse(ReadFile(Release() + "/list.txt.patches"), &pointer), QString());
    QCOMPARE(pointer.sha256, CSha256::Of(list));
    QCOMPARE(pointer.sha256, result.sha256);
    QCOMPARE(pointer.size, qint64(list.size()));
    QCOMPARE(int(pointer.patches.size()), 1);
    QCOMPARE(pointer.patches.front().fromSha256, CSha256::Of(older));
    // The path follows from the two digests alone. The pointer holds both, so it does not need to
    // give a path.
    const QByteArray patch = ReadFile(
        Release() + '/' + ReleaseObjects::PatchPath(CSha256::Of(older), CSha256::Of(list)));
    QCOMPARE(qint64(patch.size()), pointer.patches.front().size);
    QVERIFY2(patch.size() * 10 < list.size(),
             qPrintable(QStringLiteral("%1 of %2").arg(patch.size()).arg(list.size())));
    QByteArray applied;
    QCOMPARE(ListPatch::Apply(older, patch, list.size(), &applied), QString());
    QCOMPARE(applied, list);
}

// A list written without older releases takes away the pointer of the list it replaces: that
// one names another list as current.
void TestListPatch::staleNoPointerLeft()
{
    QVERIFY(WriteFiles(1));
    QVERIFY(WriteList(false));
    QVERIFY(KeepAsPrevious());
    QVERIFY(WriteFiles(2));
    // Signed this time, which shows that the older release reaches the patch writer through
    // sign.list as well.
    QVERIFY(WriteList(true, quint64(100)));
    QVERIFY(QFile::exists(Release() + "/list.txt.patches"));
    QVERIFY(WriteFiles(3));
    QVERIFY(WriteList(false, quint64(200)));
    QVERIFY(!QFile::exists(Release() + "/list.txt.patches"));
    // Taking the pointer away must leave the signature beside the list in place.
    QVERIFY(QFile::exists(Release() + "/list.txt.sig"));
}

// ---- with nginx ----

#define REQUIRE_NGINX()                                                                            \
    do {                                                                                           \
        if (!QFile::exists(QLatin1String(NginxServer::kBinary)))                                   \
            QSKIP("nginx is missing (package nginx-light)");                                       \
    } while (false)

// The changed list comes as a patch of the kept one, byte for byte and for a fraction of its
// size; the next check asks only the pointer, which answers 304.
void TestListPatch::listFetchedByPatch()
{
#ifdef Q_OS_WIN
    QSKIP("nginx is a Linux program that Wine cannot run");
#else
    // A macro, because QSKIP returns from the function it stands in; inside a helper it would
    // leave the test running.
    REQUIRE_NGINX();
    NginxServer nginx;
    QVERIFY(PublishSecondRelease(&nginx, TARVONIX_EXE));
    // The requests of the first check are in nginx's log already. Counting them here lets
    // mid(before) show what the second run asked for.
    const int before = nginx.RequestStatuses().size();

    const Run second = Upgrade(nginx);
    QVERIFY2(second.finished && second.exitCode == 0, qPrintable(second.log));
    QVERIFY2(second.log.contains(QLatin1String(kPatched)), qPrintable(second.log));
    QVERIFY2(!second.log.contains(QLatin1String(kUnusable)), qPrintable(second.log));
    const QStringList paths = nginx.RequestedPaths().mid(before);
    QCOMPARE(paths.value(0), QLatin1String(kPointerPath));
    QVERIFY2(paths.value(1).startsWith(QLatin1String("/rel/.tarvonix-patches/")),
             qPrintable(paths.join(' ')));
    QVERIFY(!paths.contains(QLatin1String(kListPath)));
    // The pointer, the patch and the six changed files, eight requests in all; one more would mean
    // that something unchanged was fetched.
    QCOMPARE(paths.size(), 2 + kChangedFiles);
    QVERIFY(InstalledAreTheRelease());
    const QByteArray list = ReadFile(Release() + "/list.txt");
    const KeptList::Loaded kept = KeptList::Load(Install());
    QCOMPARE(kept.why, QString());
    QCOMPARE(kept.copy.list, list);
    // Without these the third run could not ask for the pointer conditionally and get its 304.
    QVERIFY(!kept.copy.pointerValidators.IsEmpty());
    const QList<qint64> sent = nginx.RequestBytesSent().mid(before);
    // The first two requests are the pointer and the patch. Together they must cost less than a
    // fifth of the list.
    QVERIFY2(sent.value(0) + sent.value(1) < list.size() / 5,
             qPrintable(QStringLiteral("%1 + %2 for %3")
                            .arg(sent.value(0))
                            .arg(sent.value(1))
                            .arg(list.size())));

    const Run third = Upgrade(nginx);
    QVERIFY2(third.finished && third.exitCode == 0, qPrintable(third.log));
    QVERIFY2(third.log.contains(QLatin1String(kReused)), qPrintable(third.log));
    QVERIFY2(third.log.contains(QLatin1String("Up to date")), qPrintable(third.log));
    // Skips the eight requests of the second run, so what remains is the whole third run: a single
    // 304.
    QCOMPARE(nginx.RequestStatuses().mid(before + 2 + kChangedFiles), QStringList{"304"});
    QCOMPARE(nginx.RequestedPaths().constLast(), QLatin1String(kPointerPath));
#endif
}

void TestListPatch::fallsBackToTheWholeList_data()
{
    QTest::addColumn<QString>("damage");
    QTest::addColumn<QString>("line"); // between kUnusable and kWhole; empty: no line at all

    QTest::newRow("no pointer") << QStringLiteral("no pointer") << QString();
    QTest::newRow("no patch") << QStringLiteral("no patch") << QStringLiteral("HTTP 404 Not Found");
    QTest::newRow("patch cut") << QStringLiteral("patch cut") << QStringLiteral("it is damaged (");
    // This patch unpacks without error and gives a list of the right length, so the digest is what
    // finds it out.
    QTest::newRow("patch of another list") << QStringLiteral("patch of another list")
                                           << QStringLiteral("it does not match its SHA-256");
    QTest::newRow("pointer of another list")
        << QStringLiteral("pointer of another list")
        << QStringLiteral("its pointer names none from the kept list");
    QTest::newRow("pointer damaged")
        << QStringLiteral("pointer damaged")
        << QStringLiteral(
               "its pointer is damaged (its first line is not \"tarvonix-list-patches 1\")");
}

// Whatever the pointer or the patch lack, the list is fetched whole as before, with one line
// (none where the server has no pointer at all), and the upgrade ends as it would have.
void TestListPatch::fallsBackToTheWholeList()
{
#ifdef Q_OS_WIN
    QSKIP("nginx is a Linux program that Wine cannot run");
#else
    REQUIRE_NGINX();
    QFETCH(QString, damage);
    QFETCH(QString, line);
    NginxServer nginx;
    QVERIFY(PublishSecondRelease(&nginx, TARVONIX_EXE));
    const QByteArray older = ReadFile(Path("old/list.txt"));
    const QByteArray list = ReadFile(Release() + "/list.txt");
    const QString pointerFile = Release() + "/list.txt.patches";
    const QString patchFile =
        Release() + '/' + ReleaseObjects::PatchPath(CSha256::Of(older), CSha256::Of(list));
    QVERIFY(QFile::exists(patchFile));
    if (damage == QLatin1String("no pointer")) {
        QVERIFY(QFile::remove(pointerFile));
    } else if (damage == QLatin1String("no patch")) {
        QVERIFY(QFile::remove(patchFile));
    } else if (damage == QLatin1String("patch cut")) {
        // The pointer still gives the uncut size, yet the row expects the patch itself to be
        // reported as damaged.
        QVERIFY(WriteFile(patchFile, ReadFile(patchFile).chopped(4)));
    } else if (damage == QLatin1String("patch of another list")) {
        // As long as the list, other bytes.
        QByteArray other = list;
        // File 1 is the same in both versions, and one digest replaces another of equal length, so
        // the other list is exactly as long as the real one.
        other.replace(Hex(m_files.value("data/file0001.txt")), Hex("another file"));
        QString why;
        QVERIFY(WriteFile(patchFile, ListPatch::Make(older, other, &why)));
        ListPointer::Pointer pointer;
        QVERIFY(ListPointer::Parse(ReadFile(pointerFile), &pointer).isEmpty());
        // The pointer gets the size of the new patch but keeps the real list's digest, so that the
        // digest and not a size gives the mismatch away.
        pointer.patches.front().size = ReadFile(patchFile).size();
        QVERIFY(WriteFile(pointerFile, ListPointer::Serialize(pointer)));
    } else if (damage == QLatin1String("pointer of another list")) {
        // Well formed, but its one patch starts from a list that was never kept here.
        ListPointer::Pointer pointer;
        pointer.sha256 = CSha256::Of("another release's list");
        pointer.size = 1000;
        pointer.patches.push_back({CSha256::Of("a list this installation never had"), 100});
        QVERIFY(WriteFile(pointerFile, ListPointer::Serialize(pointer)));
    } else if (damage == QLatin1String("pointer damaged")) {
        // Ends with a line end on purpose: without it the pointer would be refused for its last
        // line and not for its first.
        QVERIFY(WriteFile(pointerFile, "<html>Not here</html>\n"));
    }
    const int before = nginx.RequestStatuses().size();

    const Run second = Upgrade(nginx);
    QVERIFY2(second.finished && second.exitCode == 0, qPrintable(second.log));
    QVERIFY2(!second.log.contains(QLatin1String(kPatched)), qPrintable(second.log));
    if (line.isEmpty()) {
        QVERIFY2(!second.log.contains(QLatin1String(kUnusable)), qPrintable(second.log));
    } else {
        // The reason may go on after the expected text, as in "it is damaged (", so the line is
        // cut out of the log and its end checked separately.
        QCOMPARE(second.log.count(QLatin1String(kUnusable)), 1);
        const int at = second.log.indexOf(QLatin1String(kUnusable) + line);
        QVERIFY2(at >= 0, qPrintable(second.log));
        const QString whole = second.log.mid(at).section(QLatin1Char('\n'), 0, 0);
        QVERIFY2(whole.endsWith(QLatin1String(kWhole)), qPrintable(whole));
    }
    const QStringList paths = nginx.RequestedPaths().mid(before);
    QCOMPARE(paths.value(0), QLatin1String(kPointerPath));
    QCOMPARE(paths.count(QLatin1String(kListPath)), 1);
    // Paths and statuses run in parallel, so the place of the path plus before finds its status.
    // It has to be 200: a 304 would mean that the new list passed for the kept one.
    QCOMPARE(nginx.RequestStatuses().value(before + paths.indexOf(QLatin1String(kListPath))),
             QStringLiteral("200"));
    QVERIFY(InstalledAreTheRelease());
    const KeptList::Loaded kept = KeptList::Load(Install());
    QCOMPARE(kept.why, QString());
    QCOMPARE(kept.copy.list, list);

    // A server without a pointer is not asked again while this list is current: the next check
    // costs what it did before pointers. A pointer that is there is asked with its validators.
    QCOMPARE(kept.copy.pointerAbsent, damage == QLatin1String("no pointer"));
    const int checked = nginx.RequestStatuses().size();
    const Run third = Upgrade(nginx);
    QVERIFY2(third.finished && third.exitCode == 0, qPrintable(third.log));
    if (damage == QLatin1String("no pointer")) {
        QCOMPARE(nginx.RequestedPaths().mid(checked), QStringList{kListPath});
        QCOMPARE(nginx.RequestStatuses().mid(checked), QStringList{"304"});
    } else {
        QCOMPARE(nginx.RequestedPaths().value(checked), QLatin1String(kPointerPath));
    }
#endif
}

void TestListPatch::signedListByPatch_data()
{
    QTest::addColumn<QString>("serve");
    QTest::addColumn<QString>("line"); // a line the log must hold
    QTest::addColumn<bool>("upgraded");

    QTest::newRow("patched and verified")
        << QStringLiteral("as written") << QString::fromLatin1(kPatched) << true;
    QTest::newRow("a patch to a list the signature does not cover")
        << QStringLiteral("unsigned patch")
        << QLatin1String(kUnusable) + QLatin1String("the file list does not match its signature") +
               QLatin1String(kWhole)
        << true;
    // The pointer names the kept list as the current one, so that list is taken without a fetch,
    // until the new release's signature does not fit it.
    QTest::newRow("a pointer left from the older release")
        << QStringLiteral("stale pointer")
        << QStringLiteral("The kept file list is dropped and fetched again: the file list does "
                          "not match its signature")
        << true;
    // The signature is version 1's, so neither the patched list nor the whole one passes, and the
    // upgrade has to stop.
    QTest::newRow("the signature of neither")
        << QStringLiteral("older signature")
        << QStringLiteral("Upgrade stopped: the file list does not match its signature") << false;
}

// A signed list fetched as a patch is proved by its signature as a fetched one is; a patched
// list the signature does not cover costs a fetch of the whole list, which the signature then
// decides on as before.
void TestListPatch::signedListByPatch()
{
#ifdef Q_OS_WIN
    QSKIP("nginx is a Linux program that Wine cannot run");
#else
    REQUIRE_NGINX();
    QFETCH(QString, serve);
    QFETCH(QString, line);
    QFETCH(bool, upgraded);
    NginxServer nginx;
    // The empty program picks the copy with the public key. The sequence rises from 100 to 200
    // with the second release.
    QVERIFY(PublishSecondRelease(&nginx, QString(), quint64(100), quint64(200)));
    const QString program = TrustingProgram();
    QVERIFY(!program.isEmpty());
    const QByteArray older = ReadFile(Path("old/list.txt"));
    const QByteArray list = ReadFile(Release() + "/list.txt");
    const QString pointerFile = Release() + "/list.txt.patches";
    if (serve == QLatin1String("unsigned patch") || serve == QLatin1String("older signature")) {
        // A list of the same files that no one signed, and its patch.
        QByteArray other = list;
        // Here the pointer names this other list with its true digest and size, unlike in
        // fallsBackToTheWholeList. Patch and pointer agree, and the signature is what is left to
        // refuse it.
        other.replace(Hex(m_files.value("data/file0001.txt")), Hex("another file"));
        QString why;
        const QByteArray patch = ListPatch::Make(older, other, &why);
        QVERIFY(WriteFile(Release() + '/' +
                              ReleaseObjects::PatchPath(CSha256::Of(older), CSha256::Of(other)),
                          patch));
        ListPointer::Pointer pointer;
        pointer.sha256 = CSha256::Of(other);
        pointer.size = other.size();
        pointer.patches.push_back({CSha256::Of(older), patch.size()});
        QVERIFY(WriteFile(pointerFile, ListPointer::Serialize(pointer)));
        if (serve == QLatin1String("older signature"))
            QVERIFY(WriteFile(Release() + "/list.txt.sig", ReadFile(Path("older.sig"))));
    } else if (serve == QLatin1String("stale pointer")) {
        ListPointer::Pointer pointer;
        pointer.sha256 = CSha256::Of(older);
        // No patches are added: the list named is the one already kept, so none is needed.
        pointer.size = older.size();
        QVERIFY(WriteFile(pointerFile, ListPointer::Serialize(pointer)));
    }
    const int before = nginx.RequestStatuses().size();

    const Run second = Upgrade(nginx, program);
    // The exit code is left for later, since one row expects the upgrade to fail.
    QVERIFY2(second.finished, qPrintable(second.log));
    QVERIFY2(second.log.contains(line), qPrintable(second.log));
    const QStringList paths = nginx.RequestedPaths().mid(before);
    QCOMPARE(paths.value(0), QLatin1String(kPointerPath));
    const KeptList::Loaded kept = KeptList::Load(Install());
    // Holds for the failed upgrade too: it must leave a kept list that still loads.
    QCOMPARE(kept.why, QString());
    if (upgraded) {
        QCOMPARE(second.exitCode, 0);
        QVERIFY(InstalledAreTheRelease());
        QCOMPARE(kept.copy.list, list);
        // List and signature are kept as a pair; a new list beside the old signature would not
        // match at the next check.
        QCOMPARE(kept.copy.signature, ReadFile(Release() + "/list.txt.sig"));
        // Only what the pointer could not give is fetched whole.
        QCOMPARE(paths.contains(QLatin1String(kListPath)), serve != QLatin1String("as written"));
        // The other rows still have their altered pointer on the server, so the quiet next check
        // below does not apply to them.
        if (serve != QLatin1String("as written"))
            return;
        // The next check: the pointer and the signature, both 304.
        const int checked = nginx.RequestStatuses().size();
        const Run third = Upgrade(nginx, program);
        QVERIFY2(third.finished && third.exitCode == 0, qPrintable(third.log));
        QVERIFY2(third.log.contains(QLatin1String(kReused)), qPrintable(third.log));
        // The order counts as well: first the pointer, then the signature, and no request for the
        // list.
        QCOMPARE(nginx.RequestedPaths().mid(checked),
                 (QStringList{kPointerPath, QStringLiteral("/rel/list.txt.sig")}));
        QCOMPARE(nginx.RequestStatuses().mid(checked), (QStringList{"304", "304"}));
    } else {
        QVERIFY(second.exitCode != 0);
        // Installed and kept as before.
        m_files = m_olderFiles;
        // Compares with version 1, because m_files has just been set back to it; m_files held
        // version 2 since PublishSecondRelease.
        QVERIFY(InstalledAreTheRelease());
        QCOMPARE(kept.copy.list, older);
        // The whole list was tried once before the upgrade gave up, so a bad patch alone does not
        // decide the outcome.
        QCOMPARE(paths.count(QLatin1String(kListPath)), 1);
    }
#endif
}

// A main without a GUI application, so the tests need no display. The moc file is included below
// because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestListPatch)
#include "tst_listpatch.moc"
