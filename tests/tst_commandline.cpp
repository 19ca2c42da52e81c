// The command line as users of command-line tools expect it: help and versions without a
// window, usage errors with exit code 2 before anything is written or fetched, options of ours
// after the arguments refused rather than dropped, other extra arguments named.
#include "app/CommandLine.h"
#include "app/Usage.h"
#include "upgrade/Mode.h"

#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <curl/curl.h>
#include <openssl/crypto.h>

namespace {

// This bounds two waits in RunTarvonix: the one for the process to start and the one for it to be
// gone after a kill.
constexpr int kProcessStartMs = 30000;
// A run that takes longer than two minutes counts as not finished, so a hanging program fails its
// row instead of stalling the suite.
constexpr int kProcessRunMs = 120000;
// program() looks this text up as a whole line of stderr, so it has to equal that line exactly,
// final full stop included.
constexpr auto kHelpHint = "Run \"Tarvonix --help\" for usage.";
// The empty needle means different things by column: program() then demands an empty stdout, but
// leaves stderr unchecked.
constexpr auto kNoError = "";

// Builds a command line as CommandLine::Parse takes it, with the program's name as the first
// element. The texts are read as UTF-8, so a row can hold characters beyond ASCII as escaped
// bytes.
QStringList Args(std::initializer_list<const char *> args)
{
    QStringList list{QStringLiteral("tarvonix")};
    for (const char *arg : args)
        list.append(QString::fromUtf8(arg));
    return list;
}

// Like Args but without the program's name. It serves as the argument list for QProcess, which
// gets the program separately, and as the expected list of ignored arguments.
QStringList Texts(std::initializer_list<const char *> texts)
{
    QStringList list;
    for (const char *text : texts)
        list.append(QString::fromUtf8(text));
    return list;
}

// What one run of the program left behind. The initial values are those of a program that never
// started: not finished, exit code -1, no output.
struct Run
{
    bool finished = false;
    int exitCode = -1;
    QString out;
    QString err;
};

// Runs the built program to its end and collects what it printed. Failure to start or to end in
// time is reported through finished, which callers have to check before they look at the exit code
// or the output.
Run RunTarvonix(const QStringList &arguments, const QString &workingDir)
{
    Run run;
    QProcess program;
    // The rows name their files relative to this folder ("rel", "l.txt"), so it has to be set
    // before the start for them to land in the test's own temporary folder.
    program.setWorkingDirectory(workingDir);
    program.start(QStringLiteral(TARVONIX_EXE), arguments);
    if (!program.waitForStarted(kProcessStartMs))
        return run;
    // A window that waited for the user would keep the program from ending here.
    run.finished = program.waitForFinished(kProcessRunMs);
    // A QProcess should not be destroyed while its program still runs, so a late one is killed and
    // waited for. finished stays false, and the output so far is still gathered below for the
    // failure message.
    if (!run.finished) {
        program.kill();
        program.waitForFinished(kProcessStartMs);
    }
    // QProcess gives a meaningful exit code only after a normal exit. A crash becomes -1, which no
    // row expects, so it can't pass for a result.
    run.exitCode = program.exitStatus() == QProcess::NormalExit ? program.exitCode() : -1;
    // Windows' text mode ends lines in CR LF.
    run.out = QString::fromLocal8Bit(program.readAllStandardOutput()).remove(QLatin1Char('\r'));
    run.err = QString::fromLocal8Bit(program.readAllStandardError()).remove(QLatin1Char('\r'));
    return run;
}

// Formats a run for failure messages, so that a failed check shows the exit code and both streams
// at once.
QString Shown(const Run &run)
{
    // Both streams go into one arg() call because that fills its places in a single pass. With
    // chained calls, a "%3" printed by the program on stdout would itself be replaced by stderr.
    return QStringLiteral("exit %1\n--- stdout\n%2--- stderr\n%3")
        .arg(run.exitCode)
        .arg(run.out, run.err);
}

} // namespace

