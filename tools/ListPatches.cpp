/*
 * Turns each older release's list into a patch towards the new one and gathers the useful patches
 * in a pointer. Each older list is read, hashed, diffed and measured in turn, and may drop out at
 * any of these steps without failing the run. Files written on the way are remembered and synced
 * together after the loop. The caller must check the error before it uses the pointer, which may
 * be only partly filled when a step fails.
 */
#include "tools/ListPatches.h"

#include "base/FileSystem.h"
#include "base/Log.h"
#include "listformat/ListPatch.h"
#include "listformat/ReleaseObjects.h"
#include "tools/ReleaseTools.h"
#include "trust/Sha256.h"

#include <QDir>

namespace ListPatches {

namespace {

// An older list is read whole, as an updater would hold it.
constexpr qint64 kMaxOlderList = 64 * 1024 * 1024;
constexpr auto kPassedOver = "No patch of the list from %1: %2";
constexpr auto kWritten = "Patch of the list from %1: %2 bytes";
constexpr auto kNoSmaller = "the patch is not smaller than the list";

QString Shown(const QString &path)
{
    return Log::Printable(QDir::toNativeSeparators(path));
}

} // namespace

Written Write(const QString &releaseFolder, const QString &listName, const QByteArray &list,
              const QByteArray &listSha256, const QStringList &previous)
{
    Written written;
    // Filled before the loop, so the pointer describes the new list even when no older one yields
    // a patch.
    written.pointer.sha256 = listSha256;
    written.pointer.size = list.size();
    const QString release = FileSystem::OnDisk(ReleaseTools::CanonicalFolder(releaseFolder));
    QStringList made;
    bool folderMade = false;
    for (const QString &older : previous) {
        const QString olderPath = FileSystem::Join(ReleaseTools::CanonicalFolder(older), listName);
        QByteArray olderList;
        const QString unread = FileSystem::ReadRegularFile(olderPath, kMaxOlderList, &olderList);
        if (!unread.isEmpty()) {
            Log::Line(QString::fromLatin1(kPassedOver).arg(Shown(olderPath), unread));
            continue;
        }
        // Two older releases with byte-identical lists share one digest, so the second adds no
        // further entry.
        const QByteArray olderSha256 = CSha256::Of(olderList);
        // The same list again needs no patch: the pointer names it as the list.
        if (olderSha256 == listSha256 || ListPointer::From(written.pointer, olderSha256))
            continue;
        QString why;
        // An empty patch means failure and ends the run, whereas an unreadable older list is
        // merely skipped.
        const QByteArray patch = ListPatch::Make(olderList, list, &why);
        if (patch.isEmpty()) {
            written.error = FileSystem::CannotWrite(olderPath, why);
            return written;
        }
        // A client would rather fetch the list itself.
        if (patch.size() >= list.size()) {
            // Equal size is no gain either: for a list of 5000 bytes, a patch of 5000 is dropped
            // and one of 4999 kept.
            Log::Line(
                QString::fromLatin1(kPassedOver).arg(Shown(olderPath), QLatin1String(kNoSmaller)));
            continue;
        }
        const QString folder =
            QDir(release).absoluteFilePath(QLatin1String(ReleaseObjects::kPatchFolder));
        // Made only for the first patch worth keeping, so a run without one creates no folder.
        if (!folderMade) {
            written.error = FileSystem::MakeOwnFolder(folder);
            if (!written.error.isEmpty())
                return written;
            folderMade = true;
        }
        const QString path =
            QDir(release).absoluteFilePath(ReleaseObjects::PatchPath(olderSha256, listSha256));
        // Named by what it holds: one already there stays.
        QByteArray present;
        // The limit of one byte past the patch bounds the read; a longer file is refused or
        // differs, and is rewritten either way.
        if (!FileSystem::ReadRegularFile(path, patch.size() + 1, &present).isEmpty() ||
            present != patch) {
            why = FileSystem::WriteFileWhole(path, patch);
            if (!why.isEmpty()) {
                written.error = FileSystem::CannotWrite(path, why);
                return written;
            }
            made.append(path);
        }
        // Reached for a patch found in place too, so a repeated run names the same patches.
        written.pointer.patches.push_back({olderSha256, patch.size()});
        Log::Line(QString::fromLatin1(kWritten).arg(Shown(olderPath)).arg(patch.size()));
    }
    for (const QString &path : qAsConst(made)) {
        const QString why = FileSystem::SyncFile(path);
        if (!why.isEmpty()) {
            written.error = FileSystem::CannotWrite(path, why);
            return written;
        }
    }
    if (!made.isEmpty())
        FileSystem::SyncFolder(
            QDir(release).absoluteFilePath(QLatin1String(ReleaseObjects::kPatchFolder)));
    return written;
}

} // namespace ListPatches
