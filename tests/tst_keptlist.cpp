// The file list kept in the installation: its reader, which takes the file for hostile input,
// and the upgrade that asks the server only whether the list changed (nginx answers 304) and
// still compares every installed file.
#include "NginxServer.h"
#include "TestFiles.h"
#include "TestHttpServer.h"
#include "UpdaterProcess.h"

#include "base/FileSystem.h"
#include "tools/ReleaseSigning.h"
#include "trust/Sha256.h"
#include "upgrade/KeptList.h"

#include <QDateTime>
#include <QtTest>

#include <memory>

namespace {

constexpr auto kReused = "File list unchanged since the last check (304): the kept copy is used";
constexpr auto kDropped = "The kept file list is dropped and fetched again: ";
// The files of the no-change upgrade: enough that the list costs far more than the question.
constexpr int kReleaseFiles = 300;
// Two requests and their 304 answers, headers only.
constexpr qint64 kMostBytesUnchanged = 2048;
// The list's patch pointer: a server without patches answers 404 once beside each kept list, and
// is not asked again while that list is current.
constexpr auto kPointerPath = "/rel/list.txt.patches";

QByteArray Hex(const QByteArray &bytes)
{
    return CSha256::ToHex(CSha256::Of(bytes)).toLatin1();
}

KeptList::Copy SampleCopy(bool isSigned)
{
    KeptList::Copy copy;
    copy.url = QStringLiteral("http://user@127.0.0.1:8080/rel/list.txt?token=1");
    copy.list = "Ver=1.1.1\r\n+=a.txt=3=" + Hex("abc") + "\r\n";
    copy.listValidators = {"W/\"65a1-5f3\"", "Tue, 16 Dec 2025 10:00:00 GMT"};
    copy.isSigned = isSigned;
    if (isSigned) {
        copy.signature = "tarvonix-signature 1\nkey-id 0f6c2a9e1b7d4453\nsequence 7\n";
        copy.signatureValidators = {"\"65a2-99\"", QByteArray()};
    }
    return copy;
}

// The bytes with the line that begins with name (and a blank) replaced by replacement.
QByteArray WithLine(QByteArray bytes, const QByteArray &name, const QByteArray &replacement)
{
    const int at = bytes.indexOf('\n' + name + ' ') + 1;
    if (at <= 0)
        return bytes;
    const int end = bytes.indexOf('\n', at);
    return bytes.replace(at, end - at, replacement);
}

QByteArray Without(QByteArray bytes, const QByteArray &name)
{
    const int at = bytes.indexOf('\n' + name + ' ') + 1;
    if (at <= 0)
        return bytes;
    return bytes.remove(at, bytes.indexOf('\n', at) + 1 - at);
}

QByteArray LineValue(const QByteArray &bytes, const QByteArray &name)
{
    const int at = bytes.indexOf('\n' + name + ' ');
    if (at < 0)
        return {};
    const int from = at + 1 + name.size() + 1;
    return bytes.mid(from, bytes.indexOf('\n', from) - from);
}

// Gives a rewritten file a modification time of its own: nginx's validators count whole
// seconds, and a file rewritten within the same second at the same size would look unchanged.
bool Touch(const QString &path, int secondsAhead)
{
    QFile file(path);
    return file.open(QIODevice::ReadWrite) &&
           file.setFileTime(QDateTime::currentDateTimeUtc().addSecs(secondsAhead),
                            QFileDevice::FileModificationTime);
}

// The publisher's tools log every line they write; here that is only noise.
void QuietDebug(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (type != QtDebugMsg)
        qt_message_output(type, context, message);
}

int HeadEnd(const QByteArray &bytes)
{
    return bytes.indexOf("\n\n") + 2;
}

} // namespace

class TestKeptList : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { qInstallMessageHandler(QuietDebug); }
    void init();

    void roundTrip_data();
    void roundTrip();
    void damaged_data();
    void damaged();
    void key_data();
    void key();
    void keepable_data();
    void keepable();
    void loadNeverFollowsALink();
    void saveReplacesALink();

    void unchangedListAnswered304();
    void signedListAnswered304();
    void newSignatureForTheKeptList();
    void changedListReplacesCopy();
    void damagedCopyFetchedAgain_data();
    void damagedCopyFetchedAgain();
    void olderSignedCopyReplayed();
    void copyOfAnotherUrlNotUsed();
    void compressedListWithWeakETag();
    void serverWithoutValidators();
    void folderInTheWay();

private:
    QString Path(const QString &relative) const { return m_dir->filePath(relative); }
    QString KeptPath() const { return m_install + '/' + KeptList::kFileName; }
    // release/ with kReleaseFiles small files (and extra ones), and list.txt with digests.
    bool WriteRelease(const QMap<QString, QByteArray> &extra = {});
    // The same files as the release, as if installed earlier.
    bool InstallRelease() const;
    // release/list.txt and its signature, made with the key keys/publisher.key.
    bool SignRelease(quint64 sequence);
    // A copy of the program in bin/, trusting keys/publisher.pub.
    QString TrustingProgram();
    bool StartNginx(NginxServer *nginx, const QString &directives = {}) const;
    Run Upgrade(const NginxServer &nginx, const QString &program = TARVONIX_EXE,
                const QString &listPath = QStringLiteral("/rel/list.txt")) const;

    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_release;
    QString m_install;
    QString m_tmp;
    QMap<QString, QByteArray> m_files;
};

void TestKeptList::init()
{
    m_dir = TestFolder({"srv/rel", "install", "tmp"});
    QVERIFY(m_dir);
    NginxServer::OpenToWorkers(m_dir->path());
    m_release = Path("srv/rel");
    m_install = Path("install");
    m_tmp = Path("tmp");
    m_files.clear();
}

