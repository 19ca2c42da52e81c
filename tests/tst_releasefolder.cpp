// However the publisher spells the release folder (trailing or doubled separators, "./", "..",
// backslashes, a link to it, its full path), every writer writes the same paths, relative to
// the folder: a build script's "$DIST/" must not publish a list of wrong paths, signed or not.
#include "CompressedForms.h"
#include "TestFiles.h"
#include "listformat/ChunkMap.h"
#include "tools/ReleaseSigning.h"
#include "tools/ReleaseTools.h"
#include "trust/Ed25519Key.h"
#include "trust/Sha256.h"
#include "trust/SignatureFile.h"

#include <QTemporaryDir>
#include <QtTest>

namespace {

constexpr qint64 kNow = 1797000000;
constexpr auto kRelease = "rel";
constexpr auto kLink = "link";

// The release: a small file, one in a sub-folder, one large enough for a chunk map.
const QByteArray kSmall("abcd");
const QByteArray kNested("xyz");
QByteArray LargeContent()
{
    QByteArray bytes;
    for (int i = 0; bytes.size() < ChunkMap::kMinFileSize + 4096; ++i)
        bytes += QByteArray::number(i * 7919) + ',';
    return bytes;
}

QString Hex(const QByteArray &bytes)
{
    return CSha256::ToHex(CSha256::Of(bytes));
}

QByteArray IssLine(const QString &source, const QString &destDir)
{
    return "Source: \"" + source.toUtf8() + "\"; DestDir: \"" + destDir.toUtf8() +
           "\"; Flags: ignoreversion\r\n";
}

} // namespace

class TestReleaseFolder : public QObject
{
    Q_OBJECT

private slots:
    void canonicalFolder_data();
    void canonicalFolder();
    void writersAgreeOnSpellings_data();
    void writersAgreeOnSpellings();
    void colonPaths_data();
    void colonPaths();
};

void TestReleaseFolder::canonicalFolder_data()
{
    QTest::addColumn<QString>("folder");
    QTest::addColumn<QString>("canonical");

    auto row = [](const char *folder, const char *canonical) {
        QTest::addRow("%s", folder)
            << QString::fromLatin1(folder) << QString::fromLatin1(canonical);
    };
    row("rel", "rel");
    row("rel/", "rel");
    row("rel//", "rel");
    row("rel///sub//", "rel/sub");
    row("./rel", "rel");
    row(".//rel/./", "rel");
    row("rel/./", "rel");
    row("rel/../rel", "rel");
    row("rel/sub/..", "rel");
    row("rel/..", ".");
    row("", ".");
    row(".", ".");
    row("./", ".");
    row("../rel", "../rel");
    row("../../a/../rel/", "../../rel");
    row("a/b/../../..", "..");
    row("/", "/");
    row("/srv/rel//", "/srv/rel");
    row("/..", "/");
    row("/../srv/./rel", "/srv/rel");
    row("rel\\", "rel");
    row("rel\\\\sub\\.\\", "rel/sub");
    row("\\srv\\rel\\", "/srv/rel");
#ifdef Q_OS_WIN
    row("C:\\dist\\rel\\", "C:/dist/rel");
    row("C:/..", "C:/");
    row("c:rel//", "c:rel");
    row("C:", "C:");
    row("//host/share//rel/", "//host/share/rel");
    row("\\\\host\\share\\rel\\", "//host/share/rel");
    // The host is part of the share's root; "//" before no host is the root once more.
    row("//host/share/../..", "//host");
    row("//host/", "//host");
    row("\\\\..\\rel", "/rel");
#else
    // Only "/" is a root here: "C:" is a folder's name, and "//" the root once more.
    row("C:/../rel", "rel");
    row("//srv//rel/", "/srv/rel");
#endif
}

void TestReleaseFolder::canonicalFolder()
{
    QFETCH(QString, folder);
    QFETCH(QString, canonical);
    QCOMPARE(ReleaseTools::CanonicalFolder(folder), canonical);
    // The canonical form is its own canonical form.
    QCOMPARE(ReleaseTools::CanonicalFolder(canonical), canonical);
}

