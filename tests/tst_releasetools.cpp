/*
 * Checks how a release folder becomes a sorted listing, a file list or a set of installer lines.
 * Tests build a small tree from short item strings in a temporary folder, call ReleaseTools on it
 * and compare the written bytes, the returned result and the debug log with text worked out by
 * hand or by a second, plainer method. The order inside a test matters: the tree comes first, then
 * the guard that unlocks folders, then the current directory, and the log capture last before the
 * call. One test starts the built program as a process to check the same output from outside.
 */
#include "CompressedForms.h"
#include "TestFiles.h"
#include "listformat/ChunkMap.h"
#include "listformat/FileList.h"
#include "tools/ReleaseTools.h"

#include <QtTest>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QMap>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#ifdef Q_OS_UNIX
#include <tuple>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

constexpr auto kReleaseName = "pkg";
// Both limits are in milliseconds, as the QProcess wait calls take them: 30 seconds to start, two
// minutes to run. The start limit also bounds the wait after a kill.
constexpr int kProcessStartMs = 30000;
constexpr int kProcessRunMs = 120000;
// Placeholders used in data rows, because rows are built before the temporary folder exists.
// WithRoot puts the real path in once the test has made it.
constexpr auto kTreeRoot = "<root>";
constexpr auto kTreeRootBackslashed = "<rootbs>"; // without its drive, as below {app}

// Tree items: "a/b.txt" a file holding its own path, "a/b.txt|512" a file of 512 bytes (zeros),
// "dir/" a folder, "link:name>target" a symbolic link, "fifo:name" a named pipe,
// "locked:name/" a folder nobody but root may read.
constexpr auto kLinkTag = "link:";
constexpr auto kFifoTag = "fifo:";
constexpr auto kLockedTag = "locked:";

// Eight files, of which seven are listed: LICENSE has no "." and is left out. The order here is
// arbitrary, since the listing sorts by itself. The sizes all differ, so a size written beside the
// wrong name shows up in the comparison.
const QStringList kWorkedExample = {
    QStringLiteral("app.exe|512"),        QStringLiteral("core.dll|960"),
    QStringLiteral("Corvane.exe|640"),    QStringLiteral("CorvaneAdmin.exe|704"),
    QStringLiteral("LICENSE|11"),         QStringLiteral("data/levels/one.map|300"),
    QStringLiteral("data/Readme.txt|17"), QStringLiteral("plugins/net.dll|205")};

// The listing gives app.exe, core.dll, Corvane.exe, CorvaneAdmin.exe, data, plugins. Moving
// Corvane.exe to the front and then CorvaneAdmin.exe to the front leaves CorvaneAdmin.exe first
// and Corvane.exe second, with the rest in listing order. Paths are relative to the release folder
// and lines end in CR LF, because the comparison is made on raw bytes.
constexpr auto kWorkedListFile = "Ver=1.1.1\r\n"
                                 "+=CorvaneAdmin.exe=704\r\n"
                                 "+=Corvane.exe=640\r\n"
                                 "+=app.exe=512\r\n"
                                 "+=core.dll=960\r\n"
                                 "+=data/levels/one.map=300\r\n"
                                 "+=data/Readme.txt=17\r\n"
                                 "+=plugins/net.dll=205\r\n";

// One line per entry in the order of the written list, then the count. The quotation marks belong
// to the logged text, so they are part of what is compared.
const QStringList kWorkedListLog = {QStringLiteral("\"CorvaneAdmin.exe=704\""),
                                    QStringLiteral("\"Corvane.exe=640\""),
                                    QStringLiteral("\"app.exe=512\""),
                                    QStringLiteral("\"core.dll=960\""),
                                    QStringLiteral("\"data/levels/one.map=300\""),
                                    QStringLiteral("\"data/Readme.txt=17\""),
                                    QStringLiteral("\"plugins/net.dll=205\""),
                                    QStringLiteral("\"Files found: 7\"")};

// What the writers log for an entry they leave out, as the listing names it.
QString LeftOutLine(const QString &listedPath, const char *why)
{
    // Only the path gets native separators, the reason is appended as it stands. On Windows
    // "./LICENSE" becomes ".\LICENSE", elsewhere it stays unchanged.
    return QStringLiteral("Left out ") + QDir::toNativeSeparators(listedPath) + QLatin1String(why);
}

// Starts with the colon because LeftOutLine appends it directly to the path.
constexpr auto kNoDot = ": its name has no \".\" (--all-files lists it)";

QString Utf8(const char *text)
{
    return QString::fromUtf8(text);
}

