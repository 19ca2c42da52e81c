/*
 * Turns the raw argument list into a CommandLine value that is either ready to run or carries an
 * error text. Parse lets QCommandLineParser split the words, then checks the combinations from top
 * to bottom, and the first breach returns through Invalid. What the positional arguments select is
 * worked out midway, because the checks after it ask whether this run writes something or
 * upgrades. The helpers above Parse work on the raw words, for cases where the parser's own result
 * does not tell enough. Nothing is kept between calls.
 */
#include "app/CommandLine.h"

#include "base/Decimal.h"
#include "listformat/FileList.h"
#include "upgrade/Mode.h"

#include <QCommandLineParser>

#include <algorithm>

namespace {

constexpr qint64 kMaxExpiresDays = 1000000; // beyond any use, and far from overflowing
constexpr auto kListSuffix = ".txt";
// One day. The bound also makes the later cast to int lossless.
constexpr quint64 kMaxStallSeconds = 86400;

// Writes *value only on success, so after a failure the caller's variable still holds what it held
// before.
bool ReadNumber(const QString &text, quint64 *value)
{
    // Characters beyond Latin-1 become "?", which is no digit.
    const std::optional<quint64> number = Decimal::Read(text.toLatin1());
    if (number)
        *value = *number;
    return number.has_value();
}

// Starts from a fresh CommandLine, so nothing parsed so far travels along with the error. Its kind
// is the default Positional, which means that a caller has to look at error before kind.
CommandLine Invalid(const QString &why)
{
    CommandLine line;
    line.error = QStringLiteral("Invalid command line: %1").arg(why);
    return line;
}

// The option an argument names ("sign" for "--sign", "-sign" or "--sign=K"), or an empty text.
QString OptionName(const QString &argument)
{
    // A lone "-" is too short to name an option, and "--" yields an empty name. For "--sign=K" the
    // "=" is at 6 and the dashes take 2, so mid(2, 4) gives "sign"; without a "=" the length -1
    // takes the rest of the word.
    if (argument.size() < 2 || !argument.startsWith(QLatin1Char('-')))
        return {};
    const int dashes = argument.startsWith(QLatin1String("--")) ? 2 : 1;
    const int equals = argument.indexOf(QLatin1Char('='));
    return argument.mid(dashes, equals < 0 ? -1 : equals - dashes);
}

// Names match whole and by case. The result points at an option owned by the caller, or is null
// when the word is none of ours.
const QCommandLineOption *OptionNamed(const QString &name,
                                      const QList<const QCommandLineOption *> &options)
{
    const auto found = std::find_if(options.begin(), options.end(), [&](const auto *option) {
        return option->names().contains(name);
    });
    return found == options.end() ? nullptr : *found;
}

// True when a bare "--" ended the options before the positional arguments: what follows it
// was meant as positional, whatever it looks like.
bool OptionsEndedByDashes(const QStringList &arguments, int positionalCount,
                          const QList<const QCommandLineOption *> &options)
{
    // The positional arguments are the tail of the list, so a bare "--" that ended the options
    // stands just before them. In "prog --sha256 -- folder list.txt" that is 5 - 2 - 1 = 2, the
    // dashes. In "prog folder list.txt" it is 0, the program's name, which the test for less than
    // 1 turns away; that test also keeps the look at the word before within the list.
    const int dashes = arguments.size() - positionalCount - 1;
    if (dashes < 1 || arguments.at(dashes) != QLatin1String("--"))
        return false;
    // "--sign --" takes the dashes as the key's name.
    const QString before = arguments.at(dashes - 1);
    const QCommandLineOption *option = OptionNamed(OptionName(before), options);
    // Only an option that takes a value and has none yet swallows the dashes. After "--sign=K" or
    // a flag such as "--sha256" they do end the options.
    return !(option && !option->valueName().isEmpty() && !before.contains(QLatin1Char('=')));
}

// Why the list cannot be fetched from url, as far as its text tells: a scheme the transfers do
// not speak ("htps://") is a typing error, not a server that is down. Empty when it can.
QString WhyNotFetchable(const QString &url)
{
    // A text without a scheme passes here: this judges only a scheme that is present.
    const QString scheme = Mode::Scheme(url);
    if (scheme.isEmpty() || Mode::IsKnownScheme(scheme))
        return {};
    return QStringLiteral("unknown scheme \"%1://\": the URL must begin with http://, https:// "
                          "or file://")
        .arg(scheme);
}

} // namespace

