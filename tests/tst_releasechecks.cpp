// The publisher's tools never report a success they did not have: a release folder that cannot
// be read, names a list cannot carry and a full disk all fail with exit code 1, write nothing
// and leave an older output as it was.
#include "SmallDisk.h"
#include "TestFiles.h"
#include "TestLog.h"
#include "app/MainWindow.h"
#include "app/MainWindowForm.h"
#include "tools/ReleaseSigning.h"
#include "tools/ReleaseTools.h"

#include <QListWidget>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

enum class Writer { List, Iss, Digests, Signed };
Q_DECLARE_METATYPE(Writer)

namespace {

constexpr qint64 kNow = 1797000000;
constexpr int kProcessMs = 60000;

QString Native(const QString &path)
{
    return QDir::toNativeSeparators(path);
}

QString OutputName(Writer writer)
{
    return writer == Writer::Iss ? QStringLiteral("files.iss") : QStringLiteral("filelist.txt");
}

// Creates a file under a name given as raw bytes, which need not be valid UTF-8.
bool MakeRawFile(const QString &folder, const QByteArray &name, const QByteArray &content)
{
#ifdef Q_OS_UNIX
    const QByteArray path = QFile::encodeName(folder) + '/' + name;
    QDir().mkpath(folder);
    // Folders made byte by byte: QDir cannot name a folder that is no UTF-8.
    for (int slash = path.indexOf('/', 1); slash > 0; slash = path.indexOf('/', slash + 1))
        ::mkdir(path.left(slash).constData(), 0755);
    const int fd = ::open(path.constData(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    if (fd < 0)
        return false;
    const bool ok = ::write(fd, content.constData(), size_t(content.size())) == content.size();
    ::close(fd);
    return ok;
#else
    return WriteFile(folder + QLatin1Char('/') + QString::fromUtf8(name), content);
#endif
}

// Removes a tree whose names QDir cannot see (not valid UTF-8).
void RemoveRaw(const QString &folder)
{
#ifdef Q_OS_UNIX
    QProcess::execute(QStringLiteral("rm"), {QStringLiteral("-rf"), folder});
#else
    QDir(folder).removeRecursively();
#endif
}

} // namespace

class TestReleaseChecks : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void folderCannotBeRead_data();
    void folderCannotBeRead();
    void namesCannotBeListed_data();
    void namesCannotBeListed();
    void diskFull_data();
    void diskFull();
    void windowAndLogLines();
    void programExitCode_data();
    void programExitCode();

private:
    ReleaseTools::WriteResult Write(Writer writer, const QString &folder, const QString &output);
    void AddWriterRows(const char *what);

    QTemporaryDir m_keys;
    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_out;
};

void TestReleaseChecks::initTestCase()
{
    QVERIFY(m_keys.isValid());
    const ReleaseSigning::KeyResult key =
        ReleaseSigning::GenerateKey(m_keys.filePath(QStringLiteral("release")));
    QVERIFY2(key.ok, qPrintable(key.error));
}

void TestReleaseChecks::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_out = m_dir->filePath(QStringLiteral("out"));
    QVERIFY(QDir().mkpath(m_out));
    g_log.clear();
}

void TestReleaseChecks::cleanup()
{
    qInstallMessageHandler(nullptr);
    if (m_dir)
        RemoveRaw(m_dir->path());
}

ReleaseTools::WriteResult TestReleaseChecks::Write(Writer writer, const QString &folder,
                                                   const QString &output)
{
    switch (writer) {
    case Writer::List:
        return ReleaseTools::WriteListFile(folder, output);
    case Writer::Iss:
        return ReleaseTools::WriteIssFile(folder, output);
    case Writer::Digests:
        return ReleaseTools::WriteListFile(folder, output, true);
    case Writer::Signed:
        break;
    }
    ReleaseSigning::SignOptions options;
    options.keyPath = m_keys.filePath(QStringLiteral("release.key"));
    const ReleaseSigning::SignResult signedList =
        ReleaseSigning::WriteSignedList(folder, output, options, kNow);
    ReleaseTools::WriteResult result;
    result.ok = signedList.ok;
    result.error = signedList.error;
    return result;
}

void TestReleaseChecks::AddWriterRows(const char *what)
{
    const QString name = QString::fromLatin1(what);
    QTest::addRow("%s, list", what) << Writer::List << name;
    QTest::addRow("%s, installer lines", what) << Writer::Iss << name;
    QTest::addRow("%s, list with digests", what) << Writer::Digests << name;
    QTest::addRow("%s, signed list", what) << Writer::Signed << name;
}