bool TestKeptList::WriteRelease(const QMap<QString, QByteArray> &extra)
{
    m_files.clear();
    for (int i = 0; i < kReleaseFiles; ++i)
        m_files.insert(QStringLiteral("data/file%1.txt").arg(i, 4, 10, QLatin1Char('0')),
                       "content of file " + QByteArray::number(i) + '\n');
    for (auto it = extra.cbegin(); it != extra.cend(); ++it)
        m_files.insert(it.key(), it.value());
    QByteArray list = "Ver=1.1.1\r\n";
    for (auto it = m_files.cbegin(); it != m_files.cend(); ++it) {
        if (!WriteFile(m_release + '/' + it.key(), it.value()))
            return false;
        list += "+=" + it.key().toUtf8() + '=' + QByteArray::number(it.value().size()) + '=' +
                Hex(it.value()) + "\r\n";
    }
    return WriteFile(m_release + "/list.txt", list);
}

bool TestKeptList::InstallRelease() const
{
    for (auto it = m_files.cbegin(); it != m_files.cend(); ++it) {
        if (!WriteFile(m_install + '/' + it.key(), it.value()))
            return false;
    }
    return true;
}

bool TestKeptList::SignRelease(quint64 sequence)
{
    if (!QFile::exists(Path("keys/publisher.key"))) {
        QDir().mkpath(Path("keys"));
        if (!ReleaseSigning::GenerateKey(Path("keys/publisher")).ok)
            return false;
    }
    // Files first, then the list that names them.
    m_files.clear();
    QDirIterator it(m_release, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString relative = QDir(m_release).relativeFilePath(path);
        if (!relative.startsWith(QLatin1String("list.txt")))
            m_files.insert(relative, ReadFile(path));
    }
    ReleaseSigning::SignOptions options;
    options.keyPath = Path("keys/publisher.key");
    options.sequence = sequence;
    return ReleaseSigning::WriteSignedList(m_release, m_release + "/list.txt", options,
                                           QDateTime::currentSecsSinceEpoch())
        .ok;
}

QString TestKeptList::TrustingProgram()
{
    const QString program = Path("bin/Tarvonix" + QLatin1String(kExeSuffix));
    QDir().mkpath(Path("bin"));
    if (!QFileInfo::exists(program) && !QFile::copy(TARVONIX_EXE, program))
        return {};
    return WriteFile(Path("bin/Tarvonix.pub"), ReadFile(Path("keys/publisher.pub"))) ? program
                                                                                     : QString();
}

bool TestKeptList::StartNginx(NginxServer *nginx, const QString &directives) const
{
    nginx->SetServerDirectives(directives);
    return nginx->Start(Path("srv"));
}

Run TestKeptList::Upgrade(const NginxServer &nginx, const QString &program,
                          const QString &listPath) const
{
    return RunUpdater(m_install, m_tmp, {nginx.Url(listPath)}, program);
}

// ---- the reader ----

void TestKeptList::roundTrip_data()
{
    QTest::addColumn<bool>("isSigned");
    QTest::addColumn<QByteArray>("etag");
    QTest::addColumn<QByteArray>("lastModified");

    QTest::newRow("unsigned, both validators")
        << false << QByteArray("\"65a1-5f3\"") << QByteArray("Tue, 16 Dec 2025 10:00:00 GMT");
    QTest::newRow("signed, weak ETag only") << true << QByteArray("W/\"65a1-5f3\"") << QByteArray();
    QTest::newRow("signed, Last-Modified only")
        << true << QByteArray() << QByteArray("Tue, 16 Dec 2025 10:00:00 GMT");
}

void TestKeptList::roundTrip()
{
    QFETCH(bool, isSigned);
    QFETCH(QByteArray, etag);
    QFETCH(QByteArray, lastModified);

    KeptList::Copy copy = SampleCopy(isSigned);
    copy.listValidators = {etag, lastModified};
    // The pointer's validators, or its absence.
    copy.pointerValidators = {isSigned ? etag : QByteArray(), QByteArray()};
    copy.pointerAbsent = !isSigned;
    KeptList::Copy read;
    QCOMPARE(KeptList::Parse(KeptList::Serialize(copy), &read), QString());
    QCOMPARE(read.pointerValidators.etag, copy.pointerValidators.etag);
    QCOMPARE(read.pointerValidators.lastModified, QByteArray());
    QCOMPARE(read.pointerAbsent, copy.pointerAbsent);
    QCOMPARE(read.url, copy.url);
    QCOMPARE(read.list, copy.list);
    QCOMPARE(read.listValidators.etag, etag);
    QCOMPARE(read.listValidators.lastModified, lastModified);
    QCOMPARE(read.isSigned, isSigned);
    QCOMPARE(read.signature, copy.signature);
    QCOMPARE(read.signatureValidators.etag, copy.signatureValidators.etag);
    QCOMPARE(read.signatureValidators.lastModified, copy.signatureValidators.lastModified);
}

