#include "TestFiles.h"
#include "upgrade/Installer.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QStorageInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <initializer_list>
#include <utility>

#ifdef Q_OS_UNIX
#include <unistd.h>
#endif

Q_DECLARE_METATYPE(Tree)

namespace {

constexpr QChar kSlash = QLatin1Char('/');
constexpr QFile::Permissions kReadOnlyFolder = QFile::ReadOwner | QFile::ExeOwner |
                                               QFile::ReadGroup | QFile::ExeGroup |
                                               QFile::ReadOther | QFile::ExeOther;  // 0555
constexpr QFile::Permissions kWritableFolder = kReadOnlyFolder | QFile::WriteOwner; // 0755
// A few MiB of a position-dependent pattern, so that a short or shifted copy shows.
constexpr int kLargeFileSize = 3 * 1024 * 1024 + 17;

Tree MakeTree(std::initializer_list<std::pair<const char *, const char *>> entries)
{
    Tree tree;
    for (const auto &entry : entries)
        tree.insert(QString::fromUtf8(entry.first), QByteArray(entry.second));
    return tree;
}

// Adds every parent folder, so that expected trees need only list their files.
Tree WithFolders(Tree tree)
{
    const QStringList paths = tree.keys();
    for (const QString &path : paths) {
        for (int slash = path.indexOf(kSlash); slash > 0 && slash < path.size() - 1;
             slash = path.indexOf(kSlash, slash + 1))
            tree.insert(path.left(slash + 1), QByteArray());
    }
    return tree;
}

bool Build(const QString &root, const Tree &tree)
{
    if (!QDir().mkpath(root))
        return false;
    for (auto entry = tree.cbegin(); entry != tree.cend(); ++entry) {
        const QString path = root + kSlash + entry.key();
        if (entry.key().endsWith(kSlash)) {
            if (!QDir().mkpath(path))
                return false;
            continue;
        }
        QFile file(path);
        if (!QDir().mkpath(QFileInfo(path).path()) || !file.open(QIODevice::WriteOnly) ||
            file.write(entry.value()) != entry.value().size())
            return false;
    }
    return true;
}

QByteArray LargeContent()
{
    QByteArray content(kLargeFileSize, Qt::Uninitialized);
    for (int i = 0; i < content.size(); ++i)
        content[i] = char((i * 7 + i / 4096) & 0xff);
    return content;
}

} // namespace

class TestInstaller : public QObject
{
    Q_OBJECT

private slots:
    void install_data();
    void install();
    void missingSourceDoesNothing();
    void missingInstallationFolderFails();
    void stagedFilesMovedOnOneFileSystem();
    void installAcrossFileSystems();
    void rollback_data();
    void rollback();
    void readOnlyTargetFolderFails();
    void fileInUseFails();
    void removeLeftovers_data();
    void removeLeftovers();
    void recordedLeftoversAccumulate();
    void recordIsNeverWrittenThroughALink();
    void leftoverThatCannotGoStaysRecorded();
};