// Qt Test runs each slot that has a partner ending in _data once for each row the partner adds.
// parse, urlIsAnUpgrade, helpNamesEveryOption and keysOption call the code inside this process,
// while program and versions start the real executable.
class TestCommandLine : public QObject
{
    Q_OBJECT

private slots:
    void parse_data();
    void parse();
    void urlIsAnUpgrade_data();
    void urlIsAnUpgrade();
    void helpNamesEveryOption();
    void program_data();
    void program();
    void versions();
    void keysOption_data();
    void keysOption();
};

// Fills the table for parse() through three helpers, one for each outcome: an accepted command
// line, a request for help or version, and a refusal. Each helper streams its values in the order
// of the columns below, so a new column needs a value in all three.
void TestCommandLine::parse_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("error"); // what the error says after its lead; empty: none
    QTest::addColumn<bool>("help");
    QTest::addColumn<bool>("version");
    QTest::addColumn<QString>("first");
    QTest::addColumn<QString>("second");
    QTest::addColumn<QString>("releaseVersion");
    QTest::addColumn<bool>("allFiles");
    // Arguments after the first two that are not options of ours, in the order given.
    QTest::addColumn<QStringList>("ignored");

    // An accepted command line: no error, and neither help nor version asked for. The defaulted
    // parameters stand for options that the row does not give.
    auto ok = [](const char *name, const QStringList &args, const char *first, const char *second,
                 const char *releaseVersion = "", bool allFiles = false,
                 const QStringList &ignored = {}) {
        QTest::newRow(name) << args << QString() << false << false << QString::fromUtf8(first)
                            << QString::fromUtf8(second) << QString::fromUtf8(releaseVersion)
                            << allFiles << ignored;
    };
    // A request for help or version. The two positional texts are expected empty even where the
    // row gives them: "--help rel l.txt" has to leave first and second unset.
    auto asks = [](const char *name, const QStringList &args, bool help, bool version) {
        QTest::newRow(name) << args << QString() << help << version << QString() << QString()
                            << QString() << false << QStringList();
    };
    // A refused command line. The values after the error only fill the columns, since parse()
    // returns before it compares them.
    auto bad = [](const char *name, const QStringList &args, const char *error) {
        QTest::newRow(name) << args << QString::fromUtf8(error) << false << false << QString()
                            << QString() << QString() << false << QStringList();
    };

    asks("--help", Args({"--help"}), true, false);
    asks("-h", Args({"-h"}), true, false);
    asks("help with a mode's arguments", Args({"--help", "rel", "l.txt"}), true, false);
    // Both are asked for, with version first, yet only help may be set: the order on the command
    // line does not decide.
    asks("help wins over version", Args({"--version", "--help"}), true, false);
    asks("--version", Args({"--version"}), false, true);
    asks("version with options", Args({"--sha256", "--version", "rel", "l.txt"}), false, true);

    ok("release version", Args({"--release-version", "2.0", "rel", "l.txt"}), "rel", "l.txt",
       "2.0");
    ok("release version after =", Args({"--release-version=2.0-rc1", "rel", "l.txt"}), "rel",
       "l.txt", "2.0-rc1");
    // The two bytes are one character in UTF-8. Args and the helper decode them alike, so the
    // comparison is of decoded text.
    ok("release version beyond ASCII", Args({"--release-version", "\xC3\xBC", "rel", "l.txt"}),
       "rel", "l.txt", "\xC3\xBC");
    ok("release version of a signed list",
       Args({"--sign", "k.key", "--release-version", "3", "rel", "l.txt"}), "rel", "l.txt", "3");
    ok("all files for a list", Args({"--all-files", "rel", "l.txt"}), "rel", "l.txt", "", true);
    // --all-files is accepted for installer lines as well as for a list, while --release-version
    // with the same "f.iss" is refused further down.
    ok("all files for installer lines", Args({"--all-files", "rel", "f.iss"}), "rel", "f.iss", "",
       true);
    ok("both writer options", Args({"--all-files", "--release-version", "4", "rel", "l.txt"}),
       "rel", "l.txt", "4", true);
    // "--updated" and "-x" are unknown to the parser, but after the two arguments they are kept as
    // ignored instead of refused. The same kind of text in front, as in "--frobnicate rel l.txt",
    // is an error.
    ok("extra arguments of a follow-up", Args({"http://h/l.txt", "app", "--updated", "-x", "y"}),
       "http://h/l.txt", "app", "", false, Texts({"--updated", "-x", "y"}));
    ok("extra argument after a list", Args({"rel", "l.txt", "more"}), "rel", "l.txt", "", false,
       Texts({"more"}));
    // The double dash itself is dropped and ends the options. "--sign" and "k" then count as the
    // third and fourth positional arguments and end up in ignored, where without the dash they
    // would be refused.
    ok("options of ours after a double dash are positional",
       Args({"--", "rel", "l.txt", "--sign", "k"}), "rel", "l.txt", "", false,
       Texts({"--sign", "k"}));
    ok("a single dash is no option", Args({"http://h/l.txt", "-"}), "http://h/l.txt", "-");
    // The command with its own argument is one element here. Its ending would select the list
    // writer if the first argument were a folder, but the URL takes precedence.
    ok("a URL and a command ending in .txt",
       Args({"https://h/l.txt", "xdg-open /opt/app/CHANGES.txt"}), "https://h/l.txt",
       "xdg-open /opt/app/CHANGES.txt");
    // No column holds this option's expected value; parse() derives it from the arguments.
    ok("start anyway", Args({"--start-anyway", "http://h/l.txt", "app"}), "http://h/l.txt", "app");

    bad("unknown option", Args({"--frobnicate", "rel", "l.txt"}), "Unknown option 'frobnicate'");
    bad("-v is no option of ours", Args({"-v"}), "Unknown option 'v'");
    bad("missing value", Args({"--sign"}), "Missing value after '--sign'");
    bad("sign after the two", Args({"rel", "l.txt", "--sign", "k.key"}),
        "--sign must come before the other arguments");
    bad("sha256 after the two", Args({"rel", "l.txt", "--sha256"}),
        "--sha256 must come before the other arguments");
    // One positional argument is enough to close the options: "--sign" is refused although only
    // "rel" stands before it.
    bad("option between the two", Args({"rel", "--sign", "k.key", "l.txt"}),
        "--sign must come before the other arguments");
    bad("stall timeout after the two", Args({"http://h/l.txt", "app", "--stall-timeout", "5"}),
        "--stall-timeout must come before the other arguments");
    // The error names the option alone, without "=5".
    bad("value after = after the two", Args({"http://h/l.txt", "app", "--stall-timeout=5"}),
        "--stall-timeout must come before the other arguments");
    // A single dash before a long name is still recognised as an option of ours, and the error
    // repeats it with the dash as typed.
    bad("one dash after the two", Args({"rel", "l.txt", "-sign", "k"}),
        "-sign must come before the other arguments");
    bad("help after the two", Args({"http://h/l.txt", "app", "--help"}),
        "--help must come before the other arguments");
    bad("all files after the two", Args({"rel", "l.txt", "--all-files"}),
        "--all-files must come before the other arguments");
    bad("release version with =", Args({"--release-version", "a=b", "rel", "l.txt"}),
        "--release-version: the version holds \"=\"");
    // The error spells the character as the four visible characters \x0a, so the message itself
    // stays on one line.
    bad("release version with LF", Args({"--release-version", "1\n2", "rel", "l.txt"}),
        "--release-version: the version holds the control character \\x0a");
    bad("release version with CR", Args({"--release-version", "1\r", "rel", "l.txt"}),
        "--release-version: the version holds the control character \\x0d");
    bad("release version with a blank", Args({"--release-version", "2 beta", "rel", "l.txt"}),
        "--release-version: the version holds a blank");
    // Nothing after "=" is an empty value, which gets an error of its own and is not treated as a
    // missing one.
    bad("empty release version", Args({"--release-version=", "rel", "l.txt"}),
        "--release-version: the version is empty");
    bad("release version of an upgrade", Args({"--release-version", "2", "http://h/l.txt", "app"}),
        "--release-version goes with a file list");
    bad("release version of installer lines", Args({"--release-version", "2", "rel", "f.iss"}),
        "--release-version goes with a file list");
    // The second value doesn't replace the first; repeating the option is refused.
    bad("release version given twice",
        Args({"--release-version", "2", "--release-version", "3", "rel", "l.txt"}),
        "--release-version is given more than once");
    bad("all files for an upgrade", Args({"--all-files", "http://h/l.txt", "app"}),
        "--all-files goes with the writers");
    bad("all files for verify", Args({"--all-files", "--verify", "http://h/l.txt"}),
        "--all-files goes with the writers");
    bad("all files for a new key", Args({"--all-files", "--generate-key", "k"}),
        "--all-files goes with the writers");
    const char *unknownScheme =
        "unknown scheme \"htps://\": the URL must begin with http://, https:// or file://";
    bad("unknown scheme", Args({"htps://h/l.txt", "app"}), unknownScheme);
    bad("unknown scheme and a .txt command", Args({"htps://h/l.txt", "notes.txt"}), unknownScheme);
    bad("unknown scheme in capitals", Args({"HTPS://h/l.txt"}), unknownScheme);
    bad("unknown scheme to verify", Args({"--verify", "htps://h/l.txt"}), unknownScheme);
    // The first argument makes this an upgrade despite "l.txt" in second place, so the writers'
    // option has nothing to write and the error says what to give instead.
    bad("a URL is no release folder", Args({"--sha256", "https://h/rel", "l.txt"}),
        "--sha256 and --sign write a file list: give FOLDER LIST.txt");
    bad("release version for a URL", Args({"--release-version", "2", "https://h/rel", "l.txt"}),
        "--release-version goes with a file list");
    bad("start anyway without a program", Args({"--start-anyway", "http://h/l.txt"}),
        "--start-anyway goes with an upgrade that names a program: give URL COMMAND");
    bad("start anyway for a writer", Args({"--start-anyway", "rel", "l.txt"}),
        "--start-anyway goes with an upgrade");
    // Two complaints would fit this line; the one about --verify is the one expected.
    bad("start anyway for verify", Args({"--start-anyway", "--verify", "http://h/l.txt"}),
        "--verify URL takes nothing else");
    bad("start anyway after the two", Args({"http://h/l.txt", "app", "--start-anyway"}),
        "--start-anyway must come before the other arguments");
    bad("verbose for a list writer", Args({"--verbose", "rel", "l.txt"}),
        "--verbose goes with an upgrade or --verify");
    bad("verbose for a new key", Args({"--verbose", "--generate-key", "k"}),
        "--verbose goes with an upgrade or --verify");
    bad("verbose after the two", Args({"http://h/l.txt", "app", "--verbose"}),
        "--verbose must come before the other arguments");
}

