/*
 * Runs the installer's swap and its repair on real files in temporary folders and compares the
 * whole folder before and after. A test describes its folders as a Tree, Build writes them to
 * disk, Installer::Install or Installer::Recover works on them, and Snapshot reads the result back
 * for comparison. Failures and stops in mid-swap come from a hook set through FaultPoint::SetHook,
 * which is process-wide state and has to be cleared before the first check that could leave the
 * test. The journal on disk links the two halves: Install leaves it behind when it is stopped, and
 * Recover reads it to finish or undo the work.
 */
#include "TestFiles.h"
#include "upgrade/ExecutableBit.h"
#include "upgrade/FaultPoint.h"
#include "upgrade/Installer.h"
#include "upgrade/Journal.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QStorageInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <initializer_list>
#include <utility>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#include <unistd.h>
#endif

// Lets a Tree travel inside a QVariant, which is how addColumn<Tree> and QFETCH(Tree, ...) hand a
// data row to its test. The macro specialises a template of Qt's, so it has to stand at global
// scope and before the first use.
Q_DECLARE_METATYPE(Tree)

namespace {

constexpr QChar kSlash = QLatin1Char('/');
// Without the owner's write bit no entry of the folder can be created, renamed or removed, though
// entries can still be listed and read. Root is not held back by these bits, so the tests that
// rely on them skip when run as root.
constexpr QFile::Permissions kReadOnlyFolder = QFile::ReadOwner | QFile::ExeOwner |
                                               QFile::ReadGroup | QFile::ExeGroup |
                                               QFile::ReadOther | QFile::ExeOther;  // 0555
// Given back to a locked folder once the failure has been provoked; until then neither the repair
// nor the clean-up of QTemporaryDir could remove what lies in it.
constexpr QFile::Permissions kWritableFolder = kReadOnlyFolder | QFile::WriteOwner; // 0755
// A few MiB of a position-dependent pattern, so that a short or shifted copy shows.
constexpr int kLargeFileSize = 3 * 1024 * 1024 + 17;

// A key that ends in a slash stands for a folder and its content is left empty; other keys are
// files, with paths relative to the tree's root. The content is read as a C string, so it ends at
// the first NUL byte, and a path given twice keeps its last content.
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
    // The keys are copied first because the loop inserts into the tree it would otherwise be
    // walking.
    const QStringList paths = tree.keys();
    for (const QString &path : paths) {
        // For "a/b/c.txt" the slashes at 1 and 3 add "a/" and "a/b/". The loop ends when indexOf
        // returns -1, and it stops short of a trailing slash, so "plugins/" adds nothing beyond
        // itself.
        for (int slash = path.indexOf(kSlash); slash > 0 && slash < path.size() - 1;
             slash = path.indexOf(kSlash, slash + 1))
            tree.insert(path.left(slash + 1), QByteArray());
    }
    return tree;
}

// Makes root even for an empty tree, so an empty staging folder and a missing one are different
// cases. Files already there are overwritten and others are left alone. The first failure returns
// false and leaves what was written so far.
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
        // The parent folder is made first, since opening a file does not create it; trees
        // therefore need not list folders that hold files. Comparing the count that write returns
        // catches a short write as well as its -1.
        if (!QDir().mkpath(QFileInfo(path).path()) || !file.open(QIODevice::WriteOnly) ||
            file.write(entry.value()) != entry.value().size())
            return false;
    }
    return true;
}

// A file the previous list named, as that list gave it.
CJournal::File Dropped(const QString &path, const QByteArray &listed)
{
    // Size and digest come from the content the list is said to have named, not from the file on
    // disk, so a test can make the two disagree. The digest is the raw 32 bytes, whereas the
    // journal texts written by hand further down spell it as 64 hex digits.
    CJournal::File file;
    file.path = path;
    file.size = listed.size();
    file.sha256 = QCryptographicHash::hash(listed, QCryptographicHash::Sha256);
    return file;
}

// Keeps the tree's own key order, which matters to removals(): it compares the reported paths as
// an ordered list.
QVector<CJournal::File> DroppedFiles(const Tree &listed)
{
    QVector<CJournal::File> files;
    for (auto it = listed.cbegin(); it != listed.cend(); ++it)
        files << Dropped(it.key(), it.value());
    return files;
}

QByteArray LargeContent()
{
    // The buffer is left unfilled because the loop writes each byte of it.
    QByteArray content(kLargeFileSize, Qt::Uninitialized);
    // The first term alone would repeat every 256 bytes; the second moves the pattern on by one
    // for each 4096. Byte 0 is 0 and byte 4096 is 28672 + 1, which is 1 in its low eight bits, so
    // a block written at a neighbouring block's place does not match.
    for (int i = 0; i < content.size(); ++i)
        content[i] = char((i * 7 + i / 4096) & 0xff);
    return content;
}

} // namespace

// Qt Test calls the private slots in the order they are declared and runs a slot once for each row
// of the slot with the same name plus "_data". The tests that touch the disk make their own
// temporary folder, so what they share is confined to the fault hook and the static variables that
// hooks read.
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
    void failureMidSwapUndone();
    void crashRecovery_data();
    void crashRecovery();
    void damagedJournalStops();
    void plantedJournals_data();
    void plantedJournals();
    void journalPaths_data();
    void journalPaths();
    void oldFileThatCannotGoIsRemovedLater();
    void linksAtSideNamesNotFollowed_data();
    void linksAtSideNamesNotFollowed();
    void folderLinkFollowed();
    void modesKept();
    void executableBits_data();
    void executableBits();
    void ownNames_data();
    void ownNames();
    void removals_data();
    void removals();
    void removalsNeverFollowLinks_data();
    void removalsNeverFollowLinks();
    void removalUndoneWhenTheSwapFails();
    void leftoverRemovalFinished_data();
    void leftoverRemovalFinished();
};

// "installed" is the application folder before the run and "staged" the tree to put in. "expected"
// lists the files that must be there afterwards; their parent folders are added by WithFolders
// when the test compares.
void TestInstaller::install_data()
{
    QTest::addColumn<Tree>("installed");
    QTest::addColumn<Tree>("staged");
    QTest::addColumn<Tree>("expected");

    QTest::newRow("new sub-folders")
        << Tree() << MakeTree({{"a/b/c.txt", "new"}}) << MakeTree({{"a/b/c.txt", "new"}});
    // Content goes from short to long in one file and from long to empty in the other, so bytes of
    // the old file left behind the new ones would show.
    QTest::newRow("files replaced")
        << MakeTree({{"core.dll", "old core"}, {"a/b/c.txt", "old c, longer than the new one"}})
        << MakeTree({{"core.dll", "new core, longer than the old one"}, {"a/b/c.txt", ""}})
        << MakeTree({{"core.dll", "new core, longer than the old one"}, {"a/b/c.txt", ""}});
    QTest::newRow("equal files") << MakeTree({{"same.txt", "same"}, {"sub/same.txt", "same"}})
                                 << MakeTree({{"same.txt", "same"}, {"sub/same.txt", "same"}})
                                 << MakeTree({{"same.txt", "same"}, {"sub/same.txt", "same"}});
    // The staging tree holds what the list asked for: hidden names included.
    const Tree hidden = MakeTree({{".hidden.txt", "h"},
                                  {".cfg/inner.txt", "i"},
                                  {".cfg/deep/x.txt", "x"},
                                  {"visible.txt", "new"},
                                  {"sub/.dot", "d"},
                                  {"sub/seen.txt", "s"}});
    QTest::newRow("hidden entries installed")
        << MakeTree({{"visible.txt", "old"}, {".hidden.txt", "old h"}}) << hidden << hidden;
    // Neither a hidden folder nor an empty one is cleared away just because the release does not
    // mention it: "empty/" has to survive too.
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
    // Here the staging folder exists and holds nothing; missingSourceDoesNothing covers the one
    // that does not exist.
    QTest::newRow("empty staging") << MakeTree({{"a.txt", "a"}, {"b/c.txt", "c"}}) << Tree()
                                   << MakeTree({{"a.txt", "a"}, {"b/c.txt", "c"}});
    QTest::newRow("empty staged folder mirrored")
        << MakeTree({{"a.txt", "a"}}) << MakeTree({{"plugins/", ""}})
        << MakeTree({{"a.txt", "a"}, {"plugins/", ""}});

    // What a crashed run may have left beside a target is replaced, not installed.
    Tree stale = MakeTree({{"x.txt", "old"}, {"sub/y.txt", "old"}});
    // A side name is the file's own name with a prefix, in the same folder: sub/y.txt gives
    // sub/.tarvonix-new.y.txt. No journal lies beside these files, so Install has to cope with
    // them by itself, without a repair first.
    stale.insert(Installer::NewSideName(QStringLiteral("x.txt")), "stale new");
    stale.insert(Installer::OldSideName(QStringLiteral("x.txt")), "stale old");
    stale.insert(Installer::NewSideName(QStringLiteral("sub/y.txt")), "stale new");
    QTest::newRow("stale side names")
        << stale << MakeTree({{"x.txt", "new x"}, {"sub/y.txt", "new y"}})
        << MakeTree({{"x.txt", "new x"}, {"sub/y.txt", "new y"}});
}

// Calls Install with neither digests nor dropped files, the plain case of a release that adds and
// replaces.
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
    // Full comparison: no side file, temporary copy or stray folder may remain.
    const Tree after = Snapshot(app);
    // The paths are compared before the contents because a failed comparison of two string lists
    // names the first entry that differs, while one of two trees only says that they are not the
    // same.
    QCOMPARE(after.keys(), WithFolders(expected).keys());
    QCOMPARE(after, WithFolders(expected));
}

// No staging folder means there is nothing to install, which counts as success and leaves the
// error empty.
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
    // With both folders missing the result is still success, so the missing staging folder decides
    // before the installation folder is looked for, and that folder must not be created on the
    // way.
    result = Installer::Install(missing, noTarget);
    QVERIFY(result.ok);
    QVERIFY(!QFileInfo::exists(noTarget));
}