void TestKeptList::damaged_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("why");

    const QByteArray plain = KeptList::Serialize(SampleCopy(false));
    const QByteArray signedCopy = KeptList::Serialize(SampleCopy(true));
    const int listAt = HeadEnd(plain);
    const QString broken = QStringLiteral("a line is missing or not valid");

    const qint64 listSize = SampleCopy(false).list.size();
    const qint64 signatureSize = SampleCopy(true).signature.size();
    const auto damagedAs = [](const QString &what) {
        return QStringLiteral("it is damaged (%1)").arg(what);
    };
    const auto kept = [](qint64 bytes, qint64 said) {
        return QStringLiteral("it is damaged (%1 bytes kept, its head says %2)")
            .arg(bytes)
            .arg(said);
    };

    QByteArray flipped = plain;
    flipped[listAt + 5] = char(flipped.at(listAt + 5) ^ 0x01);
    QTest::newRow("a list byte changed")
        << flipped << QStringLiteral("the kept list does not match its SHA-256");
    QByteArray signatureFlipped = signedCopy;
    signatureFlipped[signatureFlipped.size() - 3] =
        char(signatureFlipped.at(signatureFlipped.size() - 3) ^ 0x20);
    QTest::newRow("a signature byte changed")
        << signatureFlipped << QStringLiteral("the kept signature does not match its SHA-256");
    QTest::newRow("the digest of other bytes")
        << WithLine(plain, "list-sha256", "list-sha256 " + Hex("other bytes"))
        << QStringLiteral("the kept list does not match its SHA-256");
    QTest::newRow("list cut short") << plain.left(plain.size() - 1) << kept(listSize - 1, listSize);
    QTest::newRow("a byte too many") << plain + 'x' << kept(listSize + 1, listSize);
    QTest::newRow("signature cut off") << signedCopy.left(HeadEnd(signedCopy) + int(listSize) + 5)
                                       << kept(listSize + 5, listSize + signatureSize);
    QTest::newRow("cut within its head")
        << plain.left(listAt - 20) << damagedAs(QStringLiteral("no end of its head"));
    QTest::newRow("empty") << QByteArray()
                           << damagedAs(
                                  QStringLiteral("its first line is not \"tarvonix-list 1\""));
    QTest::newRow("another format")
        << QByteArray("tarvonix-list 2\n") + plain.mid(16)
        << damagedAs(QStringLiteral("its first line is not \"tarvonix-list 1\""));
    QTest::newRow("no url") << Without(plain, "url") << damagedAs(broken);
    QTest::newRow("a line twice") << WithLine(plain, "url", "list-etag \"x\"")
                                  << damagedAs(QStringLiteral("two list-etag lines"));
    QTest::newRow("url line empty")
        << WithLine(plain, "url", "url ") << damagedAs(QStringLiteral("a bad url line"));
    QTest::newRow("size not a number")
        << WithLine(plain, "list-size", "list-size 5O") << damagedAs(broken);
    QTest::newRow("size beyond any list")
        << WithLine(plain, "list-size", "list-size 99999999999999999999") << damagedAs(broken);
    QTest::newRow("pointer-absent not 1")
        << WithLine(plain, "url", "url x\npointer-absent yes") << damagedAs(broken);
    QTest::newRow("digest not hex")
        << WithLine(plain, "list-sha256", "list-sha256 " + QByteArray(64, 'g'))
        << damagedAs(broken);
    QTest::newRow("signature size missing")
        << Without(signedCopy, "signature-size") << damagedAs(broken);
    QTest::newRow("signature digest without its size")
        << WithLine(plain, "list-size",
                    "list-size " + QByteArray::number(listSize) + "\nsignature-sha256 " + Hex(""))
        << damagedAs(broken);
    QTest::newRow("a line it cannot have")
        << WithLine(plain, "url", "url http://x/list.txt\nsequence 9")
        << damagedAs(QStringLiteral("a line it cannot have"));
    QTest::newRow("a control character in a validator")
        << WithLine(plain, "list-etag", "list-etag \"a\rIf-Match: *\"")
        << damagedAs(QStringLiteral("a bad list-etag line"));
}

// Every damage is told apart from an intact copy, and nothing of a damaged one is used.
void TestKeptList::damaged()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, why);

    KeptList::Copy copy = SampleCopy(true);
    QCOMPARE(KeptList::Parse(bytes, &copy), why);
    QVERIFY(copy.list.isEmpty());
    QVERIFY(copy.url.isEmpty());
    QVERIFY(copy.listValidators.IsEmpty());
    QVERIFY(!copy.isSigned);

    // The same bytes on disk.
    QVERIFY(WriteFile(KeptPath(), bytes));
    const KeptList::Loaded loaded = KeptList::Load(m_install);
    QVERIFY(loaded.found);
    QCOMPARE(loaded.why, why);
    QVERIFY(loaded.copy.list.isEmpty());
}

void TestKeptList::key_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("key");

    QTest::newRow("plain") << QStringLiteral("http://example.com/app/filelist.txt")
                           << QStringLiteral("http://example.com/app/filelist.txt");
    QTest::newRow("password never kept")
        << QStringLiteral("https://user:secret@example.com/app/filelist.txt")
        << QStringLiteral("https://user@example.com/app/filelist.txt");
    QTest::newRow("query kept, fragment dropped")
        << QStringLiteral("http://example.com/app/filelist.txt?token=a%2Fb#part")
        << QStringLiteral("http://example.com/app/filelist.txt?token=a%2Fb");
    QTest::newRow("another folder is another list")
        << QStringLiteral("http://example.com/app2/filelist.txt")
        << QStringLiteral("http://example.com/app2/filelist.txt");
    QTest::newRow("no scheme") << QStringLiteral("filelist.txt") << QString();
}

void TestKeptList::key()
{
    QFETCH(QString, url);
    QFETCH(QString, key);
    QCOMPARE(KeptList::Key(url), key);
}

void TestKeptList::keepable_data()
{
    QTest::addColumn<QByteArray>("validator");
    QTest::addColumn<bool>("kept");

    QTest::newRow("strong ETag") << QByteArray("\"65a1-5f3\"") << true;
    QTest::newRow("weak ETag") << QByteArray("W/\"65a1-5f3\"") << true;
    QTest::newRow("date") << QByteArray("Tue, 16 Dec 2025 10:00:00 GMT") << true;
    QTest::newRow("line break") << QByteArray("\"a\"\r\nX-Evil: 1") << false;
    QTest::newRow("NUL") << QByteArray("\"a\"\0b", 5) << false;
    QTest::newRow("tab") << QByteArray("\"a\"\tb") << false;
    QTest::newRow("longer than 1 KiB") << QByteArray(1025, 'a') << false;
}