// Parses one row's arguments and compares the result field by field, or, for a row with an error,
// checks only the message.
void TestCommandLine::parse()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, error);
    QFETCH(bool, help);
    QFETCH(bool, version);
    QFETCH(QString, first);
    QFETCH(QString, second);
    QFETCH(QString, releaseVersion);
    QFETCH(bool, allFiles);
    QFETCH(QStringList, ignored);

    const CommandLine line = CommandLine::Parse(arguments);
    if (!error.isEmpty()) {
        // The lead is checked at the start, the row's text anywhere after it, so rows can leave
        // out the closing full stop or quote just the telling part.
        QVERIFY2(line.error.startsWith(QLatin1String("Invalid command line: ")),
                 qPrintable(line.error));
        QVERIFY2(line.error.contains(error), qPrintable(line.error));
        return;
    }
    QVERIFY2(line.error.isEmpty(), qPrintable(line.error));
    QCOMPARE(line.help, help);
    QCOMPARE(line.version, version);
    QCOMPARE(line.first, first);
    QCOMPARE(line.second, second);
    QCOMPARE(line.releaseVersion, releaseVersion);
    QCOMPARE(line.allFiles, allFiles);
    QCOMPARE(line.ignored, ignored);
    // This holds for accepted rows only, and relies on them spelling the option exactly so and
    // placing it where it counts as an option.
    QCOMPARE(line.startAnyway, arguments.contains(QLatin1String("--start-anyway")));
}

