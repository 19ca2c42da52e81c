// What the publisher's writers put out besides the entries: never their own output, a line for
// every entry they leave out, the release's version, and all names when asked.
#include "TestLog.h"
#include "listformat/FileList.h"
#include "tools/ReleaseSigning.h"
#include "tools/ReleaseTools.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#endif

// Builds small release trees in temporary folders, runs a writer over them and compares the paths
// in the output, the entries reported as left out and the version header with the values of a data
// row. A row names its writer by an enum value, which one dispatcher turns into the matching call
// and a common result. Signing needs a key, so one is generated before the first row runs and
// shared by the later ones. The message log is shared too and is emptied before each row, since
// one test reads the left-out lines from it. The last test starts the built program instead and
// reads its standard error.
enum class Writer { List, Iss, Signed };
// Lets QTest::addColumn and QFETCH carry the enum in a QVariant. Qt wants this macro at global
// scope, so it stands before the unnamed namespace.
Q_DECLARE_METATYPE(Writer)

namespace {

// A constant in place of the clock, so that each signed run is handed the same time.
constexpr qint64 kNow = 1797000000;
// Upper limits for starting and finishing the program, not delays: the waits return as soon as the
// process has got that far.
constexpr int kProcessStartMs = 30000;
constexpr int kProcessRunMs = 120000;
// The prefixes are matched before the trailing "/" that marks a folder, and cut off by their
// length, so a tag may change its text without further edits.
constexpr auto kLinkTag = "link:";
constexpr auto kFifoTag = "fifo:";
// The reasons begin with the colon because they are appended directly to a path. leftOutNamed
// splits at the first colon again, so a path in its rows must not hold one.
constexpr auto kNoDot = ": its name has no \".\" (--all-files lists it)";
constexpr auto kHidden = ": it is hidden";
constexpr auto kLink = ": it is a link";
constexpr auto kSpecial = ": it is neither a file nor a folder";

QStringList Texts(std::initializer_list<const char *> texts)
{
    QStringList list;
    for (const char *text : texts)
        list.append(QString::fromUtf8(text));
    return list;
}

QByteArray ReadBytes(const QString &path)
{
    // Opened without the Text flag, so "\r\n" stays as written on Windows too; ListedPaths splits
    // on it. A file that can't be opened gives empty bytes, which then fail the caller's
    // comparison.
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Items: "a/b.dll" a file holding its path, "dir/" a folder, "link:name>target" a symbolic
// link, "fifo:name" a named pipe.
bool MakeTree(const QString &root, const QStringList &items)
{
    // An existing folder counts as success, and an empty item list still leaves an empty release
    // folder.
    if (!QDir().mkpath(root))
        return false;
    for (const QString &item : items) {
        bool ok = true;
        if (item.startsWith(QLatin1String(kLinkTag))) {
            const QStringList parts = item.mid(int(qstrlen(kLinkTag))).split(QLatin1Char('>'));
            // The size is tested first, so a malformed item fails instead of reading past the
            // list. "link:l.dll>a.dll" makes the link "l.dll" with the target text "a.dll", which
            // Unix resolves from the link's own folder. The target may come later in the list or
            // not exist at all, but a folder holding the link must already be there.
            ok = parts.size() == 2 &&
                 QFile::link(parts.at(1), root + QLatin1Char('/') + parts.at(0));
        } else if (item.startsWith(QLatin1String(kFifoTag))) {
#ifdef Q_OS_UNIX
            // Elsewhere than on Unix nothing is made and the item still counts as done, so a row
            // with a pipe must be marked as Unix only.
            const QString path = root + QLatin1Char('/') + item.mid(int(qstrlen(kFifoTag)));
            ok = ::mkfifo(QFile::encodeName(path).constData(), 0644) == 0;
#endif
        } else if (item.endsWith(QLatin1Char('/'))) {
            ok = QDir().mkpath(root + QLatin1Char('/') + item);
        } else {
            const QString path = root + QLatin1Char('/') + item;
            QFile file(path);
            // The parent folders are made first, so "sub/b.dll" needs no "sub/" before it. The
            // file holds its own item text, 9 bytes here. The count is compared with the UTF-8
            // size, as QString counts UTF-16 units.
            ok = QDir().mkpath(QFileInfo(path).path()) && file.open(QIODevice::WriteOnly) &&
                 file.write(item.toUtf8()) == item.toUtf8().size();
        }
        if (!ok)
            return false;
    }
    return true;
}

// The paths that an output names, relative to the release folder, in their order.
QStringList ListedPaths(Writer writer, const QByteArray &output, const QString &root)
{
    QStringList paths;
    // The line end after the last entry yields one empty piece, which the loop skips.
    const QStringList lines = QString::fromUtf8(output).split(QStringLiteral("\r\n"));
    for (const QString &line : lines) {
        if (line.isEmpty())
            continue;
        if (writer == Writer::Iss) {
            const QString source = line.section(QLatin1Char('"'), 1, 1);
            // The text between the first two quotes is the source path. With the root "/t/rel",
            // "/t/rel/sub/b.dll" loses its first 7 characters and leaves "sub/b.dll". The prefix
            // is cut by length and not compared, so root must be spelled as it was for the writer.
            paths << source.mid(root.size() + 1);
        } else if (line.startsWith(QLatin1String("+="))) {
            // "+=a.dll=5" splits into "+", "a.dll" and "5". The header begins with "Ver=" and is
            // passed over. A path holding "=" would be cut short, so the rows use none.
            paths << line.section(QLatin1Char('='), 1, 1);
        }
    }
    return paths;
}

} // namespace

class TestReleaseOutput : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void ownOutputNeverListed_data();
    void ownOutputNeverListed();
    void leftOutNamed_data();
    void leftOutNamed();
    void releaseVersion_data();
    void releaseVersion();
    void whyNotVersion_data();
    void whyNotVersion();
    void programOwnOutputAndLeftOut_data();
    void programOwnOutputAndLeftOut();

private:
    ReleaseTools::WriteResult Write(Writer writer, const QString &root, const QString &output,
                                    const ReleaseTools::WriteOptions &options);

