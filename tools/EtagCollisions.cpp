#include "tools/EtagCollisions.h"

#include "base/FileSystem.h"
#include "base/Log.h"
#include "listformat/FileList.h"
#include "trust/Sha256.h"

#include <QDateTime>
#include <QFileInfo>
#include <QHash>

#include <optional>

namespace EtagCollisions {

namespace {

constexpr auto kKeepsBoth =
    "Warning: %1 changed but keeps its size and modification time (%2): web servers that "
    "derive ETag from them (nginx, Apache) will let caches keep the old bytes; touch the file "
    "or give caches content-named objects";
constexpr auto kTimeNotAfterList =
    "Warning: %1 changed but keeps its size, and its modification time (%2) is not after the "
    "list it replaces: where it equals the old file's, web servers that derive ETag from them "
    "(nginx, Apache) will let caches keep the old bytes; touch the file or give caches "
    "content-named objects";
constexpr auto kMore = "Warning: %1 more changed files keep their size and may keep their "
                       "modification time, as above";
// The list being replaced is read whole: no larger than the updater takes a list.
constexpr qint64 kMaxOldListBytes = 256 * 1024 * 1024;

// Seconds since the epoch, as the servers' validators count them; nothing when unknown.
std::optional<qint64> ModifiedSecs(const QString &path)
{
    const QDateTime time = QFileInfo(path).lastModified();
    if (!time.isValid())
        return std::nullopt;
    return time.toSecsSinceEpoch();
}

QString Shown(qint64 secs)
{
    return QDateTime::fromSecsSinceEpoch(secs, Qt::UTC)
               .toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")) +
           QStringLiteral(" UTC");
}

// A file of an older release at the same path that the new one would share its ETag with.
// *there: the folder holds a file at that path.
bool SameEtagIn(const QString &folder, const Listed &file, qint64 secs, bool *there)
{
    const QString old = FileSystem::Join(folder, file.relative);
    const FileSystem::Entry entry = FileSystem::Inspect(old);
    *there = entry.kind == FileSystem::Entry::Kind::File;
    if (!*there || entry.size != file.size || ModifiedSecs(old) != secs)
        return false;
    // Rare enough to read it: both keep size and time, only the bytes tell.
    const CSha256::FileDigest digest = CSha256::OfFile(old);
    return !digest.digest.isEmpty() && digest.digest != file.sha256;
}

// The entries with a digest of the list at path, and its modification time; empty when there
// is no such list.
QHash<QString, FileList::Entry> OldList(const QString &path, qint64 *secs)
{
    QHash<QString, FileList::Entry> entries;
    QByteArray bytes;
    if (path.isEmpty() || !FileSystem::ReadRegularFile(path, kMaxOldListBytes, &bytes).isEmpty())
        return entries;
    const std::optional<qint64> modified = ModifiedSecs(path);
    const FileList::Contents contents = FileList::Read(bytes);
    if (!modified || !contents.usable)
        return entries;
    *secs = *modified;
    for (int i = 1; i < contents.lines.size(); ++i) {
        const std::optional<FileList::Entry> entry = FileList::ParseEntry(contents.lines.at(i));
        if (entry && !entry->sha256.isEmpty())
            entries.insert(entry->path, *entry);
    }
    return entries;
}

} // namespace

QStringList Find(const QVector<Listed> &files, const QStringList &previous,
                 const QString &oldListPath)
{
    qint64 listSecs = 0;
    const QHash<QString, FileList::Entry> oldEntries = OldList(oldListPath, &listSecs);
    // Nothing known of the release before: not one file is looked at again.
    if (previous.isEmpty() && oldEntries.isEmpty())
        return {};
    QStringList lines;
    int more = 0;
    for (const Listed &file : files) {
        const std::optional<qint64> secs = ModifiedSecs(file.path);
        if (!secs || file.sha256.isEmpty())
            continue;
        QString line;
        // An older release's file gives its time: the old list's guess is then not needed.
        bool timeKnown = false;
        for (const QString &folder : previous) {
            bool there = false;
            if (SameEtagIn(folder, file, *secs, &there)) {
                line = QString::fromLatin1(kKeepsBoth)
                           .arg(Log::Printable(file.relative), Shown(*secs));
                break;
            }
            timeKnown = timeKnown || there;
        }
        const auto old = oldEntries.constFind(file.relative);
        if (line.isEmpty() && !timeKnown && old != oldEntries.constEnd() &&
            old->size == file.size && old->sha256 != file.sha256 && *secs <= listSecs)
            line = QString::fromLatin1(kTimeNotAfterList)
                       .arg(Log::Printable(file.relative), Shown(*secs));
        if (line.isEmpty())
            continue;
        if (lines.size() < kMaxNamed)
            lines << line;
        else
            ++more;
    }
    if (more > 0)
        lines << QString::fromLatin1(kMore).arg(more);
    return lines;
}

} // namespace EtagCollisions