bool WriteBytes(const QString &path, const QByteArray &bytes)
{
    // Opening with WriteOnly truncates a file that is already there, so the result holds just
    // these bytes. A short write counts as a failure.
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

QByteArray ReadBytes(const QString &path)
{
    // A file that is missing or cannot be opened gives the same empty array as an empty file.
    // Where empty content is expected, the caller has to check separately that the file exists, as
    // nothingListed does.
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool MakeFile(const QString &root, const QString &item)
{
    // The last "|" separates the name from the size. "core.dll|960" gives core.dll with 960 bytes,
    // while "tools/Corvane.exe" has no size and holds its own 17-byte path, so its size can be
    // counted from the name.
    const int bar = item.lastIndexOf(QLatin1Char('|'));
    const QString relative = bar < 0 ? item : item.left(bar);
    const QString path = root + QLatin1Char('/') + relative;
    // Parent folders are made on demand, so a tree need not list "data/levels/" before
    // "data/levels/one.map".
    if (!QDir().mkpath(QFileInfo(path).path()))
        return false;
    if (bar < 0)
        return WriteBytes(path, relative.toUtf8());
    // Only the size counts; a large one stays sparse.
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.resize(item.mid(bar + 1).toLongLong());
}

// Builds the items below root; folders to lock are locked last, after their contents exist.
bool MakeTree(const QString &root, const QStringList &items, QStringList *locked)
{
    // The root is made even for an empty item list. Link and pipe items depend on it, since they
    // do not create parent folders of their own.
    if (!QDir().mkpath(root))
        return false;
    // Locking is put off until all the items are made. "locked:secret/" may then stand before or
    // after "secret/in.txt" in the tree, while locking at once would stop later files from being
    // created inside.
    QStringList toLock;
    for (const QString &item : items) {
        bool ok = true;
        if (item.startsWith(QLatin1String(kLinkTag))) {
            // The part before ">" is the link's name below root, the part after it is the target
            // and is passed on unchanged. An item without exactly one ">" makes the whole tree
            // fail.
            const QStringList parts = item.mid(int(qstrlen(kLinkTag))).split(QLatin1Char('>'));
            ok = parts.size() == 2 &&
                 QFile::link(parts.at(1), root + QLatin1Char('/') + parts.at(0));
        } else if (item.startsWith(QLatin1String(kFifoTag))) {
#ifdef Q_OS_UNIX
            // On systems other than Unix the item is passed over and still counts as made, so rows
            // that need a pipe are compiled for Unix only.
            const QString path = root + QLatin1Char('/') + item.mid(int(qstrlen(kFifoTag)));
            ok = ::mkfifo(QFile::encodeName(path).constData(), 0644) == 0;
#endif
        } else if (item.startsWith(QLatin1String(kLockedTag))) {
            const QString path = root + QLatin1Char('/') + item.mid(int(qstrlen(kLockedTag)));
            ok = QDir().mkpath(path);
            toLock.append(path);
        } else if (item.endsWith(QLatin1Char('/'))) {
            ok = QDir().mkpath(root + QLatin1Char('/') + item);
        } else {
            ok = MakeFile(root, item);
        }
        if (!ok)
            return false;
    }
    for (const QString &path : toLock) {
        // Removes all permission bits. Each path is reported only after its lock succeeded, so if
        // a later one fails the caller still learns which folders need their permissions back. A
        // tree without locked items may pass nullptr for the list.
        if (!QFile::setPermissions(path, QFileDevice::Permissions()))
            return false;
        if (locked)
            locked->append(path);
    }
    return true;
}

QString Backslashed(const QString &path)
{
    // QString::replace works in place, so a copy is changed and the caller's path keeps its
    // slashes.
    return QString(path).replace(QLatin1Char('/'), QLatin1Char('\\'));
}

QByteArray IssLine(const QString &source, const QString &destDir)
{
    // One installer line exactly as the writer must produce it, including CR LF. Both texts go in
    // as UTF-8, so a name outside ASCII is compared by its bytes.
    return "Source: \"" + source.toUtf8() + "\"; DestDir: \"" + destDir.toUtf8() +
           "\"; Flags: ignoreversion\r\n";
}

// Expected installer lines when the current directory is root, so that destinations start directly
// below {app}. They keep the listing's order: Corvane.exe stays after core.dll, unlike in the file
// list, where it is moved up. Sources keep forward slashes and destinations use backslashes. A
// destination names the folder only, so data/levels/one.map goes to {app}\data\levels.
QByteArray WorkedIssFile(const QString &root)
{
    const QString app = QStringLiteral("{app}");
    return IssLine(root + QStringLiteral("/app.exe"), app) +
           IssLine(root + QStringLiteral("/core.dll"), app) +
           IssLine(root + QStringLiteral("/Corvane.exe"), app) +
           IssLine(root + QStringLiteral("/CorvaneAdmin.exe"), app) +
           IssLine(root + QStringLiteral("/data/levels/one.map"),
                   QStringLiteral("{app}\\data\\levels")) +
           IssLine(root + QStringLiteral("/data/Readme.txt"), QStringLiteral("{app}\\data")) +
           IssLine(root + QStringLiteral("/plugins/net.dll"), QStringLiteral("{app}\\plugins"));
}

QString WithRoot(QString text, const QString &root)
{
    // "C:/tmp/x" is "\tmp\x" below {app}; "/tmp/x" too.
    const QString withoutDrive = root.mid(root.indexOf(QLatin1Char('/')));
    // With root "/tmp/x/pkg", "{app}<rootbs>\data" becomes "{app}\tmp\x\pkg\data" and
    // "<root>/app.exe" becomes "/tmp/x/pkg/app.exe". Text without a placeholder, such as "." or
    // "pkg", comes back unchanged, so callers can pass each cell of a row through here.
    return text.replace(QLatin1String(kTreeRootBackslashed), Backslashed(withoutDrive))
        .replace(QLatin1String(kTreeRoot), root);
}

// Collects the debug messages written while it lives.
class LogCapture
{
public:
    // The handler is installed while m_previous is initialised, before the pointer is set. A
    // message arriving in between finds a null pointer and is dropped.
    LogCapture() : m_previous(qInstallMessageHandler(&LogCapture::Handle)) { s_lines = &m_lines; }
    ~LogCapture()
    {
        // The former handler goes back first and the pointer is cleared afterwards, so no message
        // can reach the list while its object is being destroyed.
        qInstallMessageHandler(m_previous);
        s_lines = nullptr;
    }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;
    const QStringList &lines() const { return m_lines; }

private:
    static void Handle(QtMsgType type, const QMessageLogContext &, const QString &message)
    {
        // Messages of other types are swallowed while a capture lives, they are neither stored nor
        // passed to the former handler.
        if (type == QtDebugMsg && s_lines)
            s_lines->append(message);
    }
    static QStringList *s_lines;
    QStringList m_lines;
    QtMessageHandler m_previous;
};
QStringList *LogCapture::s_lines = nullptr;

// Gives locked folders their permissions back so that the temporary folder can be removed.
// Why a tree cannot be made on Windows; nullptr where it can.
const char *UnixOnly(const QStringList &tree)
{
#ifdef Q_OS_WIN
    // A single link or locked folder is enough to rule out the whole tree. The answer is a string
    // literal, so the caller can hand it to QSKIP without keeping anything alive.
    for (const QString &item : tree) {
        if (item.startsWith(QLatin1String(kLinkTag)))
            return "QFile::link makes a .lnk shortcut on Windows, not a link the file system "
                   "follows";
        if (item.startsWith(QLatin1String(kLockedTag)))
            return "Windows has no permission bits to make a folder unreadable";
    }
#else
    Q_UNUSED(tree)
#endif
    return nullptr;
}

// Gives the owner full access to the listed paths when the scope ends. It has to be declared after
// the QTemporaryDir, so that it is destroyed first and the folder can still be emptied. It copies
// the list, so the paths must be complete when it is built: paths added later are not unlocked.
class Unlock
{
public:
    explicit Unlock(const QStringList &paths) : m_paths(paths) {}
    ~Unlock()
    {
        for (const QString &path : qAsConst(m_paths))
            QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                            QFileDevice::ExeOwner);
    }
    Unlock(const Unlock &) = delete;
    Unlock &operator=(const Unlock &) = delete;

private:
    QStringList m_paths;
};

// The listing done the plain way, one QDir per folder.
QStringList QDirListing(const QString &folder, const QString &nameFilter)
{
    QDir dir(folder);
    dir.setFilter(QDir::Files | QDir::NoSymLinks | QDir::AllDirs | QDir::NoDotAndDotDot);
    QStringList paths;
    const QFileInfoList entries = dir.entryInfoList(QStringList(nameFilter));
    for (const QFileInfo &entry : entries) {
        // A readable folder is replaced by its contents in the same place, so an empty one leaves
        // nothing. A folder that cannot be read is added itself, which is the behaviour the
        // listing must share.
        if (entry.isDir() && entry.isReadable())
            paths += QDirListing(entry.filePath(), nameFilter);
        else
            paths.append(entry.filePath());
    }
    return paths;
}

QStringList EntryNames(const QString &folder)
{
    // Hidden and system entries are included so that a leftover temporary file or a hidden folder
    // cannot go unnoticed. A folder that does not exist gives an empty list, just as an empty one
    // does.
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System |
                                  QDir::NoDotAndDotDot);
}

} // namespace

// Qt Test finds the private slots by name. It runs a slot ending in _data first to fill a table
// and then calls the matching slot once per row, so the names must stay paired. QFETCH looks a
// column up by the name of the local variable, and name and type must agree with the addColumn
// call. Adding a test needs a declaration here as well as its body.
class TestReleaseTools : public QObject
{
    Q_OBJECT

private slots:
    void listFiles_data();
    void listFiles();
    void listingAgreesWithQDir_data();
    void listingAgreesWithQDir();
    void undecodableNameLeftOut();
    void siblingProgramsFirst_data();
    void siblingProgramsFirst();
    void writeListFileWorkedExample_data();
    void writeListFileWorkedExample();
    void writeListFileCases_data();
    void writeListFileCases();
    void writeIssFileWorkedExample();
    void writeIssFileFolders_data();
    void writeIssFileFolders();
    void issDestination_data();
    void issDestination();
    void programsWithoutDot_data();
    void programsWithoutDot();
    void nothingListed_data();
    void nothingListed();
    void olderOutputReplaced_data();
    void olderOutputReplaced();
    void outputCannotBeWritten_data();
    void outputCannotBeWritten();
    void roundTrip();
    void writeHashedList_data();
    void writeHashedList();
    void mapsFolderRefused_data();
    void mapsFolderRefused();
    void writeHashedListUnreadable_data();
    void writeHashedListUnreadable();
    void headlessProgram_data();
    void headlessProgram();
};

// The form column is a keyword that listFiles turns into a folder text and a current directory.
// Expected paths are given relative to the release folder, because their beginning depends on that
// form.
void TestReleaseTools::listFiles_data()
{
    QTest::addColumn<QStringList>("tree");
    QTest::addColumn<QString>("form");
    QTest::addColumn<QStringList>("expected");

    const QStringList example = {
        QStringLiteral("app.exe"),         QStringLiteral("core.dll"),
        QStringLiteral("LICENSE"),         QStringLiteral("data/levels/one.map"),
        QStringLiteral("data/Readme.txt"), QStringLiteral("plugins/net.dll")};
    const QStringList exampleListed = {QStringLiteral("app.exe"), QStringLiteral("core.dll"),
                                       QStringLiteral("data/levels/one.map"),
                                       QStringLiteral("data/Readme.txt"),
                                       QStringLiteral("plugins/net.dll")};

    // The same tree is listed through six spellings of its folder. LICENSE is missing from each
    // result because the filter "*.*" wants a ".".
    for (const char *form :
         {"absolute", "trailing slash", "backslashes", "relative", "dot", "empty"})
        QTest::addRow("worked example, %s", form)
            << example << QString::fromLatin1(form) << exampleListed;

    QTest::newRow("missing folder") << example << QStringLiteral("missing") << QStringList();
    QTest::newRow("path names a file") << example << QStringLiteral("file") << QStringList();
    // A dot inside the name does not help a hidden file, and a hidden folder hides in.txt although
    // that name is an ordinary one.
    QTest::newRow("hidden file and folder")
        << QStringList{QStringLiteral(".hidden.txt"), QStringLiteral(".cache/in.txt"),
                       QStringLiteral("shown.txt")}
        << QStringLiteral("absolute") << QStringList{QStringLiteral("shown.txt")};
    // data/in.txt must appear once. If blink were followed it would turn up a second time as
    // blink/in.txt.
    QTest::newRow("links to a file and a folder are not followed")
        << QStringList{QStringLiteral("real.txt"), QStringLiteral("data/in.txt"),
                       QStringLiteral("link:alink.txt>real.txt"), QStringLiteral("link:blink>data")}
        << QStringLiteral("absolute")
        << QStringList{QStringLiteral("data/in.txt"), QStringLiteral("real.txt")};
#ifdef Q_OS_UNIX
    QTest::newRow("named pipe") << QStringList{QStringLiteral("fifo:pipe.txt"),
                                               QStringLiteral("a.txt")}
                                << QStringLiteral("absolute")
                                << QStringList{QStringLiteral("a.txt")};
#endif
    // Makefile and bin/LICENSE are dropped for lack of a ".", while bin/run.sh shows that the
    // folder bin is entered although its own name has none. A single "." anywhere is enough, even
    // at the end of the name.
    QStringList dotTree = {QStringLiteral("Makefile"),   QStringLiteral("x.y.z"),
                           QStringLiteral("end."),       QStringLiteral("bin/LICENSE"),
                           QStringLiteral("bin/run.sh"), QStringLiteral("build.old/tool.exe")};
    QStringList dotListed = {QStringLiteral("bin/run.sh"), QStringLiteral("build.old/tool.exe"),
                             QStringLiteral("end."), QStringLiteral("x.y.z")};
#ifdef Q_OS_WIN
    // Windows drops a trailing dot from a file name: "end." would be made as "end".
    dotTree.removeAll(QStringLiteral("end."));
    dotListed.removeAll(QStringLiteral("end."));
#endif
    QTest::newRow("dot rule applies to files only")
        << dotTree << QStringLiteral("absolute") << dotListed;
    // Names are compared in lower case: "_" is 0x5F and "b" is 0x62, so a_b.txt comes before
    // aB.txt. With a capital "B", 0x42, the two would change places. The folder alpha takes its
    // place by its own name, between aB.txt and banana.txt.
    QTest::newRow("folder sorted among files, letter case ignored")
        << QStringList{QStringLiteral("Zeta.txt"),   QStringLiteral("alpha/one.txt"),
                       QStringLiteral("Mixed.txt"),  QStringLiteral("banana.txt"),
                       QStringLiteral("Cherry.txt"), QStringLiteral("aB.txt"),
                       QStringLiteral("a_b.txt")}
        << QStringLiteral("absolute")
        << QStringList{QStringLiteral("a_b.txt"),       QStringLiteral("aB.txt"),
                       QStringLiteral("alpha/one.txt"), QStringLiteral("banana.txt"),
                       QStringLiteral("Cherry.txt"),    QStringLiteral("Mixed.txt"),
                       QStringLiteral("Zeta.txt")};
    // The folder "only" does hold files, but one is hidden and the other has no ".", so it counts
    // for as little as the empty one.
    QTest::newRow("empty folders contribute nothing")
        << QStringList{QStringLiteral("empty/"), QStringLiteral("only/.hidden.txt"),
                       QStringLiteral("only/NOTES")}
        << QStringLiteral("absolute") << QStringList();
    // The folder itself stands in the result, without the file inside and although its name has no
    // ".". Dropping it silently would hide from the caller that something could not be listed.
    QTest::newRow("unreadable folder listed as an entry")
        << QStringList{QStringLiteral("open.txt"), QStringLiteral("secret/in.txt"),
                       QStringLiteral("locked:secret/")}
        << QStringLiteral("absolute")
        << QStringList{QStringLiteral("open.txt"), QStringLiteral("secret")};
}