// Pairs of arguments with the scheme and the mode they should give. Many second arguments end in
// .txt or .iss on purpose, to show that the ending counts only when the first argument is no URL.
void TestCommandLine::urlIsAnUpgrade_data()
{
    QTest::addColumn<QString>("first");
    QTest::addColumn<QString>("second");
    QTest::addColumn<QString>("scheme");
    // The mode travels through the table as an int, so the enum needs no metatype declaration.
    QTest::addColumn<int>("kind");

    const int upgrade = int(Mode::Kind::Upgrade);
    const int list = int(Mode::Kind::WriteList);
    const int iss = int(Mode::Kind::WriteIss);
    QTest::newRow("URL, .txt command") << "https://h/l.txt"
                                       << "xdg-open CHANGES.txt"
                                       << "https" << upgrade;
    QTest::newRow("URL, .iss command") << "http://h/l.txt"
                                       << "a.iss"
                                       << "http" << upgrade;
    QTest::newRow("file URL, .txt") << "file:///srv/rel/l.txt"
                                    << "b.txt"
                                    << "file" << upgrade;
    // The scheme comes back in lower case whatever the case of the URL.
    QTest::newRow("capitals") << "HTTPS://h/l.txt"
                              << "c.txt"
                              << "https" << upgrade;
    // An unknown scheme still selects an upgrade. This keeps a mistyped URL from being taken for a
    // folder, and leaves the refusal to CommandLine::Parse.
    QTest::newRow("unknown scheme") << "htps://h/l.txt"
                                    << "d.txt"
                                    << "htps" << upgrade;
    // Plus, dot and hyphen are allowed inside a scheme. This one is well formed but unknown, so
    // parsing it must fail.
    QTest::newRow("scheme with + - .") << "svn+ssh.x-y://h/l"
                                       << "e.txt"
                                       << "svn+ssh.x-y" << upgrade;
    QTest::newRow("folder") << "rel"
                            << "l.txt"
                            << "" << list;
    QTest::newRow("folder, installer lines") << "rel"
                                             << "f.iss"
                                             << "" << iss;
    // A drive letter is followed by a colon but not by "://", so the path has no scheme. The row
    // with "C:/rel" comes closest, with one slash where a URL has two.
    QTest::newRow("Windows folder") << "C:\\rel"
                                    << "l.txt"
                                    << "" << list;
    QTest::newRow("Windows folder, slashes") << "C:/rel"
                                             << "f.iss"
                                             << "" << iss;
    // The text before "://" is "./a", which holds characters no scheme may have, so the whole is a
    // folder.
    QTest::newRow("no scheme before ://") << "./a://b"
                                          << "l.txt"
                                          << "" << list;
    QTest::newRow("digit first") << "1x://h"
                                 << "l.txt"
                                 << "" << list;
    QTest::newRow("empty scheme") << "://h"
                                  << "l.txt"
                                  << "" << list;
    // Without a URL and without a .txt or .iss ending, an upgrade is the remaining choice.
    QTest::newRow("no URL, command") << "rel"
                                     << "app"
                                     << "" << upgrade;
}