void TestKeptList::keepable()
{
    QFETCH(QByteArray, validator);
    QFETCH(bool, kept);
    QCOMPARE(KeptList::Keepable(validator), kept ? validator : QByteArray());
}

void TestKeptList::loadNeverFollowsALink()
{
#ifdef Q_OS_WIN
    QSKIP("symbolic links need rights that a Windows user does not have by default");
#else
    // An intact copy behind a link is still not read.
    QVERIFY(WriteFile(Path("elsewhere"), KeptList::Serialize(SampleCopy(false))));
    QVERIFY(QFile::link(Path("elsewhere"), KeptPath()));
    const KeptList::Loaded loaded = KeptList::Load(m_install);
    QVERIFY(loaded.found);
    QVERIFY2(loaded.why.contains(QLatin1String("link")), qPrintable(loaded.why));
    QVERIFY(loaded.copy.list.isEmpty());

    // Nor is a folder at its name.
    QVERIFY(QFile::remove(KeptPath()));
    QVERIFY(QDir().mkpath(KeptPath()));
    const KeptList::Loaded folder = KeptList::Load(m_install);
    QVERIFY(folder.found);
    QVERIFY(!folder.why.isEmpty());
    QVERIFY(folder.copy.list.isEmpty());

    QVERIFY(QDir().rmdir(KeptPath()));
    QVERIFY(!KeptList::Load(m_install).found);
#endif
}

void TestKeptList::saveReplacesALink()
{
#ifdef Q_OS_WIN
    QSKIP("symbolic links need rights that a Windows user does not have by default");
#else
    QVERIFY(WriteFile(Path("target.txt"), "not ours"));
    QVERIFY(QFile::link(Path("target.txt"), KeptPath()));
    const KeptList::Copy copy = SampleCopy(true);
    QCOMPARE(KeptList::Save(m_install, copy), QString());
    QCOMPARE(ReadFile(Path("target.txt")), QByteArray("not ours"));
    QVERIFY(!QFileInfo(KeptPath()).isSymLink());
    const KeptList::Loaded loaded = KeptList::Load(m_install);
    QCOMPARE(loaded.why, QString());
    QCOMPARE(loaded.copy.list, copy.list);
    QVERIFY(!QFile::exists(KeptPath() + ".new"));

    QCOMPARE(KeptList::Drop(m_install), QString());
    QVERIFY(!FileSystem::Exists(KeptPath()));
    QCOMPARE(KeptList::Drop(m_install), QString());
#endif
}

// ---- with nginx ----

#define REQUIRE_NGINX()                                                                            \
    do {                                                                                           \
        if (!QFile::exists(QLatin1String(NginxServer::kBinary)))                                   \
            QSKIP("nginx is missing (package nginx-light)");                                       \
    } while (false)

// The second check of an unchanged list costs two heads, and the installation is compared all
// the same: a file changed in between is fetched again.
void TestKeptList::unchangedListAnswered304()
{
#ifdef Q_OS_WIN
    QSKIP("nginx is a Linux program that Wine cannot run");
#else
    REQUIRE_NGINX();
    QVERIFY(WriteRelease());
    QVERIFY(InstallRelease());
    NginxServer nginx;
    QVERIFY2(StartNginx(&nginx), qPrintable(nginx.Error()));

    const Run first = Upgrade(nginx);
    QVERIFY2(first.finished && first.exitCode == 0, qPrintable(first.log));
    QVERIFY2(!first.log.contains(QLatin1String(kReused)), qPrintable(first.log));
    QCOMPARE(nginx.RequestStatuses(), QStringList{"200"});
    const KeptList::Loaded kept = KeptList::Load(m_install);
    QCOMPARE(kept.why, QString());
    QCOMPARE(kept.copy.list, ReadFile(m_release + "/list.txt"));
    QCOMPARE(kept.copy.url, nginx.Url("/rel/list.txt"));
    QVERIFY(!kept.copy.listValidators.etag.isEmpty());
    QVERIFY(!kept.copy.listValidators.lastModified.isEmpty());
    QVERIFY(nginx.RequestBytesSent().value(0) > ReadFile(m_release + "/list.txt").size());

    const Run second = Upgrade(nginx);
    QVERIFY2(second.finished && second.exitCode == 0, qPrintable(second.log));
    QVERIFY2(second.log.contains(QLatin1String(kReused)), qPrintable(second.log));
    QVERIFY2(second.log.contains(QLatin1String("Up to date")), qPrintable(second.log));
    QCOMPARE(nginx.RequestStatuses(), (QStringList{"200", "404", "304"}));
    QCOMPARE(nginx.RequestedPaths().value(1), QLatin1String(kPointerPath));
    QVERIFY2(nginx.RequestBytesSent().value(2) < kMostBytesUnchanged / 2,
             qPrintable(QString::number(nginx.RequestBytesSent().value(2))));
    // The server has no pointer: the copy says so, and is not written again.
    const KeptList::Loaded marked = KeptList::Load(m_install);
    QCOMPARE(marked.why, QString());
    QVERIFY(marked.copy.pointerAbsent);
    QCOMPARE(marked.copy.list, kept.copy.list);
    const QByteArray keptBytes = ReadFile(KeptPath());

    // A file changed behind the updater's back (same size, other bytes) and one removed: the
    // list is not sent, but both are fetched again.
    const QString changed = QStringLiteral("data/file0007.txt");
    const QString removed = QStringLiteral("data/file0100.txt");
    QByteArray edited = m_files.value(changed);
    edited[0] = 'C';
    QVERIFY(WriteFile(m_install + '/' + changed, edited));
    QVERIFY(QFile::remove(m_install + '/' + removed));
    const Run third = Upgrade(nginx);
    QVERIFY2(third.finished && third.exitCode == 0, qPrintable(third.log));
    QVERIFY2(third.log.contains(QLatin1String(kReused)), qPrintable(third.log));
    QCOMPARE(nginx.RequestStatuses().mid(3), (QStringList{"304", "200", "200"}));
    QCOMPARE(ReadFile(KeptPath()), keptBytes);
    // Fetched side by side: in either order.
    QStringList fetched = nginx.RequestedPaths().mid(4);
    fetched.sort();
    QCOMPARE(fetched, (QStringList{"/rel/" + changed, "/rel/" + removed}));
    QCOMPARE(ReadFile(m_install + '/' + changed), m_files.value(changed));
    QCOMPARE(ReadFile(m_install + '/' + removed), m_files.value(removed));

    // --verify asks for the whole list as before and counts the kept copy as no file of the
    // installation.
    const Run verify = RunUpdater(m_install, m_tmp, {"--verify", nginx.Url("/rel/list.txt")});
    QVERIFY2(verify.finished && verify.exitCode == 0, qPrintable(verify.log));
    QCOMPARE(nginx.RequestStatuses().last(), QStringLiteral("200"));
    QVERIFY2(!verify.log.contains(QLatin1String(KeptList::kFileName)), qPrintable(verify.log));
    QVERIFY2(!verify.log.contains(QLatin1String(kReused)), qPrintable(verify.log));
#endif
}