void TestReleaseFolder::writersAgreeOnSpellings_data()
{
    QTest::addColumn<bool>("inside");       // the process stands in the release, else beside it
    QTest::addColumn<QString>("folder");    // <parent> stands for the folder holding the release
    QTest::addColumn<QString>("issFolder"); // how the installer lines name the release folder
    QTest::addColumn<QString>("issDest");   // the top-level files' DestDir

    const QString rel = QLatin1String(kRelease);
    const QString absolute = QStringLiteral("<parent>/rel");
    auto beside = [&](const char *folder, const QString &issFolder,
                      const QString &issDest = QStringLiteral("{app}\\rel")) {
        QTest::addRow("%s", folder) << false << QString::fromLatin1(folder) << issFolder << issDest;
    };
    beside("rel", rel);
    beside("rel/", rel);
    beside("rel//", rel);
    beside("rel///", rel);
    beside("./rel", rel);
    beside(".//rel/./", rel);
    beside("rel/./", rel);
    beside("rel/../rel", rel);
    beside("rel/sub/..", rel);
    beside("rel\\", rel);
    beside("rel\\\\", rel);
    beside("<parent>/rel", absolute);
    beside("<parent>/rel/", absolute);
    beside("<parent>/rel//", absolute);
    beside("<parent>//rel/./", absolute);
    beside("<parent>\\rel\\\\", absolute);
#ifndef Q_OS_WIN
    // A link to the release lists the release; the installer lines keep the name as given.
    const QString viaLink = QStringLiteral("{app}\\link");
    beside("link", QStringLiteral("link"), viaLink);
    beside("link//", QStringLiteral("link"), viaLink);
    beside("<parent>/link/", QStringLiteral("<parent>/link"), viaLink);
#endif
    auto inside = [&](const char *folder, const QString &issFolder, const QString &issDest) {
        QTest::addRow("inside, %s", folder)
            << true << QString::fromLatin1(folder) << issFolder << issDest;
    };
    const QString dot = QStringLiteral(".");
    inside("", dot, QStringLiteral("{app}"));
    inside(".", dot, QStringLiteral("{app}"));
    inside("./", dot, QStringLiteral("{app}"));
    inside(".//.", dot, QStringLiteral("{app}"));
    inside("../rel", QStringLiteral("../rel"), QStringLiteral("{app}"));
    inside("<parent>/rel//", absolute, QStringLiteral("{app}"));
}