void TestReleaseTools::listFiles()
{
    QFETCH(QStringList, tree);
    QFETCH(QString, form);
    QFETCH(QStringList, expected);

    // Both skips come before anything is created, so a skipped row leaves no locked folder behind.
    if (const char *why = UnixOnly(tree))
        QSKIP(why);
    const bool locks = !tree.filter(QLatin1String(kLockedTag)).isEmpty();
    if (locks && RunningAsRoot())
        QSKIP("root reads every folder, so no folder can be made unreadable");

    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString root = tmp.path() + QLatin1Char('/') + QLatin1String(kReleaseName);
    QStringList locked;
    // The result is kept and checked only after the guard exists. QVERIFY returns from the
    // function on failure, and without the guard a tree locked halfway could not be removed.
    const bool made = MakeTree(root, tree, &locked);
    const Unlock unlock(locked);
    QVERIFY(made);

    // Each form: the folder text, where the process stands, and how the paths begin.
    QString folder = root;
    QString cwd = QDir::currentPath();
    // The default for absolute forms. It also covers the trailing slash and the backslashes: the
    // listing must neither double the slash nor hand backslashes back.
    QString prefix = root + QLatin1Char('/');
    if (form == QLatin1String("trailing slash")) {
        folder = root + QLatin1Char('/');
    } else if (form == QLatin1String("backslashes")) {
        folder = Backslashed(root) + QLatin1Char('\\');
    } else if (form == QLatin1String("relative")) {
        folder = QLatin1String(kReleaseName);
        cwd = tmp.path();
        prefix = folder + QLatin1Char('/');
    } else if (form == QLatin1String("dot") || form == QLatin1String("empty")) {
        // An empty folder text must behave like ".", with paths that begin with "./" in both
        // cases.
        folder = form == QLatin1String("dot") ? QStringLiteral(".") : QString();
        cwd = root;
        prefix = QStringLiteral("./");
    } else if (form == QLatin1String("missing")) {
        folder = root + QStringLiteral("/missing");
    } else if (form == QLatin1String("file")) {
        folder = root + QStringLiteral("/app.exe");
    }
    // For the missing folder and the file the expected list is empty, so the prefix plays no part
    // there.
    for (QString &path : expected)
        path.prepend(prefix);

    // Has to come before the call, because relative folder texts are resolved against the
    // process's current directory.
    const CurrentDir inside(cwd);
    QVERIFY(inside.ok());
    QCOMPARE(ReleaseTools::ListFiles(folder, QStringLiteral("*.*")), expected);
}

void TestReleaseTools::listingAgreesWithQDir_data()
{
    QTest::addColumn<QString>("nameFilter");
    // Beside the two plain patterns, "*.DLL" tests letter case against abc.dll and b.Dll, "a?c.*"
    // a single free character and "[bc]*.txt" a character set.
    for (const char *filter : {"*.*", "*", "*.DLL", "a?c.*", "[bc]*.txt"})
        QTest::newRow(filter) << QString::fromLatin1(filter);
}

void TestReleaseTools::listingAgreesWithQDir()
{
    QFETCH(QString, nameFilter);

    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString root = tmp.path() + QLatin1Char('/') + QLatin1String(kReleaseName);
    // The names probe sorting and matching: capitals, blanks, "=", brackets, "_" and "~", letters
    // outside ASCII, and folders with and without a ".". Names that a list file could not hold are
    // fine here, since only the listing is tested.
    const QStringList tree = {
        QStringLiteral("abc.dll"), QStringLiteral("ABC.txt2"), QStringLiteral("b.Dll"),
        QStringLiteral("Cc.txt"), QStringLiteral("NOTES"), QStringLiteral(".hidden.dll"),
        QStringLiteral("with blank.txt"), QStringLiteral("with=sep.txt"), QStringLiteral("[x].txt"),
        QStringLiteral("_under.txt"), QStringLiteral("~tilde.txt"), Utf8("Ãpfel.txt"),
        Utf8("apfel.txt"), Utf8("Î©mega.dll"), Utf8("zebra.txt"), QStringLiteral("lib/a1c.so"),
        QStringLiteral("lib/sub.d/deep.dll"), QStringLiteral("Lib2/x.txt"),
        QStringLiteral("build.old/b.txt"), QStringLiteral(".git/config.txt"),
        QStringLiteral("empty/"),
#ifdef Q_OS_UNIX
        // Links and pipes are Unix files (see listFiles for links).
        QStringLiteral("link:l.txt>abc.dll"), QStringLiteral("link:ldir>lib"),
        QStringLiteral("link:broken.txt>missing.txt"), QStringLiteral("fifo:pipe.dll"),
#endif
        QStringLiteral("zz.txt")};
    QVERIFY(MakeTree(root, tree, nullptr));

    const QStringList expected = QDirListing(root, nameFilter);
    // Two empty lists would compare equal and prove nothing, so each filter has to find something
    // first.
    QVERIFY(!expected.isEmpty());
    QCOMPARE(ReleaseTools::ListFiles(root, nameFilter), expected);
}

void TestReleaseTools::siblingProgramsFirst_data()
{
    QTest::addColumn<QStringList>("entries");
    QTest::addColumn<QStringList>("expected");

    QTest::newRow("none") << QStringList{QStringLiteral("a"), QStringLiteral("b")}
                          << QStringList{QStringLiteral("a"), QStringLiteral("b")};
    // Followed through: Corvane.exe goes to the front, then tools/CorvaneAdmin.exe in front of it,
    // then Corvane.exe.config in front of both. A name counts wherever it occurs in the path, but
    // only in this letter case, so corvane.exe stays where it was. The entries that are not moved
    // keep their order.
    QTest::newRow("mixed, the one listed last first")
        << QStringList{QStringLiteral("a.dll"),       QStringLiteral("Corvane.exe"),
                       QStringLiteral("b.dll"),       QStringLiteral("tools/CorvaneAdmin.exe"),
                       QStringLiteral("corvane.exe"), QStringLiteral("Corvane.exe.config")}
        << QStringList{QStringLiteral("Corvane.exe.config"),
                       QStringLiteral("tools/CorvaneAdmin.exe"),
                       QStringLiteral("Corvane.exe"),
                       QStringLiteral("a.dll"),
                       QStringLiteral("b.dll"),
                       QStringLiteral("corvane.exe")};
    // The match may lie in a folder name. When each entry goes to the front in turn, the list ends
    // up reversed.
    QTest::newRow("every entry matches: reverse order")
        << QStringList{QStringLiteral("Corvane.exe/a"), QStringLiteral("Corvane.exe/b"),
                       QStringLiteral("Corvane.exe/c")}
        << QStringList{QStringLiteral("Corvane.exe/c"), QStringLiteral("Corvane.exe/b"),
                       QStringLiteral("Corvane.exe/a")};

    // The move-to-front walk itself, on a longer list of mixed entries.
    QStringList walk;
    // Numbers divisible by 7 give 9 entries and the remaining ones divisible by 5 give 10, so 19
    // of the 60 entries match. The last match is x56/CorvaneAdmin.exe, which therefore ends up
    // first.
    for (int i = 0; i < 60; ++i) {
        walk.append(i % 7 == 0   ? QStringLiteral("x%1/CorvaneAdmin.exe").arg(i)
                    : i % 5 == 0 ? QStringLiteral("OldCorvane.exe%1").arg(i)
                                 : QStringLiteral("f%1.dat").arg(i));
    }
    QStringList walked = walk;
    // Moving entry i to the front shifts only the entries before it. The entry at i + 1 stays put,
    // so the walk neither skips one nor visits one twice.
    for (int i = 0; i < walked.size(); ++i) {
        if (walked.at(i).contains(QLatin1String("CorvaneAdmin.exe")) ||
            walked.at(i).contains(QLatin1String("Corvane.exe")))
            walked.move(i, 0);
    }
    QTest::newRow("same as moving each match to the front") << walk << walked;
}

