#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>

// The file list: "Ver=<version>" and then one "<flag>=<path>=<size>" line per file, optionally
// followed by "=<SHA-256 of the file in hex>" and then "=<digest of its chunk map in hex>".
// Readers of the three-field form ignore the rest, and so does the updater where a fourth
// field is no digest, unless the list is signed; a fifth field that is no digest only costs
// the chunk map.
namespace FileList {

// What the reading rules leave of a received list.
struct Contents
{
    bool usable = false;
    QString why;       // why the list is not usable, for the user; empty when usable
    QString version;   // the header with every "Ver=" removed
    QStringList lines; // every non-empty line, the header first
};

// Text up to the first NUL, byte-order mark dropped, every blank and CR removed,
// split at LF, empty lines dropped.
QStringList ReadLines(const QByteArray &bytes);

// ReadLines plus the header check: usable when there is a header and at least one entry.
Contents Read(const QByteArray &bytes);

struct Entry
{
    QString flag;
    QString path;
    qint64 size = 0;        // 0 when missing or not a plain decimal number
    QByteArray sha256;      // 32 raw bytes; empty when the entry gives none
    bool badSha256 = false; // a fourth field that is no SHA-256 in hex
    QByteArray map;         // the digest of the file's chunk map; empty when there is none
};

// An entry line taken apart; nothing when the line is no entry the updater may act on
// (no "=", an empty path, an absolute path or one with a ".." part). Every "\" of the path
// is read as "/" on every platform: "sub\b.dat" is fetched, installed and verified as
// "sub/b.dat".
std::optional<Entry> ParseEntry(const QString &line);

// A listed size: a plain decimal number (digits only) within qint64, 0 for anything else.
qint64 ReadSize(const QStringRef &text);

// A path that stays inside the folder it is taken relative to.
bool IsSafeRelativePath(const QString &path);

// Why a file under this path (relative to the release folder) cannot be put into a list so
// that every reader takes it back as written and fetches it under its own name; empty when
// it can. The readers drop blanks, split fields at "=" and lines at LF, and take "\" for a
// folder separator.
QString WhyNotListable(const QString &relativePath);

// The updater's sibling programs: always fetched, and listed first so they are fetched first.
bool NamesSiblingProgram(const QString &path);

// The version a written list states when the publisher names none.
constexpr auto kDefaultVersion = "1.1.1";

// "Ver=<version>\r\n"; "Ver=1.1.1\r\n" for an empty version.
QByteArray HeaderLine(const QString &version = QString());

// Why a list's header cannot state this version so that readers take it back as written;
// empty when it can.
QString WhyNotVersion(const QString &version);
// "+=<path>=<size>\r\n" in UTF-8
QByteArray EntryLine(const QString &relativePath, qint64 size);

// What an entry line holds after its flag: "<path>=<size>", or "<path>=<size>=<sha256>" when a
// hex digest is given, and "<path>=<size>=<sha256>=<map>" when the file has a chunk map.
QString EntryText(const QString &relativePath, qint64 size, const QString &sha256Hex = QString(),
                  const QString &mapHex = QString());
// Appends "+=", the text in UTF-8 and "\r\n": a writer of many lines reuses one buffer.
void AppendEntryLine(QByteArray &out, const QString &entryText);

} // namespace FileList