void TestReleaseChecks::folderCannotBeRead_data()
{
    QTest::addColumn<Writer>("writer");
    QTest::addColumn<QString>("obstacle");
    for (const char *obstacle :
         {"missing folder", "a file, not a folder", "unreadable folder", "unreadable sub-folder"})
        AddWriterRows(obstacle);
}

// One typo in a build script must not publish an empty release: the writer says which folder
// it could not read and why, and touches no output.
void TestReleaseChecks::folderCannotBeRead()
{
    QFETCH(Writer, writer);
    QFETCH(QString, obstacle);
    const bool locks = obstacle.startsWith(QLatin1String("unreadable"));
    if (locks && RunningAsRoot())
        QSKIP("root reads every folder, so no folder can be made unreadable");
#ifdef Q_OS_WIN
    if (locks)
        QSKIP("Unix permission bits cannot make a folder unreadable here");
#endif

    const QString root = m_dir->filePath(QStringLiteral("pkg"));
    QString folder = root;
    QString unreadable;
    QString reason;
    if (obstacle == QLatin1String("missing folder")) {
        folder = root + QStringLiteral("/typo");
        unreadable = folder;
        reason = QStringLiteral("No such file or directory");
    } else if (obstacle == QLatin1String("a file, not a folder")) {
        QVERIFY(WriteFile(root + QStringLiteral("/app.exe"), "app"));
        folder = root + QStringLiteral("/app.exe");
        unreadable = folder;
        reason = QStringLiteral("it is not a folder");
    } else {
        QVERIFY(WriteFile(root + QStringLiteral("/app.exe"), "app"));
        QVERIFY(WriteFile(root + QStringLiteral("/data/one.map"), "map"));
        unreadable =
            obstacle == QLatin1String("unreadable folder") ? root : root + QStringLiteral("/data");
        QVERIFY(QFile::setPermissions(unreadable, QFile::WriteOwner));
        reason = QStringLiteral("Permission denied");
    }

    const QString output = m_out + QLatin1Char('/') + OutputName(writer);
    QVERIFY(WriteFile(output, "older output\r\n"));
    QVERIFY(WriteFile(output + QStringLiteral(".sig"), "older signature\n"));
    const Tree before = Snapshot(m_out);

    qInstallMessageHandler(CaptureLog);
    const ReleaseTools::WriteResult result = Write(writer, folder, output);
    qInstallMessageHandler(nullptr);
    QFile::setPermissions(unreadable, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

    QVERIFY(!result.ok);
    QCOMPARE(result.error,
             QStringLiteral("Cannot read ") + Native(unreadable) + QStringLiteral(": ") + reason);
    QCOMPARE(Snapshot(m_out), before);
    QVERIFY2(!g_log.join(QLatin1Char('\n')).contains(QLatin1String("Files found")),
             qPrintable(g_log.join(QLatin1Char('\n'))));
}

void TestReleaseChecks::namesCannotBeListed_data()
{
    QTest::addColumn<Writer>("writer");
    QTest::addColumn<QByteArrayList>("names"); // raw bytes, relative to the release folder
    QTest::addColumn<QStringList>("refused");  // "<name>|<why>", in the order of the lines

    // Blanks, "=" and control characters are carried encoded. Refused: a line break (the
    // updater records paths one a line), a "\" (a folder separator on Windows), and a path that
    // would lead outside the installation.
    const QString backslash = QStringLiteral(
        "the name holds \"\\\", which readers of the file list take for a folder separator");
    const QString lineBreak = QStringLiteral(
        "the name holds the line break %1, which the updater's records of paths cannot carry");
    const QStringList listRefusals = {
        QStringLiteral("\\lead.txt|") + backslash,
        QStringLiteral("a\\x0ab.txt|") + lineBreak.arg(QStringLiteral("\\x0a")),
        QStringLiteral("c:x.txt|the updater installs no file under this path"),
        QStringLiteral("carriage\\x0d.txt|") + lineBreak.arg(QStringLiteral("\\x0d")),
        QStringLiteral("up\\..\\x.txt|") + backslash,
    };
    const QByteArrayList listNames = {"ok.txt",  "a\nb.txt",     "\\lead.txt",    "carriage\r.txt",
                                      "c:x.txt", "my file.txt",  "sub dir/a.txt", "up\\..\\x.txt",
                                      "x=y.txt", "good/fine.dll"};
    for (const Writer writer : {Writer::List, Writer::Digests, Writer::Signed}) {
        const char *name = writer == Writer::List      ? "list"
                           : writer == Writer::Digests ? "list with digests"
                                                       : "signed list";
        QTest::addRow("%s: line breaks, backslashes, paths outside", name)
            << writer << listNames << listRefusals;
    }
#ifdef Q_OS_UNIX
    // Bytes that are no UTF-8 cannot be written into the list at all; a folder so named hides
    // every file below it.
    QTest::newRow("list: not UTF-8")
        << Writer::List << QByteArrayList{"ok.txt", "bad\xff.txt", "caf\xe9/menu.txt"}
        << QStringList{QStringLiteral("bad\\xff.txt|the name is not valid UTF-8"),
                       QStringLiteral("caf\\xe9|the name is not valid UTF-8")};
    QTest::newRow("installer lines: not UTF-8")
        << Writer::Iss << QByteArrayList{"ok.txt", "bad\xff.txt"}
        << QStringList{QStringLiteral("bad\\xff.txt|the name is not valid UTF-8")};
#endif
    // An installer line takes blanks and "=", but ends at a line break and its path at a quote.
    QTest::newRow("installer lines: line break and quote")
        << Writer::Iss << QByteArrayList{"ok.txt", "a\nb.txt", "my file=1.txt", "say\"hi\".txt"}
        << QStringList{
               QStringLiteral("a\\x0ab.txt|the name holds the control character \\x0a"),
               QStringLiteral("say\"hi\".txt|the name holds a double quote, which an installer "
                              "line cannot carry")};
}

// A list that names a file the updater would not install is never published: every such file
// gets its own line, and nothing is written.
void TestReleaseChecks::namesCannotBeListed()
{
    QFETCH(Writer, writer);
    QFETCH(QByteArrayList, names);
    QFETCH(QStringList, refused);
#ifdef Q_OS_WIN
    QSKIP("Windows file names hold neither control characters nor quotes");
#endif

    const QString root = m_dir->filePath(QStringLiteral("pkg"));
    for (const QByteArray &name : names)
        QVERIFY(MakeRawFile(root, name, "content"));
    const QString output = m_out + QLatin1Char('/') + OutputName(writer);
    QVERIFY(WriteFile(output, "older output\r\n"));
    const Tree before = Snapshot(m_out);

    QStringList expected;
    for (const QString &item : refused) {
        const QString name = item.section(QLatin1Char('|'), 0, 0);
        const QString why = item.section(QLatin1Char('|'), 1);
        expected << QStringLiteral("Cannot list ") + Native(root + QLatin1Char('/') + name) +
                        QStringLiteral(": ") + why;
    }

    const ReleaseTools::WriteResult result = Write(writer, root, output);
    QVERIFY(!result.ok);
    const QStringList lines = result.error.split(QLatin1Char('\n'));
    QCOMPARE(lines.size(), expected.size());
    for (int i = 0; i < lines.size(); ++i)
        QVERIFY2(lines.at(i).startsWith(expected.at(i)),
                 qPrintable(lines.at(i) + QStringLiteral("\n  expected: ") + expected.at(i)));
    QCOMPARE(Snapshot(m_out), before);
}

void TestReleaseChecks::diskFull_data()
{
    QTest::addColumn<Writer>("writer");
    QTest::addColumn<QString>("unused");
    AddWriterRows("full disk");
}

// A full disk used to replace the older list with a cut one and report success.
void TestReleaseChecks::diskFull()
{
    QFETCH(Writer, writer);
    const SmallDisk disk(m_out, 64);
    if (!disk.Mounted())
        QSKIP(disk.Why().constData());

    // About 40 KiB of list or installer lines, and room for 8 KiB.
    const QString root = m_dir->filePath(QStringLiteral("pkg"));
    const QString longName(90, QLatin1Char('n'));
    for (int i = 0; i < 300; ++i)
        QVERIFY(WriteFile(
            root + QStringLiteral("/dir%1/").arg(i) + longName + QStringLiteral(".dat"), "x"));
    const QString output = m_out + QLatin1Char('/') + OutputName(writer);
    QVERIFY(WriteFile(output, "older output\r\n"));
    QVERIFY(WriteFile(output + QStringLiteral(".sig"), "older signature\n"));
    QVERIFY(disk.Fill(QStringLiteral("filler")));
    QVERIFY(QFile::resize(m_out + QStringLiteral("/filler"),
                          QFileInfo(m_out + QStringLiteral("/filler")).size() - 8 * 1024));
    const Tree before = Snapshot(m_out);

    qInstallMessageHandler(CaptureLog);
    const ReleaseTools::WriteResult result = Write(writer, root, output);
    qInstallMessageHandler(nullptr);
    QVERIFY(!result.ok);
    QCOMPARE(result.error, QStringLiteral("Cannot write ") + Native(output) +
                               QStringLiteral(": No space left on device"));
    QCOMPARE(Snapshot(m_out), before);
}

// What the user sees: each refused file on a line of its own in the window and the log, and a
// name's control characters escaped rather than sent to the terminal.
void TestReleaseChecks::windowAndLogLines()
{
#ifdef Q_OS_WIN
    QSKIP("Windows file names hold no control characters");
#endif
    const QString root = m_dir->filePath(QStringLiteral("pkg"));
    for (const QByteArray name : {"ok.txt", "esc\x1b[2J.txt", "two\nlines.txt"})
        QVERIFY(MakeRawFile(root, name, "content"));
    // A file list carries such names encoded; installer lines cannot.
    const QString output = m_out + QStringLiteral("/setup.iss");

    qInstallMessageHandler(CaptureLog);
    MainWindow window;
    window.Start(root, output);
    const QListWidget *messages = window.Form()->m_listWidgetInfo;
    QTRY_COMPARE(messages->count(), 2);
    qInstallMessageHandler(nullptr);

    const QStringList expected = {
        QStringLiteral("Cannot list ") + Native(root) +
            QStringLiteral("/esc\\x1b[2J.txt: the name holds the control character \\x1b"),
        QStringLiteral("Cannot list ") + Native(root) +
            QStringLiteral("/two\\x0alines.txt: the name holds the control character \\x0a")};
    QCOMPARE(messages->item(0)->text(), expected.at(0));
    QCOMPARE(messages->item(1)->text(), expected.at(1));
    QCOMPARE(g_log, expected);
    QCOMPARE(window.ExitCode(), 1);
    QVERIFY(!QFileInfo::exists(output));
}

void TestReleaseChecks::programExitCode_data()
{
    QTest::addColumn<QString>("obstacle");
    QTest::addColumn<QString>("needle");
    QTest::newRow("missing folder")
        << QStringLiteral("missing folder") << QStringLiteral(": No such file or directory");
#ifndef Q_OS_WIN
    QTest::newRow("name like a drive")
        << QStringLiteral("drive") << QStringLiteral("c:x.txt: the updater installs no file");
#endif
    QTest::newRow("full disk") << QStringLiteral("full disk")
                               << QStringLiteral(": No space left on device");
}

// As a build server runs it: exit code 1 and the reason on the log.
void TestReleaseChecks::programExitCode()
{
    QFETCH(QString, obstacle);
    QFETCH(QString, needle);

    const QString root = m_dir->filePath(QStringLiteral("pkg"));
    QVERIFY(WriteFile(root + QStringLiteral("/app.exe"), "app"));
    std::unique_ptr<SmallDisk> disk;
    QString folder = root;
    if (obstacle == QLatin1String("missing folder")) {
        folder = root + QStringLiteral("/typo");
    } else if (obstacle == QLatin1String("drive")) {
        QVERIFY(WriteFile(root + QStringLiteral("/c:x.txt"), "x"));
    } else {
        disk = std::make_unique<SmallDisk>(m_out, 16);
        if (!disk->Mounted())
            QSKIP(disk->Why().constData());
        for (int i = 0; i < 300; ++i)
            QVERIFY(WriteFile(root + QStringLiteral("/file%1.dat").arg(i), "x"));
        QVERIFY(disk->Fill(QStringLiteral("filler")));
    }
    const QString output = m_out + QStringLiteral("/filelist.txt");

    QProcess program;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    program.setProcessEnvironment(environment);
    program.start(QStringLiteral(TARVONIX_EXE), {folder, output});
    QVERIFY(program.waitForFinished(kProcessMs));
    const QString log = QString::fromUtf8(program.readAllStandardError());
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    QVERIFY2(program.exitCode() == 1, qPrintable(log));
    QVERIFY2(log.contains(needle), qPrintable(log));
    QVERIFY(!QFileInfo::exists(output));
}

QTEST_MAIN(TestReleaseChecks)
#include "tst_releasechecks.moc"
