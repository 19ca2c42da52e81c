#include "upgrade/DroppedFiles.h"

#include "base/FileSystem.h"
#include "listformat/FileList.h"
#include "listformat/FileSelection.h"
#include "trust/SignatureFile.h"
#include "upgrade/Installer.h"

#include <QSet>

namespace DroppedFiles {

namespace {

// The entries the updater acts on, or nothing when one of them gives no SHA-256: without a
// digest nothing proves which file an entry meant.
std::optional<QVector<FileList::Entry>> EntriesWithDigests(const QStringList &lines)
{
    QVector<FileList::Entry> entries;
    for (const QString &line : lines) {
        std::optional<FileList::Entry> entry = FileList::ParseEntry(line);
        if (!entry || Installer::IsOwnName(entry->path))
            continue;
        if (entry->sha256.isEmpty())
            return std::nullopt;
        entries << *entry;
    }
    return entries;
}

} // namespace

QVector<CJournal::File> Find(const KeptList::Copy &previous, const QStringList &newEntries,
                             const std::vector<CEd25519Key> &trustedKeys,
                             std::optional<quint64> lastSequence)
{
    if (previous.list.isEmpty())
        return {};
    if (!trustedKeys.empty()) {
        // Anyone who may write the installation may write the kept copy: only a list the
        // trusted keys signed is the one accepted. Its signature may have expired since.
        if (!previous.isSigned ||
            !SignatureFile::Verify(previous.signature, previous.list, trustedKeys, lastSequence, 0)
                 .ok)
            return {};
    }
    const FileList::Contents old = FileList::Read(previous.list);
    if (!old.usable)
        return {};
    const std::optional<QVector<FileList::Entry>> before = EntriesWithDigests(old.lines.mid(1));
    const std::optional<QVector<FileList::Entry>> after = EntriesWithDigests(newEntries);
    if (!before || !after)
        return {};
    QSet<QString> named;
    for (const FileList::Entry &entry : *after)
        named.insert(FileSystem::NameKey(entry.path));
    QVector<CJournal::File> dropped;
    for (const FileList::Entry &entry : *before) {
        const QString key = FileSystem::NameKey(entry.path);
        if (named.contains(key))
            continue;
        named.insert(key); // once, however often the old list names it
        CJournal::File file;
        file.path = entry.path;
        // Where the list's size is no promise ("-"), the digest alone decides.
        file.size = FileSelection::ComparesSizes(entry) ? entry.size : -1;
        file.sha256 = entry.sha256;
        dropped << file;
    }
    return dropped;
}

} // namespace DroppedFiles
