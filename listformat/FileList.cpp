#include "listformat/FileList.h"

#include "base/Decimal.h"
#include "base/Hex.h"
#include "base/Log.h"
#include "trust/Sha256.h"

#include <QTextCodec>

#include <algorithm>

namespace FileList {

namespace {

constexpr auto kHeaderTag = "Ver=";
constexpr auto kEntryPrefix = "+=";
constexpr auto kLineEnd = "\r\n";
constexpr char kFieldSeparator = '=';
constexpr char kNul = '\0';
// The IANA number of UTF-8, by which Qt names its codec.
constexpr int kUtf8Mib = 106;
constexpr int kFlagField = 0;
constexpr int kPathField = 1;
constexpr int kSizeField = 2;
constexpr int kSha256Field = 3;
constexpr int kMapField = 4;
constexpr int kMarksField = 5;
constexpr int kPatchesField = 6;
constexpr char kExecutableMark = 'x';
constexpr char kCompressedMark = 'z';
constexpr char kPatchSourceSeparator = ',';
// Begins every encoded path: a ".." part, which readers that cannot decode never fetch.
constexpr auto kEncodedPrefix = "../";
constexpr int kEncodedPrefixSize = 3;
constexpr char kEscape = '%';
constexpr auto kParentFolder = "..";
constexpr auto kSiblingAdmin = "CorvaneAdmin.exe";
constexpr auto kSibling = "Corvane.exe";

// Why a list is not used, as the user reads it after "the file list is not usable: ".
constexpr auto kWhyEmpty = "it is empty";
constexpr auto kWhyNoHeader = "its first line does not begin with \"Ver=\"";
constexpr auto kWhyNoEntries = "it holds no entries";

bool StartsWithDriveLetter(const QString &path)
{
    if (path.size() < 2 || path.at(1) != QLatin1Char(':'))
        return false;
    const QChar letter = path.at(0);
    return (letter >= QLatin1Char('a') && letter <= QLatin1Char('z')) ||
           (letter >= QLatin1Char('A') && letter <= QLatin1Char('Z'));
}

// Characters a reader would not take back as written: dropped (blank), taken for a field or
// folder separator ("=", "\"), or ending or bending a line (control characters).
bool NeedsEscape(QChar c)
{
    return c == QLatin1Char(' ') || c == QLatin1Char(kFieldSeparator) || c == QLatin1Char('\\') ||
           Log::IsControl(c);
}

// A source that is no hex prefix of the right length is passed over: it only costs its patch.
void ReadPatchSources(const QStringRef &field, std::vector<QByteArray> &sources)
{
    if (field.isEmpty())
        return;
    for (const QStringRef &hex : field.split(QLatin1Char(kPatchSourceSeparator))) {
        if (sources.size() >= size_t(kMaxPatchSources))
            return;
        if (hex.size() != 2 * kPatchSourceSize)
            continue;
        QByteArray prefix(kPatchSourceSize, Qt::Uninitialized);
        bool valid = true;
        for (int i = 0; i < kPatchSourceSize && valid; ++i) {
            const int high = Hex::DigitValue(hex.at(2 * i).unicode());
            const int low = Hex::DigitValue(hex.at(2 * i + 1).unicode());
            valid = high >= 0 && low >= 0;
            prefix[i] = char(high * 16 + low);
        }
        if (valid)
            sources.push_back(prefix);
    }
}

// The updater's journal and state keep one path per line.
bool IsLineBreak(QChar c)
{
    return c == QLatin1Char('\n') || c == QLatin1Char('\r');
}

void AppendEscaped(QString &out, const QString &character)
{
    static const char kHex[] = "0123456789ABCDEF";
    for (const char byte : character.toUtf8()) {
        const auto value = static_cast<uchar>(byte);
        out += QLatin1Char(kEscape);
        out += QLatin1Char(kHex[value >> 4]);
        out += QLatin1Char(kHex[value & 0xF]);
    }
}

} // namespace

QStringList ReadLines(const QByteArray &bytes)
{
    const int nul = bytes.indexOf(kNul);
    // fromUtf8 drops one leading byte-order mark by itself.
    QString text = QString::fromUtf8(bytes.constData(), nul < 0 ? bytes.size() : nul);
    text.remove(QLatin1Char(' '));
    text.remove(QLatin1Char('\r'));
    return text.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

Contents Read(const QByteArray &bytes)
{
    Contents contents;
    contents.lines = ReadLines(bytes);
    if (contents.lines.isEmpty()) {
        contents.why = QLatin1String(kWhyEmpty);
        return contents;
    }
    const QString &header = contents.lines.first();
    if (!header.startsWith(QLatin1String(kHeaderTag), Qt::CaseSensitive)) {
        contents.why = QLatin1String(kWhyNoHeader);
        return contents;
    }
    contents.version = QString(header).remove(QLatin1String(kHeaderTag), Qt::CaseSensitive);
    if (contents.lines.size() < 2) {
        contents.why = QLatin1String(kWhyNoEntries);
        return contents;
    }
    contents.usable = true;
    return contents;
}

std::optional<Entry> ParseEntry(const QString &line)
{
    // References into the line: an upgrade may take tens of thousands of entries apart.
    const QVector<QStringRef> parts =
        line.splitRef(QLatin1Char(kFieldSeparator), Qt::KeepEmptyParts);
    if (parts.size() <= kPathField)
        return std::nullopt;
    Entry entry;
    entry.flag = parts.at(kFlagField).toString();
    std::optional<QString> path = DecodePath(parts.at(kPathField));
    if (!path)
        return std::nullopt;
    entry.path = std::move(*path);
    entry.size = ReadSize(parts.value(kSizeField));
    const QStringRef sha256 = parts.value(kSha256Field);
    if (!sha256.isEmpty()) {
        entry.sha256 = CSha256::FromHex(sha256);
        entry.badSha256 = entry.sha256.isEmpty();
    }
    // A map without the file's digest could never prove what it assembles.
    if (!entry.sha256.isEmpty())
        entry.map = CSha256::FromHex(parts.value(kMapField));
    entry.executable = parts.value(kMarksField).contains(QLatin1Char(kExecutableMark));
    // Compressed forms and patches are named by digests: without one they cannot be found.
    if (!entry.sha256.isEmpty()) {
        entry.compressed = parts.value(kMarksField).contains(QLatin1Char(kCompressedMark));
        ReadPatchSources(parts.value(kPatchesField), entry.patchSources);
    }
    if (!IsSafeRelativePath(entry.path))
        return std::nullopt;
    return entry;
}

QString EncodePath(const QString &path)
{
    if (std::none_of(path.cbegin(), path.cend(), NeedsEscape))
        return path;
    QString out = QLatin1String(kEncodedPrefix);
    out.reserve(kEncodedPrefixSize + path.size() + path.size() / 2);
    for (int i = 0; i < path.size(); ++i) {
        const QChar c = path.at(i);
        if (!NeedsEscape(c) && c != QLatin1Char(kEscape)) {
            out += c;
            continue;
        }
        // A surrogate pair is one character: its escape is its four UTF-8 bytes.
        const bool pair = c.isHighSurrogate() && i + 1 < path.size();
        AppendEscaped(out, path.mid(i, pair ? 2 : 1));
        if (pair)
            ++i;
    }
    return out;
}

std::optional<QString> DecodePath(const QStringRef &field)
{
    // Only a name that needs an escape is encoded: a "../" path without one is what it always
    // was, one that leads outside and is refused.
    if (!field.startsWith(QLatin1String(kEncodedPrefix)) || !field.contains(QLatin1Char(kEscape)))
        // "\" is a folder separator wherever a plain path is read, as on Windows, where lists
        // are written by hand or by other tools: the path fetched, staged, installed and
        // verified is one and the same on every platform.
        return field.toString().replace(QLatin1Char('\\'), QLatin1Char('/'));
    QByteArray bytes;
    bytes.reserve(field.size());
    for (int i = kEncodedPrefixSize; i < field.size(); ++i) {
        const QChar c = field.at(i);
        if (c == QLatin1Char(kEscape)) {
            const int high = i + 2 < field.size() ? Hex::DigitValue(field.at(i + 1).unicode()) : -1;
            const int low = high < 0 ? -1 : Hex::DigitValue(field.at(i + 2).unicode());
            // "/" separates folders as itself; NUL ends a name on every file system.
            const int byte = low < 0 ? -1 : high * 16 + low;
            if (byte < 0 || byte == '/' || byte == 0)
                return std::nullopt;
            bytes += static_cast<char>(byte);
            i += 2;
            continue;
        }
        // The writer escapes these, so bare they are no path it wrote.
        if (NeedsEscape(c))
            return std::nullopt;
        const bool pair = c.isHighSurrogate() && i + 1 < field.size();
        bytes += field.mid(i, pair ? 2 : 1).toUtf8();
        if (pair)
            ++i;
    }
    // Not QString::fromUtf8, which drops a leading byte-order mark: here it is part of a name.
    QTextCodec::ConverterState state(QTextCodec::IgnoreHeader);
    const QString path =
        QTextCodec::codecForMib(kUtf8Mib)->toUnicode(bytes.constData(), bytes.size(), &state);
    if (state.invalidChars != 0 || path.toUtf8() != bytes)
        return std::nullopt;
    // What the writer refuses to list is no name to install either: a "\" separates folders
    // on Windows (and the swap's journal takes one for damage), a line break cuts the
    // updater's records.
    if (path.contains(QLatin1Char('\\')) || std::any_of(path.cbegin(), path.cend(), IsLineBreak))
        return std::nullopt;
    return path;
}

bool MarksExecutables(const QStringList &lines)
{
    for (const QString &line : lines) {
        // Most lines have no sixth field: they are passed over without being taken apart.
        if (line.count(QLatin1Char(kFieldSeparator)) < kMarksField)
            continue;
        const std::optional<Entry> entry = ParseEntry(line);
        if (entry && entry->executable)
            return true;
    }
    return false;
}

qint64 ReadSize(const QStringRef &text)
{
    if (text.isEmpty() || text.size() > Decimal::kMaxDigits)
        return 0;
    // Every entry of a large list passes here: no allocation.
    char digits[Decimal::kMaxDigits];
    for (int i = 0; i < text.size(); ++i) {
        const ushort c = text.at(i).unicode();
        // Anything beyond ASCII is no digit; Decimal refuses the rest.
        digits[i] = c < 0x80 ? static_cast<char>(c) : 'x';
    }
    return static_cast<qint64>(Decimal::Read(digits, text.size()).value_or(0));
}

bool IsSafeRelativePath(const QString &path)
{
    if (path.isEmpty() || path.startsWith(QLatin1Char('/')) || path.startsWith(QLatin1Char('\\')) ||
        StartsWithDriveLetter(path))
        return false;
    // Both separators count: the path may be used on Windows as well.
    int start = 0;
    while (start <= path.size()) {
        int end = start;
        while (end < path.size() && path.at(end) != QLatin1Char('/') &&
               path.at(end) != QLatin1Char('\\'))
            ++end;
        if (path.midRef(start, end - start) == QLatin1String(kParentFolder))
            return false;
        start = end + 1;
    }
    return true;
}

QString WhyNotListable(const QString &relativePath)
{
    for (const QChar c : relativePath) {
        if (IsLineBreak(c))
            return QStringLiteral("the name holds the line break ") + Log::Printable(QString(c)) +
                   QStringLiteral(", which the updater's records of paths cannot carry");
        if (c == QLatin1Char('\\'))
            return QStringLiteral(
                "the name holds \"\\\", which readers of the file list take for a folder "
                "separator");
    }
    if (!IsSafeRelativePath(relativePath))
        return QStringLiteral("the updater installs no file under this path");
    return {};
}

bool NamesSiblingProgram(const QString &path)
{
    return path.contains(QLatin1String(kSiblingAdmin)) || path.contains(QLatin1String(kSibling));
}

QByteArray HeaderLine(const QString &version)
{
    const QString stated = version.isEmpty() ? QLatin1String(kDefaultVersion) : version;
    return QByteArray(kHeaderTag) + stated.toUtf8() + kLineEnd;
}

QString WhyNotVersion(const QString &version)
{
    if (version.isEmpty())
        return QStringLiteral("the version is empty");
    for (const QChar c : version) {
        if (Log::IsControl(c))
            return QStringLiteral("the version holds the control character ") +
                   Log::Printable(QString(c)) + QStringLiteral(", which ends the header line");
        if (c == QLatin1Char(kFieldSeparator))
            return QStringLiteral(
                "the version holds \"=\", which separates the fields of the file list");
        if (c == QLatin1Char(' '))
            return QStringLiteral("the version holds a blank, which readers of the file list drop");
    }
    return {};
}

QByteArray EntryLine(const QString &relativePath, qint64 size)
{
    QByteArray line;
    AppendEntryLine(line, EntryText(relativePath, size));
    return line;
}

QString EntryText(const QString &relativePath, qint64 size, const QString &sha256Hex,
                  const QString &mapHex, bool executable, bool compressed,
                  const QStringList &patchSourcesHex)
{
    QString text = EncodePath(relativePath) + QLatin1Char(kFieldSeparator) + QString::number(size);
    // Compressed forms and patches are named by the digest.
    compressed = compressed && !sha256Hex.isEmpty();
    const bool patches = !sha256Hex.isEmpty() && !patchSourcesHex.isEmpty();
    if (executable || compressed || patches) {
        // Empty digest fields keep the marks in their place; readers take an empty one for none.
        text += QLatin1Char(kFieldSeparator) + sha256Hex + QLatin1Char(kFieldSeparator) +
                (sha256Hex.isEmpty() ? QString() : mapHex) + QLatin1Char(kFieldSeparator);
        if (executable)
            text += QLatin1Char(kExecutableMark);
        if (compressed)
            text += QLatin1Char(kCompressedMark);
        if (patches)
            text += QLatin1Char(kFieldSeparator) +
                    patchSourcesHex.join(QLatin1Char(kPatchSourceSeparator));
    } else if (!sha256Hex.isEmpty()) {
        text += QLatin1Char(kFieldSeparator) + sha256Hex;
        if (!mapHex.isEmpty())
            text += QLatin1Char(kFieldSeparator) + mapHex;
    }
    return text;
}

void AppendEntryLine(QByteArray &out, const QString &entryText)
{
    out += kEntryPrefix;
    out += entryText.toUtf8();
    out += kLineEnd;
}

} // namespace FileList