// The counterpart of the test above: once something is staged, a missing installation folder is an
// error. Install must not create it, and the staged files must stay where they are for another
// attempt.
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
    // Only the start of the message is compared, because what follows the colon is the reason,
    // which differs between systems. The path is shown with the separators of the platform.
    QVERIFY2(result.error.startsWith(
                 QStringLiteral("cannot install into %1: ").arg(QDir::toNativeSeparators(app))),
             qPrintable(result.error));
    QVERIFY(!QFileInfo::exists(app));
    QCOMPARE(Snapshot(staging), WithFolders(staged));
}

void TestInstaller::stagedFilesMovedOnOneFileSystem()
{
    // On one file system the staged files are renamed into place, not copied: the staging
    // tree keeps only its folders.
    QTemporaryDir root;
    QVERIFY(root.isValid());
    const QString app = root.filePath(QStringLiteral("app"));
    const QString staging = root.filePath(QStringLiteral("staging"));
    QVERIFY(Build(app, MakeTree({{"a.txt", "old"}})));
    QVERIFY(Build(staging, MakeTree({{"a.txt", "new"}, {"sub/b.txt", "b"}, {".dot", "d"}})));

    const Installer::Result result = Installer::Install(staging, app);

    QVERIFY2(result.ok, qPrintable(result.error));
    QCOMPARE(Snapshot(app),
             WithFolders(MakeTree({{"a.txt", "new"}, {"sub/b.txt", "b"}, {".dot", "d"}})));
    // All three files have left the staging tree, the hidden one included. A copy would have left
    // them there, as installAcrossFileSystems expects.
    QCOMPARE(Snapshot(staging), MakeTree({{"sub/", ""}}));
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
    // QTemporaryDir replaces the X's with characters that make the name unique, so runs side by
    // side do not meet.
    QTemporaryDir stagingRoot(otherFileSystem + QStringLiteral("/tst_installer-XXXXXX"));
    QVERIFY(appRoot.isValid());
    QVERIFY(stagingRoot.isValid());
    // Where both folders share a device the rename would succeed and the copy would go untested,
    // so the test skips instead of passing for the wrong reason.
    if (QStorageInfo(appRoot.path()).device() == QStorageInfo(stagingRoot.path()).device())
        QSKIP("/dev/shm is on the same file system as the temporary folder");

    const QString app = appRoot.filePath(QStringLiteral("app"));
    const QString staging = stagingRoot.filePath(QStringLiteral("staging"));
    Tree staged = MakeTree({{"sub/x.txt", "new x"}, {"new/y.txt", "y"}});
    // A file of several MiB, so that the copy is checked beyond its first bytes; the pattern shows
    // a piece that is lost or out of place.
    staged.insert(QStringLiteral("big.bin"), LargeContent());
    Tree installed = MakeTree({{"big.bin", "old"}, {"sub/x.txt", "old x"}, {"keep", "k"}});
    // The copy is written under the new side name first, so a leftover at that name must neither
    // stop it nor mix with it.
    installed.insert(Installer::NewSideName(QStringLiteral("sub/x.txt")), "stale from a crash");
    QVERIFY(Build(app, installed));
    QVERIFY(Build(staging, staged));

    const Installer::Result result = Installer::Install(staging, app);

    QVERIFY2(result.ok, qPrintable(result.error));
    // A copy leaves the staging tree whole, unlike the rename on one file system, which empties it
    // of files.
    QVERIFY(Snapshot(staging) == WithFolders(staged));
    Tree expected = staged;
    expected.insert(QStringLiteral("keep"), "k");
    QCOMPARE(Snapshot(app).keys(), WithFolders(expected).keys());
    QVERIFY(Snapshot(app) == WithFolders(expected));
}

// "blocked" is the path the error has to name, relative to the application folder, and "failure"
// is the text in front of it.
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
    // The file has to leave the tree before a path below it goes in: a file and a folder cannot
    // share the name, and Build would fail on the second of them.
    folderInTheWay.remove(QStringLiteral("top.txt"));
    folderInTheWay.insert(QStringLiteral("top.txt/inner.txt"), "keep");
    QTest::newRow("folder where a file must go")
        << folderInTheWay << staged << QStringLiteral("top.txt")
        << QStringLiteral("cannot replace");

    // sub/lib exists as a file while the release needs it as a folder. The error is expected to
    // name sub/lib, the place of the conflict, and not the plugin that was to go below it.
    Tree fileInTheWay = installed;
    fileInTheWay.insert(QStringLiteral("sub/lib"), "a file, not a folder");
    Tree stagedIntoLib = staged;
    stagedIntoLib.insert(QStringLiteral("sub/lib/plugin.so"), "p");
    QTest::newRow("file where a folder must go")
        << fileInTheWay << stagedIntoLib << QStringLiteral("sub/lib")
        << QStringLiteral("cannot create folder");

    // A folder holds the name where the old top.txt would be set aside: refused before any
    // file is touched.
    Tree asideBlocked = installed;
    // Build makes the parent of "blocker" and so puts a folder at the old side name. A plain file
    // there is simply replaced, as the row "stale side names" shows; a folder may hold anything
    // and is refused.
    asideBlocked.insert(
        Installer::OldSideName(QStringLiteral("top.txt")) + QStringLiteral("/blocker"), "b");
    QTest::newRow("old file cannot be set aside")
        << asideBlocked << staged << QStringLiteral("top.txt") << QStringLiteral("cannot replace");
}

// Install has to fail at the blocked path and leave both trees as it found them. In these rows
// part of the work is done before the conflict is met, so the test covers the undoing and not just
// the refusal.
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
    // Both states are read from disk and not taken from the row's trees, so folders are included
    // and the comparison needs no WithFolders.
    const Tree appBefore = Snapshot(app);
    const Tree stagingBefore = Snapshot(staging);

    const Installer::Result result = Installer::Install(staging, app);

    QVERIFY(!result.ok);
    const QString expectedStart = failure + QLatin1Char(' ') +
                                  QDir::toNativeSeparators(app + kSlash + blocked) +
                                  QStringLiteral(": ");
    QVERIFY2(result.error.startsWith(expectedStart), qPrintable(result.error));
    // The start ends in a colon and a blank; a message no longer than that would name the file
    // without saying what went wrong.
    QVERIFY2(result.error.size() > expectedStart.size(), "the error gives no reason");
    const Tree appAfter = Snapshot(app);
    QCOMPARE(appAfter.keys(), appBefore.keys());
    QVERIFY(appAfter == appBefore);
    // Nothing is lost from the staging tree either, so the install can be tried again.
    QCOMPARE(Snapshot(staging), stagingBefore);
}

void TestInstaller::readOnlyTargetFolderFails()
{
    if (RunningAsRoot())
        QSKIP("root writes into read-only folders, so the failure cannot be provoked");
#ifdef Q_OS_WIN
    QSKIP("the read-only attribute of a Windows folder does not stop writes into it; "
          "fileInUseFails provokes the failure there");
#endif
    QTemporaryDir root;
    QVERIFY(root.isValid());
    const QString app = root.filePath(QStringLiteral("app"));
    const QString staging = root.filePath(QStringLiteral("staging"));
    const QString locked = app + QStringLiteral("/locked");
    QVERIFY(Build(app, MakeTree({{"locked/x.txt", "old x"}, {"locked/inner/y.txt", "old y"}})));
    QVERIFY(Build(staging, MakeTree({{"locked/x.txt", "new x"},
                                     {"locked/inner/y.txt", "new y"},
                                     {"locked/inner/new/z.txt", "z"}})));
    // Only "locked" itself loses its write bit. locked/inner stays writable, so its files and the
    // new folder inner/new can be prepared before x.txt fails, and those traces must be gone
    // afterwards.
    QVERIFY(QFile::setPermissions(locked, kReadOnlyFolder));
    const Tree before = Snapshot(app);

    const Installer::Result result = Installer::Install(staging, app);
    const Tree after = Snapshot(app);
    // The folder is unlocked before the first check: a failing QVERIFY returns at once, and the
    // temporary folder could then not be removed.
    QVERIFY(QFile::setPermissions(locked, kWritableFolder));

    QVERIFY(!result.ok);
    // The error names the new side name and not x.txt, since the first thing written in the locked
    // folder is the new file beside its target.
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

    // The file is held for the whole of Install. Held() is checked first, because without a real
    // hold the install would simply succeed and the test would blame the wrong thing.
    FileInUse busy(app + QStringLiteral("/bin/busy.exe"));
    QVERIFY(busy.Held());
    const Installer::Result result = Installer::Install(staging, app);
    busy.Release();

    QVERIFY(!result.ok);
    const QString expectedStart =
        QStringLiteral("cannot replace %1: ")
            .arg(QDir::toNativeSeparators(app + QStringLiteral("/bin/busy.exe")));
    QVERIFY2(result.error.startsWith(expectedStart), qPrintable(result.error));
    QCOMPARE(Snapshot(app).keys(), before.keys());
    QCOMPARE(Snapshot(app), before);
    // A file that was already placed is gone with the undo; what was not placed goes back to
    // the staging tree unchanged, for the next run to use.
    const Tree stagingAfter = Snapshot(staging);
    QVERIFY(stagingAfter.contains(QStringLiteral("bin/busy.exe")));
    // Staged files may be missing by now, but those left must be unchanged. The default passed to
    // value() differs from the contents staged here, so a path that was not staged before fails
    // the comparison too.
    for (auto it = stagingAfter.cbegin(); it != stagingAfter.cend(); ++it)
        QCOMPARE(it.value(), stagingBefore.value(it.key(), "<not staged>"));

    // Once the file is free, what is left of the staging tree goes in.
    QVERIFY(Installer::Install(staging, app).ok);
    QCOMPARE(ReadFile(app + QStringLiteral("/bin/busy.exe")), QByteArray("new busy"));
    QCOMPARE(ReadFile(app + QStringLiteral("/bin/new/z.txt")), QByteArray("z"));
#endif
}

