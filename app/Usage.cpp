/*
 * Settles the command lines that can be answered without starting a mode. HandleBeforeWindow looks
 * at the parsed line in a fixed order: error, help, version, ignored arguments. The first of the
 * leading three that applies prints its text and ends the run with an exit code; ignored arguments
 * only cause a log line, and the empty result then tells the caller to go on. Text the user asked
 * for goes to stdout and a usage error to stderr, so a script can keep the two apart.
 */
#include "app/Usage.h"

#include "app/CommandLine.h"
#include "base/Log.h"
#include "trust/TrustedKeys.h"

#include <QDir>
#include <QStringList>

#include <curl/curl.h>
#include <openssl/crypto.h>

#include <cstdio>

namespace Usage {

namespace {

constexpr auto kHelpHint = "Run \"Tarvonix --help\" for usage.";
constexpr auto kIgnoredWarning = "Ignored arguments after the first two: %1 (a follow-up command "
                                 "with options of its own is one argument: quote it)";

// A raw string: quotes, backslashes and line breaks print as they stand, but a closing parenthesis
// directly followed by a double quote would end it. Nothing is filled in, so the defaults (30,
// 1.1.1) and the exit codes are plain text here; whoever changes one in the code, such as a value
// in ExitCode.h, has to change it here by hand.
constexpr auto kHelp = R"(Usage:
  Tarvonix [OPTIONS] URL [COMMAND]     bring the current directory up to date from the
                                       file list at URL, then start COMMAND
  Tarvonix [OPTIONS] FOLDER LIST.txt   write the file list of a release folder
  Tarvonix [OPTIONS] FOLDER FILES.iss  write Inno Setup [Files] lines for a release folder
  Tarvonix --verify URL                check the current directory against the file list
  Tarvonix --generate-key NAME         write a key pair NAME.key and NAME.pub

Examples:
  Tarvonix https://downloads.example.com/myapp/filelist.txt "MyApp --after-update"
  Tarvonix --release-version 2.0 dist/MyApp-2.0 dist/MyApp-2.0/filelist.txt
  cd dist/MyApp-2.0 && Tarvonix "$PWD" ../files.iss

The mode follows from the second argument: a name ending in ".txt" or ".iss" (in lower
case) writes that file, anything else is the command to start after a successful upgrade.
COMMAND is one argument: quote it together with its own options. A first argument that
begins with a scheme ("https://") is a URL: always an upgrade, whatever COMMAND ends with;
only http, https and file URLs are fetched.

Options, all before the two arguments:
  --stall-timeout SECONDS  seconds to connect, and of silence before a transfer fails (30)
  --start-anyway           start COMMAND also when the upgrade stopped and the installation
                           is unchanged (server down, list refused): exit code 6
  --release-version TEXT   the version a written file list states (default 1.1.1)
  --all-files              the writers list names without a "." too (hidden entries stay out)
  --sha256                 the file list gives each file's SHA-256
  --sign NAME.key          the file list with digests, signed into LIST.txt.sig with the
                           private key NAME.key
  --previous FOLDER        with --sha256 or --sign: an older release's folder; patches from
                           its files to the ones that changed are written (repeat it)
  --sequence N             the signature's sequence number (default: seconds since 1970)
  --expires-days D         the signature is refused after D days
  --verify URL             check the installation in the current directory, change nothing
  --verbose                the log file also gets the line of every list entry examined
  --keys FILE              with an upgrade or --verify: trust the public keys in FILE only
  --generate-key NAME      write NAME.key (private, owner-only) and NAME.pub; print the key id
  -h, --help               show this text
  --version                show the versions of Tarvonix, Qt, libcurl and OpenSSL, and the
                           trusted keys

Exit codes:
  0    updated or already up to date (COMMAND started); a writer succeeded;
       --verify: the installation matches
  1    stopped, the installation is unchanged and nothing was started (the log says
       why); a writer failed; --verify: the installation differs
  2    the command line cannot be used; --verify: the check could not be made
  3    another update of this installation is running
  4    installed, but COMMAND could not be started (or the state not saved)
  5    stopped with an interrupted upgrade pending: the next run finishes or undoes it
  6    stopped with the installation unchanged, and COMMAND started anyway
  130  interrupted by Ctrl-C (143: by SIGTERM)

Files:
  .tarvonix-log  in the installation: the history of the upgrades and checks, each run under
                 its header line; the newest runs are kept within 1 MiB. Standard error also
                 gets the line of every list entry examined, the file only with --verbose
  .tarvonix-keys in the installation: its publisher's public keys, unless --keys names a
                 file; a signed release may bring it anew, trusted from the next run on
  <program>.pub  beside the program's own file (links resolved, not the name it was started
                 by): the public keys trusted where neither of those is there
)";

// The text leaves in the local 8-bit encoding, so a character that encoding lacks does not
// survive. The flush puts it out before the caller returns its exit code.
void Print(std::FILE *stream, const QString &text)
{
    std::fputs(text.toLocal8Bit().constData(), stream);
    std::fflush(stream);
}

} // namespace

QString HelpText()
{
    return QString::fromUtf8(kHelp);
}

QString VersionText()
{
    const curl_version_info_data *curl = curl_version_info(CURLVERSION_NOW);
    // Each number is asked of the library loaded at run time, not taken from its headers, so it
    // tells what this process really uses. The single arg() call with three strings fills the
    // markers in one pass: a "%" inside one version is not taken for a marker. TARVONIX_VERSION
    // must be a string literal, as it is joined to its neighbours at compile time.
    return QStringLiteral("Tarvonix " TARVONIX_VERSION "\nQt %1\nlibcurl %2\nOpenSSL %3\n")
        .arg(QString::fromLatin1(qVersion()), QString::fromLatin1(curl->version),
             QString::fromLatin1(OpenSSL_version(OPENSSL_VERSION_STRING)));
}

std::optional<int> HandleBeforeWindow(const CommandLine &line)
{
    // An error outranks the options below: a line that has both an error and --help set gets the
    // error and exit code 2, not the help.
    if (!line.error.isEmpty()) {
        Print(stderr, Log::Printable(line.error) + QLatin1Char('\n') + QLatin1String(kHelpHint) +
                          QLatin1Char('\n'));
        return kUsageErrorExitCode;
    }
    if (line.help) {
        Print(stdout, HelpText());
        return 0;
    }
    if (line.version) {
        // Which keys an upgrade of the current folder would trust, for whoever checks an
        // installation.
        const TrustedKeys::Found keys = TrustedKeys::Load(line.keysFile, QDir::currentPath());
        Print(stdout, VersionText() + TrustedKeys::Describe(keys) + QLatin1Char('\n'));
        // The result is 0 whatever Load found; only the printed text tells about the keys.
        return 0;
    }
    if (!line.ignored.isEmpty()) {
        // The quotes show where an argument with blanks begins and ends: x and "y z" are logged as
        // "x" "y z", two arguments and not three.
        QStringList quoted;
        for (const QString &argument : line.ignored)
            quoted << QLatin1Char('"') + argument + QLatin1Char('"');
        Log::Line(QString::fromLatin1(kIgnoredWarning).arg(quoted.join(QLatin1Char(' '))));
    }
    // Empty is not the same as 0: 0 means the run is over and went well, empty means the mode is
    // still to be started.
    return std::nullopt;
}

} // namespace Usage