void TestInstaller::install_data()
{
    QTest::addColumn<Tree>("installed");
    QTest::addColumn<Tree>("staged");
    QTest::addColumn<Tree>("expected");

    QTest::newRow("new sub-folders")
        << Tree() << MakeTree({{"a/b/c.txt", "new"}}) << MakeTree({{"a/b/c.txt", "new"}});
    QTest::newRow("files replaced")
        << MakeTree({{"core.dll", "old core"}, {"a/b/c.txt", "old c, longer than the new one"}})
        << MakeTree({{"core.dll", "new core, longer than the old one"}, {"a/b/c.txt", ""}})
        << MakeTree({{"core.dll", "new core, longer than the old one"}, {"a/b/c.txt", ""}});
    QTest::newRow("equal files") << MakeTree({{"same.txt", "same"}, {"sub/same.txt", "same"}})
                                 << MakeTree({{"same.txt", "same"}, {"sub/same.txt", "same"}})
                                 << MakeTree({{"same.txt", "same"}, {"sub/same.txt", "same"}});
    QTest::newRow("hidden entries skipped")
        << MakeTree({{"visible.txt", "old"}})
        << MakeTree({{".hidden.txt", "h"},
                     {".cfg/inner.txt", "i"},
                     {".cfg/deep/x.txt", "x"},
                     {"visible.txt", "new"},
                     {"sub/.dot", "d"},
                     {"sub/seen.txt", "s"}})
        << MakeTree({{"visible.txt", "new"}, {"sub/seen.txt", "s"}});
    QTest::newRow("files not staged untouched") << MakeTree({{"keep.txt", "k"},
                                                             {"sub/keep.txt", "k2"},
                                                             {"sub/replace.txt", "old"},
                                                             {".config/settings", "s"},
                                                             {"empty/", ""}})
                                                << MakeTree({{"sub/replace.txt", "new"}})
                                                << MakeTree({{"keep.txt", "k"},
                                                             {"sub/keep.txt", "k2"},
                                                             {"sub/replace.txt", "new"},
                                                             {".config/settings", "s"},
                                                             {"empty/", ""}});
    QTest::newRow("empty staging") << MakeTree({{"a.txt", "a"}, {"b/c.txt", "c"}}) << Tree()
                                   << MakeTree({{"a.txt", "a"}, {"b/c.txt", "c"}});
    QTest::newRow("empty staged folder mirrored")
        << MakeTree({{"a.txt", "a"}}) << MakeTree({{"plugins/", ""}})
        << MakeTree({{"a.txt", "a"}, {"plugins/", ""}});

    // What a crashed run may have left beside a target is replaced, not installed.
    Tree stale = MakeTree({{"x.txt", "old"}, {"sub/y.txt", "old"}});
    stale.insert(Installer::NewSideName(QStringLiteral("x.txt")), "stale new");
    stale.insert(Installer::OldSideName(QStringLiteral("x.txt")), "stale old");
    stale.insert(Installer::NewSideName(QStringLiteral("sub/y.txt")), "stale new");
    QTest::newRow("stale side names")
        << stale << MakeTree({{"x.txt", "new x"}, {"sub/y.txt", "new y"}})
        << MakeTree({{"x.txt", "new x"}, {"sub/y.txt", "new y"}});
}

void TestInstaller::install()
{
    QFETCH(Tree, installed);
    QFETCH(Tree, staged);
    QFETCH(Tree, expected);
    QTemporaryDir root;
    QVERIFY(root.isValid());
    const QString app = root.filePath(QStringLiteral("app"));
    const QString staging = root.filePath(QStringLiteral("staging"));
    QVERIFY(Build(app, installed));
    QVERIFY(Build(staging, staged));

    const Installer::Result result = Installer::Install(staging, app);

    QVERIFY2(result.ok, qPrintable(result.error));
    QVERIFY(result.error.isEmpty());
    QVERIFY(result.leftovers.isEmpty());
    // Full comparison: no side file, temporary copy or stray folder may remain.
    const Tree after = Snapshot(app);
    QCOMPARE(after.keys(), WithFolders(expected).keys());
    QCOMPARE(after, WithFolders(expected));
}

void TestInstaller::missingSourceDoesNothing()
{
    QTemporaryDir root;
    QVERIFY(root.isValid());
    const QString missing = root.filePath(QStringLiteral("no-staging"));
    const QString app = root.filePath(QStringLiteral("app"));
    const Tree installed = MakeTree({{"a.txt", "a"}});
    QVERIFY(Build(app, installed));

    Installer::Result result = Installer::Install(missing, app);
    QVERIFY(result.ok);
    QVERIFY(result.error.isEmpty());
    QCOMPARE(Snapshot(app), installed);

    const QString noTarget = root.filePath(QStringLiteral("no-app"));
    result = Installer::Install(missing, noTarget);
    QVERIFY(result.ok);
    QVERIFY(!QFileInfo::exists(noTarget));
}