namespace {

// Stands for the process dying at a fault point: nothing after it runs.
struct Crash
{
};

// CrashAt is told where the swap stands but not where to stop, so the test puts the wanted point
// and index here before it sets the hook.
QByteArray g_crashPoint;
int g_crashIndex = 0;

// Point and index must both match: for "placed" and 3 the hook lets 0, 1 and 2 pass and throws at
// the third file. The exception leaves Install without running its remaining steps, though objects
// on the stack are still destroyed on the way.
void CrashAt(const char *point, int index)
{
    if (g_crashPoint == point && g_crashIndex == index)
        throw Crash();
}

} // namespace

// The swap has begun when a file cannot be set aside: the files already placed are taken back.
void TestInstaller::failureMidSwapUndone()
{
    QTemporaryDir root;
    QVERIFY(root.isValid());
    const QString app = root.filePath(QStringLiteral("app"));
    const QString staging = root.filePath(QStringLiteral("staging"));
    const Tree before =
        WithFolders(MakeTree({{"a.txt", "old a"}, {"b.txt", "old b"}, {"c.txt", "old c"}}));
    QVERIFY(Build(app, before));
    QVERIFY(Build(
        staging,
        MakeTree(
            {{"a.txt", "new a"}, {"b.txt", "new b"}, {"c.txt", "new c"}, {"d/new.txt", "d"}})));
    static QString s_blocker;
    // The side name is built from an absolute path and stays in that file's folder. The trailing
    // "/x" makes the parent, not the last part, the thing that stands in the way.
    s_blocker = Installer::OldSideName(app + QStringLiteral("/c.txt")) + QStringLiteral("/x");
    // After b.txt is placed, a folder appears where the old c.txt is to be set aside.
    FaultPoint::SetHook([](const char *point, int index) {
        // The index counts the files in place so far; at 2, c.txt has yet to have its turn. A
        // failing QVERIFY in here marks the test as failed but returns from the lambda only, so
        // Install carries on.
        if (QByteArray(point) == "placed" && index == 2)
            QVERIFY(Build(QFileInfo(s_blocker).path(), MakeTree({{"x", "in the way"}})));
    });
    const Installer::Result result = Installer::Install(staging, app);
    // Cleared before the first check, since a failed one returns and would leave the hook active
    // for the tests that follow.
    FaultPoint::SetHook(nullptr);

    QVERIFY(!result.ok);
    QVERIFY2(result.error.startsWith(QStringLiteral("cannot replace ") +
                                     QDir::toNativeSeparators(app + QStringLiteral("/c.txt"))),
             qPrintable(result.error));
    // The folder was made by the hook and not by the swap, so it has to go before the application
    // folder can equal its first state.
    QVERIFY(QDir(QFileInfo(s_blocker).path()).removeRecursively());
    QCOMPARE(Snapshot(app), before);
    // The undo is complete, so nothing may be left for a later start to repair.
    QVERIFY(!QFileInfo::exists(app + QStringLiteral("/.tarvonix-journal")));
}

// The rows fix the turning point of the swap. As long as the journal entry for the swap is still
// being written, "journal" 1, the next start goes back to the old release; once it is on disk,
// "placed" 0, the next start goes forward to the new one, even though no file has been renamed
// yet. The release has four files, so 4 is the last index for "staged" and for the new files of
// "placed".
void TestInstaller::crashRecovery_data()
{
    QTest::addColumn<QByteArray>("point");
    QTest::addColumn<int>("index");
    QTest::addColumn<bool>("newRelease"); // what the next start must leave
    QTest::addColumn<bool>("dropping");   // the release also drops two files

    for (const bool dropping : {false, true}) {
        // Both passes use the same row names, so the suffix keeps them apart in the test's output.
        const char *with = dropping ? ", with removals" : "";
        QTest::addRow("while the plan is written%s", with)
            << QByteArray("journal") << 0 << false << dropping;
        QTest::addRow("after the first new file is staged%s", with)
            << QByteArray("staged") << 1 << false << dropping;
        QTest::addRow("after the last new file is staged%s", with)
            << QByteArray("staged") << 4 << false << dropping;
        QTest::addRow("while the swap is written%s", with)
            << QByteArray("journal") << 1 << false << dropping;
        QTest::addRow("before the first rename%s", with)
            << QByteArray("placed") << 0 << true << dropping;
        QTest::addRow("after the first file placed%s", with)
            << QByteArray("placed") << 1 << true << dropping;
        QTest::addRow("after the third file placed%s", with)
            << QByteArray("placed") << 3 << true << dropping;
        QTest::addRow("after the last file placed%s", with)
            << QByteArray("placed") << 4 << true << dropping;
        QTest::addRow("after the old files were removed%s", with)
            << QByteArray("dropped") << 0 << true << dropping;
    }
    // The dropped files are set aside after the new ones are placed.
    QTest::newRow("after the first dropped file set aside")
        << QByteArray("placed") << 5 << true << true;
    QTest::newRow("after the last dropped file set aside")
        << QByteArray("placed") << 6 << true << true;
}

// Wherever the swap stops, the next start leaves exactly the old release or exactly the new one,
// with no file of the swap's own left and the journal gone.
void TestInstaller::crashRecovery()
{
    QFETCH(QByteArray, point);
    QFETCH(int, index);
    QFETCH(bool, newRelease);
    QFETCH(bool, dropping);

    QTemporaryDir root;
    QVERIFY(root.isValid());
    const QString app = root.filePath(QStringLiteral("app"));
    const QString staging = root.filePath(QStringLiteral("staging"));
    // user.cfg is neither staged nor dropped, so it must come through unchanged whichever way the
    // repair goes.
    Tree before = MakeTree(
        {{"core.dll", "old core"}, {"sub/a.txt", "old a"}, {"user.cfg", "the user's own"}});
    // Dropped: gone/deep/x.txt leaves its two folders empty, sub/dropped.txt does not.
    const Tree dropped = MakeTree({{"gone/deep/x.txt", "x"}, {"sub/dropped.txt", "dropped"}});
    if (dropping)
        before.insert(dropped);
    before = WithFolders(before);
    const Tree staged = MakeTree({{"core.dll", "new core!"},
                                  {"new/deep/b.txt", "b"},
                                  {"sub/a.txt", "new a"},
                                  {"sub/c.txt", "c"}});
    // Built from the staged files alone: the dropped files are missing from it, and with them the
    // folders gone/ and gone/deep/. sub/ stays because new files lie in it.
    Tree after = WithFolders(staged);
    after.insert(QStringLiteral("user.cfg"), "the user's own");
    QVERIFY(Build(app, before));
    QVERIFY(Build(staging, staged));
    // Only core.dll comes with a digest, so the repair is tested on a journal that mixes files
    // with a known digest and files without one.
    QHash<QString, QByteArray> digests;
    digests.insert(QStringLiteral("core.dll"),
                   QCryptographicHash::hash("new core!", QCryptographicHash::Sha256));

    g_crashPoint = point;
    g_crashIndex = index;
    FaultPoint::SetHook(CrashAt);
    bool crashed = false;
    try {
        Installer::Install(staging, app, digests,
                           dropping ? DroppedFiles(dropped) : QVector<CJournal::File>());
    } catch (const Crash &) {
        crashed = true;
    }
    FaultPoint::SetHook(nullptr);
    // A row whose point is never reached fails here; without this check Install would finish and
    // the rows that expect the new release would pass without any stop at all.
    QVERIFY(crashed);

    // The hook is gone by now, so the repair can run to its end. Its message may be empty in one
    // case only, a stop at "journal" 0, where no plan has reached the disk and nothing has been
    // changed.
    const Installer::Recovery recovery = Installer::Recover(app);
    QVERIFY2(recovery.ok, qPrintable(recovery.error));
    const Tree repaired = Snapshot(app);
    // newRelease picks the one tree that is right for the row; a mixture of old and new files
    // matches neither.
    QCOMPARE(repaired.keys(), (newRelease ? after : before).keys());
    QVERIFY(repaired == (newRelease ? after : before));
    // Said in one line, when there was anything to do.
    QCOMPARE(recovery.repaired.isEmpty(), point == "journal" && index == 0);
    QVERIFY(!recovery.repaired.contains(QLatin1Char('\n')));

    // A second start finds nothing more to do.
    const Installer::Recovery again = Installer::Recover(app);
    QVERIFY(again.ok);
    QVERIFY(again.repaired.isEmpty());
    QVERIFY(Snapshot(app) == repaired);
}

// A journal cut short is no plan: nothing is touched, and the line says what to do.
void TestInstaller::damagedJournalStops()
{
    QTemporaryDir root;
    QVERIFY(root.isValid());
    const QString app = root.filePath(QStringLiteral("app"));
    QVERIFY(
        Build(app, MakeTree({{"a.txt", "a"}, {".tarvonix-journal", "tarvonix-journal 1\nstate"}})));
    // The journal is part of this snapshot, so the comparison at the end also shows that the
    // damaged journal was left for the user to delete.
    const Tree before = Snapshot(app);
    const QString journal = QDir::toNativeSeparators(app + QStringLiteral("/.tarvonix-journal"));

    const Installer::Recovery recovery =
        Installer::Recover(app, QStringLiteral("http://example.com/app/filelist.txt"));
    QVERIFY(!recovery.ok);
    // "%1" stands twice in the text, and a single arg() fills both places with the journal's path.
    QCOMPARE(recovery.error,
             QStringLiteral("the interrupted upgrade recorded in %1 cannot be repaired: it is "
                            "incomplete; check the installation with --verify "
                            "http://example.com/app/filelist.txt, then delete %1")
                 .arg(journal));
    QCOMPARE(Snapshot(app), before);
}