void TestReleaseTools::siblingProgramsFirst()
{
    QFETCH(QStringList, entries);
    QFETCH(QStringList, expected);
    QCOMPARE(ReleaseTools::SiblingProgramsFirst(entries), expected);
}

// Each spelling of the folder must give the same bytes and the same entry log, because the list
// holds paths relative to the release folder. Only the left-out line depends on the spelling, so
// the test builds that one itself.
void TestReleaseTools::writeListFileWorkedExample_data()
{
    QTest::addColumn<QString>("form");
    QTest::addColumn<QByteArray>("expected");
    QTest::addColumn<QStringList>("log");

    const QByteArray worked(kWorkedListFile);
    for (const char *form : {"absolute", "trailing slash", "backslashes", "relative", "dot"})
        QTest::addRow("%s", form) << QString::fromLatin1(form) << worked << kWorkedListLog;
    // An empty text names the current folder, as "." does: the paths are relative to it.
    QTest::newRow("empty text") << QString() << worked << kWorkedListLog;
}

void TestReleaseTools::writeListFileWorkedExample()
{
    QFETCH(QString, form);
    QFETCH(QByteArray, expected);
    QFETCH(QStringList, log);

    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString root = tmp.path() + QLatin1Char('/') + QLatin1String(kReleaseName);
    QVERIFY(MakeTree(root, kWorkedExample, nullptr));
    // The output lies beside the release folder rather than in it, so it cannot become part of
    // what is listed.
    const QString output = tmp.path() + QStringLiteral("/filelist.txt");

    QString folder = root;
    QString cwd = QDir::currentPath();
    if (form == QLatin1String("trailing slash")) {
        folder = root + QLatin1Char('/');
    } else if (form == QLatin1String("backslashes")) {
        folder = Backslashed(root) + QLatin1Char('\\');
    } else if (form == QLatin1String("relative")) {
        folder = QLatin1String(kReleaseName);
        cwd = tmp.path();
    } else if (form == QLatin1String("dot") || form.isEmpty()) {
        folder = form.isEmpty() ? QString() : QStringLiteral(".");
        cwd = root;
    }
    const CurrentDir inside(cwd);
    QVERIFY(inside.ok());

    // Created directly before the call, so that it holds only what the writer logs.
    LogCapture capture;
    const ReleaseTools::WriteResult result = ReleaseTools::WriteListFile(folder, output);
    QVERIFY2(result.ok, qPrintable(result.error));
    QVERIFY(result.error.isEmpty());
    QCOMPARE(ReadBytes(output), expected);
    // LICENSE has no "."; it is named as the listing names it.
    QString listed = root;
    if (form == QLatin1String("relative"))
        listed = QLatin1String(kReleaseName);
    else if (form == QLatin1String("dot") || form.isEmpty())
        listed = QStringLiteral(".");
    const QString leftOut = LeftOutLine(listed + QStringLiteral("/LICENSE"), kNoDot);
    QCOMPARE(result.leftOut, QStringList{leftOut});
    // The log's order is part of the check: the entries, the count of files found, the left-out
    // lines, and last their count.
    const QStringList expectedLog = log + QStringList{leftOut, QStringLiteral("Files left out: 1")};
    QCOMPARE(capture.lines(), expectedLog);
}

// Files without a given size hold their own path, so the expected sizes are path lengths:
// "Corvane.exe.config" is 18 bytes. The expected bytes leave out the version line, which the test
// adds.
void TestReleaseTools::writeListFileCases_data()
{
    QTest::addColumn<QString>("releaseName");
    QTest::addColumn<QStringList>("tree");
    QTest::addColumn<QByteArray>("entries");

    const QString pkg = QLatin1String(kReleaseName);
    // The listing is a.txt, corvane.exe, Corvane.exe.bak/x.dll, Corvane.exe.config,
    // OldCorvane.exe. The last three match and move to the front one after another, which puts
    // OldCorvane.exe first. corvane.exe differs in letter case and stays behind a.txt.
    QTest::newRow("sibling names inside longer names, other letter case not moved")
        << pkg
        << QStringList{QStringLiteral("OldCorvane.exe"), QStringLiteral("Corvane.exe.config"),
                       QStringLiteral("a.txt"), QStringLiteral("Corvane.exe.bak/x.dll"),
                       QStringLiteral("corvane.exe")}
        << QByteArray("+=OldCorvane.exe=14\r\n+=Corvane.exe.config=18\r\n"
                      "+=Corvane.exe.bak/x.dll=21\r\n+=a.txt=5\r\n+=corvane.exe=11\r\n");
    QTest::newRow("sibling in a sub-folder keeps its folder")
        << pkg
        << QStringList{QStringLiteral("app.exe"), QStringLiteral("tools/Corvane.exe"),
                       QStringLiteral("zz.dll")}
        << QByteArray("+=tools/Corvane.exe=17\r\n+=app.exe=7\r\n+=zz.dll=6\r\n");
    // The names are looked for in the whole path, with the release folder still in front of it.
    // Since that folder's name contains Corvane.exe, each entry matches and the order is reversed.
    QTest::newRow("release folder named like a sibling: reverse order")
        << QStringLiteral("Corvane.exe.release")
        << QStringList{QStringLiteral("a.txt"), QStringLiteral("b.txt"), QStringLiteral("c/d.txt")}
        << QByteArray("+=c/d.txt=7\r\n+=b.txt=5\r\n+=a.txt=5\r\n");
    // The letters after \xBC are written as escapes too, because b and e are hexadecimal digits
    // and would otherwise be read as part of the same escape.
    QTest::newRow("non-ASCII path as UTF-8")
        << pkg << QStringList{Utf8("daten/\xC3\xBC\x62\x65r.txt|3"), Utf8("\xE2\x82\xAC.dat|1")}
        << QByteArray("+=daten/\xC3\xBC\x62\x65r.txt=3\r\n+=\xE2\x82\xAC.dat=1\r\n");
    // Names with blanks or "=" are refused: see tst_releasechecks.
    QTest::newRow("size beyond 32 bits") << pkg << QStringList{QStringLiteral("big.bin|3000000000")}
                                         << QByteArray("+=big.bin=3000000000\r\n");
}

void TestReleaseTools::writeListFileCases()
{
    QFETCH(QString, releaseName);
    QFETCH(QStringList, tree);
    QFETCH(QByteArray, entries);

    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString root = tmp.path() + QLatin1Char('/') + releaseName;
    QVERIFY(MakeTree(root, tree, nullptr));
    const QString output = tmp.path() + QStringLiteral("/filelist.txt");

    const ReleaseTools::WriteResult result = ReleaseTools::WriteListFile(root, output);
    QVERIFY2(result.ok, qPrintable(result.error));
    QCOMPARE(ReadBytes(output), FileList::HeaderLine() + entries);
}

void TestReleaseTools::writeIssFileWorkedExample()
{
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString root = tmp.path() + QLatin1Char('/') + QLatin1String(kReleaseName);
    QVERIFY(MakeTree(root, kWorkedExample, nullptr));
    const QString output = tmp.path() + QStringLiteral("/files.iss");
    // With the release folder as current directory the destinations start at {app} itself, which
    // is what WorkedIssFile assumes.
    const CurrentDir inside(root);
    QVERIFY(inside.ok());

    LogCapture capture;
    const ReleaseTools::WriteResult result = ReleaseTools::WriteIssFile(root, output);
    QVERIFY2(result.ok, qPrintable(result.error));
    QCOMPARE(ReadBytes(output), WorkedIssFile(root));

    QStringList log;
    // Unlike the file list, the installer lines are logged with the full source path and without a
    // size. The order is that of the listing, without moving Corvane.exe and CorvaneAdmin.exe to
    // the front.
    for (const char *name : {"app.exe", "core.dll", "Corvane.exe", "CorvaneAdmin.exe",
                             "data/levels/one.map", "data/Readme.txt", "plugins/net.dll"})
        log.append(QLatin1Char('"') + root + QLatin1Char('/') + QLatin1String(name) +
                   QLatin1Char('"'));
    log.append(QStringLiteral("\"Files found: 7\""));
    log.append(LeftOutLine(root + QStringLiteral("/LICENSE"), kNoDot));
    log.append(QStringLiteral("Files left out: 1"));
    QCOMPARE(capture.lines(), log);
}