    // Lives as long as the test object, so the key file outlasts the rows' own temporary folders.
    // It lies outside the release trees and can't turn up in a listing.
    QTemporaryDir m_keys;
    // The private key's path, empty until initTestCase has succeeded.
    QString m_key;
};

// Qt Test calls this once before the first test, and a failure here keeps the tests from running.
// GenerateKey takes the name without an ending; signing wants the file with ".key".
void TestReleaseOutput::initTestCase()
{
    QVERIFY(m_keys.isValid());
    const QString name = m_keys.path() + QStringLiteral("/release");
    const ReleaseSigning::KeyResult key = ReleaseSigning::GenerateKey(name);
    QVERIFY2(key.ok, qPrintable(key.error));
    m_key = name + QStringLiteral(".key");
}

// Runs before each data row, not just each test function, so messages of an earlier row can't
// satisfy or upset a check on the log.
void TestReleaseOutput::init()
{
    g_log.clear();
    qInstallMessageHandler(CaptureLog);
}

void TestReleaseOutput::cleanup()
{
    // Null puts Qt's default handler back. This runs after a failed or skipped row as well.
    qInstallMessageHandler(nullptr);
}

ReleaseTools::WriteResult TestReleaseOutput::Write(Writer writer, const QString &root,
                                                   const QString &output,
                                                   const ReleaseTools::WriteOptions &options)
{
    switch (writer) {
    case Writer::List:
        // The false asks for the plain list, without digests.
        return ReleaseTools::WriteListFile(root, output, false, options);
    case Writer::Iss:
        return ReleaseTools::WriteIssFile(root, output, options);
    case Writer::Signed:
        break;
    }
    ReleaseSigning::SignOptions sign;
    sign.keyPath = m_key;
    sign.list = options;
    const ReleaseSigning::SignResult signedList =
        ReleaseSigning::WriteSignedList(root, output, sign, kNow);
    // Only success and error are carried over. leftOut stays empty for a signed list even when
    // entries were left out, so callers have to look for those in the log.
    ReleaseTools::WriteResult result;
    result.ok = signedList.ok;
    result.error = signedList.error;
    return result;
}