void TestInstaller::missingInstallationFolderFails()
{
    QTemporaryDir root;
    QVERIFY(root.isValid());
    const QString staging = root.filePath(QStringLiteral("staging"));
    const QString app = root.filePath(QStringLiteral("no-app"));
    const Tree staged = MakeTree({{"a.txt", "a"}, {"sub/b.txt", "b"}});
    QVERIFY(Build(staging, staged));

    const Installer::Result result = Installer::Install(staging, app);

    QVERIFY(!result.ok);
    QVERIFY2(result.error.startsWith(
                 QStringLiteral("cannot install into %1: ").arg(QDir::toNativeSeparators(app))),
             qPrintable(result.error));
    QVERIFY(!QFileInfo::exists(app));
    QCOMPARE(Snapshot(staging), WithFolders(staged));
}

void TestInstaller::stagedFilesMovedOnOneFileSystem()
{
    // On one file system the staged files are renamed into place, not copied: the staging
    // tree keeps only its folders and the hidden entries that are not installed.
    QTemporaryDir root;
    QVERIFY(root.isValid());
    const QString app = root.filePath(QStringLiteral("app"));
    const QString staging = root.filePath(QStringLiteral("staging"));
    QVERIFY(Build(app, MakeTree({{"a.txt", "old"}})));
    QVERIFY(Build(staging, MakeTree({{"a.txt", "new"}, {"sub/b.txt", "b"}, {".skip", "s"}})));

    const Installer::Result result = Installer::Install(staging, app);

    QVERIFY2(result.ok, qPrintable(result.error));
    QCOMPARE(Snapshot(app), WithFolders(MakeTree({{"a.txt", "new"}, {"sub/b.txt", "b"}})));
    QCOMPARE(Snapshot(staging), MakeTree({{"sub/", ""}, {".skip", "s"}}));
}

void TestInstaller::installAcrossFileSystems()
{
    // Staging on another file system cannot be moved into place and must be copied.
#ifdef Q_OS_WIN
    QSKIP("/dev/shm is a Linux folder; under Wine it is on the host's drive, and Wine's rename "
          "copies across file systems where Windows refuses");
#endif
    const QString otherFileSystem = QStringLiteral("/dev/shm");
    if (!QFileInfo(otherFileSystem).isDir())
        QSKIP("no /dev/shm here to stage on another file system");
    QTemporaryDir appRoot;
    QTemporaryDir stagingRoot(otherFileSystem + QStringLiteral("/tst_installer-XXXXXX"));
    QVERIFY(appRoot.isValid());
    QVERIFY(stagingRoot.isValid());
    if (QStorageInfo(appRoot.path()).device() == QStorageInfo(stagingRoot.path()).device())
        QSKIP("/dev/shm is on the same file system as the temporary folder");

    const QString app = appRoot.filePath(QStringLiteral("app"));
    const QString staging = stagingRoot.filePath(QStringLiteral("staging"));
    Tree staged = MakeTree({{"sub/x.txt", "new x"}, {"new/y.txt", "y"}});
    staged.insert(QStringLiteral("big.bin"), LargeContent());
    Tree installed = MakeTree({{"big.bin", "old"}, {"sub/x.txt", "old x"}, {"keep", "k"}});
    installed.insert(Installer::NewSideName(QStringLiteral("sub/x.txt")), "stale from a crash");
    QVERIFY(Build(app, installed));
    QVERIFY(Build(staging, staged));

    const Installer::Result result = Installer::Install(staging, app);

    QVERIFY2(result.ok, qPrintable(result.error));
    QCOMPARE(Snapshot(staging).keys(), WithFolders(staged).keys());
    QVERIFY(Snapshot(staging) == WithFolders(staged));
    Tree expected = staged;
    expected.insert(QStringLiteral("keep"), "k");
    QCOMPARE(Snapshot(app).keys(), WithFolders(expected).keys());
    QVERIFY(Snapshot(app) == WithFolders(expected));
}