// A signed list and its signature both answered 304: the kept pair passes the same checks as
// a fresh one, and the installation's sequence is kept.
void TestKeptList::signedListAnswered304()
{
#ifdef Q_OS_WIN
    QSKIP("nginx is a Linux program that Wine cannot run");
#else
    REQUIRE_NGINX();
    QVERIFY(WriteRelease());
    QVERIFY(SignRelease(100));
    QVERIFY(InstallRelease());
    QVERIFY(WriteFile(m_install + "/data/file0003.txt", "an older file 3\n"));
    const QString program = TrustingProgram();
    QVERIFY(!program.isEmpty());
    NginxServer nginx;
    QVERIFY2(StartNginx(&nginx), qPrintable(nginx.Error()));

    const Run first = Upgrade(nginx, program);
    QVERIFY2(first.finished && first.exitCode == 0, qPrintable(first.log));
    QCOMPARE(nginx.RequestStatuses(), (QStringList{"200", "200", "200"}));
    QCOMPARE(ReadFile(m_install + "/data/file0003.txt"), m_files.value("data/file0003.txt"));
    const KeptList::Loaded kept = KeptList::Load(m_install);
    QCOMPARE(kept.why, QString());
    QVERIFY(kept.copy.isSigned);
    QCOMPARE(kept.copy.list, ReadFile(m_release + "/list.txt"));
    QCOMPARE(kept.copy.signature, ReadFile(m_release + "/list.txt.sig"));
    QVERIFY(!kept.copy.signatureValidators.IsEmpty());

    const Run second = Upgrade(nginx, program);
    QVERIFY2(second.finished && second.exitCode == 0, qPrintable(second.log));
    QVERIFY2(second.log.contains(QLatin1String(kReused)), qPrintable(second.log));
    QVERIFY2(second.log.contains(QLatin1String("Up to date")), qPrintable(second.log));
    QCOMPARE(nginx.RequestStatuses().mid(3), (QStringList{"404", "304", "304"}));
    QCOMPARE(nginx.RequestedPaths().mid(3),
             (QStringList{kPointerPath, "/rel/list.txt", "/rel/list.txt.sig"}));
    const QList<qint64> sent = nginx.RequestBytesSent().mid(4);
    QVERIFY2(sent.value(0) + sent.value(1) <= kMostBytesUnchanged,
             qPrintable(QStringLiteral("%1 + %2").arg(sent.value(0)).arg(sent.value(1))));
#endif
}

// The publisher signed the same list again (a later sequence): the list is still answered 304,
// the new signature is checked against the kept list and kept with it.
void TestKeptList::newSignatureForTheKeptList()
{
#ifdef Q_OS_WIN
    QSKIP("nginx is a Linux program that Wine cannot run");
#else
    REQUIRE_NGINX();
    QVERIFY(WriteRelease());
    QVERIFY(SignRelease(100));
    QVERIFY(InstallRelease());
    const QString program = TrustingProgram();
    QVERIFY(!program.isEmpty());
    NginxServer nginx;
    QVERIFY2(StartNginx(&nginx), qPrintable(nginx.Error()));
    const Run first = Upgrade(nginx, program);
    QVERIFY2(first.finished && first.exitCode == 0, qPrintable(first.log));
    QCOMPARE(nginx.RequestStatuses(), (QStringList{"200", "200"}));

    // Signed elsewhere from the same files: the same list bytes, a new signature.
    const QByteArray list = ReadFile(m_release + "/list.txt");
    const QString oldRelease = m_release;
    m_release = Path("resign");
    QVERIFY(QDir().mkpath(m_release));
    for (auto it = m_files.cbegin(); it != m_files.cend(); ++it)
        QVERIFY(WriteFile(m_release + '/' + it.key(), it.value()));
    QVERIFY(SignRelease(200));
    QCOMPARE(ReadFile(m_release + "/list.txt"), list);
    const QByteArray signature = ReadFile(m_release + "/list.txt.sig");
    QVERIFY(WriteFile(oldRelease + "/list.txt.sig", signature));
    QVERIFY(Touch(oldRelease + "/list.txt.sig", 10));
    m_release = oldRelease;

    const Run second = Upgrade(nginx, program);
    QVERIFY2(second.finished && second.exitCode == 0, qPrintable(second.log));
    QVERIFY2(second.log.contains(QLatin1String(kReused)), qPrintable(second.log));
    QCOMPARE(nginx.RequestStatuses().mid(2), (QStringList{"404", "304", "200"}));
    const KeptList::Loaded kept = KeptList::Load(m_install);
    QCOMPARE(kept.why, QString());
    QCOMPARE(kept.copy.list, list);
    QCOMPARE(kept.copy.signature, signature);

    const Run third = Upgrade(nginx, program);
    QVERIFY2(third.finished && third.exitCode == 0, qPrintable(third.log));
    QCOMPARE(nginx.RequestStatuses().mid(5), (QStringList{"304", "304"}));
#endif
}