void TestReleaseOutput::ownOutputNeverListed_data()
{
    QTest::addColumn<Writer>("writer");
    QTest::addColumn<QString>("output"); // relative to the release folder
    QTest::addColumn<QStringList>("tree");
    QTest::addColumn<bool>("throughLink"); // the folder named through a symbolic link
    QTest::addColumn<QStringList>("listed");

    const QStringList release = Texts({"a.dll", "sub/b.dll"});
    QTest::newRow("list at the root") << Writer::List << QStringLiteral("filelist.txt") << release
                                      << false << Texts({"a.dll", "sub/b.dll"});
    // The plain writer makes no signature itself, yet the ".sig" beside its output is kept out of
    // the list as well.
    QTest::newRow("list with a stray signature")
        << Writer::List << QStringLiteral("filelist.txt")
        << Texts({"a.dll", "filelist.txt.sig", "sub/b.dll"}) << false
        << Texts({"a.dll", "sub/b.dll"});
    QTest::newRow("signed list at the root") << Writer::Signed << QStringLiteral("filelist.txt")
                                             << release << false << Texts({"a.dll", "sub/b.dll"});
    // What is kept out goes by path, not by name: the output is "sub/filelist.txt", so the
    // "filelist.txt" at the root is an ordinary release file.
    QTest::newRow("list in a sub-folder, a namesake elsewhere is listed")
        << Writer::List << QStringLiteral("sub/filelist.txt")
        << Texts({"a.dll", "filelist.txt", "sub/b.dll"}) << false
        << Texts({"a.dll", "filelist.txt", "sub/b.dll"});
    QTest::newRow("signed list in a sub-folder")
        << Writer::Signed << QStringLiteral("sub/filelist.txt")
        << Texts({"a.dll", "filelist.txt.sig", "sub/b.dll"}) << false
        << Texts({"a.dll", "filelist.txt.sig", "sub/b.dll"});
    QTest::newRow("installer lines at the root")
        << Writer::Iss << QStringLiteral("files.iss") << release << false
        << Texts({"a.dll", "sub/b.dll"});
#ifdef Q_OS_UNIX
    QTest::newRow("folder named through a link")
        << Writer::List << QStringLiteral("filelist.txt") << release << true
        << Texts({"a.dll", "sub/b.dll"});
    QTest::newRow("signed, folder named through a link")
        << Writer::Signed << QStringLiteral("filelist.txt") << release << true
        << Texts({"a.dll", "sub/b.dll"});
#endif
}

// Written twice without deleting the first output: the second run must not list the first.
void TestReleaseOutput::ownOutputNeverListed()
{
    QFETCH(Writer, writer);
    QFETCH(QString, output);
    QFETCH(QStringList, tree);
    QFETCH(bool, throughLink);
    QFETCH(QStringList, listed);

    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString real = tmp.path() + QStringLiteral("/rel");
    QVERIFY(MakeTree(real, tree));
    QString root = real;
    if (throughLink) {
        root = tmp.path() + QStringLiteral("/current");
        QVERIFY(QFile::link(real, root));
    }
    // Built from the real folder even when root is the link, so the output's path doesn't begin
    // with the root's text. Recognising it inside the release then takes more than comparing the
    // two strings.
    const QString outputPath = real + QLatin1Char('/') + output;

    // The first run finds no earlier output in the tree; the second finds the list, and for a
    // signed one its signature, and must give the same paths.
    for (int run = 1; run <= 2; ++run) {
        const ReleaseTools::WriteResult result =
            Write(writer, root, outputPath, ReleaseTools::WriteOptions());
        QVERIFY2(result.ok, qPrintable(result.error));
        QCOMPARE(ListedPaths(writer, ReadBytes(outputPath), root), listed);
    }
    // Without this file the signed rows would prove nothing about leaving the signature out.
    if (writer == Writer::Signed)
        QVERIFY(QFileInfo::exists(outputPath + QStringLiteral(".sig")));
}