// Each writer, each spelling: the list, the list with digests, the signed list and the
// installer lines hold the same bytes as for the plain spelling; the maps go into the one
// maps folder, which is never named as left out; the signature verifies.
void TestReleaseFolder::writersAgreeOnSpellings()
{
    QFETCH(bool, inside);
    QFETCH(QString, folder);
    QFETCH(QString, issFolder);
    QFETCH(QString, issDest);

    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    // Canonical itself, so that <parent> compares as text.
    const QString parent = QDir(tmp.path()).canonicalPath();
    const QString root = parent + QLatin1Char('/') + QLatin1String(kRelease);
    const QByteArray large = LargeContent();
    QVERIFY(WriteFile(root + QStringLiteral("/a.txt"), kSmall));
    QVERIFY(WriteFile(root + QStringLiteral("/sub/b.dat"), kNested));
    QVERIFY(WriteFile(root + QStringLiteral("/large.bin"), large));
#ifndef Q_OS_WIN
    QVERIFY(QFile::link(root, parent + QLatin1Char('/') + QLatin1String(kLink)));
#endif
    const QString out = parent + QStringLiteral("/out");
    QVERIFY(QDir().mkpath(out));
    const QString keyName = out + QStringLiteral("/release");
    QVERIFY(ReleaseSigning::GenerateKey(keyName).ok);

    folder.replace(QLatin1String("<parent>"), parent);
    issFolder.replace(QLatin1String("<parent>"), parent);
    const CurrentDir standing(inside ? root : parent);
    QVERIFY(standing.ok());

    const QByteArray plain =
        "Ver=1.1.1\r\n+=a.txt=4\r\n+=large.bin=" + QByteArray::number(large.size()) +
        "\r\n+=sub/b.dat=3\r\n";
    ReleaseTools::WriteResult result =
        ReleaseTools::WriteListFile(folder, out + QStringLiteral("/plain.txt"));
    QVERIFY2(result.ok, qPrintable(result.error));
    QCOMPARE(ReadFile(out + QStringLiteral("/plain.txt")), plain);
    QVERIFY(result.leftOut.isEmpty());

    result = ReleaseTools::WriteListFile(folder, out + QStringLiteral("/digests.txt"), true);
    QVERIFY2(result.ok, qPrintable(result.error));
    const QString mapsFolder = root + QLatin1Char('/') + QLatin1String(ChunkMap::kFolder);
    const QStringList maps = QDir(mapsFolder).entryList(QDir::Files);
    QCOMPARE(maps.size(), 1);
    const QByteArray map = ReadFile(mapsFolder + QLatin1Char('/') + maps.first());
    // The large file compresses: its form is written beside the maps, and its entry marked.
    QCOMPARE(CompressedMark(root, large), QByteArray("z"));
    const QByteArray digests = "Ver=1.1.1\r\n+=a.txt=4=" + Hex(kSmall).toLatin1() +
                               "\r\n+=large.bin=" + QByteArray::number(large.size()) + '=' +
                               Hex(large).toLatin1() + '=' +
                               CSha256::ToHex(ChunkMap::Digest(map)).toLatin1() +
                               "=z\r\n+=sub/b.dat=3=" + Hex(kNested).toLatin1() + "\r\n";
    QCOMPARE(ReadFile(out + QStringLiteral("/digests.txt")), digests);
    // The maps and forms folders the writer filled are its own, whatever the spelling.
    QVERIFY2(result.leftOut.isEmpty(), qPrintable(result.leftOut.join(QLatin1Char('\n'))));
    QCOMPARE(QDir(root).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             (QStringList{QLatin1String(ChunkMap::kFolder),
                          QLatin1String(ReleaseObjects::kCompressedFolder), QStringLiteral("a.txt"),
                          QStringLiteral("large.bin"), QStringLiteral("sub")}));

    ReleaseSigning::SignOptions options;
    options.keyPath = keyName + QStringLiteral(".key");
    const QString signedPath = out + QStringLiteral("/signed.txt");
    const ReleaseSigning::SignResult signedList =
        ReleaseSigning::WriteSignedList(folder, signedPath, options, kNow);
    QVERIFY2(signedList.ok, qPrintable(signedList.error));
    QCOMPARE(ReadFile(signedPath), digests);
    QString why;
    const std::vector<CEd25519Key> trusted =
        CEd25519Key::PublicKeysFromPem(ReadFile(keyName + QStringLiteral(".pub")), &why);
    QCOMPARE(trusted.size(), size_t(1));
    const SignatureFile::Verdict verdict = SignatureFile::Verify(
        ReadFile(signedPath + QStringLiteral(".sig")), digests, trusted, std::nullopt, kNow);
    QVERIFY2(verdict.ok, qPrintable(verdict.why));

    result = ReleaseTools::WriteIssFile(folder, out + QStringLiteral("/files.iss"));
    QVERIFY2(result.ok, qPrintable(result.error));
    const QString source = issFolder + QLatin1Char('/');
    const QByteArray iss =
        IssLine(source + QStringLiteral("a.txt"), issDest) +
        IssLine(source + QStringLiteral("large.bin"), issDest) +
        IssLine(source + QStringLiteral("sub/b.dat"), issDest + QStringLiteral("\\sub"));
    QCOMPARE(ReadFile(out + QStringLiteral("/files.iss")), iss);
}

void TestReleaseFolder::colonPaths_data()
{
    QTest::addColumn<QString>("folder"); // relative to the current directory
    QTest::addColumn<QString>("output"); // the list, relative to the current directory

    QTest::newRow("list in the release") << ":rel"
                                         << ":rel/list.txt";
    QTest::newRow("list beside the release") << ":rel/"
                                             << ":list.txt";
    QTest::newRow("release below a folder beginning with \":\"") << ":dist/rel"
                                                                 << ":dist/list.txt";
}