namespace {

// What a planted journal finds around it, made before the repair runs.
enum class Plant {
    // Nothing is planted, so the journal's text is itself what has to be refused. The rows carry
    // this enum as an int, since it is not registered as a type for test data; plantedJournals
    // converts it back.
    Nothing,
    FolderLinkOut,  // app/lnk -> outside
    OldSideLink,    // the old side name of readme.txt links to an outside file, its new one
                    // is cut short
    NewSideLink,    // the new side name of new.txt links to an outside file
    DoneOldLink,    // the old side name of core.dll links to an outside file
    JournalFifo,    // the journal is a FIFO
    JournalDevZero, // the journal links to /dev/zero
    JournalTooLarge // the journal is a regular file beyond the limit
};

// Given to Recover so that its advice can name the list to verify against; the end of the error is
// compared with it.
constexpr auto kListUrl = "http://example.com/app/filelist.txt";

// Every entry below root with its kind, never following a link nor opening anything but a
// regular file: a FIFO or a link to a device must not stall the comparison.
Tree SafeSnapshot(const QString &root)
{
    Tree tree;
    const QDir base(root);
    // Hidden brings in the dot names, among them the side names and the journal; System brings in
    // FIFOs, devices and links that lead nowhere. The iterator is not told to follow links, so a
    // link to a folder is listed but not entered.
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo info = it.fileInfo();
        const QString relative = base.relativeFilePath(path);
        // The link test comes first because isDir and isFile answer for the file a link points at.
        // Further down, a file above 1 MiB is recorded by its size alone, which spares reading a
        // journal that is too large.
        if (info.isSymLink())
            tree.insert(relative, "<link to " + info.symLinkTarget().toUtf8() + '>');
        else if (info.isDir())
            tree.insert(relative + kSlash, QByteArray());
        else if (info.isFile() && info.size() <= 1024 * 1024)
            tree.insert(relative, ReadFile(path));
        else
            tree.insert(relative, "<" + QByteArray::number(info.size()) + " bytes or special>");
    }
    return tree;
}

} // namespace

void TestInstaller::plantedJournals_data()
{
    QTest::addColumn<QByteArray>("journal"); // "%OUT%" stands for the outside folder
    QTest::addColumn<int>("plant");
    QTest::addColumn<QString>("why"); // what the line says is wrong

    const QByteArray swap = "tarvonix-journal 1\nstate swap\n";
    const QByteArray prepare = "tarvonix-journal 1\nstate prepare\n";
    const QString dots =
        QStringLiteral("line 3 names a path with an empty, \".\" or \"..\" part: ");
    QTest::newRow("folder outside: a file") << prepare + "folder ../outside/v1.txt\n"
                                            << int(Plant::Nothing) << dots + "../outside/v1.txt";
    QTest::newRow("folder outside: a folder") << prepare + "folder ../outside/dir\n"
                                              << int(Plant::Nothing) << dots + "../outside/dir";
    QTest::newRow("file outside") << swap + "file 0 1 - ../outside/v2.txt\n"
                                  << int(Plant::Nothing) << dots + "../outside/v2.txt";
    // From the application folder, a/.. leads back to it and the next .. leads out. A check of the
    // path's first part alone would let this through.
    QTest::newRow("file outside, deeper") << swap + "file 0 1 - a/../../outside/v2.txt\n"
                                          << int(Plant::Nothing) << dots + "a/../../outside/v2.txt";
    QTest::newRow("absolute path")
        << swap + "file 0 1 - %OUT%/v2.txt\n"
#ifdef Q_OS_WIN
        // There an absolute path begins with its drive.
        << int(Plant::Nothing) << QStringLiteral("line 3 names a path with a drive: ");
#else
        << int(Plant::Nothing) << QStringLiteral("line 3 names an absolute path: ");
#endif
    // This names a file that does exist inside the installation, as does the row after it. They
    // are refused for their spelling, so that one file cannot be written in two ways.
    QTest::newRow("dot part") << swap + "file 0 1 - ./user.ini\n"
                              << int(Plant::Nothing) << dots + "./user.ini";
    QTest::newRow("empty part") << swap + "file 0 1 - logs//today.log\n"
                                << int(Plant::Nothing) << dots + "logs//today.log";
    QTest::newRow("backslash") << swap + "file 0 1 - ..\\outside\\v2.txt\n"
                               << int(Plant::Nothing)
                               << QStringLiteral("line 3 names a path with a backslash: "
                                                 "..\\outside\\v2.txt");
    QTest::newRow("drive letter") << swap + "file 0 1 - C:/outside/v2.txt\n"
                                  << int(Plant::Nothing)
                                  << QStringLiteral("line 3 names a path with a drive: "
                                                    "C:/outside/v2.txt");
    QTest::newRow("a name of our own") << swap + "file 0 5 - .tarvonix-state\n"
                                       << int(Plant::Nothing)
                                       << QStringLiteral("line 3 names a name of the updater's "
                                                         "own: .tarvonix-state");
    QTest::newRow("named twice") << swap + "file 0 1 - a.txt\nfile 0 1 - a.txt\n"
                                 << int(Plant::Nothing)
                                 << QStringLiteral("line 4 names a path named twice: a.txt");
    // Seen through the link, v4.txt is there and has the recorded size of 1 byte, so a look at the
    // file alone would find nothing amiss.
    QTest::newRow("through a folder link")
        << swap + "file 0 1 - lnk/v4.txt\n"
        << int(Plant::FolderLinkOut)
        << QDir::toNativeSeparators(QStringLiteral("lnk/v4.txt passes through a link, lnk"));
    QTest::newRow("folder through a folder link")
        << prepare + "folder lnk/dir\n"
        << int(Plant::FolderLinkOut)
        << QDir::toNativeSeparators(QStringLiteral("lnk/dir passes through a link, lnk"));
    // user.ini holds 11 bytes and the journal records 1. The second entry names a file that does
    // not exist, so this is a swap that still seems to have work to do, and the repair has to
    // refuse it as a whole.
    QTest::newRow("a user's file as the swap's new file")
        << swap + "file 0 1 - user.ini\nfile 0 7 - missing.txt\n"
        << int(Plant::Nothing)
        << QStringLiteral("user.ini is not the file the upgrade put in place (its size or SHA-256 "
                          "differs from the journal's record)");
    // The size of 11 bytes is right this time, so the digest alone tells the user's file from the
    // recorded one.
    QTest::newRow("a user's file of the recorded size, but another digest")
        << swap + "file 0 11 " + QByteArray(64, 'a') + " user.ini\nfile 0 7 - missing.txt\n"
        << int(Plant::Nothing)
        << QStringLiteral("user.ini is not the file the upgrade put in place (its size or SHA-256 "
                          "differs from the journal's record)");
    QTest::newRow("a user's file as a folder the swap made")
        << prepare + "folder logs/today.log\n"
        << int(Plant::Nothing)
        << QDir::toNativeSeparators(QStringLiteral("logs/today.log is not "
                                                   "a folder"));
    // The digest of what v4.txt outside really holds. In the removals below, size and digest match
    // that file, so the link, or the path that leads out, is the one reason left to refuse.
    const QByteArray digestOf4 = QCryptographicHash::hash("4", QCryptographicHash::Sha256).toHex();
    QTest::newRow("a removal of a user's file")
        << swap + "remove 11 " + QByteArray(64, 'a') + " user.ini\n"
        << int(Plant::Nothing)
        << QStringLiteral("user.ini is not the file the upgrade removes (its size or SHA-256 "
                          "differs from the journal's record)");
    QTest::newRow("a removal through a folder link")
        << swap + "remove 1 " + digestOf4 + " lnk/v4.txt\n"
        << int(Plant::FolderLinkOut)
        << QDir::toNativeSeparators(QStringLiteral("lnk/v4.txt passes through a link, lnk"));
    // An entry for a new file may have "-" in place of the digest, but a removal may not: nothing
    // would show that the file to be deleted is the one that was installed.
    QTest::newRow("a removal without a digest")
        << swap + "remove 1 - a.txt\n"
        << int(Plant::Nothing) << QStringLiteral("line 3 is damaged");
    QTest::newRow("a removal outside") << swap + "remove 1 " + digestOf4 + " ../outside/v4.txt\n"
                                       << int(Plant::Nothing) << dots + "../outside/v4.txt";
    QTest::newRow("a user's file as a folder the removal emptied")
        << swap + "emptied logs/today.log\n"
        << int(Plant::Nothing)
        << QDir::toNativeSeparators(QStringLiteral("logs/today.log is not a folder"));
    QTest::newRow("an emptied folder through a folder link")
        << swap + "emptied lnk/dir\n"
        << int(Plant::FolderLinkOut)
        << QDir::toNativeSeparators(QStringLiteral("lnk/dir passes through a link, lnk"));
    // readme.txt has the recorded 1300 bytes, so the entry itself fits the disk. What must stop
    // the repair is the link where the old file should lie, which a move back would put in
    // readme.txt's place.
    QTest::newRow("a link at the old side name")
        << swap + "file 1 1300 - readme.txt\n"
        << int(Plant::OldSideLink) << QStringLiteral(".tarvonix-old.readme.txt is a link");
    QTest::newRow("a link at the new side name")
        << prepare + "file 0 5 - new.txt\n"
        << int(Plant::NewSideLink) << QStringLiteral(".tarvonix-new.new.txt is a link");
    // In the state "done" core.dll is in place with its recorded 3 bytes, and what is left is to
    // remove the old file. The link at its name is refused even then.
    QTest::newRow("a link at an old file left over")
        << QByteArray("tarvonix-journal 1\nstate done\nfile 1 3 - core.dll\n")
        << int(Plant::DoneOldLink) << QStringLiteral(".tarvonix-old.core.dll is a link");
    // In the last three rows the journal is itself the planted object. The text stays empty, which
    // tells the test not to write a journal over it.
    QTest::newRow("journal is a FIFO")
        << QByteArray() << int(Plant::JournalFifo) << QStringLiteral("it is not a regular file");
    QTest::newRow("journal links to /dev/zero")
        << QByteArray() << int(Plant::JournalDevZero) << QStringLiteral("it is a link");
    QTest::newRow("journal too large")
        << QByteArray() << int(Plant::JournalTooLarge)
        << QStringLiteral("it is larger than %1 bytes").arg(CJournal::kMaxBytes);
}