// A changed list is answered in full and replaces the kept copy.
void TestKeptList::changedListReplacesCopy()
{
#ifdef Q_OS_WIN
    QSKIP("nginx is a Linux program that Wine cannot run");
#else
    REQUIRE_NGINX();
    QVERIFY(WriteRelease());
    QVERIFY(InstallRelease());
    NginxServer nginx;
    QVERIFY2(StartNginx(&nginx), qPrintable(nginx.Error()));
    const Run first = Upgrade(nginx);
    QVERIFY2(first.finished && first.exitCode == 0, qPrintable(first.log));
    const KeptList::Copy before = KeptList::Load(m_install).copy;

    QVERIFY(WriteRelease({{"data/new.txt", "a file of the next release\n"}}));
    QVERIFY(Touch(m_release + "/list.txt", 10));
    const Run second = Upgrade(nginx);
    QVERIFY2(second.finished && second.exitCode == 0, qPrintable(second.log));
    QVERIFY2(!second.log.contains(QLatin1String(kReused)), qPrintable(second.log));
    QCOMPARE(nginx.RequestStatuses().mid(1), (QStringList{"404", "200", "200"}));
    QCOMPARE(nginx.RequestedPaths().mid(1),
             (QStringList{kPointerPath, "/rel/list.txt", "/rel/data/new.txt"}));
    QCOMPARE(ReadFile(m_install + "/data/new.txt"), QByteArray("a file of the next release\n"));
    const KeptList::Loaded after = KeptList::Load(m_install);
    QCOMPARE(after.why, QString());
    QCOMPARE(after.copy.list, ReadFile(m_release + "/list.txt"));
    QVERIFY(after.copy.list != before.list);

    const Run third = Upgrade(nginx);
    QVERIFY2(third.finished && third.exitCode == 0, qPrintable(third.log));
    QCOMPARE(nginx.RequestStatuses().mid(4), QStringList{"304"});
#endif
}

void TestKeptList::damagedCopyFetchedAgain_data()
{
    QTest::addColumn<bool>("isSigned");
    QTest::addColumn<QString>("damage");
    QTest::addColumn<QString>("why"); // after kDropped

    QTest::newRow("a list byte changed")
        << false << QStringLiteral("flip list byte")
        << QStringLiteral("the kept list does not match its SHA-256");
    QTest::newRow("cut short") << false << QStringLiteral("cut")
                               << QStringLiteral("it is damaged (");
    QTest::newRow("emptied") << false << QStringLiteral("empty")
                             << QStringLiteral(
                                    "it is damaged (its first line is not \"tarvonix-list 1\")");
    QTest::newRow("signed: a signature byte changed")
        << true << QStringLiteral("flip signature byte")
        << QStringLiteral("the kept signature does not match its SHA-256");
    // Its digest made to match: only the signature shows the change.
    QTest::newRow("signed: the list edited and its digest with it")
        << true << QStringLiteral("edit list")
        << QStringLiteral("the file list does not match its signature");
}

// A kept copy that fails its digest or its signature goes; the list is fetched in full in the
// same run, and kept anew.
void TestKeptList::damagedCopyFetchedAgain()
{
#ifdef Q_OS_WIN
    QSKIP("nginx is a Linux program that Wine cannot run");
#else
    REQUIRE_NGINX();
    QFETCH(bool, isSigned);
    QFETCH(QString, damage);
    QFETCH(QString, why);

    QVERIFY(WriteRelease());
    if (isSigned)
        QVERIFY(SignRelease(100));
    QVERIFY(InstallRelease());
    const QString program = isSigned ? TrustingProgram() : QStringLiteral(TARVONIX_EXE);
    QVERIFY(!program.isEmpty());
    NginxServer nginx;
    QVERIFY2(StartNginx(&nginx), qPrintable(nginx.Error()));
    const Run first = Upgrade(nginx, program);
    QVERIFY2(first.finished && first.exitCode == 0, qPrintable(first.log));
    const int logged = nginx.RequestStatuses().size();

    QByteArray bytes = ReadFile(KeptPath());
    const int listAt = HeadEnd(bytes);
    if (damage == QLatin1String("flip list byte")) {
        bytes[listAt + 3] = char(bytes.at(listAt + 3) ^ 0x04);
    } else if (damage == QLatin1String("flip signature byte")) {
        bytes[bytes.size() - 10] = char(bytes.at(bytes.size() - 10) ^ 0x04);
    } else if (damage == QLatin1String("cut")) {
        bytes.chop(bytes.size() / 3);
    } else if (damage == QLatin1String("empty")) {
        bytes.clear();
    } else if (damage == QLatin1String("edit list")) {
        const qint64 listSize = LineValue(bytes, "list-size").toLongLong();
        QByteArray list = bytes.mid(listAt, int(listSize));
        const QByteArray signature = bytes.mid(listAt + int(listSize));
        // Another file's digest for file 0: still a well-formed list of the same size.
        const QByteArray digest0 = Hex(m_files.value("data/file0000.txt"));
        const QByteArray digest1 = Hex(m_files.value("data/file0001.txt"));
        list.replace(list.indexOf(digest0), digest0.size(), digest1);
        bytes = WithLine(bytes.left(listAt), "list-sha256", "list-sha256 " + Hex(list)) + list +
                signature;
    }
    QVERIFY(WriteFile(KeptPath(), bytes));

    const Run second = Upgrade(nginx, program);
    QVERIFY2(second.finished && second.exitCode == 0, qPrintable(second.log));
    QVERIFY2(second.log.contains(QLatin1String(kDropped) + why), qPrintable(second.log));
    QCOMPARE(second.log.count(QLatin1String(kDropped)), 1);
    QVERIFY2(!second.log.contains(QLatin1String(kReused)), qPrintable(second.log));
    QVERIFY2(second.log.contains(QLatin1String("Up to date")), qPrintable(second.log));
    QStringList expected =
        isSigned ? QStringList{"200", "200"} : QStringList{QStringLiteral("200")};
    // A copy that is intact but for its signature still names the list's URL: the pointer is
    // asked about first.
    if (damage == QLatin1String("edit list"))
        expected.prepend(QStringLiteral("404"));
    QCOMPARE(nginx.RequestStatuses().mid(logged), expected);
    // Kept anew, intact.
    const KeptList::Loaded kept = KeptList::Load(m_install);
    QCOMPARE(kept.why, QString());
    QCOMPARE(kept.copy.list, ReadFile(m_release + "/list.txt"));
    QCOMPARE(ReadFile(m_install + "/data/file0000.txt"), m_files.value("data/file0000.txt"));
#endif
}