// The order of the checks matters: it decides which message a user with several mistakes sees, and
// later checks rely on what earlier ones have ruled out. Options that go with more than one mode
// are stored before the --verify and --generate-key branches, since those return early.
CommandLine CommandLine::Parse(const QStringList &arguments)
{
    const QCommandLineOption generateKey(QStringLiteral("generate-key"),
                                         QStringLiteral("Write a key pair NAME.key, NAME.pub."),
                                         QStringLiteral("NAME"));
    const QCommandLineOption sha256(QStringLiteral("sha256"),
                                    QStringLiteral("Give every entry its SHA-256."));
    const QCommandLineOption sign(QStringLiteral("sign"),
                                  QStringLiteral("Sign the list with this private key."),
                                  QStringLiteral("KEY"));
    const QCommandLineOption sequence(QStringLiteral("sequence"),
                                      QStringLiteral("The signature's sequence number."),
                                      QStringLiteral("N"));
    const QCommandLineOption verify(QStringLiteral("verify"),
                                    QStringLiteral("Check the installation against a list."),
                                    QStringLiteral("URL"));
    const QCommandLineOption expiresDays(QStringLiteral("expires-days"),
                                         QStringLiteral("Days until the signature expires."),
                                         QStringLiteral("D"));
    const QCommandLineOption stallTimeout(
        QStringLiteral("stall-timeout"),
        QStringLiteral("Seconds to connect, and of silence before a transfer fails."),
        QStringLiteral("SECONDS"));

    const QCommandLineOption releaseVersion(
        QStringLiteral("release-version"),
        QStringLiteral("The version that a written file list states."), QStringLiteral("TEXT"));
    const QCommandLineOption allFiles(QStringLiteral("all-files"),
                                      QStringLiteral("List names without a \".\" too."));
    const QCommandLineOption startAnyway(
        QStringLiteral("start-anyway"),
        QStringLiteral("Start COMMAND also when the upgrade stopped and changed nothing."));
    const QCommandLineOption verbose(
        QStringLiteral("verbose"),
        QStringLiteral("The log file gets the line of every list entry examined too."));
    const QCommandLineOption keys(QStringLiteral("keys"),
                                  QStringLiteral("Trust the public keys in this file only."),
                                  QStringLiteral("FILE"));
    const QCommandLineOption previous(
        QStringLiteral("previous"),
        QStringLiteral("An older release's folder: patches from its files are written."),
        QStringLiteral("FOLDER"));
    const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")},
                                  QStringLiteral("Show the usage."));
    const QCommandLineOption version(QStringLiteral("version"), QStringLiteral("Show versions."));
    // Every option has to be in this list: it feeds the parser and also the search for options
    // given too late. The pointers refer to the locals above, so the list must not outlive this
    // call.
    const QList<const QCommandLineOption *> all = {
        &generateKey, &sha256,       &sign,           &sequence, &expiresDays,
        &verify,      &stallTimeout, &releaseVersion, &allFiles, &help,
        &version,     &startAnyway,  &verbose,        &keys,     &previous};

    QCommandLineParser parser;
    // Options come first; whatever follows the first positional argument is positional too,
    // so that a follow-up command may carry options of its own.
    parser.setOptionsAfterPositionalArgumentsMode(QCommandLineParser::ParseAsPositionalArguments);
    // Makes "-sign" mean "--sign" instead of the short options s, i, g and n. OptionName accepts a
    // single dash to match.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    for (const QCommandLineOption *option : all)
        parser.addOption(*option);
    // parse() hands a failure back, where process() would print it and end the program itself.
    if (!parser.parse(arguments))
        return Invalid(parser.errorText());

    CommandLine line;
    // Asked for help or versions, the rest does not matter.
    if (parser.isSet(help)) {
        // Reached only after a successful parse, so an unknown option beside --help is still
        // reported as an error.
        line.help = true;
        return line;
    }
    if (parser.isSet(version)) {
        line.version = true;
        // --version names the keys an upgrade with the same --keys would trust.
        line.keysFile = parser.value(keys);
        return line;
    }

    const QStringList positional = parser.positionalArguments();
    // value() gives an empty text for an argument that is absent, so both fields are empty rather
    // than out of range.
    line.first = positional.value(0);
    line.second = positional.value(1);
    // One of ours after the first argument was surely meant for us: ignoring it would write an
    // unsigned list where a signed one was asked for.
    if (!OptionsEndedByDashes(arguments, positional.size(), all)) {
        // Starts at 1 because the first positional argument is the word that ended the options.
        // With "folder --sign=K list.txt" the word at 1 is found, and section() cuts it to
        // "--sign" for the message. A word like "--foo" names none of our options and passes.
        for (int i = 1; i < positional.size(); ++i) {
            const QCommandLineOption *option = OptionNamed(OptionName(positional.at(i)), all);
            if (option)
                return Invalid(QStringLiteral("%1 must come before the other arguments")
                                   .arg(positional.at(i).section(QLatin1Char('='), 0, 0)));
        }
    }

    // The options whose value may be given once. Without this check value() would take the last:
    // "--sign A --sign B" would quietly sign with B. --previous takes a value too but is left out,
    // as it may be repeated.
    const std::initializer_list<const QCommandLineOption *> single = {
        &generateKey, &sign,         &sequence, &expiresDays,
        &verify,      &stallTimeout, &keys,     &releaseVersion};
    const auto repeated = std::find_if(single.begin(), single.end(), [&](const auto *option) {
        return parser.values(*option).size() > 1;
    });
    if (repeated != single.end())
        return Invalid(
            QStringLiteral("--%1 is given more than once").arg((*repeated)->names().first()));

    if (parser.isSet(stallTimeout)) {
        quint64 seconds = 0;
        // Zero is refused along with text that is no number; 86400 passes and 86401 does not.
        if (!ReadNumber(parser.value(stallTimeout), &seconds) || seconds == 0 ||
            seconds > kMaxStallSeconds)
            return Invalid(
                QStringLiteral("--stall-timeout needs a whole number of seconds from 1 to %1")
                    .arg(kMaxStallSeconds));
        if (parser.isSet(generateKey) || parser.isSet(sha256) || parser.isSet(sign))
            return Invalid(QStringLiteral("--stall-timeout goes with an upgrade"));
        line.stallSeconds = int(seconds);
    }

    // A URL is never a release folder, whatever the second argument ends with.
    const Mode::Kind positionalKind = Mode::Select(line.first, line.second);
    const bool urlFirst = !Mode::Scheme(line.first).isEmpty();
    // --sha256 and --sign count as writing a list whatever the positional arguments look like;
    // their shape is checked further down. Without them it takes two arguments that select the
    // list writer.
    const bool writesList = parser.isSet(sha256) || parser.isSet(sign) ||
                            (positional.size() >= 2 && positionalKind == Mode::Kind::WriteList);
    const bool writes =
        writesList || (positional.size() >= 2 && positionalKind == Mode::Kind::WriteIss);
    // Grouped because --verify and --generate-key each refuse both.
    const bool forWriters = parser.isSet(releaseVersion) || parser.isSet(allFiles);
    if (parser.isSet(releaseVersion)) {
        // Installer lines state no version from here: writesList leaves WriteIss out, so FOLDER
        // FILES.iss is refused, while --all-files below accepts it.
        if (!writesList || parser.isSet(verify) || parser.isSet(generateKey))
            return Invalid(
                QStringLiteral("--release-version goes with a file list: give FOLDER LIST.txt"));
        line.releaseVersion = parser.value(releaseVersion);
        const QString why = FileList::WhyNotVersion(line.releaseVersion);
        if (!why.isEmpty())
            return Invalid(QStringLiteral("--release-version: %1").arg(why));
    }
    if (parser.isSet(allFiles)) {
        if (!writes || parser.isSet(verify) || parser.isSet(generateKey))
            return Invalid(QStringLiteral(
                "--all-files goes with the writers: give FOLDER LIST.txt or FOLDER FILES.iss"));
        line.allFiles = true;
    }

    if (parser.isSet(verbose)) {
        if (writes || parser.isSet(generateKey) || parser.isSet(sha256) || parser.isSet(sign))
            return Invalid(QStringLiteral("--verbose goes with an upgrade or --verify"));
        line.verbose = true;
    }
    if (parser.isSet(keys)) {
        line.keysFile = parser.value(keys);
        // An empty keysFile means that the keys are looked for. Letting an empty name through
        // would turn "only these keys" into that search.
        if (line.keysFile.isEmpty())
            return Invalid(QStringLiteral("--keys needs a key file"));
        if (writes || parser.isSet(generateKey))
            return Invalid(QStringLiteral("--keys goes with an upgrade or --verify"));
    }

    if (parser.isSet(verify)) {
        // --keys, --verbose and --stall-timeout are not refused, since they apply to a check as
        // well; line already holds their values.
        if (parser.isSet(generateKey) || parser.isSet(sha256) || parser.isSet(sign) ||
            parser.isSet(sequence) || parser.isSet(expiresDays) || forWriters ||
            parser.isSet(startAnyway) || !positional.isEmpty())
            return Invalid(QStringLiteral("--verify URL takes nothing else"));
        line.kind = Kind::Verify;
        line.first = parser.value(verify);
        line.second.clear();
        if (line.first.isEmpty())
            return Invalid(QStringLiteral("--verify needs the URL of a file list"));
        const QString why = WhyNotFetchable(line.first);
        return why.isEmpty() ? line : Invalid(why);
    }

    if (parser.isSet(generateKey)) {
        // --keys, --verbose and --stall-timeout need no mention: their own checks above have
        // already refused them beside --generate-key.
        if (parser.isSet(sha256) || parser.isSet(sign) || parser.isSet(sequence) ||
            parser.isSet(expiresDays) || forWriters || parser.isSet(startAnyway) ||
            !positional.isEmpty())
            return Invalid(QStringLiteral("--generate-key NAME takes nothing else"));
        line.kind = Kind::GenerateKey;
        line.keyName = parser.value(generateKey);
        if (line.keyName.isEmpty())
            return Invalid(QStringLiteral("--generate-key needs a name"));
        return line;
    }

    // From here on a set --sequence or --expires-days implies --sign, so reading both inside the
    // --sign block below misses neither.
    if ((parser.isSet(sequence) || parser.isSet(expiresDays)) && !parser.isSet(sign))
        return Invalid(QStringLiteral("--sequence and --expires-days go with --sign"));

    if (parser.isSet(sha256) || parser.isSet(sign)) {
        // Exactly two arguments, where the plain positional form tolerates extra ones and names
        // them in ignored. The suffix is compared by case, so "LIST.TXT" is refused.
        if (positional.size() != 2 || urlFirst || !line.second.endsWith(QLatin1String(kListSuffix)))
            return Invalid(
                QStringLiteral("--sha256 and --sign write a file list: give FOLDER LIST.txt"));
        // With both options set the kind is WriteSignedList, and line keeps no separate trace of
        // --sha256.
        line.kind = parser.isSet(sign) ? Kind::WriteSignedList : Kind::WriteHashedList;
    }
    if (parser.isSet(previous)) {
        // Patches are named by digests: only a list that gives them can name patches.
        if (!parser.isSet(sha256) && !parser.isSet(sign))
            return Invalid(QStringLiteral("--previous goes with --sha256 or --sign"));
        // Keeps the order of the command line, so the newest release has to be given first.
        line.previous = parser.values(previous);
        // A null QString equals an empty one, so this finds an empty name anywhere in the list.
        if (line.previous.contains(QString()))
            return Invalid(QStringLiteral("--previous needs a folder"));
    }

    if (parser.isSet(sign)) {
        line.signKey = parser.value(sign);
        if (line.signKey.isEmpty())
            return Invalid(QStringLiteral("--sign needs a key file"));
        quint64 number = 0;
        if (parser.isSet(sequence)) {
            if (!ReadNumber(parser.value(sequence), &number))
                return Invalid(QStringLiteral(
                    "--sequence needs a whole number from 0 to 9223372036854775807"));
            // Stored as an optional, so that "--sequence 0" stays distinct from no --sequence at
            // all.
            line.sequence = number;
        }
        if (parser.isSet(expiresDays)) {
            // ReadNumber has to be tested first: number may still hold the sequence. After
            // "--sequence 7 --expires-days x" it is 7, which would pass the range tests.
            if (!ReadNumber(parser.value(expiresDays), &number) || number == 0 ||
                number > static_cast<quint64>(kMaxExpiresDays))
                return Invalid(
                    QStringLiteral("--expires-days needs a whole number of days from 1 to %1")
                        .arg(kMaxExpiresDays));
            line.expiresDays = static_cast<qint64>(number);
        }
    }
    // kind is still Positional only when neither --sha256 nor --sign was given; --verify and
    // --generate-key have returned by now.
    const bool upgrade = line.kind == Kind::Positional && !positional.isEmpty() &&
                         positionalKind == Mode::Kind::Upgrade;
    if (parser.isSet(startAnyway)) {
        if (!upgrade || line.second.isEmpty())
            return Invalid(QStringLiteral(
                "--start-anyway goes with an upgrade that names a program: give URL COMMAND"));
        line.startAnyway = true;
    }
    if (upgrade && urlFirst) {
        const QString why = WhyNotFetchable(line.first);
        if (!why.isEmpty())
            return Invalid(why);
    }
    // A follow-up command's own options belong inside its one argument; these do nothing.
    if (line.kind == Kind::Positional)
        line.ignored = positional.mid(2);
    return line;
}