void TestReleaseOutput::leftOutNamed_data()
{
    QTest::addColumn<Writer>("writer");
    QTest::addColumn<QStringList>("tree");
    QTest::addColumn<bool>("allFiles");
    QTest::addColumn<QStringList>("listed");
    QTest::addColumn<QStringList>("leftOut"); // relative path and why
    QTest::addColumn<bool>("unixOnly");       // hidden names, links and pipes

    // Joins path and reason into one line, so {"myapp", kNoDot} gives the path followed at once by
    // the colon and its reason.
    auto why = [](std::initializer_list<std::pair<const char *, const char *>> items) {
        QStringList lines;
        for (const auto &item : items)
            lines << QString::fromUtf8(item.first) + QLatin1String(item.second);
        return lines;
    };

    QTest::newRow("a program without a dot")
        << Writer::List << Texts({"myapp", "a.dll"}) << false << Texts({"a.dll"})
        << why({{"myapp", kNoDot}}) << false;
    QTest::newRow("all files lists it") << Writer::List << Texts({"myapp", "a.dll"}) << true
                                        << Texts({"a.dll", "myapp"}) << QStringList() << false;
    QTest::newRow("installer lines name it too")
        << Writer::Iss << Texts({"myapp", "a.dll"}) << false << Texts({"a.dll"})
        << why({{"myapp", kNoDot}}) << false;
    QTest::newRow("installer lines with all files")
        << Writer::Iss << Texts({"myapp", "a.dll"}) << true << Texts({"a.dll", "myapp"})
        << QStringList() << false;
    QTest::newRow("signed list names it") << Writer::Signed << Texts({"myapp", "a.dll"}) << false
                                          << Texts({"a.dll"}) << why({{"myapp", kNoDot}}) << false;
    // "README" follows the entry from "bin", so the lines come in the order of the listing and not
    // grouped by folder. The empty folder gets neither an entry nor a line.
    QTest::newRow("in listing order, sub-folders included")
        << Writer::List << Texts({"z.dll", "bin/tool", "bin/a.dll", "README", "empty/"}) << false
        << Texts({"bin/a.dll", "z.dll"}) << why({{"bin/tool", kNoDot}, {"README", kNoDot}})
        << false;
    QTest::newRow("nothing left out") << Writer::List << Texts({"a.dll", "data/b.map"}) << false
                                      << Texts({"a.dll", "data/b.map"}) << QStringList() << false;
    // A hidden folder is named once for all it holds: ".git" has two files here and gets a single
    // line.
    QTest::newRow("hidden file and folder, one line each")
        << Writer::List << Texts({".env", ".git/config", ".git/HEAD", "a.dll"}) << false
        << Texts({"a.dll"}) << why({{".env", kHidden}, {".git", kHidden}}) << true;
    // allFiles lifts the rule about the dot and nothing else. "a.dll" before "LICENSE" also pins
    // an order that ignores case, as plain byte order would put the capital first.
    QTest::newRow("all files keeps hidden entries out")
        << Writer::List << Texts({".env", "LICENSE", "a.dll"}) << true
        << Texts({"a.dll", "LICENSE"}) << why({{".env", kHidden}}) << true;
    // "d" has no dot either, but the link is the reason given. It points to a folder and is not
    // followed, and "l.dll" is left out although its target is a listed file.
    QTest::newRow("links and pipes")
        << Writer::List << Texts({"a.dll", "link:l.dll>a.dll", "fifo:p.pipe", "link:d>sub", "sub/"})
        << false << Texts({"a.dll"}) << why({{"d", kLink}, {"l.dll", kLink}, {"p.pipe", kSpecial}})
        << true;
}