// A first argument with a scheme is a URL, and a URL is always an upgrade; what is not a URL
// leaves the choice to the second argument.
void TestCommandLine::urlIsAnUpgrade()
{
    QFETCH(QString, first);
    QFETCH(QString, second);
    QFETCH(QString, scheme);
    QFETCH(int, kind);

    QCOMPARE(Mode::Scheme(first), scheme);
    QCOMPARE(int(Mode::Select(first, second)), kind);
    const CommandLine line = CommandLine::Parse({QStringLiteral("tarvonix"), first, second});
    // Only a scheme that is present and unknown is an error. For "htps" the message is required;
    // for "https" and for a folder, whose scheme is empty, the line must be accepted.
    if (!scheme.isEmpty() && !Mode::IsKnownScheme(scheme))
        QVERIFY2(line.error.contains(QLatin1String("unknown scheme")), qPrintable(line.error));
    else
        QVERIFY2(line.error.isEmpty(), qPrintable(line.error));
}

// Every option the parser takes is told in the help, and so are the exit codes and the log.
void TestCommandLine::helpNamesEveryOption()
{
    // The text is taken straight from Usage, without starting the program.
    const QString help = Usage::HelpText();
    for (const char *needle :
         {"--stall-timeout SECONDS", "--start-anyway", "--release-version TEXT", "--all-files",
          "--sha256", "--sign NAME.key", "--sequence N", "--expires-days D", "--verify URL",
          "--generate-key NAME", "-h, --help", "--version", "--verbose",
          "Exit codes:", "Examples:", ".tarvonix-log"}) {
        QVERIFY2(help.contains(QLatin1String(needle)), needle);
        // Whatever the help names, the parser takes before the two arguments.
        const QString option = QString::fromLatin1(needle).section(QLatin1Char(' '), 0, 0);
        // The needle is cut at its first blank: "--sign NAME.key" gives "--sign", which is tried,
        // while "-h, --help" gives "-h," and "Exit codes:" gives "Exit", which are both skipped.
        if (option.startsWith(QLatin1String("--")) && !option.endsWith(QLatin1Char(','))) {
            // The option is parsed alone, without its value, so other errors such as a missing
            // value are to be expected. Only a complaint that the option is unknown fails the
            // test.
            const CommandLine line = CommandLine::Parse(Args({qPrintable(option)}));
            QVERIFY2(!line.error.contains(QLatin1String("Unknown option")), qPrintable(line.error));
        }
    }
}