// Qt takes a relative path beginning with ":" for one of its resources; on Linux it is a
// folder or file like any other. The release folder, the list, its maps and the signing key
// named so are read and written on the disk, and the older list is not listed as a file.
void TestReleaseFolder::colonPaths()
{
#ifdef Q_OS_WIN
    QSKIP("\":\" is no part of a file name on Windows");
#endif
    QFETCH(QString, folder);
    QFETCH(QString, output);

    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const CurrentDir standing(tmp.path());
    QVERIFY(standing.ok());
    const QString root = tmp.path() + QLatin1Char('/') + folder;
    const QByteArray large = LargeContent();
    QVERIFY(WriteFile(root + QStringLiteral("/:large.bin"), large));
    QVERIFY(WriteFile(root + QStringLiteral("/:sub/b.dat"), kNested));
    // An older list where the new one goes, which is never listed itself.
    QVERIFY(WriteFile(tmp.path() + QLatin1Char('/') + output, "older list"));

    const QByteArray plain =
        "Ver=1.1.1\r\n+=:large.bin=" + QByteArray::number(large.size()) + "\r\n+=:sub/b.dat=3\r\n";
    ReleaseTools::WriteResult result = ReleaseTools::WriteListFile(folder, output);
    QVERIFY2(result.ok, qPrintable(result.error));
    QCOMPARE(ReadFile(tmp.path() + QLatin1Char('/') + output), plain);

    const ReleaseSigning::KeyResult key = ReleaseSigning::GenerateKey(QStringLiteral(":key"));
    QVERIFY2(key.ok, qPrintable(key.error));
    QVERIFY(QFileInfo::exists(tmp.path() + QStringLiteral("/:key.key")));
    // A key file is never overwritten, nor one named so.
    QVERIFY(!ReleaseSigning::GenerateKey(QStringLiteral(":key")).ok);

    ReleaseSigning::SignOptions options;
    options.keyPath = QStringLiteral(":key.key");
    const ReleaseSigning::SignResult signedList =
        ReleaseSigning::WriteSignedList(folder, output, options, kNow);
    QVERIFY2(signedList.ok, qPrintable(signedList.error));
    const QString mapsFolder = root + QLatin1Char('/') + QLatin1String(ChunkMap::kFolder);
    const QStringList maps = QDir(mapsFolder).entryList(QDir::Files);
    QCOMPARE(maps.size(), 1);
    const QByteArray map = ReadFile(mapsFolder + QLatin1Char('/') + maps.first());
    QCOMPARE(map, ChunkMap::Write(ChunkMap::OfBytes(large)));
    // The large file's compressed form lies beside its map, under the same folder.
    QCOMPARE(CompressedMark(root, large), QByteArray("z"));
    const QByteArray digests = "Ver=1.1.1\r\n+=:large.bin=" + QByteArray::number(large.size()) +
                               '=' + Hex(large).toLatin1() + '=' +
                               CSha256::ToHex(ChunkMap::Digest(map)).toLatin1() +
                               "=z\r\n+=:sub/b.dat=3=" + Hex(kNested).toLatin1() + "\r\n";
    const QString listPath = tmp.path() + QLatin1Char('/') + output;
    QCOMPARE(ReadFile(listPath), digests);
    QString why;
    const std::vector<CEd25519Key> trusted =
        CEd25519Key::PublicKeysFromPem(ReadFile(tmp.path() + QStringLiteral("/:key.pub")), &why);
    QCOMPARE(trusted.size(), size_t(1));
    const SignatureFile::Verdict verdict = SignatureFile::Verify(
        ReadFile(listPath + QStringLiteral(".sig")), digests, trusted, std::nullopt, kNow);
    QVERIFY2(verdict.ok, qPrintable(verdict.why));
}

QTEST_MAIN(TestReleaseFolder)
#include "tst_releasefolder.moc"