// Anyone who may write the installation may write a journal: the repair checks every entry
// against the disk and, when any fails, touches nothing inside the installation or out of it.
void TestInstaller::plantedJournals()
{
    QFETCH(QByteArray, journal);
    QFETCH(int, plant);
    QFETCH(QString, why);
#ifdef Q_OS_WIN
    if (plant != int(Plant::Nothing) && plant != int(Plant::JournalTooLarge))
        QSKIP("links and FIFOs are made with Unix calls here");
#endif
    QTemporaryDir root;
    QVERIFY(root.isValid());
    const QString app = root.filePath(QStringLiteral("app"));
    const QString outside = root.filePath(QStringLiteral("outside"));
    QVERIFY(Build(outside, MakeTree({{"v1.txt", "1"}, {"v2.txt", "2"}, {"v4.txt", "4"}})));
    QVERIFY(QDir().mkpath(outside + QStringLiteral("/dir")));
    QVERIFY(Build(app, MakeTree({{"user.ini", "the user's!"},
                                 {"logs/today.log", "log"},
                                 {"core.dll", "new"},
                                 {"a.txt", "a"}})));
    QVERIFY(WriteFile(app + QStringLiteral("/readme.txt"), QByteArray(1300, 'r')));
    const QString journalPath = app + QStringLiteral("/.tarvonix-journal");
    const QString v2 = outside + QStringLiteral("/v2.txt");
    switch (Plant(plant)) {
    case Plant::Nothing:
        break;
    case Plant::FolderLinkOut:
        QVERIFY(QFile::link(outside, app + QStringLiteral("/lnk")));
        break;
    case Plant::OldSideLink:
        QVERIFY(QFile::link(v2, Installer::OldSideName(app + QStringLiteral("/readme.txt"))));
        QVERIFY(WriteFile(Installer::NewSideName(app + QStringLiteral("/readme.txt")), "cut"));
        break;
    case Plant::NewSideLink:
        QVERIFY(QFile::link(v2, Installer::NewSideName(app + QStringLiteral("/new.txt"))));
        break;
    case Plant::DoneOldLink:
        QVERIFY(QFile::link(v2, Installer::OldSideName(app + QStringLiteral("/core.dll"))));
        break;
    case Plant::JournalFifo:
#ifdef Q_OS_UNIX
        // Opening a FIFO for reading waits for a writer, and none comes here. The repair therefore
        // has to look at the kind of file before it opens the journal, or the test would hang.
        QCOMPARE(::mkfifo(QFile::encodeName(journalPath).constData(), 0600), 0);
#endif
        break;
    case Plant::JournalDevZero:
        // /dev/zero has no end, so a repair that followed the link and read up to the end of the
        // file would never finish.
        QVERIFY(QFile::link(QStringLiteral("/dev/zero"), journalPath));
        break;
    case Plant::JournalTooLarge: {
        QFile big(journalPath);
        QVERIFY(big.open(QIODevice::WriteOnly));
        // The file begins like a proper journal and is then extended to one byte past the limit,
        // so its size is the reason to refuse it.
        QVERIFY(big.write("tarvonix-journal 1\nstate swap\n") > 0);
        QVERIFY(big.resize(CJournal::kMaxBytes + 1));
        break;
    }
    }
    // The outside folder is known only once the temporary folder exists, so the rows use a mark
    // that is replaced here, in the test's own copy of the text.
    if (!journal.isEmpty())
        QVERIFY(WriteFile(journalPath, journal.replace("%OUT%", outside.toUtf8())));
    // Taken of the common parent, not of the application folder alone, so a change to the files
    // outside shows as well.
    const Tree before = SafeSnapshot(root.path());

    const Installer::Recovery recovery = Installer::Recover(app, QLatin1String(kListUrl));

    QVERIFY(!recovery.ok);
    QVERIFY(recovery.repaired.isEmpty());
    const QString native = QDir::toNativeSeparators(journalPath);
    const QString start = QStringLiteral("the interrupted upgrade recorded in %1 cannot be "
                                         "repaired: ")
                              .arg(native);
    const QString end = QStringLiteral("; check the installation with --verify %1, then delete %2")
                            .arg(QLatin1String(kListUrl), native);
    // In several rows "why" ends before the path that is refused, so only the beginning is
    // compared with it; the advice is checked from the other end.
    QVERIFY2(recovery.error.startsWith(start + why), qPrintable(recovery.error));
    QVERIFY2(recovery.error.endsWith(end), qPrintable(recovery.error));
    QVERIFY(!recovery.error.contains(QLatin1Char('\n')));
    const Tree after = SafeSnapshot(root.path());
    QCOMPARE(after.keys(), before.keys());
    QVERIFY(after == before);
}

// Each refused path breaks one kind of rule where possible. Backslashes and drive letters are
// refused on all platforms, so a journal is judged alike wherever it is read; only the row with a
// stream name is limited to Windows.
void TestInstaller::journalPaths_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("plain") << QStringLiteral("core.dll") << true;
    QTest::newRow("sub-folders") << QStringLiteral("bin/plugins/x.dll") << true;
    QTest::newRow("hidden but not ours") << QStringLiteral(".config/app.ini") << true;
    // Dots are a problem only when a whole part consists of one or two of them; inside a longer
    // name they are ordinary characters.
    QTest::newRow("dots inside a name") << QStringLiteral("a..b/c...txt") << true;
    QTest::newRow("blank inside") << QStringLiteral("My Files/a b.txt") << true;
    QTest::newRow("empty") << QString() << false;
    QTest::newRow("absolute") << QStringLiteral("/etc/passwd") << false;
    QTest::newRow("parent") << QStringLiteral("../x") << false;
    QTest::newRow("parent inside") << QStringLiteral("a/../../x") << false;
    QTest::newRow("parent at the end") << QStringLiteral("a/..") << false;
    QTest::newRow("dot") << QStringLiteral("./x") << false;
    QTest::newRow("only a dot") << QStringLiteral(".") << false;
    QTest::newRow("empty part") << QStringLiteral("a//b") << false;
    QTest::newRow("trailing slash") << QStringLiteral("a/") << false;
    QTest::newRow("backslash") << QStringLiteral("a\\b") << false;
    QTest::newRow("backslash parent") << QStringLiteral("..\\x") << false;
    QTest::newRow("UNC") << QStringLiteral("\\\\server\\share\\x") << false;
    QTest::newRow("drive") << QStringLiteral("C:/Windows/x.dll") << false;
    QTest::newRow("drive-relative") << QStringLiteral("c:x.dll") << false;
    QTest::newRow("own name") << QStringLiteral(".tarvonix-state") << false;
    QTest::newRow("own name below") << QStringLiteral("bin/.tarvonix-old.x") << false;
#ifdef Q_OS_WIN
    QTest::newRow("stream") << QStringLiteral("a.txt:stream") << false;
#endif
}

// The pure rule every journal path passes before the repair looks at the disk.
void TestInstaller::journalPaths()
{
    QFETCH(QString, path);
    QFETCH(bool, accepted);
    // The result is the text that describes the problem, and an empty one means the path is
    // accepted; it is added to the message below to explain a failure.
    const QString problem = CJournal::PathProblem(path);
    QVERIFY2(problem.isEmpty() == accepted, qPrintable(path + QStringLiteral(": ") + problem));
}

// An old file that cannot be removed yet (a running program on Windows) stays listed in the
// journal, and a later start removes it.
void TestInstaller::oldFileThatCannotGoIsRemovedLater()
{
    if (RunningAsRoot())
        QSKIP("root removes files from read-only folders, so the failure cannot be provoked");
#ifdef Q_OS_WIN
    QSKIP("Unix permission bits cannot keep a file from being removed here");
#endif
    QTemporaryDir root;
    QVERIFY(root.isValid());
    const QString app = root.filePath(QStringLiteral("app"));
    const QString staging = root.filePath(QStringLiteral("staging"));
    QVERIFY(Build(app, MakeTree({{"locked/a.dll", "old a"}, {"b.dll", "old b"}})));
    QVERIFY(Build(staging, MakeTree({{"locked/a.dll", "new a"}, {"b.dll", "new b"}})));
    // Once both files are in place, their folder is locked so the old file cannot go.
    const QString locked = app + QStringLiteral("/locked");
    static QString s_locked;
    s_locked = locked;
    // Locking the folder only after the second file is placed lets the renames through and makes
    // just the later removal of the old a.dll fail.
    FaultPoint::SetHook([](const char *point, int index) {
        if (QByteArray(point) == "placed" && index == 2)
            QFile::setPermissions(s_locked, kReadOnlyFolder);
    });
    const Installer::Result result = Installer::Install(staging, app);
    FaultPoint::SetHook(nullptr);
    // The new release is completely in place, so Install reports success although an old file is
    // still there; the journal keeps track of it.
    QVERIFY2(result.ok, qPrintable(result.error));
    const QString stuck = Installer::OldSideName(locked + QStringLiteral("/a.dll"));
    QVERIFY(QFileInfo::exists(stuck));
    QVERIFY(QFileInfo::exists(app + QStringLiteral("/.tarvonix-journal")));
    QCOMPARE(Snapshot(app).value(QStringLiteral("locked/a.dll")), QByteArray("new a"));

    QVERIFY(QFile::setPermissions(locked, kWritableFolder));
    const Installer::Recovery recovery = Installer::Recover(app);
    QVERIFY(recovery.ok);
    // The count is 1 because b.dll lay outside the locked folder and its old copy was already
    // removed by Install.
    QCOMPARE(recovery.repaired, QStringLiteral("Removed 1 old files an earlier upgrade left"));
    QCOMPARE(Snapshot(app), WithFolders(MakeTree({{"locked/a.dll", "new a"}, {"b.dll", "new b"}})));
}