// Rows for runs of the real executable. They repeat some cases of parse_data to show that the
// parser's errors reach stderr and the exit code, and that the working folder stays as it was.
void TestCommandLine::program_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("outNeedle"); // empty: stdout stays empty
    QTest::addColumn<QString>("errNeedle");
    QTest::addColumn<QStringList>("written"); // what the working folder holds afterwards

    // The folder that program() makes before each run; finding just this afterwards means the run
    // left nothing beside it.
    const QStringList nothing{QStringLiteral("rel")};
    // In the order in which QDir lists them, sorted by name, since the comparison is of whole
    // lists.
    const QStringList list{QStringLiteral("l.txt"), QStringLiteral("rel")};
    auto row = [](const char *name, const QStringList &args, int exitCode, const char *outNeedle,
                  const char *errNeedle, const QStringList &written) {
        QTest::newRow(name) << args << exitCode << QString::fromUtf8(outNeedle)
                            << QString::fromUtf8(errNeedle) << written;
    };
    // A refusal always has the same shape: the usage exit code, an empty stdout, a message on
    // stderr and an unchanged folder.
    auto usageError = [&](const char *name, const QStringList &args, const char *errNeedle) {
        row(name, args, Usage::kUsageErrorExitCode, kNoError, errNeedle, nothing);
    };

    row("help", Texts({"--help"}), 0, "Usage:", kNoError, nothing);
    row("help, short", Texts({"-h"}), 0, "Exit codes:", kNoError, nothing);
    row("help with a mode's arguments", Texts({"--help", "rel", "l.txt"}), 0, "Usage:", kNoError,
        nothing);
    // The program's version is written out here and again in versions(), so a new version has to
    // change both.
    row("version", Texts({"--version"}), 0, "Tarvonix 1.04", kNoError, nothing);
    usageError("unknown option", Texts({"--frobnicate", "rel", "l.txt"}),
               "Invalid command line: Unknown option 'frobnicate'.");
    usageError("-v", Texts({"-v"}), "Unknown option 'v'");
    // "--sign" is both misplaced and without a value. The misplacement is reported; the next row,
    // with nothing in front, gets the missing value.
    usageError("missing value", Texts({"rel", "l.txt", "--sign"}),
               "--sign must come before the other arguments");
    usageError("missing value before the arguments", Texts({"--sign"}),
               "Missing value after '--sign'");
    // The URLs in these rows point to the loopback address, so even a run that went on to fetch
    // would not leave this machine.
    usageError("bad value", Texts({"--stall-timeout", "0", "http://127.0.0.1:9/l.txt", "app"}),
               "--stall-timeout needs a whole number of seconds");
    usageError("sign after the two", Texts({"rel", "l.txt", "--sign", "k.key"}),
               "--sign must come before the other arguments");
    usageError("sha256 after the two", Texts({"rel", "l.txt", "--sha256"}),
               "--sha256 must come before the other arguments");
    usageError("stall timeout after the two",
               Texts({"http://127.0.0.1:9/l.txt", "app", "--stall-timeout", "5"}),
               "--stall-timeout must come before the other arguments");
    usageError("release version with =", Texts({"--release-version", "1=2", "rel", "l.txt"}),
               "--release-version: the version holds \"=\"");
    usageError("release version with a line break",
               Texts({"--release-version", "1\n2", "rel", "l.txt"}),
               "--release-version: the version holds the control character");
    usageError("all files for an upgrade", Texts({"--all-files", "http://127.0.0.1:9/l.txt"}),
               "--all-files goes with the writers");
    usageError("verify with a follow-up", Texts({"--verify", "http://127.0.0.1:9/l.txt", "app"}),
               "--verify URL takes nothing else");
    usageError("unknown scheme", Texts({"htps://127.0.0.1:9/l.txt", "app"}),
               "Invalid command line: unknown scheme \"htps://\"");
    // The one row here that writes: ignored arguments are a notice on stderr, not an error, so the
    // exit code is 0 and the list is made beside "rel".
    row("extra arguments are named and left alone", Texts({"rel", "l.txt", "more", "-x"}), 0,
        kNoError, "Ignored arguments after the first two: \"more\" \"-x\"", list);
}