// The cwd column is a keyword: "root" is the release folder, "parent" the folder above it and
// "other" a folder beside it. Sources keep the spelling of the folder text, while destinations
// follow from where the file lies relative to the current directory.
void TestReleaseTools::writeIssFileFolders_data()
{
    QTest::addColumn<QString>("cwd");
    QTest::addColumn<QString>("folder");
    QTest::addColumn<QStringList>("lines"); // pairs of Source and DestDir

    const QString uber = Utf8("daten/\xC3\xBC\x62\x65r.txt");
    QTest::newRow("current directory") << QStringLiteral("root") << QStringLiteral("<root>")
                                       << QStringList{QStringLiteral("<root>/app.exe"),
                                                      QStringLiteral("{app}"),
                                                      QStringLiteral("<root>/data/levels/one.map"),
                                                      QStringLiteral("{app}\\data\\levels"),
                                                      QStringLiteral("<root>/") + uber,
                                                      QStringLiteral("{app}\\daten")};
    QTest::newRow("current directory with trailing slash")
        << QStringLiteral("root") << QStringLiteral("<root>/")
        << QStringList{QStringLiteral("<root>/app.exe"),
                       QStringLiteral("{app}"),
                       QStringLiteral("<root>/data/levels/one.map"),
                       QStringLiteral("{app}\\data\\levels"),
                       QStringLiteral("<root>/") + uber,
                       QStringLiteral("{app}\\daten")};
    // Seen from the parent, the release folder is itself a sub-folder, so pkg becomes part of the
    // destination.
    QTest::newRow("relative folder") << QStringLiteral("parent") << QStringLiteral("pkg")
                                     << QStringList{QStringLiteral("pkg/app.exe"),
                                                    QStringLiteral("{app}\\pkg"),
                                                    QStringLiteral("pkg/data/levels/one.map"),
                                                    QStringLiteral("{app}\\pkg\\data\\levels"),
                                                    QStringLiteral("pkg/") + uber,
                                                    QStringLiteral("{app}\\pkg\\daten")};
    QTest::newRow("dot") << QStringLiteral("root") << QStringLiteral(".")
                         << QStringList{QStringLiteral("./app.exe"),
                                        QStringLiteral("{app}"),
                                        QStringLiteral("./data/levels/one.map"),
                                        QStringLiteral("{app}\\data\\levels"),
                                        QStringLiteral("./") + uber,
                                        QStringLiteral("{app}\\daten")};
    QTest::newRow("empty text") << QStringLiteral("root") << QString()
                                << QStringList{QStringLiteral("./app.exe"),
                                               QStringLiteral("{app}"),
                                               QStringLiteral("./data/levels/one.map"),
                                               QStringLiteral("{app}\\data\\levels"),
                                               QStringLiteral("./") + uber,
                                               QStringLiteral("{app}\\daten")};
    // A source outside the current directory keeps its whole path below {app}, less the drive.
    // <rootbs> already begins with a backslash, so none stands between it and {app}.
    QTest::newRow("folder outside the current directory")
        << QStringLiteral("other") << QStringLiteral("<root>")
        << QStringList{QStringLiteral("<root>/app.exe"),
                       QStringLiteral("{app}<rootbs>"),
                       QStringLiteral("<root>/data/levels/one.map"),
                       QStringLiteral("{app}<rootbs>\\data\\levels"),
                       QStringLiteral("<root>/") + uber,
                       QStringLiteral("{app}<rootbs>\\daten")};
}

void TestReleaseTools::writeIssFileFolders()
{
    QFETCH(QString, cwd);
    QFETCH(QString, folder);
    QFETCH(QStringList, lines);

    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString root = tmp.path() + QLatin1Char('/') + QLatin1String(kReleaseName);
    const QString other = tmp.path() + QStringLiteral("/other");
    // NOTICE has no "." and appears in none of the expected lines.
    QVERIFY(MakeTree(root,
                     {QStringLiteral("app.exe"), QStringLiteral("data/levels/one.map"),
                      Utf8("daten/\xC3\xBC\x62\x65r.txt"), QStringLiteral("NOTICE")},
                     nullptr));
    QVERIFY(QDir().mkpath(other));
    const QString output = tmp.path() + QStringLiteral("/files.iss");

    QByteArray expected;
    // Takes the list in pairs of source and destination. Both go through WithRoot, which leaves
    // cells without a placeholder as they are.
    for (int i = 0; i + 1 < lines.size(); i += 2)
        expected += IssLine(WithRoot(lines.at(i), root), WithRoot(lines.at(i + 1), root));

    const QString where = cwd == QLatin1String("root")     ? root
                          : cwd == QLatin1String("parent") ? tmp.path()
                                                           : other;
    const CurrentDir inside(where);
    QVERIFY(inside.ok());
    const ReleaseTools::WriteResult result =
        ReleaseTools::WriteIssFile(WithRoot(folder, root), output);
    QVERIFY2(result.ok, qPrintable(result.error));
    QCOMPARE(ReadBytes(output), expected);
}

// Each destination is the entry's folder with backslashes, starting with one, or empty when the
// file belongs directly in {app}. The paths are not created on disk, so drive letters can be
// tested on Unix and Unix roots on Windows. Qt Test turns the plain literals into QString values
// for these columns.
void TestReleaseTools::issDestination_data()
{
    QTest::addColumn<QString>("entry");
    QTest::addColumn<QString>("currentDir");
    QTest::addColumn<QString>("destination");

    QTest::newRow("inside, top") << "/srv/rel/app.exe"
                                 << "/srv/rel"
                                 << "";
    QTest::newRow("inside, sub-folder") << "/srv/rel/data/levels/one.map"
                                        << "/srv/rel"
                                        << "\\data\\levels";
    QTest::newRow("inside, drive") << "C:/rel/data/one.map"
                                   << "C:/rel"
                                   << "\\data";
    QTest::newRow("outside, Unix root") << "/srv/rel/data/x.dll"
                                        << "/home/me"
                                        << "\\srv\\rel\\data";
    QTest::newRow("outside, other drive") << "C:/rel/data/x.dll"
                                          << "D:/work"
                                          << "\\rel\\data";
    // Sharing a drive is not enough to count as inside: the drive is dropped and the rest of the
    // path is kept.
    QTest::newRow("outside, same drive") << "C:/rel/x.dll"
                                         << "C:/work"
                                         << "\\rel";
    QTest::newRow("outside, lower-case drive") << "d:/a/b.dll"
                                               << "C:/"
                                               << "\\a";
    QTest::newRow("file at a drive's root") << "C:/x.dll"
                                            << "D:/work"
                                            << "";
    // For a network path, host and share together take the place of the drive, so neither appears
    // in the destination.
    QTest::newRow("outside, on a share") << "//host/share/rel/data/x.dll"
                                         << "C:/work"
                                         << "\\rel\\data";
    QTest::newRow("inside a share") << "//host/share/rel/data/x.dll"
                                    << "//host/share/rel"
                                    << "\\data";
    QTest::newRow("relative entry") << "pkg/data/x.dll"
                                    << "C:/work"
                                    << "\\pkg\\data";
    QTest::newRow("relative entry in the current directory") << "./data/x.dll"
                                                             << "/srv/rel"
                                                             << "\\data";
    // Resolved against /srv/rel, "../rel/data/x.dll" is /srv/rel/data/x.dll. That is inside again,
    // so only "\data" remains and no ".." gets into the destination.
    QTest::newRow("relative entry, back into the current directory") << "../rel/data/x.dll"
                                                                     << "/srv/rel"
                                                                     << "\\data";
    // "../other/x.dll" resolves to /srv/other/x.dll, which is outside, so the full path is kept
    // below {app}.
    QTest::newRow("relative entry above the current directory") << "../other/x.dll"
                                                                << "/srv/rel"
                                                                << "\\srv\\other";
}

// Inno Setup takes DestDir below {app}: a drive or a colon there names no folder it can make.
void TestReleaseTools::issDestination()
{
    QFETCH(QString, entry);
    QFETCH(QString, currentDir);
    QFETCH(QString, destination);

    const QString actual = ReleaseTools::IssDestination(entry, currentDir);
    QCOMPARE(actual, destination);
    QVERIFY2(!actual.contains(QLatin1Char(':')), qPrintable(actual));
}

void TestReleaseTools::programsWithoutDot_data()
{
    QTest::addColumn<QString>("suffix");
    QTest::addColumn<bool>("allFiles");
    QTest::addColumn<QByteArray>("expected");

    // The program holds 5 bytes. Digest and map stand between size and mark, and both are empty in
    // a list without digests, which gives the three "=" in "5===x". The fields have to stay in
    // place for the mark to be found.
    QTest::newRow("file list") << QStringLiteral(".txt") << false
                               << QByteArray("Ver=1.1.1\r\n+=bin/myapp=5===x\r\n");
    QTest::newRow("file list, all files")
        << QStringLiteral(".txt") << true
        << QByteArray("Ver=1.1.1\r\n+=bin/myapp=5===x\r\n+=README=6\r\n");
    // Only a part of the line is given, because the full one contains the temporary path.
    QTest::newRow("installer lines") << QStringLiteral(".iss") << false << QByteArray("/bin/myapp");
}