void TestReleaseOutput::leftOutNamed()
{
    QFETCH(Writer, writer);
    QFETCH(QStringList, tree);
    QFETCH(bool, allFiles);
    QFETCH(QStringList, listed);
    QFETCH(QStringList, leftOut);
    QFETCH(bool, unixOnly);

#ifndef Q_OS_UNIX
    // Skips the current row only; the other rows still run.
    if (unixOnly)
        QSKIP("hidden means a leading dot, and links and pipes are made, on Unix only");
#endif
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString root = tmp.path() + QStringLiteral("/rel");
    QVERIFY(MakeTree(root, tree));
    // Beside the release and not in it, so the output has no part in what is listed or left out.
    const QString output =
        tmp.path() + (writer == Writer::Iss ? QStringLiteral("/f.iss") : QStringLiteral("/l.txt"));
    ReleaseTools::WriteOptions options;
    options.allFiles = allFiles;

    const ReleaseTools::WriteResult result = Write(writer, root, output, options);
    QVERIFY2(result.ok, qPrintable(result.error));
    QCOMPARE(ListedPaths(writer, ReadBytes(output), root), listed);

    QStringList expected;
    // Rebuilds the full message from the row: with the root "/t/rel", ".git: it is hidden" becomes
    // "Left out /t/rel/.git: it is hidden". Separators are converted in the path alone, so the
    // reason keeps its text on Windows.
    for (const QString &line : leftOut)
        expected << QStringLiteral("Left out ") +
                        QDir::toNativeSeparators(root + QLatin1Char('/')) +
                        QDir::toNativeSeparators(line.section(QLatin1Char(':'), 0, 0)) +
                        QLatin1Char(':') + line.section(QLatin1Char(':'), 1);
    if (writer != Writer::Signed)
        QCOMPARE(result.leftOut, expected);
    // The log names them too, then their count; the run still succeeds.
    const int first = g_log.indexOf(expected.value(0));
    const QString count = QStringLiteral("Files left out: %1").arg(expected.size());
    if (expected.isEmpty()) {
        // Ignoring case catches both "Left out ..." and "Files left out: ...", so not even a count
        // of zero may be logged.
        QVERIFY2(g_log.filter(QStringLiteral("left out"), Qt::CaseInsensitive).isEmpty(),
                 qPrintable(g_log.join(QLatin1Char('\n'))));
        return;
    }
    QVERIFY2(first >= 0, qPrintable(g_log.join(QLatin1Char('\n'))));
    // Takes one line more than there are entries, so the count must follow the last of them
    // directly. Two entries make three consecutive log lines, with nothing between them. For the
    // signed list this is the check that covers the names.
    QCOMPARE(g_log.mid(first, expected.size() + 1), expected + QStringList{count});
}

void TestReleaseOutput::releaseVersion_data()
{
    QTest::addColumn<Writer>("writer");
    QTest::addColumn<QString>("version");
    QTest::addColumn<QByteArray>("header");

    // An empty version means that none was given, and the header falls back to "1.1.1".
    QTest::newRow("none given") << Writer::List << QString() << QByteArray("Ver=1.1.1\r\n");
    QTest::newRow("given") << Writer::List << QStringLiteral("2.0") << QByteArray("Ver=2.0\r\n");
    QTest::newRow("beyond ASCII, as UTF-8") << Writer::List << QString::fromUtf8("2.0-\xC3\xBC+b7")
                                            << QByteArray("Ver=2.0-\xC3\xBC+b7\r\n");
    QTest::newRow("signed list") << Writer::Signed << QStringLiteral("2026.4")
                                 << QByteArray("Ver=2026.4\r\n");
    QTest::newRow("signed list, none given")
        << Writer::Signed << QString() << QByteArray("Ver=1.1.1\r\n");
}

// The version is the header's, and the updater's reader takes it back as written.
void TestReleaseOutput::releaseVersion()
{
    QFETCH(Writer, writer);
    QFETCH(QString, version);
    QFETCH(QByteArray, header);

    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString root = tmp.path() + QStringLiteral("/rel");
    QVERIFY(MakeTree(root, Texts({"a.dll"})));
    const QString output = tmp.path() + QStringLiteral("/l.txt");
    ReleaseTools::WriteOptions options;
    options.releaseVersion = version;

    const ReleaseTools::WriteResult result = Write(writer, root, output, options);
    QVERIFY2(result.ok, qPrintable(result.error));
    const QByteArray bytes = ReadBytes(output);
    // The expected header includes its line end, so nothing may follow the version on that line.
    QVERIFY2(bytes.startsWith(header), bytes.constData());
    // Guards against a default header written in addition to the given one.
    QCOMPARE(bytes.count("Ver="), 1);
    const FileList::Contents contents = FileList::Read(bytes);
    QVERIFY2(contents.usable, qPrintable(contents.why));
    QCOMPARE(contents.version, version.isEmpty() ? QStringLiteral("1.1.1") : version);
}