// Runs the program in a fresh folder that holds one small release, then checks the exit code, both
// streams and what the folder contains.
void TestCommandLine::program()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QString, outNeedle);
    QFETCH(QString, errNeedle);
    QFETCH(QStringList, written);

    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    QVERIFY(QDir(tmp.path()).mkpath(QStringLiteral("rel")));
    QFile file(tmp.path() + QStringLiteral("/rel/app.dll"));
    // The file gives the list writer something to list. It is closed before the run so that its
    // bytes are on disk when the program reads them.
    QVERIFY(file.open(QIODevice::WriteOnly) && file.write("app") == 3);
    file.close();

    const Run run = RunTarvonix(arguments, tmp.path());
    QVERIFY2(run.finished, qPrintable(Shown(run)));
    QVERIFY2(run.exitCode == exitCode, qPrintable(Shown(run)));
    if (outNeedle.isEmpty())
        QVERIFY2(run.out.isEmpty(), qPrintable(Shown(run)));
    else
        QVERIFY2(run.out.contains(outNeedle), qPrintable(Shown(run)));
    if (!errNeedle.isEmpty())
        QVERIFY2(run.err.contains(errNeedle), qPrintable(Shown(run)));
    if (exitCode == Usage::kUsageErrorExitCode) {
        // One line says what is wrong, the next where to read more.
        QVERIFY2(run.err.contains(QLatin1String(kHelpHint)), qPrintable(Shown(run)));
        const QStringList lines = run.err.split(QLatin1Char('\n'));
        const int hint = lines.indexOf(QLatin1String(kHelpHint));
        // indexOf gives -1 when the hint is missing and 0 when no line precedes it. Testing for
        // more than 0 first keeps at(hint - 1) within the list.
        QVERIFY2(hint > 0 && lines.at(hint - 1).contains(errNeedle), qPrintable(Shown(run)));
    }
    // Hidden entries are included so that a stray dot file, such as a log, would show up as well.
    QCOMPARE(QDir(tmp.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             written);
}