void TestInstaller::rollback_data()
{
    QTest::addColumn<Tree>("installed");
    QTest::addColumn<Tree>("staged");
    QTest::addColumn<QString>("blocked");
    QTest::addColumn<QString>("failure");

    // Sub-folders are handled before the files beside them, so the files below "sub" are
    // already copied or put in place when the blocked top-level file is met.
    const Tree installed = MakeTree({{"sub/a.txt", "old a"},
                                     {"sub/.hidden", "h"},
                                     {"top.txt", "old top"},
                                     {"z.txt", "old z"},
                                     {".settings/x", "x"}});
    const Tree staged = MakeTree({{"sub/a.txt", "new a"},
                                  {"sub/new/deeper/b.txt", "b"},
                                  {"top.txt", "new top"},
                                  {"z.txt", "new z"}});

    Tree folderInTheWay = installed;
    folderInTheWay.remove(QStringLiteral("top.txt"));
    folderInTheWay.insert(QStringLiteral("top.txt/inner.txt"), "keep");
    QTest::newRow("folder where a file must go")
        << folderInTheWay << staged << QStringLiteral("top.txt")
        << QStringLiteral("cannot replace");

    Tree fileInTheWay = installed;
    fileInTheWay.insert(QStringLiteral("sub/lib"), "a file, not a folder");
    Tree stagedIntoLib = staged;
    stagedIntoLib.insert(QStringLiteral("sub/lib/plugin.so"), "p");
    QTest::newRow("file where a folder must go")
        << fileInTheWay << stagedIntoLib << QStringLiteral("sub/lib")
        << QStringLiteral("cannot create folder");

    // Every copy succeeds; the old top.txt cannot be set aside, since a non-empty folder holds
    // its side name. By then the files below "sub" are in place and must be taken back.
    Tree asideBlocked = installed;
    asideBlocked.insert(
        Installer::OldSideName(QStringLiteral("top.txt")) + QStringLiteral("/blocker"), "b");
    QTest::newRow("old file cannot be set aside")
        << asideBlocked << staged << QStringLiteral("top.txt") << QStringLiteral("cannot replace");
}

void TestInstaller::rollback()
{
    QFETCH(Tree, installed);
    QFETCH(Tree, staged);
    QFETCH(QString, blocked);
    QFETCH(QString, failure);
    QTemporaryDir root;
    QVERIFY(root.isValid());
    const QString app = root.filePath(QStringLiteral("app"));
    const QString staging = root.filePath(QStringLiteral("staging"));
    QVERIFY(Build(app, installed));
    QVERIFY(Build(staging, staged));
    const Tree appBefore = Snapshot(app);
    const Tree stagingBefore = Snapshot(staging);

    const Installer::Result result = Installer::Install(staging, app);

    QVERIFY(!result.ok);
    const QString expectedStart = failure + QLatin1Char(' ') +
                                  QDir::toNativeSeparators(app + kSlash + blocked) +
                                  QStringLiteral(": ");
    QVERIFY2(result.error.startsWith(expectedStart), qPrintable(result.error));
    QVERIFY2(result.error.size() > expectedStart.size(), "the error gives no reason");
    QVERIFY(result.leftovers.isEmpty());
    const Tree appAfter = Snapshot(app);
    QCOMPARE(appAfter.keys(), appBefore.keys());
    QVERIFY(appAfter == appBefore);
    // Nothing is lost from the staging tree either, so the install can be tried again.
    QCOMPARE(Snapshot(staging), stagingBefore);
}

void TestInstaller::readOnlyTargetFolderFails()
{
#ifdef Q_OS_WIN
    QSKIP("the read-only attribute of a Windows folder does not stop writes into it; "
          "fileInUseFails provokes the failure there");
#endif
    if (RunningAsRoot())
        QSKIP("root writes into read-only folders, so the failure cannot be provoked");
    QTemporaryDir root;
    QVERIFY(root.isValid());
    const QString app = root.filePath(QStringLiteral("app"));
    const QString staging = root.filePath(QStringLiteral("staging"));
    const QString locked = app + QStringLiteral("/locked");
    QVERIFY(Build(app, MakeTree({{"locked/x.txt", "old x"}, {"locked/inner/y.txt", "old y"}})));
    QVERIFY(Build(staging, MakeTree({{"locked/x.txt", "new x"},
                                     {"locked/inner/y.txt", "new y"},
                                     {"locked/inner/new/z.txt", "z"}})));
    QVERIFY(QFile::setPermissions(locked, kReadOnlyFolder));
    const Tree before = Snapshot(app);

    const Installer::Result result = Installer::Install(staging, app);
    const Tree after = Snapshot(app);
    QVERIFY(QFile::setPermissions(locked, kWritableFolder));

    QVERIFY(!result.ok);
    const QString expectedStart = QStringLiteral("cannot write %1: ")
                                      .arg(QDir::toNativeSeparators(Installer::NewSideName(
                                          locked + QStringLiteral("/x.txt"))));
    QVERIFY2(result.error.startsWith(expectedStart), qPrintable(result.error));
    QCOMPARE(after.keys(), before.keys());
    QVERIFY(after == before);
}