void TestReleaseOutput::whyNotVersion_data()
{
    QTest::addColumn<QString>("version");
    QTest::addColumn<QString>("why"); // empty: the header carries it

    QTest::newRow("plain") << QStringLiteral("2.0") << QString();
    QTest::newRow("letters and signs") << QStringLiteral("v2.0-rc1+build_7") << QString();
    // The literal is split because a hex escape takes in every hex digit after it: the "1" would
    // otherwise become part of the last escape.
    QTest::newRow("beyond ASCII") << QString::fromUtf8("\xE2\x82\xAC"
                                                       "1")
                                  << QString();
    // Refused as a version here, although an empty releaseVersion is accepted by the writers,
    // where it selects the default.
    QTest::newRow("empty") << QString() << QStringLiteral("the version is empty");
    QTest::newRow("equals sign")
        << QStringLiteral("a=b")
        << QStringLiteral("the version holds \"=\", which separates the fields of the file list");
    QTest::newRow("line feed") << QStringLiteral("1\n2")
                               << QStringLiteral("the version holds the control character \\x0a, "
                                                 "which ends the header line");
    QTest::newRow("carriage return") << QStringLiteral("1\r")
                                     << QStringLiteral("the version holds the control character "
                                                       "\\x0d, which ends the header line");
    // A tab gets the same message as the real line ends, with its own code in two hex digits.
    QTest::newRow("tab") << QStringLiteral("1\t2")
                         << QStringLiteral("the version holds the control character \\x09, "
                                           "which ends the header line");
    QTest::newRow("blank") << QStringLiteral("2 beta")
                           << QStringLiteral(
                                  "the version holds a blank, which readers of the file list drop");
}

void TestReleaseOutput::whyNotVersion()
{
    QFETCH(QString, version);
    QFETCH(QString, why);
    // The whole text is compared, so a change to the wording of a reason has to be made in the
    // rows too.
    QCOMPARE(FileList::WhyNotVersion(version), why);
}

void TestReleaseOutput::programOwnOutputAndLeftOut_data()
{
    QTest::addColumn<QString>("output");
    QTest::newRow("file list") << QStringLiteral("filelist.txt");
    QTest::newRow("installer lines") << QStringLiteral("files.iss");
}

// Through the program as a publisher runs it: twice into the release folder, with a Linux
// program that the listing leaves out.
void TestReleaseOutput::programOwnOutputAndLeftOut()
{
    QFETCH(QString, output);

    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString root = tmp.path() + QStringLiteral("/rel");
    QVERIFY(MakeTree(root, Texts({"a.dll", "myapp"})));
    const QString outputPath = root + QLatin1Char('/') + output;
    // The program is given just the folder and the output path, so the test expects the format to
    // follow from the ending ".iss".
    const Writer writer = output.endsWith(QLatin1String(".iss")) ? Writer::Iss : Writer::List;

    QByteArray first;
    for (int run = 1; run <= 2; ++run) {
        // A new process for each run, so the log read below holds that run's messages alone.
        QProcess program;
        program.setWorkingDirectory(tmp.path());
        // TARVONIX_EXE must be defined by the build as a string literal, since QStringLiteral
        // accepts nothing else.
        program.start(QStringLiteral(TARVONIX_EXE), {root, outputPath});
        QVERIFY2(program.waitForStarted(kProcessStartMs), qPrintable(program.errorString()));
        QVERIFY(program.waitForFinished(kProcessRunMs));
        const QString log = QString::fromLocal8Bit(program.readAllStandardError());
        // Checked before the exit code, which means something only after a normal exit.
        QCOMPARE(program.exitStatus(), QProcess::NormalExit);
        QVERIFY2(program.exitCode() == 0, qPrintable(log));
        const QString line = QStringLiteral("Left out ") +
                             QDir::toNativeSeparators(root + QStringLiteral("/myapp")) +
                             QLatin1String(kNoDot);
        // Both line ends are accepted, as standard error in text mode writes "\r\n" on Windows.
        // The count is 1 in the second run too, so the output of the first is not reported as left
        // out.
        QVERIFY2(log.contains(line + QLatin1Char('\n') + QStringLiteral("Files left out: 1")) ||
                     log.contains(line + QStringLiteral("\r\nFiles left out: 1")),
                 qPrintable(log));
        const QByteArray bytes = ReadBytes(outputPath);
        QCOMPARE(ListedPaths(writer, bytes, root), Texts({"a.dll"}));
        // The second run must reproduce the first byte for byte, which also covers what
        // ListedPaths ignores, such as the header and the sizes.
        if (run == 1)
            first = bytes;
        else
            QCOMPARE(bytes, first);
    }
}

// Creates a QCoreApplication without a GUI, so the test runs on a machine without a display.
QTEST_GUILESS_MAIN(TestReleaseOutput)
#include "tst_releaseoutput.moc"
