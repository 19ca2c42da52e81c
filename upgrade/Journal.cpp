/*
 * Turns the plan of a file swap into lines of text and back, and keeps that text in one file in
 * the installation folder. Save runs Serialize and writes the result durably; Load reads the file
 * within a size limit and hands it to Parse, which refuses the whole journal at the first line
 * that does not fit. Parse puts each path through PathProblem, because the repair later renames
 * and removes files at those paths. Writer and reader share the prefixes below, so the format must
 * change on both sides together.
 */
#include "upgrade/Journal.h"

#include "base/FileSystem.h"
#include "trust/Sha256.h"
#include "upgrade/FaultPoint.h"
#include "upgrade/Installer.h"

#include <QSet>

#include <algorithm>
#include <cstring>

namespace {

constexpr auto kFormatLine = "tarvonix-journal 1";
constexpr auto kStatePrefix = "state ";
constexpr auto kFolderPrefix = "folder ";
constexpr auto kFilePrefix = "file ";
constexpr auto kRemovedPrefix = "remove ";
constexpr auto kEmptiedPrefix = "emptied ";
constexpr auto kNewSuffix = ".new";
// Holds the place of a missing digest, so that the line still splits into the same fields; hex
// digits can never equal it.
constexpr auto kNoDigest = "-";
constexpr auto kTooLarge = "the plan is larger than a journal may be";

constexpr auto kEmptyPath = "an empty path";
constexpr auto kAbsolutePath = "an absolute path";
constexpr auto kBackslash = "a path with a backslash";
constexpr auto kDrive = "a path with a drive";
constexpr auto kBadPart = "a path with an empty, \".\" or \"..\" part";
constexpr auto kOwnName = "a name of the updater's own";

// Parse compares with these same words: one changed only here gives journals that it refuses.
const char *StateName(CJournal::State state)
{
    switch (state) {
    case CJournal::State::Prepare:
        return "prepare";
    case CJournal::State::Swap:
        return "swap";
    case CJournal::State::Done:
        break;
    }
    return "done";
}

QString PathOf(const QString &appDir)
{
    return appDir + QLatin1Char('/') + QLatin1String(CJournal::kFileName);
}

} // namespace

// The order within each list has a meaning and is kept: the repair walks folders backwards, to
// reach children before parents, and emptied forwards.
QByteArray CJournal::Serialize() const
{
    QByteArray bytes = QByteArray(kFormatLine) + '\n';
    bytes += QByteArray(kStatePrefix) + StateName(state) + '\n';
    for (const QString &folder : folders)
        bytes += kFolderPrefix + folder.toUtf8() + '\n';
    for (const File &file : files) {
        // The path comes last because it may hold blanks: "file 1 20 - a b.txt" is a file that had
        // an old one, of 20 bytes, without a digest.
        bytes += kFilePrefix;
        bytes += file.hadOld ? "1 " : "0 ";
        bytes += QByteArray::number(file.size) + ' ';
        bytes += file.sha256.isEmpty() ? QByteArray(kNoDigest) : file.sha256.toHex();
        bytes += ' ' + file.path.toUtf8() + '\n';
    }
    for (const File &file : removed) {
        // No "-" here: Parse refuses a removal without a digest, so each entry needs one.
        bytes += kRemovedPrefix + QByteArray::number(file.size) + ' ' + file.sha256.toHex() + ' ' +
                 file.path.toUtf8() + '\n';
    }
    for (const QString &folder : emptied)
        bytes += kEmptiedPrefix + folder.toUtf8() + '\n';
    return bytes;
}