// A file in use cannot be set aside on Windows: the install fails and everything is undone.
void TestInstaller::fileInUseFails()
{
#ifndef Q_OS_WIN
    QSKIP("only Windows keeps a file that is in use from being renamed");
#else
    QTemporaryDir root;
    QVERIFY(root.isValid());
    const QString app = root.filePath(QStringLiteral("app"));
    const QString staging = root.filePath(QStringLiteral("staging"));
    QVERIFY(Build(app, MakeTree({{"a.dll", "old a"}, {"bin/busy.exe", "old busy"}})));
    QVERIFY(Build(
        staging,
        MakeTree({{"a.dll", "new a"}, {"bin/busy.exe", "new busy"}, {"bin/new/z.txt", "z"}})));
    const Tree before = Snapshot(app);
    const Tree stagingBefore = Snapshot(staging);

    FileInUse busy(app + QStringLiteral("/bin/busy.exe"));
    QVERIFY(busy.Held());
    const Installer::Result result = Installer::Install(staging, app);
    busy.Release();

    QVERIFY(!result.ok);
    const QString expectedStart =
        QStringLiteral("cannot replace %1: ")
            .arg(QDir::toNativeSeparators(app + QStringLiteral("/bin/busy.exe")));
    QVERIFY2(result.error.startsWith(expectedStart), qPrintable(result.error));
    QCOMPARE(Snapshot(app), before);
    QCOMPARE(Snapshot(staging), stagingBefore);

    // Once the file is free, the same install goes through.
    QVERIFY(Installer::Install(staging, app).ok);
    QCOMPARE(ReadFile(app + QStringLiteral("/bin/busy.exe")), QByteArray("new busy"));
#endif
}

void TestInstaller::removeLeftovers_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("folder");
    QTest::addColumn<bool>("recordRelative");
    QTest::addColumn<bool>("removed");

    const QString core = QStringLiteral("core.dll");
    QTest::newRow("old side file") << Installer::OldSideName(core) << false << false << true;
    QTest::newRow("installed file") << core << false << false << false;
    QTest::newRow("new side file") << Installer::NewSideName(core) << false << false << false;
    QTest::newRow("old side name given relative")
        << Installer::OldSideName(core) << false << true << false;
    QTest::newRow("folder with an old side name")
        << Installer::OldSideName(QStringLiteral("plugins")) << true << false << false;
    QTest::newRow("marker without a name")
        << Installer::OldSideName(QString()) << false << false << false;
}

void TestInstaller::removeLeftovers()
{
    QFETCH(QString, name);
    QFETCH(bool, folder);
    QFETCH(bool, recordRelative);
    QFETCH(bool, removed);
    QTemporaryDir root;
    QVERIFY(root.isValid());
    const QString path = root.filePath(name);
    QVERIFY(folder ? QDir().mkpath(path) : Build(root.path(), Tree{{name, "content"}}));
    const QString record = root.filePath(QStringLiteral("leftovers.txt"));
    Installer::RecordLeftovers(record,
                               {recordRelative ? QDir(root.path()).relativeFilePath(path) : path});
    QVERIFY(QFileInfo::exists(record));

    Installer::RemoveLeftovers(record);

    QCOMPARE(QFileInfo::exists(path), !removed);
    // Removed or refused, nothing is left to try again.
    QVERIFY(!QFileInfo::exists(record));
}