// The new side name is tried both with the staged file renamed and with it copied from another
// file system, since a copy opens a file for writing and would go through a link if it opened one.
void TestInstaller::linksAtSideNamesNotFollowed_data()
{
    QTest::addColumn<bool>("otherFileSystem");
    QTest::addColumn<bool>("newSide"); // the link stands at the new name, else at the old one
    QTest::newRow("new name, one file system") << false << true;
    QTest::newRow("old name, one file system") << false << false;
    QTest::newRow("new name, staging elsewhere") << true << true;
}

// Someone who may write into the installation plants a link at one of our names: the file it
// points at is never written through.
void TestInstaller::linksAtSideNamesNotFollowed()
{
    QFETCH(bool, otherFileSystem);
    QFETCH(bool, newSide);
#ifdef Q_OS_WIN
    QSKIP("QFile::link makes a shortcut, not a link, on Windows");
#endif
    QTemporaryDir root;
    // The second temporary folder is made only in the rows that need it, and the pointer keeps it
    // alive until the test ends, when it removes itself.
    std::unique_ptr<QTemporaryDir> stagingRoot;
    if (otherFileSystem) {
        stagingRoot =
            std::make_unique<QTemporaryDir>(QStringLiteral("/dev/shm/tst_installer-XXXXXX"));
        if (!stagingRoot->isValid() ||
            QStorageInfo(root.path()).device() == QStorageInfo(stagingRoot->path()).device())
            QSKIP("no second file system to stage on");
    }
    const QString app = root.filePath(QStringLiteral("app"));
    const QString staging =
        (otherFileSystem ? stagingRoot->path() : root.path()) + QStringLiteral("/staging");
    const QString victim = root.filePath(QStringLiteral("victim.txt"));
    QVERIFY(Build(root.path(), MakeTree({{"victim.txt", "precious"}})));
    QVERIFY(Build(app, MakeTree({{"core.dll", "old"}})));
    QVERIFY(Build(staging, MakeTree({{"core.dll", "new"}})));
    const QString target = app + QStringLiteral("/core.dll");
    // The victim lies beside the application folder and not in it, so a change to it can come only
    // through this link.
    QVERIFY(QFile::link(victim,
                        newSide ? Installer::NewSideName(target) : Installer::OldSideName(target)));

    const Installer::Result result = Installer::Install(staging, app);
    QVERIFY2(result.ok, qPrintable(result.error));
    QCOMPARE(ReadFile(victim), QByteArray("precious"));
    // The link itself must be gone too: core.dll is the one entry left, and it holds the new
    // content.
    QCOMPARE(Snapshot(app), MakeTree({{"core.dll", "new"}}));
}

// A folder link made by the installation's owner is a folder to the swap.
void TestInstaller::folderLinkFollowed()
{
#ifdef Q_OS_WIN
    QSKIP("QFile::link makes a shortcut, not a link, on Windows");
#endif
    QTemporaryDir root;
    QVERIFY(root.isValid());
    const QString app = root.filePath(QStringLiteral("app"));
    const QString data = root.filePath(QStringLiteral("data-elsewhere"));
    const QString staging = root.filePath(QStringLiteral("staging"));
    QVERIFY(Build(data, MakeTree({{"level.map", "old map"}, {"save.dat", "user's"}})));
    QVERIFY(Build(app, MakeTree({{"core.dll", "old"}})));
    // The staged path data/level.map passes through this link. Install goes through it, whereas
    // the repair and the removal of dropped files refuse paths behind a link.
    QVERIFY(QFile::link(data, app + QStringLiteral("/data")));
    QVERIFY(Build(staging, MakeTree({{"data/level.map", "new map"}, {"core.dll", "new"}})));

    const Installer::Result result = Installer::Install(staging, app);
    QVERIFY2(result.ok, qPrintable(result.error));
    // The link must still be a link: replacing it with a real folder would cut the installation
    // off from save.dat and whatever else lies behind it. The snapshot after this also shows that
    // no side file stays in the linked folder.
    QVERIFY(QFileInfo(app + QStringLiteral("/data")).isSymLink());
    QCOMPARE(Snapshot(data), MakeTree({{"level.map", "new map"}, {"save.dat", "user's"}}));
    QCOMPARE(ReadFile(app + QStringLiteral("/core.dll")), QByteArray("new"));
}

// A replaced file keeps its permission bits but the executable ones, which the staged file
// brings (the fetch stage sets them as the list says): an executable stays executable when
// staged so, and a private file stays private.
void TestInstaller::modesKept()
{
#ifdef Q_OS_WIN
    QSKIP("Unix permission bits; Windows keeps the read-only and hidden attributes instead");
#endif
    QTemporaryDir root;
    QVERIFY(root.isValid());
    const QString app = root.filePath(QStringLiteral("app"));
    const QString staging = root.filePath(QStringLiteral("staging"));
    QVERIFY(Build(app, MakeTree({{"run.sh", "#!/bin/sh\nold\n"},
                                 {"secret.cfg", "old"},
                                 {"demoted.sh", "old"},
                                 {"promoted.sh", "old"}})));
    QVERIFY(Build(staging, MakeTree({{"run.sh", "#!/bin/sh\nnew\n"},
                                     {"secret.cfg", "new"},
                                     {"demoted.sh", "new"},
                                     {"promoted.sh", "new"},
                                     {"added.txt", "a"}})));
    // On Unix Qt reports a file's owner bits a second time as those of the current user, so the
    // values compared below need the Owner and the User flags.
    const QFile::Permissions readable = QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser |
                                        QFile::WriteUser | QFile::ReadGroup | QFile::ReadOther;
    const QFile::Permissions ownerRuns = QFile::ExeOwner | QFile::ExeUser;
    const QFile::Permissions allRun = ownerRuns | QFile::ExeGroup | QFile::ExeOther;
    const QFile::Permissions ownerOnly =
        QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser;
    // The four files cover the combinations. run.sh can be run before and after; secret.cfg is
    // private while its staged copy is readable to others; demoted.sh loses its executable bits;
    // promoted.sh gains them for its owner alone, just as staged.
    QVERIFY(QFile::setPermissions(app + QStringLiteral("/run.sh"), readable | allRun));
    QVERIFY(QFile::setPermissions(app + QStringLiteral("/secret.cfg"), ownerOnly));
    QVERIFY(QFile::setPermissions(app + QStringLiteral("/demoted.sh"), readable | allRun));
    QVERIFY(QFile::setPermissions(app + QStringLiteral("/promoted.sh"), readable));
    QVERIFY(QFile::setPermissions(staging + QStringLiteral("/run.sh"), readable | allRun));
    QVERIFY(QFile::setPermissions(staging + QStringLiteral("/secret.cfg"), readable));
    QVERIFY(QFile::setPermissions(staging + QStringLiteral("/demoted.sh"), readable));
    QVERIFY(QFile::setPermissions(staging + QStringLiteral("/promoted.sh"), readable | ownerRuns));
    // Read before the install, because the staged file is renamed away by it. A new file has no
    // older mode to keep and must arrive with this one.
    const QFile::Permissions defaultMode =
        QFileInfo(staging + QStringLiteral("/added.txt")).permissions();

    const Installer::Result result = Installer::Install(staging, app);
    QVERIFY2(result.ok, qPrintable(result.error));
    QCOMPARE(QFileInfo(app + QStringLiteral("/run.sh")).permissions(), readable | allRun);
    QCOMPARE(QFileInfo(app + QStringLiteral("/secret.cfg")).permissions(), ownerOnly);
    QCOMPARE(QFileInfo(app + QStringLiteral("/demoted.sh")).permissions(), readable);
    QCOMPARE(QFileInfo(app + QStringLiteral("/promoted.sh")).permissions(), readable | ownerRuns);
    QCOMPARE(QFileInfo(app + QStringLiteral("/added.txt")).permissions(), defaultMode);
    QCOMPARE(ReadFile(app + QStringLiteral("/run.sh")), QByteArray("#!/bin/sh\nnew\n"));
}

// The modes are octal, as chmod takes them. With a mark, x is added wherever r is set: 0644
// becomes 0755, 0640 becomes 0750 and 0600 becomes 0700. For a replaced file the read and write
// bits come from the old file, for a new one from the staged file.
void TestInstaller::executableBits_data()
{
    QTest::addColumn<int>("installedMode"); // of the file replaced; 0: the file is new
    QTest::addColumn<int>("stagedMode");    // as the fetch left the staged file
    QTest::addColumn<bool>("marked");       // the list marks the file executable
    QTest::addColumn<bool>("listMarks");    // the list marks some file
    QTest::addColumn<int>("expected");      // of the installed file

    QTest::newRow("new, marked") << 0 << 0644 << true << true << 0755;
    QTest::newRow("new, marked, private") << 0 << 0600 << true << true << 0700;
    QTest::newRow("new, marked, group may read") << 0 << 0640 << true << true << 0750;
    QTest::newRow("new, not marked") << 0 << 0755 << false << true << 0644;
    QTest::newRow("new, from a list that marks none") << 0 << 0755 << false << false << 0644;
    QTest::newRow("replaced, marked") << 0644 << 0644 << true << true << 0755;
    // The old mode 0600 decides who may read, not the staged 0644, so the result is 0700 and a
    // private program does not become public.
    QTest::newRow("replaced, marked, the old one private") << 0600 << 0644 << true << true << 0700;
    QTest::newRow("replaced, marked, already a program") << 0755 << 0644 << true << true << 0755;
    // Since the list marks other files, a missing mark is a statement: this file is not a program
    // and loses its x bits.
    QTest::newRow("replaced, not marked") << 0755 << 0644 << false << true << 0644;
    // A list without any marks says nothing about programs, so the old file's 0750 is kept as it
    // was.
    QTest::newRow("replaced, from a list that marks none")
        << 0750 << 0644 << false << false << 0750;
    QTest::newRow("replaced, from a list that marks none, no program")
        << 0640 << 0755 << false << false << 0640;
}