// A Linux program has no "." in its name: its executable bit lists it without --all-files,
// marked; other names without a "." still need --all-files.
void TestReleaseTools::programsWithoutDot()
{
#ifndef Q_OS_LINUX
    QSKIP("the executable bit is Linux's: Windows programs end in .exe");
#else
    QFETCH(QString, suffix);
    QFETCH(bool, allFiles);
    QFETCH(QByteArray, expected);

    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString root = tmp.path() + QLatin1Char('/') + QLatin1String(kReleaseName);
    QVERIFY(QDir().mkpath(root + QStringLiteral("/bin")));
    QVERIFY(WriteBytes(root + QStringLiteral("/bin/myapp"), "#!/x\n"));
    QVERIFY(WriteBytes(root + QStringLiteral("/README"), "readme"));
    // The executable bit is what sets myapp apart from README. Without it neither name would be
    // listed by default.
    QVERIFY(QFile::setPermissions(root + QStringLiteral("/bin/myapp"),
                                  QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    const QString output = tmp.path() + QStringLiteral("/out") + suffix;
    ReleaseTools::WriteOptions options;
    options.allFiles = allFiles;

    LogCapture capture;
    // The third argument is false for a list without digests. The options come last in both calls.
    const ReleaseTools::WriteResult result =
        suffix == QLatin1String(".txt") ? ReleaseTools::WriteListFile(root, output, false, options)
                                        : ReleaseTools::WriteIssFile(root, output, options);
    QVERIFY2(result.ok, qPrintable(result.error));
    if (suffix == QLatin1String(".txt"))
        QCOMPARE(ReadBytes(output), expected);
    else
        QVERIFY2(ReadBytes(output).contains(expected), ReadBytes(output).constData());
    const QString readmeLeftOut = LeftOutLine(root + QStringLiteral("/README"), kNoDot);
    // README is named as left out exactly when it was not asked for with allFiles, so the check
    // runs both ways.
    QCOMPARE(capture.lines().contains(readmeLeftOut), !allFiles);
#endif
}

// With no entries the file list still has its version line, while the installer lines are an empty
// file.
void TestReleaseTools::nothingListed_data()
{
    QTest::addColumn<QString>("suffix");
    QTest::addColumn<QByteArray>("expected");

    // A missing folder is refused: see tst_releasechecks.
    QTest::newRow("file list, empty folder")
        << QStringLiteral(".txt") << QByteArray("Ver=1.1.1\r\n");
    QTest::newRow("installer lines, empty folder") << QStringLiteral(".iss") << QByteArray();
}

void TestReleaseTools::nothingListed()
{
    QFETCH(QString, suffix);
    QFETCH(QByteArray, expected);

    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString root = tmp.path() + QLatin1Char('/') + QLatin1String(kReleaseName);
    // The tree is not empty on disk. README fails for want of a "." and .hidden.txt for being
    // hidden, so the log must give two different reasons.
    QVERIFY(MakeTree(root, {QStringLiteral("README"), QStringLiteral(".hidden.txt")}, nullptr));
    const QString output = tmp.path() + QStringLiteral("/out") + suffix;

    LogCapture capture;
    const ReleaseTools::WriteResult result = suffix == QLatin1String(".txt")
                                                 ? ReleaseTools::WriteListFile(root, output)
                                                 : ReleaseTools::WriteIssFile(root, output);
    QVERIFY2(result.ok, qPrintable(result.error));
    // Checked on its own because ReadBytes would also give empty bytes for a file that was never
    // written.
    QVERIFY(QFileInfo(output).isFile());
    QCOMPARE(ReadBytes(output), expected);
    const QStringList log = {QStringLiteral("\"Files found: 0\""),
                             LeftOutLine(root + QStringLiteral("/.hidden.txt"), ": it is hidden"),
                             LeftOutLine(root + QStringLiteral("/README"), kNoDot),
                             QStringLiteral("Files left out: 2")};
    QCOMPARE(capture.lines(), log);
}

void TestReleaseTools::olderOutputReplaced_data()
{
    QTest::addColumn<QString>("suffix");
    QTest::newRow("file list") << QStringLiteral(".txt");
    QTest::newRow("installer lines") << QStringLiteral(".iss");
}

void TestReleaseTools::olderOutputReplaced()
{
    QFETCH(QString, suffix);

    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString root = tmp.path() + QLatin1Char('/') + QLatin1String(kReleaseName);
    QVERIFY(MakeTree(root, kWorkedExample, nullptr));
    const QString output = tmp.path() + QStringLiteral("/out") + suffix;
    // 64 KiB is far longer than either new output, so a writer that overwrote without cutting the
    // file would leave a tail of "o" behind.
    QVERIFY(WriteBytes(output, QByteArray(64 * 1024, 'o')));
    const CurrentDir inside(root);
    QVERIFY(inside.ok());

    const bool list = suffix == QLatin1String(".txt");
    const ReleaseTools::WriteResult result =
        list ? ReleaseTools::WriteListFile(root, output) : ReleaseTools::WriteIssFile(root, output);
    QVERIFY2(result.ok, qPrintable(result.error));
    QCOMPARE(ReadBytes(output), list ? QByteArray(kWorkedListFile) : WorkedIssFile(root));
}

// Three obstacles for each of the two formats, six rows in all.
void TestReleaseTools::outputCannotBeWritten_data()
{
    QTest::addColumn<QString>("suffix");
    QTest::addColumn<QString>("obstacle");

    for (const char *suffix : {".txt", ".iss"}) {
        for (const char *obstacle : {"missing folder", "folder in the way", "read-only file"})
            QTest::addRow("%s, %s", suffix, obstacle)
                << QString::fromLatin1(suffix) << QString::fromLatin1(obstacle);
    }
}

void TestReleaseTools::outputCannotBeWritten()
{
    QFETCH(QString, suffix);
    QFETCH(QString, obstacle);

    if (obstacle == QLatin1String("read-only file") && RunningAsRoot())
        QSKIP("root may write a read-only file, so it is no obstacle");

    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString root = tmp.path() + QLatin1Char('/') + QLatin1String(kReleaseName);
    QVERIFY(MakeTree(root, kWorkedExample, nullptr));
    const QString outFolder = tmp.path() + QStringLiteral("/out");
    QVERIFY(QDir().mkpath(outFolder));
    const QByteArray older("older content\r\n");

    QString output = outFolder + QStringLiteral("/list") + suffix;
    if (obstacle == QLatin1String("missing folder")) {
        output = outFolder + QStringLiteral("/missing/list") + suffix;
    } else if (obstacle == QLatin1String("folder in the way")) {
        // A folder stands at the output's own name. The file inside shows afterwards whether its
        // contents were left alone.
        QVERIFY(QDir().mkpath(output));
        QVERIFY(WriteBytes(output + QStringLiteral("/inside.txt"), older));
    } else {
        QVERIFY(WriteBytes(output, older));
        QVERIFY(QFile::setPermissions(output, QFileDevice::ReadOwner));
    }
    // Taken after the obstacle is in place and before the call, so that a difference can only come
    // from the writer.
    const QStringList before = EntryNames(outFolder);

    LogCapture capture;
    const ReleaseTools::WriteResult result = suffix == QLatin1String(".txt")
                                                 ? ReleaseTools::WriteListFile(root, output)
                                                 : ReleaseTools::WriteIssFile(root, output);
    QVERIFY(!result.ok);
    const QString lead =
        QStringLiteral("Cannot write ") + QDir::toNativeSeparators(output) + QStringLiteral(": ");
    // The wording of the reason comes from the system and differs between platforms. The test
    // therefore fixes the part before it and asks only that something follows.
    QVERIFY2(result.error.startsWith(lead), qPrintable(result.error));
    QVERIFY2(result.error.size() > lead.size(), "the reason is missing");
    // A failed run must not log entries as if they had been written.
    QVERIFY(capture.lines().isEmpty());

    // Nothing written, nothing left behind, an older output as it was.
    QCOMPARE(EntryNames(outFolder), before);
    if (obstacle == QLatin1String("missing folder")) {
        QVERIFY(!QFileInfo::exists(output));
    } else if (obstacle == QLatin1String("folder in the way")) {
        QVERIFY(QFileInfo(output).isDir());
        QCOMPARE(EntryNames(output), QStringList{QStringLiteral("inside.txt")});
        QCOMPARE(ReadBytes(output + QStringLiteral("/inside.txt")), older);
    } else {
        QCOMPARE(ReadBytes(output), older);
    }
}

void TestReleaseTools::roundTrip()
{
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString root = tmp.path() + QLatin1Char('/') + QLatin1String(kReleaseName);
    const QStringList tree = {QStringLiteral("app.exe|512"),
                              QStringLiteral("Corvane.exe|640"),
                              QStringLiteral("empty.dat|0"),
                              QStringLiteral("data/levels/one.map|300"),
                              Utf8("daten/\xC3\xBC\x62\x65r.txt|3"),
                              QStringLiteral("deep/a/b/c/d/e.f|1"),
                              QStringLiteral("tools/CorvaneAdmin.exe|704")};
    QVERIFY(MakeTree(root, tree, nullptr));
    QMap<QString, int> written;
    // Each item must carry a size here, since the split at "|" has no fallback. The table is keyed
    // by path, so the comparison at the end ignores the order of the list.
    for (const QString &item : tree) {
        const int bar = item.indexOf(QLatin1Char('|'));
        written.insert(item.left(bar), item.mid(bar + 1).toInt());
    }
    // Here the output lies inside the release folder. It is not in the table, so the comparison
    // fails if the list names itself.
    const QString output = root + QStringLiteral("/filelist.txt");

    const ReleaseTools::WriteResult result = ReleaseTools::WriteListFile(root, output);
    QVERIFY2(result.ok, qPrintable(result.error));

    const FileList::Contents contents = FileList::Read(ReadBytes(output));
    QVERIFY2(contents.usable, qPrintable(contents.why));
    QCOMPARE(contents.version, QStringLiteral("1.1.1"));
    QMap<QString, int> read;
    for (int i = 1; i < contents.lines.size(); ++i) {
        const std::optional<FileList::Entry> entry = FileList::ParseEntry(contents.lines.at(i));
        QVERIFY2(entry, qPrintable(contents.lines.at(i)));
        QCOMPARE(entry->flag, QStringLiteral("+"));
        // Inserting into a QMap replaces an existing value, so a path listed twice would vanish
        // from the comparison without this check.
        QVERIFY2(!read.contains(entry->path), qPrintable(entry->path));
        read.insert(entry->path, entry->size);
    }
    QCOMPARE(read, written);
}

void TestReleaseTools::writeHashedList_data()
{
    QTest::addColumn<QStringList>("tree");
    QTest::addColumn<QStringList>("order"); // the entries as the list gives them

    // big.bin has 1572864 bytes, which is 24 times 65536, so it gets a chunk map. The other files
    // are small and get a digest only.
    QTest::newRow("small release")
        << QStringList{QStringLiteral("app.exe"), QStringLiteral("Corvane.exe"),
                       QStringLiteral("data/one.map"), QStringLiteral("empty.dat|0"),
                       QStringLiteral("big.bin|1572864")}
        << QStringList{QStringLiteral("Corvane.exe"), QStringLiteral("app.exe"),
                       QStringLiteral("big.bin"), QStringLiteral("data/one.map"),
                       QStringLiteral("empty.dat")};
    QTest::newRow("siblings in sub-folders")
        << QStringList{QStringLiteral("a.txt"), QStringLiteral("Corvane.exe"),
                       QStringLiteral("tools/CorvaneAdmin.exe")}
        << QStringList{QStringLiteral("tools/CorvaneAdmin.exe"), QStringLiteral("Corvane.exe"),
                       QStringLiteral("a.txt")};
    // Enough files to be hashed side by side: the list keeps the listing's order.
    QStringList many;
    // Number 5 gives d1/f05.dat. Padding to two digits keeps text order and number order alike
    // within a folder, and all names are lower case, so plain sorting gives the same order as the
    // listing.
    for (int i = 0; i < 64; ++i)
        many.append(QStringLiteral("d%1/f%2.dat").arg(i % 4).arg(i, 2, 10, QLatin1Char('0')));
    QStringList manyOrder = many;
    std::sort(manyOrder.begin(), manyOrder.end());
    QTest::newRow("many files") << many << manyOrder;
    // The same bytes make the same map: it is written once and named by both entries.
    QTest::newRow("identical large files")
        << QStringList{QStringLiteral("one.bin|200000"), QStringLiteral("two.bin|200000"),
                       QStringLiteral("edge.bin|65536"), QStringLiteral("below.bin|65535")}
        << QStringList{QStringLiteral("below.bin"), QStringLiteral("edge.bin"),
                       QStringLiteral("one.bin"), QStringLiteral("two.bin")};
}

void TestReleaseTools::writeHashedList()
{
    QFETCH(QStringList, tree);
    QFETCH(QStringList, order);

    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString root = tmp.path() + QLatin1Char('/') + QLatin1String(kReleaseName);
    QVERIFY(MakeTree(root, tree, nullptr));
    const QString output = tmp.path() + QStringLiteral("/filelist.txt");
    QVERIFY(WriteBytes(output, "older list\r\n"));

    // Digests taken here, independently of the program's own hashing; a file of 64 KiB or
    // more also names the map of its chunks, and a file whose compressed form the writer made
    // (one plain zstd decodes to the file) is marked "z".
    const auto expectedList = [&]() {
        QByteArray expected("Ver=1.1.1\r\n");
        QMap<QString, QByteArray> maps; // file name in the maps folder -> map
        QStringList unreadable;         // maps whose index does not read back
        for (const QString &path : order) {
            const QByteArray content = ReadBytes(root + QLatin1Char('/') + path);
            // The digest follows the size in lower-case hexadecimal. The size is taken from the
            // bytes read back rather than from the tree item.
            expected += "+=" + path.toUtf8() + '=' + QByteArray::number(content.size()) + '=' +
                        QCryptographicHash::hash(content, QCryptographicHash::Sha256).toHex();
            QByteArray mapHex;
            if (content.size() >= 64 * 1024) {
                const QByteArray map = ChunkMap::Write(ChunkMap::OfBytes(content));
                const QByteArray digest = ChunkMap::Digest(map);
                mapHex = digest.toHex();
                if (!ChunkMap::ReadIndex(map, digest, content.size()).why.isEmpty())
                    unreadable.append(path);
                maps.insert(QString::fromLatin1(digest.toHex()), map);
            }
            const QByteArray mark = CompressedMark(root, content);
            // A line ends after its last filled field. With neither map nor mark it stops at the
            // digest, with a map it adds "=" and the map's digest. A mark without a map keeps the
            // empty field, so it follows two "=" signs.
            if (!mark.isEmpty())
                expected += '=' + mapHex + '=' + mark;
            else if (!mapHex.isEmpty())
                expected += '=' + mapHex;
            expected += "\r\n";
        }
        return std::make_tuple(expected, maps, unreadable);
    };

    // Listed twice: the second run finds the maps (and forms) of the first and keeps them,
    // and does not report their hidden folders as left out.
    const QString mapsFolder = root + QStringLiteral("/.tarvonix-maps");
    for (int run = 0; run < 2; ++run) {
        LogCapture capture;
        const ReleaseTools::WriteResult result = ReleaseTools::WriteListFile(root, output, true);
        QVERIFY2(result.ok, qPrintable(result.error));
        const auto [expected, maps, unreadable] = expectedList();
        QCOMPARE(unreadable, QStringList());
        QVERIFY(result.error.isEmpty());
        QVERIFY(result.leftOut.isEmpty());
        const QByteArray written = ReadBytes(output);
        QCOMPARE(written, expected);
        // The result carries the raw digest of the list's own bytes, not its hexadecimal text.
        QCOMPARE(result.sha256, QCryptographicHash::hash(written, QCryptographicHash::Sha256));
        // One line per entry and one for the count, so no left-out lines appear.
        QCOMPARE(capture.lines().size(), order.size() + 1);
        QCOMPARE(capture.lines().last(), QStringLiteral("\"Files found: %1\"").arg(order.size()));
        // The names must match exactly, so a stray or missing map fails the test. Lower-case
        // hexadecimal names sort alike in QMap and QDir. When no file is large enough for a map,
        // both sides are empty, whether or not the folder exists.
        QCOMPARE(EntryNames(mapsFolder), QStringList(maps.keys()));
        for (auto it = maps.cbegin(); it != maps.cend(); ++it)
            QCOMPARE(ReadBytes(mapsFolder + QLatin1Char('/') + it.key()), it.value());
    }
}

void TestReleaseTools::mapsFolderRefused_data()
{
    QTest::addColumn<QString>("item"); // what stands at the maps folder's name
    QTest::addColumn<QString>("why");
    QTest::newRow("a link to a folder")
        << QStringLiteral("link:.tarvonix-maps>elsewhere") << QStringLiteral("it is a link");
    QTest::newRow("a file") << QStringLiteral(".tarvonix-maps")
                            << QStringLiteral("it is not a folder");
}

// A list must not name maps that were not written, nor write them through a link: no list
// at all, and the older one stays.
void TestReleaseTools::mapsFolderRefused()
{
    QFETCH(QString, item);
    QFETCH(QString, why);
#ifdef Q_OS_WIN
    if (item.startsWith(QLatin1String(kLinkTag)))
        QSKIP("links need privileges on Windows");
#endif
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString root = tmp.path() + QLatin1Char('/') + QLatin1String(kReleaseName);
    const QString elsewhere = tmp.path() + QStringLiteral("/elsewhere");
    QVERIFY(QDir().mkpath(elsewhere));
    // big.bin is above 64 KiB and so needs a map. With small files alone the maps folder would not
    // be put to the test.
    QVERIFY(MakeTree(root, {QStringLiteral("app.exe"), QStringLiteral("big.bin|100000"), item},
                     nullptr));
    const QString output = tmp.path() + QStringLiteral("/filelist.txt");
    const QByteArray older("older list\r\n");
    QVERIFY(WriteBytes(output, older));

    const ReleaseTools::WriteResult result = ReleaseTools::WriteListFile(root, output, true);
    QVERIFY(!result.ok);
    // The error names the maps folder and not the list, since that is where the obstacle is.
    QCOMPARE(result.error, QStringLiteral("Cannot write ") +
                               QDir::toNativeSeparators(root + QStringLiteral("/.tarvonix-maps")) +
                               QStringLiteral(": ") + why);
    QCOMPARE(ReadBytes(output), older);
    QVERIFY(EntryNames(elsewhere).isEmpty());
}

void TestReleaseTools::writeHashedListUnreadable_data()
{
    QTest::addColumn<QString>("locked"); // the entry nobody but root may read
    QTest::newRow("unreadable file") << QStringLiteral("secret.dat");
    QTest::newRow("unreadable folder") << QStringLiteral("secret");
}

// A hashed list cannot vouch for a file it cannot read: no list at all rather than one
// without that file.
void TestReleaseTools::writeHashedListUnreadable()
{
    QFETCH(QString, locked);
    // The two rows are told apart by the name alone: secret.dat has a "." and is the file, secret
    // has none and is the folder. Both exist in both rows, but only the chosen one is made
    // unreadable.
    const bool folder = !locked.contains(QLatin1Char('.'));
#ifdef Q_OS_WIN
    if (folder)
        QSKIP("Windows has no permission bits to make a folder unreadable");
#endif
    if (RunningAsRoot())
        QSKIP("root reads every file and folder");

    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString root = tmp.path() + QLatin1Char('/') + QLatin1String(kReleaseName);
    QStringList items = {QStringLiteral("a.txt"), QStringLiteral("z.txt"),
                         QStringLiteral("secret/in.txt"), QStringLiteral("secret.dat")};
    if (folder)
        items.append(QStringLiteral("locked:secret/"));
    QStringList lockedPaths;
    const bool made = MakeTree(root, items, &lockedPaths);
    const QString lockedPath = root + QLatin1Char('/') + locked;
    // MakeTree reports only the folders it locked, so the file is added by hand. The guard is
    // built before the file loses its permissions below, which keeps the restoring in place if a
    // later check returns early.
    if (!folder)
        lockedPaths.append(lockedPath);
    const Unlock unlock(lockedPaths);
    QVERIFY(made);
#ifdef Q_OS_WIN
    // No permission bit keeps the owner out on Windows; a file held open by another does.
    const FileInUse held(lockedPath, false);
    QVERIFY(held.Held());
#else
    if (!folder)
        QVERIFY(QFile::setPermissions(lockedPath, QFileDevice::Permissions()));
#endif

    const QString outFolder = tmp.path() + QStringLiteral("/out");
    QVERIFY(QDir().mkpath(outFolder));
    const QString output = outFolder + QStringLiteral("/filelist.txt");
    const QByteArray older("older list\r\n");
    QVERIFY(WriteBytes(output, older));

    const ReleaseTools::WriteResult result = ReleaseTools::WriteListFile(root, output, true);
    QVERIFY(!result.ok);
    // The error has to name the entry that could not be read. For the folder row that is the
    // folder itself, not the file inside it.
    const QString lead = QStringLiteral("Cannot read ") + QDir::toNativeSeparators(lockedPath) +
                         QStringLiteral(": ");
    QVERIFY2(result.error.startsWith(lead), qPrintable(result.error));
    QVERIFY2(result.error.size() > lead.size(), "the reason is missing");
    QVERIFY(result.sha256.isEmpty());
    QCOMPARE(ReadBytes(output), older);
    // Only the older list may be there, so no half-written file is left beside it.
    QCOMPARE(EntryNames(outFolder), QStringList{QStringLiteral("filelist.txt")});

    // Without digests a file's size is all it takes; the files of a folder that cannot be read
    // still cannot be listed.
    const ReleaseTools::WriteResult plain = ReleaseTools::WriteListFile(root, output, false);
    // The plain list succeeds for the file and fails for the folder. The folder's error must be
    // the same as with digests, since both runs stop at the same entry.
    QCOMPARE(plain.ok, !folder);
    if (folder)
        QCOMPARE(plain.error, result.error);
    else
        QVERIFY(ReadBytes(output).contains("+=" + locked.toUtf8() + '='));
}

// Success is exit code 0 with the count in the log, failure is exit code 1 with the reason. The
// same two formats are tried with and without a folder to write into.
void TestReleaseTools::headlessProgram_data()
{
    QTest::addColumn<QString>("suffix");
    QTest::addColumn<bool>("outputFolderExists");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("logNeedle");

    QTest::newRow("file list") << QStringLiteral(".txt") << true << 0
                               << QStringLiteral("\"Files found: 7\"");
    QTest::newRow("installer lines")
        << QStringLiteral(".iss") << true << 0 << QStringLiteral("\"Files found: 7\"");
    QTest::newRow("file list into a missing folder")
        << QStringLiteral(".txt") << false << 1 << QStringLiteral("Cannot write");
    QTest::newRow("installer lines into a missing folder")
        << QStringLiteral(".iss") << false << 1 << QStringLiteral("Cannot write");
}

void TestReleaseTools::headlessProgram()
{
    QFETCH(QString, suffix);
    QFETCH(bool, outputFolderExists);
    QFETCH(int, exitCode);
    QFETCH(QString, logNeedle);

    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString root = tmp.path() + QLatin1Char('/') + QLatin1String(kReleaseName);
    QVERIFY(MakeTree(root, kWorkedExample, nullptr));
    // The missing folder is inserted in the middle of the path and never made, so the program has
    // to fail rather than create it.
    const QString output = tmp.path() +
                           (outputFolderExists ? QString() : QStringLiteral("/missing")) +
                           QStringLiteral("/out") + suffix;

    // A build server: no display and no platform chosen.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        environment.remove(QString::fromLatin1(name));
    QProcess program;
    program.setProcessEnvironment(environment);
    // The release folder is also the working directory, as WorkedIssFile needs it for destinations
    // directly below {app}.
    program.setWorkingDirectory(root);
    // The program gets just the folder and the output path, so the output's ending has to decide
    // between the file list and the installer lines.
    program.start(QStringLiteral(TARVONIX_EXE), {root, output});
    QVERIFY2(program.waitForStarted(kProcessStartMs), qPrintable(program.errorString()));
    if (!program.waitForFinished(kProcessRunMs)) {
        // The process is ended and waited for before QFAIL returns, so it is not still working in
        // the temporary folder when that is removed.
        program.kill();
        program.waitForFinished(kProcessStartMs);
        QFAIL("the program did not end by itself");
    }
    const QString log = QString::fromUtf8(program.readAllStandardError());
    // Checked before the exit code, which means something only when the process ended normally.
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    QVERIFY2(program.exitCode() == exitCode, qPrintable(log));
    QVERIFY2(log.contains(logNeedle), qPrintable(log));

    if (exitCode != 0) {
        // On failure there is no output to compare, so the test ends here.
        QVERIFY(!QFileInfo::exists(output));
        return;
    }
    QCOMPARE(ReadBytes(output),
             suffix == QLatin1String(".txt") ? QByteArray(kWorkedListFile) : WorkedIssFile(root));
}

// A name that is not valid UTF-8 cannot be written into the list and fetched back: it is left
// out, as a QDir listing leaves it out.
void TestReleaseTools::undecodableNameLeftOut()
{
#ifdef Q_OS_UNIX
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QByteArray folder = QFile::encodeName(dir.path());
    // The names are raw bytes passed to the system call, because QFile takes a QString, which
    // could not carry the byte 0xFF. That byte never occurs in valid UTF-8. good.txt shows that
    // one bad name does not spoil the rest of the listing.
    for (const QByteArray &name : {QByteArray("/bad\xff.txt"), QByteArray("/good.txt")}) {
        const int fd = ::open((folder + name).constData(), O_CREAT | O_WRONLY, 0644);
        QVERIFY(fd >= 0);
        ::close(fd);
    }
    // Both listings are taken before the file is unlinked and compared only afterwards, so a
    // failed comparison cannot return early and leave the file behind.
    const QStringList listed = ReleaseTools::ListFiles(dir.path(), QStringLiteral("*.*"));
    const QStringList qdirListed = QDir(dir.path()).entryList(QDir::Files);
    // QTemporaryDir cannot see the undecodable name to remove it.
    ::unlink((folder + "/bad\xff.txt").constData());
    QCOMPARE(listed, QStringList{dir.path() + QStringLiteral("/good.txt")});
    QCOMPARE(qdirListed, QStringList{QStringLiteral("good.txt")});
#else
    QSKIP("file names are UTF-16 here");
#endif
}

// Supplies main with a QCoreApplication, so the tests run without a display. The moc output is
// included below because the class with Q_OBJECT is defined in this source file and not in a
// header.
QTEST_GUILESS_MAIN(TestReleaseTools)
#include "tst_releasetools.moc"