// --version names the libraries the program runs with, as they report themselves.
void TestCommandLine::versions()
{
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const Run run = RunTarvonix({QStringLiteral("--version")}, tmp.path());
    QVERIFY2(run.finished && run.exitCode == 0, qPrintable(Shown(run)));
    // The library versions are asked of the libraries this test has loaded, at run time. The
    // comparison therefore needs the program to load the same ones.
    const QStringList expected = {
        QStringLiteral("Tarvonix 1.04"), QStringLiteral("Qt ") + QLatin1String(qVersion()),
        QStringLiteral("libcurl ") + QLatin1String(curl_version_info(CURLVERSION_NOW)->version),
        QStringLiteral("OpenSSL ") + QLatin1String(OpenSSL_version(OPENSSL_VERSION_STRING))};
    // Then the keys an upgrade of the current folder would trust: neither it nor the build
    // folder holds any.
    const QString keys =
        QDir::toNativeSeparators(QFileInfo(tmp.path()).canonicalFilePath() +
                                 QStringLiteral("/.tarvonix-keys")) +
        QStringLiteral(" and ") +
        QDir::toNativeSeparators(QFileInfo(QFileInfo(QStringLiteral(TARVONIX_EXE)).canonicalPath() +
                                           QStringLiteral("/Tarvonix.pub"))
                                     .absoluteFilePath());
    // The whole output is compared, so an additional line or another order fails. Trimming removes
    // the last line break, which would otherwise give an empty last element.
    QCOMPARE(run.out.trimmed().split(QLatin1Char('\n')),
             expected + QStringList{QStringLiteral("No trusted keys (%1 not found)").arg(keys)});
    // VersionText holds just the program and library lines; the line about keys appears only in
    // the output of the running program.
    QCOMPARE(Usage::VersionText().trimmed().split(QLatin1Char('\n')), expected);
}

// Rows with an empty error must be accepted with the given key file; the others must be refused,
// and their keysFile is not looked at.
void TestCommandLine::keysOption_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("keysFile");
    QTest::addColumn<QString>("error"); // what the error says after its lead; empty: none

    QTest::newRow("with an upgrade")
        << Args({"--keys", "k.pub", "http://h/l.txt", "app"}) << "k.pub" << QString();
    QTest::newRow("after =") << Args({"--keys=/etc/myapp/keys.pem", "http://h/l.txt"})
                             << "/etc/myapp/keys.pem" << QString();
    QTest::newRow("with --verify")
        << Args({"--keys", "k.pub", "--verify", "http://h/l.txt"}) << "k.pub" << QString();
    // --version reports the trusted keys too, so naming a key file with it is allowed.
    QTest::newRow("with --version")
        << Args({"--keys", "k.pub", "--version"}) << "k.pub" << QString();
    QTest::newRow("empty") << Args({"--keys=", "http://h/l.txt"}) << QString()
                           << "--keys needs a key file";
    QTest::newRow("given twice") << Args({"--keys", "a", "--keys", "b", "http://h/l.txt"})
                                 << QString() << "--keys is given more than once";
    QTest::newRow("with a list writer") << Args({"--keys", "k.pub", "rel", "l.txt"}) << QString()
                                        << "--keys goes with an upgrade or --verify";
    QTest::newRow("with signing") << Args({"--keys", "k.pub", "--sign", "k.key", "rel", "l.txt"})
                                  << QString() << "--keys goes with an upgrade or --verify";
    QTest::newRow("with a new key") << Args({"--keys", "k.pub", "--generate-key", "k"}) << QString()
                                    << "--keys goes with an upgrade or --verify";
    QTest::newRow("after the two") << Args({"http://h/l.txt", "app", "--keys", "k.pub"})
                                   << QString() << "--keys must come before the other arguments";
}

// --keys names the only trusted keys of an upgrade, a check or --version, and nothing else.
void TestCommandLine::keysOption()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, keysFile);
    QFETCH(QString, error);

    const CommandLine line = CommandLine::Parse(arguments);
    if (error.isEmpty()) {
        QCOMPARE(line.error, QString());
        QCOMPARE(line.keysFile, keysFile);
    } else {
        // Stricter than parse(): the error has to follow the lead directly, not just occur
        // somewhere in the message.
        QVERIFY2(line.error.startsWith(QStringLiteral("Invalid command line: ") + error),
                 qPrintable(line.error));
    }
    // These two checks do not depend on the row; they tie the option and the default key file's
    // name to the help text.
    QVERIFY(Usage::HelpText().contains(QStringLiteral("--keys FILE")));
    QVERIFY(Usage::HelpText().contains(QStringLiteral(".tarvonix-keys")));
}

// This main makes a QCoreApplication and no GUI application, so the tests can run without a
// display.
QTEST_GUILESS_MAIN(TestCommandLine)
#include "tst_commandline.moc"