// An older signed list put back as the kept copy, with the validators the server now gives:
// the installation's sequence refuses it before the server is asked, and the current list is
// fetched and used.
void TestKeptList::olderSignedCopyReplayed()
{
#ifdef Q_OS_WIN
    QSKIP("nginx is a Linux program that Wine cannot run");
#else
    REQUIRE_NGINX();
    QVERIFY(WriteRelease({{"app.dll", "library, version 1"}}));
    QVERIFY(SignRelease(100));
    QVERIFY(InstallRelease());
    const QString program = TrustingProgram();
    QVERIFY(!program.isEmpty());
    NginxServer nginx;
    QVERIFY2(StartNginx(&nginx), qPrintable(nginx.Error()));
    const Run first = Upgrade(nginx, program);
    QVERIFY2(first.finished && first.exitCode == 0, qPrintable(first.log));
    const QByteArray older = ReadFile(KeptPath());

    QVERIFY(WriteFile(m_release + "/app.dll", "library, version 2, larger"));
    QVERIFY(SignRelease(200));
    QVERIFY(Touch(m_release + "/list.txt", 10));
    QVERIFY(Touch(m_release + "/list.txt.sig", 10));
    const Run second = Upgrade(nginx, program);
    QVERIFY2(second.finished && second.exitCode == 0, qPrintable(second.log));
    QCOMPARE(ReadFile(m_install + "/app.dll"), QByteArray("library, version 2, larger"));
    const QByteArray current = ReadFile(KeptPath());

    QByteArray replayed = older;
    for (const QByteArray name :
         {QByteArray("list-etag"), QByteArray("list-last-modified"), QByteArray("signature-etag"),
          QByteArray("signature-last-modified")})
        replayed = WithLine(replayed, name, name + ' ' + LineValue(current, name));
    QVERIFY(replayed != older);
    KeptList::Copy parsed;
    QCOMPARE(KeptList::Parse(replayed, &parsed), QString());
    QVERIFY(WriteFile(KeptPath(), replayed));
    const int logged = nginx.RequestStatuses().size();

    const Run third = Upgrade(nginx, program);
    QVERIFY2(third.finished && third.exitCode == 0, qPrintable(third.log));
    QVERIFY2(third.log.contains(QLatin1String(kDropped) +
                                QLatin1String("the file list is older than the installed "
                                              "release (sequence 100, installed 200)")),
             qPrintable(third.log));
    QCOMPARE(nginx.RequestStatuses().mid(logged), (QStringList{"404", "200", "200"}));
    QCOMPARE(ReadFile(m_install + "/app.dll"), QByteArray("library, version 2, larger"));
    QCOMPARE(ReadFile(KeptPath()), current);
#endif
}

// The kept copy belongs to the URL it came from: the same file under another URL is fetched in
// full. A password in the URL is never kept, and does not tell two lists apart.
void TestKeptList::copyOfAnotherUrlNotUsed()
{
#ifdef Q_OS_WIN
    QSKIP("nginx is a Linux program that Wine cannot run");
#else
    REQUIRE_NGINX();
    QVERIFY(WriteRelease());
    QVERIFY(InstallRelease());
    // The same folder under a second name: the same file, the same validators.
    QVERIFY(QFile::link(m_release, Path("srv/mirror")));
    NginxServer nginx;
    QVERIFY2(StartNginx(&nginx), qPrintable(nginx.Error()));

    const Run first = Upgrade(nginx);
    QVERIFY2(first.finished && first.exitCode == 0, qPrintable(first.log));
    const Run other = Upgrade(nginx, TARVONIX_EXE, QStringLiteral("/mirror/list.txt"));
    QVERIFY2(other.finished && other.exitCode == 0, qPrintable(other.log));
    QVERIFY2(!other.log.contains(QLatin1String(kReused)), qPrintable(other.log));
    QCOMPARE(nginx.RequestStatuses(), (QStringList{"200", "200"}));
    QCOMPARE(KeptList::Load(m_install).copy.url, nginx.Url("/mirror/list.txt"));

    // With a password: kept without it, and a new password does not make it another list.
    const QString mirror = nginx.Url("/mirror/list.txt");
    const QString user = QString(mirror).replace("http://", "http://user@");
    const Run secret =
        RunUpdater(m_install, m_tmp, {QString(mirror).replace("http://", "http://user:s3cret@")});
    QVERIFY2(secret.finished && secret.exitCode == 0, qPrintable(secret.log));
    QCOMPARE(nginx.RequestStatuses().last(), QStringLiteral("200"));
    QVERIFY(!ReadFile(KeptPath()).contains("s3cret"));
    QCOMPARE(KeptList::Load(m_install).copy.url, user);
    const Run changed =
        RunUpdater(m_install, m_tmp, {QString(mirror).replace("http://", "http://user:changed@")});
    QVERIFY2(changed.finished && changed.exitCode == 0, qPrintable(changed.log));
    QVERIFY2(changed.log.contains(QLatin1String(kReused)), qPrintable(changed.log));
    QCOMPARE(nginx.RequestStatuses().last(), QStringLiteral("304"));
#endif
}