// The executable bits as the fetch stage sets them on a staged file, through the swap: the mark
// gives x to whoever may read, nothing else of the staged file's mode reaches a replaced one.
void TestInstaller::executableBits()
{
#ifdef Q_OS_WIN
    QSKIP("Windows files have no executable bits");
#else
    QFETCH(int, installedMode);
    QFETCH(int, stagedMode);
    QFETCH(bool, marked);
    QFETCH(bool, listMarks);
    QFETCH(int, expected);

    QTemporaryDir root;
    QVERIFY(root.isValid());
    const QString app = root.filePath(QStringLiteral("app"));
    const QString staging = root.filePath(QStringLiteral("staging"));
    // A new file still needs an installation folder to go into, since Install fails without one;
    // other.txt is there to create it.
    QVERIFY(Build(app, installedMode == 0 ? MakeTree({{"other.txt", "x"}})
                                          : MakeTree({{"bin/run", "old"}})));
    QVERIFY(Build(staging, MakeTree({{"bin/run", "new"}})));
    const QByteArray target = QFile::encodeName(app + QStringLiteral("/bin/run"));
    const QByteArray staged = QFile::encodeName(staging + QStringLiteral("/bin/run"));
    if (installedMode != 0)
        QCOMPARE(::chmod(target.constData(), mode_t(installedMode)), 0);
    // chmod sets the bits exactly, whereas the mode a file is created with is narrowed by the
    // umask of whoever runs the test.
    QCOMPARE(::chmod(staged.constData(), mode_t(stagedMode)), 0);

    // Stage has to run before Install, because it sets the bits of the staged file that the swap
    // then brings along. It also gets the installed path, since the result may depend on the old
    // file's mode. An empty string means success.
    QCOMPARE(ExecutableBit::Stage(staging + QStringLiteral("/bin/run"),
                                  app + QStringLiteral("/bin/run"), marked, listMarks),
             QString());
    const Installer::Result result = Installer::Install(staging, app);
    QVERIFY2(result.ok, qPrintable(result.error));
    // The keyword struct is needed because a function of the same name exists. The mask below
    // drops the file type from st_mode, and octal text makes a failure readable as a mode.
    struct stat status;
    QCOMPARE(::stat(target.constData(), &status), 0);
    QCOMPARE(QString::number(status.st_mode & 07777, 8), QString::number(expected, 8));
    // An unmarked file must not count as lacking the bit either, or a check of the finished
    // installation would go on finding work.
    QCOMPARE(ExecutableBit::Missing(app + QStringLiteral("/bin/run"), marked), false);
    QCOMPARE(ReadFile(app + QStringLiteral("/bin/run")), QByteArray("new"));
#endif
}

// A path is the updater's own when one of its parts begins with the prefix, after dot parts,
// doubled slashes and backslashes have been seen through. The prefix has to stand at the start of
// a part: my.tarvonix-state is an ordinary name.
void TestInstaller::ownNames_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("own");
    QTest::newRow("state") << QStringLiteral(".tarvonix-state") << true;
    QTest::newRow("state behind a dot folder, backslash")
        << QStringLiteral(".\\.tarvonix-state") << true;
    QTest::newRow("state behind a doubled slash") << QStringLiteral(".//.tarvonix-state") << true;
    QTest::newRow("longer name of ours") << QStringLiteral(".tarvonix-state2") << true;
    QTest::newRow("without the dot") << QStringLiteral("tarvonix-state") << false;
    QTest::newRow("empty") << QString() << false;
    QTest::newRow("journal") << QStringLiteral(".tarvonix-journal") << true;
    QTest::newRow("in the staging folder") << QStringLiteral(".tarvonix-staging/a.dll") << true;
    QTest::newRow("side name in a sub-folder")
        << QStringLiteral("bin/.tarvonix-new.core.dll") << true;
    QTest::newRow("behind a dot folder") << QStringLiteral("./.tarvonix-lock") << true;
    QTest::newRow("backslash") << QStringLiteral("bin\\.tarvonix-old.x") << true;
    QTest::newRow("hidden but not ours") << QStringLiteral(".config/app.ini") << false;
    QTest::newRow("marker inside a name") << QStringLiteral("my.tarvonix-state") << false;
    QTest::newRow("plain") << QStringLiteral("bin/core.dll") << false;
    // The publisher's keys travel with a release, at the top only and under that name only.
    QTest::newRow("the installation's key file") << QStringLiteral(".tarvonix-keys") << false;
    QTest::newRow("key file behind a dot folder") << QStringLiteral("./.tarvonix-keys") << true;
    QTest::newRow("key file in a sub-folder") << QStringLiteral("bin/.tarvonix-keys") << true;
    QTest::newRow("below a folder of the key file's name")
        << QStringLiteral(".tarvonix-keys/a.pem") << true;
    QTest::newRow("longer than the key file's name") << QStringLiteral(".tarvonix-keys2") << true;
#ifdef Q_OS_WIN
    QTest::newRow("other letter case") << QStringLiteral(".TARVONIX-STATE") << true;
#endif
}

void TestInstaller::ownNames()
{
    QFETCH(QString, path);
    QFETCH(bool, own);
    QCOMPARE(Installer::IsOwnName(path), own);
}

// "dropped" holds the content the previous list recorded and "installed" what is really on disk; a
// file goes only if the two agree. "removed" and "kept" are compared in order, and a path may
// appear in neither.
void TestInstaller::removals_data()
{
    QTest::addColumn<Tree>("installed");
    QTest::addColumn<Tree>("staged");
    QTest::addColumn<Tree>("dropped"); // as the previous list gave them
    QTest::addColumn<Tree>("expected");
    QTest::addColumn<QStringList>("removed");
    QTest::addColumn<QStringList>("kept"); // the lines, in order

    const QString changed = QStringLiteral("Kept %1: it changed since it was installed");
    QTest::newRow("dropped and unchanged")
        << MakeTree({{"keep.txt", "k"}, {"old.txt", "old"}}) << Tree()
        << MakeTree({{"old.txt", "old"}}) << MakeTree({{"keep.txt", "k"}}) << QStringList{"old.txt"}
        << QStringList();
    // "mine" and "orig" are both 4 bytes long, so the size agrees and only the digest shows the
    // user's edit.
    QTest::newRow("dropped and edited, same size")
        << MakeTree({{"keep.txt", "k"}, {"docs/notes.txt", "mine"}}) << Tree()
        << MakeTree({{"docs/notes.txt", "orig"}})
        << MakeTree({{"keep.txt", "k"}, {"docs/notes.txt", "mine"}}) << QStringList()
        << QStringList{changed.arg(QDir::toNativeSeparators(QStringLiteral("docs/notes.txt")))};
    QTest::newRow("dropped and edited, other size")
        << MakeTree({{"old.txt", "old, and a user's line"}}) << Tree()
        << MakeTree({{"old.txt", "old"}}) << MakeTree({{"old.txt", "old, and a user's line"}})
        << QStringList() << QStringList{changed.arg(QStringLiteral("old.txt"))};
    // A file that is already gone is no change worth a line: it is reported neither as removed nor
    // as kept.
    QTest::newRow("dropped, gone already")
        << MakeTree({{"keep.txt", "k"}}) << Tree() << MakeTree({{"old.txt", "old"}})
        << MakeTree({{"keep.txt", "k"}}) << QStringList() << QStringList();
    QTest::newRow("a folder left empty")
        << MakeTree({{"keep.txt", "k"}, {"gone/deep/x.txt", "x"}}) << Tree()
        << MakeTree({{"gone/deep/x.txt", "x"}}) << MakeTree({{"keep.txt", "k"}})
        << QStringList{"gone/deep/x.txt"} << QStringList();
    QTest::newRow("a folder with another file")
        << MakeTree({{"shared/a.txt", "a"}, {"shared/b.txt", "b"}}) << Tree()
        << MakeTree({{"shared/b.txt", "b"}}) << MakeTree({{"shared/a.txt", "a"}})
        << QStringList{"shared/b.txt"} << QStringList();
    // The empty folder gone/mine/ was not emptied by the removal, so it stays, and gone/ has to
    // stay with it.
    QTest::newRow("a folder with a user's empty folder")
        << MakeTree({{"gone/x.txt", "x"}, {"gone/mine/", ""}}) << Tree()
        << MakeTree({{"gone/x.txt", "x"}}) << MakeTree({{"gone/mine/", ""}})
        << QStringList{"gone/x.txt"} << QStringList();
    // sub/ loses its one old file but gets a new one in the same swap, so it must not be taken for
    // a folder left empty.
    QTest::newRow("a folder a new file goes into")
        << MakeTree({{"sub/old.txt", "o"}}) << MakeTree({{"sub/new.txt", "n"}})
        << MakeTree({{"sub/old.txt", "o"}}) << MakeTree({{"sub/new.txt", "n"}})
        << QStringList{"sub/old.txt"} << QStringList();
    QTest::newRow("replaced and dropped in one swap")
        << MakeTree({{"core.dll", "old core"}, {"a.txt", "a"}, {"b/c.txt", "c"}})
        << MakeTree({{"core.dll", "new core"}}) << MakeTree({{"a.txt", "a"}, {"b/c.txt", "c"}})
        << MakeTree({{"core.dll", "new core"}}) << QStringList{"a.txt", "b/c.txt"} << QStringList();
    // The path is both staged and dropped. The staged file wins: it replaces the old one, and the
    // path is not reported as removed.
    QTest::newRow("installed again by the release")
        << MakeTree({{"a.txt", "old a"}}) << MakeTree({{"a.txt", "new a"}})
        << MakeTree({{"a.txt", "old a"}}) << MakeTree({{"a.txt", "new a"}}) << QStringList()
        << QStringList();
    QTest::newRow("a folder where the file was")
        << MakeTree({{"old.txt/inner.txt", "i"}}) << Tree() << MakeTree({{"old.txt", "old"}})
        << MakeTree({{"old.txt/inner.txt", "i"}}) << QStringList()
        << QStringList{"Kept old.txt: it is not a file"};
    // The contents match the record exactly and the files still stay, without a line: a list
    // cannot have the updater's own files deleted.
    QTest::newRow("a name of the updater's own")
        << MakeTree({{".tarvonix-state", "s"}, {"sub/.tarvonix-old.x", "x"}}) << Tree()
        << MakeTree({{".tarvonix-state", "s"}, {"sub/.tarvonix-old.x", "x"}})
        << MakeTree({{".tarvonix-state", "s"}, {"sub/.tarvonix-old.x", "x"}}) << QStringList()
        << QStringList();
}