std::optional<CJournal> CJournal::Parse(const QByteArray &bytes, QString *why)
{
    // The final line end leaves an empty last element, so a journal of only its format and state
    // lines gives three elements, the least accepted.
    const QList<QByteArray> lines = bytes.split('\n');
    // A journal always ends with a line end: a cut one is refused.
    if (lines.size() < 3 || lines.first() != kFormatLine || !lines.last().isEmpty()) {
        *why = QStringLiteral("it is incomplete");
        return std::nullopt;
    }
    CJournal journal;
    const QByteArray state = lines.at(1);
    if (state == QByteArray(kStatePrefix) + "prepare")
        journal.state = State::Prepare;
    else if (state == QByteArray(kStatePrefix) + "swap")
        journal.state = State::Swap;
    else if (state == QByteArray(kStatePrefix) + "done")
        journal.state = State::Done;
    else {
        *why = QStringLiteral("its state line is unknown");
        return std::nullopt;
    }
    // Shared by the four kinds of line, so that no path can be, say, both a new file and a
    // removal.
    QSet<QString> named;
    // A path the swap cannot have written makes the whole journal suspect.
    const auto badPath = [&](int index, const QString &path) {
        QString problem = PathProblem(path);
        if (problem.isEmpty() && named.contains(path))
            problem = QStringLiteral("a path named twice");
        named.insert(path);
        if (problem.isEmpty())
            return false;
        *why = QStringLiteral("line %1 names %2: %3").arg(index + 1).arg(problem, path);
        return true;
    };
    for (int i = 2; i < lines.size() - 1; ++i) {
        const QByteArray &line = lines.at(i);
        if (line.startsWith(kFolderPrefix)) {
            const QString folder = QString::fromUtf8(line.mid(int(std::strlen(kFolderPrefix))));
            if (badPath(i, folder))
                return std::nullopt;
            journal.folders << folder;
            continue;
        }
        if (line.startsWith(kEmptiedPrefix)) {
            const QString folder = QString::fromUtf8(line.mid(int(std::strlen(kEmptiedPrefix))));
            if (badPath(i, folder))
                return std::nullopt;
            journal.emptied << folder;
            continue;
        }
        if (line.startsWith(kRemovedPrefix)) {
            // "remove <size> <sha256> <path>": a removal always names the digest of its file.
            const QByteArray rest = line.mid(int(std::strlen(kRemovedPrefix)));
            const int sizeEnd = rest.indexOf(' ');
            // Without a first blank this is -1 and the block below is skipped; the path then stays
            // empty and the line is refused as damaged.
            const int digestEnd = sizeEnd < 0 ? -1 : rest.indexOf(' ', sizeEnd + 1);
            File file;
            bool sizeOk = false;
            if (digestEnd > 0) {
                file.size = rest.left(sizeEnd).toLongLong(&sizeOk);
                const QByteArray hex = rest.mid(sizeEnd + 1, digestEnd - sizeEnd - 1);
                file.sha256 = CSha256::FromHex(hex.constData(), hex.size());
                file.path = QString::fromUtf8(rest.mid(digestEnd + 1));
            }
            if (!sizeOk || file.size < 0 || file.sha256.isEmpty() || file.path.isEmpty()) {
                *why = QStringLiteral("line %1 is damaged").arg(i + 1);
                return std::nullopt;
            }
            if (badPath(i, file.path))
                return std::nullopt;
            journal.removed << file;
            continue;
        }
        // An empty line or an unknown prefix ends up here too: it skips the block below, leaves
        // sizeOk false and is refused. split gives at least one element, so fields.at(0) further
        // down is valid.
        const QList<QByteArray> fields = line.mid(int(std::strlen(kFilePrefix))).split(' ');
        bool sizeOk = false;
        File file;
        if (line.startsWith(kFilePrefix) && fields.size() >= 4) {
            file.hadOld = fields.at(0) == "1";
            file.size = fields.at(1).toLongLong(&sizeOk);
            if (fields.at(2) != kNoDigest)
                file.sha256 = CSha256::FromHex(fields.at(2).constData(), fields.at(2).size());
            // The path is the rest of the line, blanks and all.
            const int pathStart =
                fields.at(0).size() + fields.at(1).size() + fields.at(2).size() + 3;
            // The 3 counts the blanks after flag, size and digest. In "file 1 20 - a b.txt"
            // pathStart is 1 + 2 + 1 + 3 = 7; with the 5 bytes of the prefix, the path begins at
            // byte 12.
            file.path = QString::fromUtf8(line.mid(int(std::strlen(kFilePrefix)) + pathStart));
        }
        // A digest may be empty only where the line says "-"; otherwise FromHex found none in the
        // field.
        const bool digestOk = fields.value(2) == kNoDigest || !file.sha256.isEmpty();
        if (!sizeOk || !digestOk || file.path.isEmpty() ||
            (fields.at(0) != "0" && fields.at(0) != "1")) {
            *why = QStringLiteral("line %1 is damaged").arg(i + 1);
            return std::nullopt;
        }
        if (badPath(i, file.path))
            return std::nullopt;
        journal.files << file;
    }
    return journal;
}

// Judges the text alone; links and missing folders on the disk are checked by CJournalRepair. The
// first rule broken gives the answer.
QString CJournal::PathProblem(const QString &path)
{
    if (path.isEmpty())
        return QLatin1String(kEmptyPath);
    if (path.startsWith(QLatin1Char('/')))
        return QLatin1String(kAbsolutePath);
    if (path.contains(QLatin1Char('\\')))
        return QLatin1String(kBackslash);
    // "C:x" is relative to a drive's current folder, "x:y" a stream of x: neither is ours.
    if (path.contains(QLatin1Char(':'))) {
#ifdef Q_OS_WIN
        return QLatin1String(kDrive);
#else
        if (path.size() >= 2 && path.at(1) == QLatin1Char(':') && path.at(0).isLetter())
            return QLatin1String(kDrive);
#endif
    }
    // "a//b" and "a/" each give an empty part, so both are refused, like "a/../b".
    const QVector<QStringRef> parts = path.splitRef(QLatin1Char('/'));
    if (std::any_of(parts.cbegin(), parts.cend(), [](const QStringRef &part) {
            return part.isEmpty() || part == QLatin1String(".") || part == QLatin1String("..");
        }))
        return QLatin1String(kBadPart);
    if (Installer::IsOwnName(path))
        return QLatin1String(kOwnName);
    return {};
}

QString CJournal::Save(const QString &appDir) const
{
    const QByteArray bytes = Serialize();
    // Load reads under the same limit, so a larger journal could be written but not read back
    // after a crash.
    if (bytes.size() > kMaxBytes)
        return QLatin1String(kTooLarge);
    return FileSystem::WriteFileDurably(PathOf(appDir), bytes,
                                        [this] { FaultPoint::Reach("journal", int(state)); });
}

// Reports only on the journal itself; the unfinished file beside it is removed and the folder
// synced whatever the first step gave.
QString CJournal::Remove(const QString &appDir)
{
    const QString why = FileSystem::Remove(PathOf(appDir));
    FileSystem::Remove(PathOf(appDir) + QLatin1String(kNewSuffix));
    FileSystem::SyncFolder(appDir);
    return why;
}

void CJournal::RemoveUnfinished(const QString &appDir)
{
    FileSystem::Remove(PathOf(appDir) + QLatin1String(kNewSuffix));
}

// An empty why also comes back when there is no journal, so test found first. When found is true,
// either journal is set or why says what is wrong.
CJournal::Loaded CJournal::Load(const QString &appDir)
{
    Loaded loaded;
    const QString path = PathOf(appDir);
    if (!FileSystem::Exists(path))
        return loaded;
    loaded.found = true;
    QByteArray bytes;
    loaded.why = FileSystem::ReadRegularFile(path, kMaxBytes, &bytes);
    if (loaded.why.isEmpty())
        loaded.journal = Parse(bytes, &loaded.why);
    return loaded;
}