void TestInstaller::recordedLeftoversAccumulate()
{
    QTemporaryDir root;
    QVERIFY(root.isValid());
    const QString first = Installer::OldSideName(root.filePath(QStringLiteral("a.dll")));
    const QString second = Installer::OldSideName(root.filePath(QStringLiteral("sub/b.dll")));
    QVERIFY(Build(root.path(), Tree{{QDir(root.path()).relativeFilePath(first), "a"},
                                    {QDir(root.path()).relativeFilePath(second), "b"}}));
    const QString record = root.filePath(QStringLiteral("leftovers.txt"));

    Installer::RecordLeftovers(record, {first});
    Installer::RecordLeftovers(record, {second});
    Installer::RemoveLeftovers(record);

    QVERIFY(!QFileInfo::exists(first));
    QVERIFY(!QFileInfo::exists(second));
    QVERIFY(!QFileInfo::exists(record));
}

// The record lies in a shared folder: a link put at its name is replaced, never written through.
void TestInstaller::recordIsNeverWrittenThroughALink()
{
#ifdef Q_OS_WIN
    QSKIP("QFile::link makes a .lnk shortcut on Windows, not a link the file system follows");
#endif
    QTemporaryDir root;
    QVERIFY(root.isValid());
    const QString elsewhere = root.filePath(QStringLiteral("someone-elses.txt"));
    QVERIFY(Build(root.path(), Tree{{"someone-elses.txt", "theirs"}}));
    const QString record = root.filePath(QStringLiteral("leftovers.txt"));
    QVERIFY(QFile::link(elsewhere, record));
    const QString side = Installer::OldSideName(root.filePath(QStringLiteral("a.dll")));

    Installer::RecordLeftovers(record, {side});

    QCOMPARE(Snapshot(root.path()).value(QStringLiteral("someone-elses.txt")),
             QByteArray("theirs"));
    QVERIFY(!QFileInfo(record).isSymLink());
    QVERIFY(QFileInfo(record).isFile());

    // A link to a record-like file is not read either: its "leftover" stays.
    QVERIFY(Build(root.path(), Tree{{QDir(root.path()).relativeFilePath(side), "old"}}));
    const QString foreign = root.filePath(QStringLiteral("foreign-record.txt"));
    QVERIFY(QFile::rename(record, foreign));
    QVERIFY(QFile::link(foreign, record));
    Installer::RemoveLeftovers(record);
    QVERIFY(QFileInfo::exists(side));
    QVERIFY(!QFileInfo::exists(record) && !QFileInfo(record).isSymLink());
}

void TestInstaller::leftoverThatCannotGoStaysRecorded()
{
#ifndef Q_OS_WIN
    if (RunningAsRoot())
        QSKIP("root removes files from read-only folders, so the failure cannot be provoked");
#endif
    QTemporaryDir root;
    QVERIFY(root.isValid());
    const QString locked = root.filePath(QStringLiteral("locked"));
    const QString stuck = Installer::OldSideName(locked + QStringLiteral("/a.dll"));
    const QString removable = Installer::OldSideName(root.filePath(QStringLiteral("b.dll")));
    QVERIFY(Build(root.path(), Tree{{QDir(root.path()).relativeFilePath(stuck), "a"},
                                    {QDir(root.path()).relativeFilePath(removable), "b"}}));
    const QString record = root.filePath(QStringLiteral("leftovers.txt"));
    Installer::RecordLeftovers(record, {stuck, removable});
#ifdef Q_OS_WIN
    // A read-only folder does not keep files from going on Windows; a file in use does.
    FileInUse inUse(stuck);
    QVERIFY(inUse.Held());
    Installer::RemoveLeftovers(record);
    inUse.Release();
#else
    QVERIFY(QFile::setPermissions(locked, kReadOnlyFolder));
    Installer::RemoveLeftovers(record);
    QVERIFY(QFile::setPermissions(locked, kWritableFolder));
#endif

    QVERIFY(QFileInfo::exists(stuck));
    QVERIFY(!QFileInfo::exists(removable));
    QCOMPARE(QString::fromUtf8(ReadFile(record)).trimmed(), stuck);

    // Once it can go, the next run removes it and the record with it.
    Installer::RemoveLeftovers(record);
    QVERIFY(!QFileInfo::exists(stuck));
    QVERIFY(!QFileInfo::exists(record));
}

QTEST_GUILESS_MAIN(TestInstaller)
#include "tst_installer.moc"