// A dropped file goes only when it is still exactly what the previous list named; the folders
// it leaves empty go with it, and nothing else.
void TestInstaller::removals()
{
    QFETCH(Tree, installed);
    QFETCH(Tree, staged);
    QFETCH(Tree, dropped);
    QFETCH(Tree, expected);
    QFETCH(QStringList, removed);
    QFETCH(QStringList, kept);
    QTemporaryDir root;
    QVERIFY(root.isValid());
    const QString app = root.filePath(QStringLiteral("app"));
    const QString staging = root.filePath(QStringLiteral("staging"));
    QVERIFY(Build(app, installed));
    QVERIFY(Build(staging, staged));

    // No digests are given for staged files here; those of the dropped files come with
    // DroppedFiles.
    const Installer::Result result = Installer::Install(staging, app, {}, DroppedFiles(dropped));

    QVERIFY2(result.ok, qPrintable(result.error));
    QCOMPARE(result.removed, removed);
    QCOMPARE(result.kept, kept);
    const Tree after = Snapshot(app);
    QCOMPARE(after.keys(), WithFolders(expected).keys());
    QCOMPARE(after, WithFolders(expected));
}

// The expected line names the link by its path from the installation folder, so a link below sub/
// is shown as sub/lnk and not as lnk.
void TestInstaller::removalsNeverFollowLinks_data()
{
    QTest::addColumn<QString>("link");    // made in the installation, to outside
    QTest::addColumn<QString>("dropped"); // the path the previous list named
    QTest::addColumn<QString>("kept");
    QTest::newRow("the file is a link") << QStringLiteral("old.txt") << QStringLiteral("old.txt")
                                        << QStringLiteral("Kept old.txt: it is a link");
    QTest::newRow("behind a folder link")
        << QStringLiteral("lnk") << QStringLiteral("lnk/victim.txt")
        << QStringLiteral("Kept lnk/victim.txt: it lies behind a link, lnk");
    QTest::newRow("behind a deeper folder link")
        << QStringLiteral("sub/lnk") << QStringLiteral("sub/lnk/victim.txt")
        << QStringLiteral("Kept sub/lnk/victim.txt: it lies behind a link, sub/lnk");
}

// A link in the installation, to the file the list named or to a folder holding it: the
// file outside stays, and so does the link.
void TestInstaller::removalsNeverFollowLinks()
{
    QFETCH(QString, link);
    QFETCH(QString, dropped);
    QFETCH(QString, kept);
#ifdef Q_OS_WIN
    QSKIP("QFile::link makes a shortcut, not a link, on Windows");
#endif
    QTemporaryDir root;
    QVERIFY(root.isValid());
    const QString app = root.filePath(QStringLiteral("app"));
    const QString outside = root.filePath(QStringLiteral("outside"));
    QVERIFY(Build(outside, MakeTree({{"victim.txt", "precious"}})));
    QVERIFY(Build(app, MakeTree({{"sub/keep.txt", "k"}})));
    // With the link old.txt the dropped path is the link itself, so it points at the file; with
    // lnk the dropped path goes on below "lnk/", so it points at the folder.
    const bool toFile = !dropped.contains(link + QLatin1Char('/'));
    QVERIFY(QFile::link(toFile ? outside + QStringLiteral("/victim.txt") : outside,
                        app + QLatin1Char('/') + link));
    const Tree before = Snapshot(root.path());

    // The staging folder is never made here, yet the kept line is expected: dropped files are
    // dealt with even when nothing is staged. The recorded content is exactly the victim's, so
    // only the link keeps it from being removed.
    const Installer::Result result =
        Installer::Install(root.filePath(QStringLiteral("staging")), app, {},
                           DroppedFiles(MakeTree({{dropped.toUtf8().constData(), "precious"}})));

    QVERIFY2(result.ok, qPrintable(result.error));
    QVERIFY(result.removed.isEmpty());
    QCOMPARE(result.kept, QStringList{kept});
    // The snapshot covers the common parent, so the file outside is compared along with the
    // installation.
    QCOMPARE(Snapshot(root.path()), before);
    QVERIFY(QFileInfo(app + QLatin1Char('/') + link).isSymLink());
}

// A dropped file set aside when a later step of the swap fails comes back with the rest.
void TestInstaller::removalUndoneWhenTheSwapFails()
{
    QTemporaryDir root;
    QVERIFY(root.isValid());
    const QString app = root.filePath(QStringLiteral("app"));
    const QString staging = root.filePath(QStringLiteral("staging"));
    const Tree before =
        WithFolders(MakeTree({{"a.txt", "old a"}, {"gone/x.txt", "x"}, {"gone/y.txt", "y"}}));
    QVERIFY(Build(app, before));
    QVERIFY(Build(staging, MakeTree({{"a.txt", "new a"}})));
    static QString s_blocker;
    s_blocker = Installer::OldSideName(app + QStringLiteral("/gone/y.txt")) + QStringLiteral("/x");
    // Once x.txt is set aside, a folder appears where y.txt is to go.
    FaultPoint::SetHook([](const char *point, int index) {
        // Files set aside are counted on from those placed: a.txt is 1 and gone/x.txt is 2, so
        // gone/y.txt comes next and finds the folder at its old side name.
        if (QByteArray(point) == "placed" && index == 2)
            QVERIFY(Build(QFileInfo(s_blocker).path(), MakeTree({{"x", "in the way"}})));
    });
    const Installer::Result result = Installer::Install(
        staging, app, {}, DroppedFiles(MakeTree({{"gone/x.txt", "x"}, {"gone/y.txt", "y"}})));
    FaultPoint::SetHook(nullptr);

    QVERIFY(!result.ok);
    // For a dropped file the error says "cannot remove"; a file that was to be replaced is
    // reported with "cannot replace".
    QVERIFY2(result.error.startsWith(QStringLiteral("cannot remove ") +
                                     QDir::toNativeSeparators(app + QStringLiteral("/gone/y.txt"))),
             qPrintable(result.error));
    // x.txt had already been set aside, but it was put back, so it must not be reported as
    // removed.
    QVERIFY(result.removed.isEmpty());
    QVERIFY(QDir(QFileInfo(s_blocker).path()).removeRecursively());
    QCOMPARE(Snapshot(app), before);
    QVERIFY(!QFileInfo::exists(app + QStringLiteral("/.tarvonix-journal")));
}

void TestInstaller::leftoverRemovalFinished_data()
{
    QTest::addColumn<QByteArray>("setAside"); // what stands at the dropped file's old side name
    // Both contents have 7 bytes, so the recorded size fits either one and the digest has to tell
    // them apart.
    QTest::addColumn<bool>("repaired");
    QTest::newRow("the file the swap set aside") << QByteArray("dropped") << true;
    QTest::newRow("another file at its side name") << QByteArray("planted") << false;
}

// A removal a program kept from finishing (Windows does not remove a file in use) is
// finished by a later start: the copy set aside goes, then the folders it kept from going;
// a file at that name that is not the recorded one stops the repair, and nothing is touched.
void TestInstaller::leftoverRemovalFinished()
{
    QFETCH(QByteArray, setAside);
    QFETCH(bool, repaired);
    QTemporaryDir root;
    QVERIFY(root.isValid());
    const QString app = root.filePath(QStringLiteral("app"));
    QVERIFY(Build(app, MakeTree({{"keep.txt", "k"}})));
    const QString old = Installer::OldSideName(app + QStringLiteral("/gone/deep/x.txt"));
    QVERIFY(WriteFile(old, setAside));
    // The journal is put together by hand in the state a finished swap leaves: the file is
    // recorded with the digest of "dropped", whatever really lies at its side name.
    CJournal done;
    done.state = CJournal::State::Done;
    done.removed << Dropped(QStringLiteral("gone/deep/x.txt"), "dropped");
    // The deeper folder comes first, because a folder can be removed only when it is empty and
    // gone/ still holds deep/.
    done.emptied << QStringLiteral("gone/deep") << QStringLiteral("gone");
    // Save returns the text of an error, so an empty string means that the journal was written.
    QVERIFY(done.Save(app).isEmpty());
    const Tree before = Snapshot(app);

    const Installer::Recovery recovery = Installer::Recover(app);

    QCOMPARE(recovery.ok, repaired);
    if (!repaired) {
        QVERIFY2(recovery.error.contains(QDir::toNativeSeparators(
                     QStringLiteral("gone/deep/.tarvonix-old.x.txt is not the file the upgrade "
                                    "removes"))),
                 qPrintable(recovery.error));
        // The journal is in the snapshot as well, so it must still be there after a refused
        // repair.
        QCOMPARE(Snapshot(app), before);
        return;
    }
    QCOMPARE(recovery.repaired, QStringLiteral("Removed 1 old files an earlier upgrade left"));
    // The side file, both folders and the journal are gone, and just the unrelated file is left.
    QCOMPARE(Snapshot(app), MakeTree({{"keep.txt", "k"}}));
}

// Starts the tests with a QCoreApplication, so they run without a display. The include that
// follows brings in the code moc generates for the class, which is needed because Q_OBJECT is used
// in a source file and not in a header.
QTEST_GUILESS_MAIN(TestInstaller)
#include "tst_installer.moc"