// nginx compresses the list and names it with a weak ETag: that validator is sent back as it
// came, and the server still answers 304.
void TestKeptList::compressedListWithWeakETag()
{
#ifdef Q_OS_WIN
    QSKIP("nginx is a Linux program that Wine cannot run");
#else
    REQUIRE_NGINX();
    QVERIFY(WriteRelease());
    QVERIFY(InstallRelease());
    NginxServer nginx;
    QVERIFY2(StartNginx(&nginx, QStringLiteral("gzip on; gzip_types *; gzip_min_length 0;")),
             qPrintable(nginx.Error()));
    const Run first = Upgrade(nginx);
    QVERIFY2(first.finished && first.exitCode == 0, qPrintable(first.log));
    const KeptList::Loaded kept = KeptList::Load(m_install);
    QVERIFY2(kept.copy.listValidators.etag.startsWith("W/"), kept.copy.listValidators.etag);
    // Compressed on the wire, kept decoded.
    QCOMPARE(kept.copy.list, ReadFile(m_release + "/list.txt"));
    QVERIFY(nginx.RequestBytesSent().value(0) < kept.copy.list.size());

    const Run second = Upgrade(nginx);
    QVERIFY2(second.finished && second.exitCode == 0, qPrintable(second.log));
    QVERIFY2(second.log.contains(QLatin1String(kReused)), qPrintable(second.log));
    QCOMPARE(nginx.RequestStatuses(), (QStringList{"200", "404", "304"}));
#endif
}

// A server that names no version of the list gets the same request as ever, without
// validators to send back; the list accepted is kept all the same (a later release's removals
// go by it), in place of a copy kept from an earlier server.
void TestKeptList::serverWithoutValidators()
{
    QVERIFY(WriteRelease());
    QVERIFY(InstallRelease());
    TestHttpServer server;
    server.ServeFolder(Path("srv"));
    QVERIFY(server.Listen());
    QVERIFY(KeptList::Save(m_install, SampleCopy(false)).isEmpty());
    const QString url = server.Url("/rel/list.txt");

    for (int run = 0; run < 2; ++run) {
        const Run upgrade = RunUpdater(m_install, m_tmp, {url});
        QVERIFY2(upgrade.finished && upgrade.exitCode == 0, qPrintable(upgrade.log));
        QVERIFY2(!upgrade.log.contains(QLatin1String(kReused)), qPrintable(upgrade.log));
        QVERIFY2(!upgrade.log.contains(QLatin1String(kDropped)), qPrintable(upgrade.log));
        const KeptList::Loaded kept = KeptList::Load(m_install);
        QVERIFY2(kept.found && kept.why.isEmpty(), qPrintable(kept.why));
        QCOMPARE(kept.copy.url, KeptList::Key(url));
        QCOMPARE(kept.copy.list, ReadFile(Path("srv/rel/list.txt")));
        QVERIFY(kept.copy.listValidators.IsEmpty());
    }
    QCOMPARE(server.RequestLog(),
             (QList<QByteArray>{"/rel/list.txt", kPointerPath, "/rel/list.txt"}));
    for (const QByteArray &head : server.Heads()) {
        QVERIFY2(!head.toLower().contains("if-none-match") &&
                     !head.toLower().contains("if-modified-since"),
                 head.constData());
    }
}

// Something that is no file at the kept copy's name costs the check its savings, never the
// upgrade: it is named in the log and left where it is.
void TestKeptList::folderInTheWay()
{
#ifdef Q_OS_WIN
    QSKIP("nginx is a Linux program that Wine cannot run");
#else
    REQUIRE_NGINX();
    QVERIFY(WriteRelease());
    QVERIFY(InstallRelease());
    QVERIFY(WriteFile(KeptPath() + "/inside.txt", "the user's"));
    NginxServer nginx;
    QVERIFY2(StartNginx(&nginx), qPrintable(nginx.Error()));

    const Run run = Upgrade(nginx);
    QVERIFY2(run.finished && run.exitCode == 0, qPrintable(run.log));
    QVERIFY2(run.log.contains(QLatin1String(kDropped) + QLatin1String("it is not a regular file")),
             qPrintable(run.log));
    QVERIFY2(run.log.contains(QStringLiteral("File list not kept for the next check: Cannot "
                                             "remove %1: ")
                                  .arg(KeptPath())),
             qPrintable(run.log));
    QVERIFY2(run.log.contains(QStringLiteral("File list not kept for the next check: Cannot "
                                             "write %1: ")
                                  .arg(KeptPath())),
             qPrintable(run.log));
    QVERIFY2(run.log.contains(QLatin1String("Up to date")), qPrintable(run.log));
    QCOMPARE(nginx.RequestStatuses(), QStringList{"200"});
    QCOMPARE(ReadFile(KeptPath() + "/inside.txt"), QByteArray("the user's"));
    QVERIFY(!FileSystem::Exists(KeptPath() + ".new"));
#endif
}

QTEST_GUILESS_MAIN(TestKeptList)
#include "tst_keptlist.moc"
