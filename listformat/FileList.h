#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

// The file list: "Ver=<version>" and then one "<flag>=<path>=<size>" line per file, optionally
// followed by "=<SHA-256 of the file in hex>" and then "=<digest of its chunk map in hex>".
// Readers of the three-field form ignore the rest, and so does the updater where a fourth
// field is no digest, unless the list is signed; a fifth field that is no digest only costs
// the chunk map. A sixth field holds marks: "x" for a file that is executable (either digest
// field may be empty before it: "+=run=120===x"). Every reader ignores a sixth field but this
// one, so the mark never changes what another reader takes from the line. The mark "z" says
// that the file's compressed form is published (ReleaseObjects), and a seventh field names the
// files a binary patch to this one starts from: the first 8 bytes of each one's SHA-256 in
// hex, separated by "," ("+=lib/a.so=9120000=<sha256>=<map>=z=1f03a2c4d5e6f708,77aa…").
// Both need the file's digest; every reader before them ignores them.
//
// A path that a reader would not take back as written (a blank, "=", a tab or another control
// character) is written encoded: "../", then the path with each such character and each "%"
// as "%" and two hex digits of its UTF-8 bytes ("+=../docs/read%20me.txt=17"). Readers of the
// three-field form, and updaters before this form, see a ".." part in it and never fetch the
// entry: they skip the file rather than install it under the name they read. No name that
// needs no encoding begins with "../", so every other path is written as it always was, and a
// "../" path without a "%" is read as it always was: one leading outside, refused.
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
    qint64 size = 0;         // 0 when missing or not a plain decimal number
    QByteArray sha256;       // 32 raw bytes; empty when the entry gives none
    bool badSha256 = false;  // a fourth field that is no SHA-256 in hex
    QByteArray map;          // the digest of the file's chunk map; empty when there is none
    bool executable = false; // the mark "x": installed with its executable bits on Unix
    bool compressed = false; // the mark "z": the compressed form of the file is published
    // The first kPatchSourceSize bytes of the SHA-256 of each file that a published patch
    // turns into this one; at most kMaxPatchSources.
    std::vector<QByteArray> patchSources;
};

constexpr int kPatchSourceSize = 8;
constexpr int kMaxPatchSources = 16;

// An entry line taken apart; nothing when the line is no entry the updater may act on
// (no "=", an empty path, an absolute path or one with a ".." part, an encoded path that does
// not decode). Every "\" of a plain path is read as "/" on every platform: "sub\b.dat" is
// fetched, installed and verified as "sub/b.dat".
std::optional<Entry> ParseEntry(const QString &line);

// The path as an entry line carries it: unchanged when every reader takes it back as written,
// else encoded ("../" and percent escapes, see above).
QString EncodePath(const QString &path);

// The path an entry's path field names: a plain one as it stands, an encoded one decoded;
// nothing for an encoded one that is malformed (a "%" without two hex digits, bytes that are
// no UTF-8, an escaped "/" or NUL, a character the writer always escapes left bare) or that
// names what the writer refuses (a "\" or a line break).
std::optional<QString> DecodePath(const QStringRef &field);

// True when an entry of the list (lines after the header) carries the executable mark: the
// list comes from a writer that records the bit, so an entry without it is no executable.
bool MarksExecutables(const QStringList &lines);

// A listed size: a plain decimal number (digits only) within qint64, 0 for anything else.
qint64 ReadSize(const QStringRef &text);

// A path that stays inside the folder it is taken relative to.
bool IsSafeRelativePath(const QString &path);

// Why a file under this path (relative to the release folder) cannot be put into a list: a
// "\" (a folder separator on Windows, where the list may be read), a line break (the updater
// records paths one a line), or a path the updater installs nowhere. Empty when it can; other
// names that readers would not take back as written are encoded (EncodePath).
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
// hex digest is given, and "<path>=<size>=<sha256>=<map>" when the file has a chunk map; an
// executable file's text ends in "=x" as the sixth field ("=z" or "=xz" for a file whose
// compressed form is published), and the patch sources (hex, kPatchSourceSize bytes each) make
// the seventh. Marks and patch sources need a digest. The path is encoded where it needs to be
// (EncodePath).
QString EntryText(const QString &relativePath, qint64 size, const QString &sha256Hex = QString(),
                  const QString &mapHex = QString(), bool executable = false,
                  bool compressed = false, const QStringList &patchSourcesHex = QStringList());
// Appends "+=", the text in UTF-8 and "\r\n": a writer of many lines reuses one buffer.
void AppendEntryLine(QByteArray &out, const QString &entryText);

} // namespace FileList
