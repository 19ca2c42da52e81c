/*
 * Compares one installed file with its list entry and reports the first difference found. The
 * checks that need only metadata come before the hash, so a file that is missing or of the wrong
 * size is not read.
 */
#include "upgrade/Verification.h"

#include "listformat/FileSelection.h"
#include "trust/Sha256.h"
#include "upgrade/ExecutableBit.h"

#include <QFileInfo>

namespace Verification {

QString Difference(const FileList::Entry &entry, const QString &appDir)
{
    const QString path = appDir + QLatin1Char('/') + entry.path;
    const QFileInfo info(path);
    const QString lead = entry.path + QStringLiteral(": ");
    if (!info.exists())
        return lead + QStringLiteral("missing");
    if (!info.isFile())
        return lead + QStringLiteral("not a file");
    // A listed size of 0 is not compared, so such an entry is judged by its hash, if it has one.
    if (FileSelection::ComparesSizes(entry) && entry.size > 0 && info.size() != entry.size)
        return lead + QString::number(info.size()) + QStringLiteral(" bytes, the file list says ") +
               QString::number(entry.size);
    if (!entry.sha256.isEmpty()) {
        const CSha256::FileDigest digest = CSha256::OfFile(path);
        // OfFile leaves the digest empty only when reading failed, which keeps an unreadable file
        // apart from a changed one.
        if (digest.digest.isEmpty())
            return lead + QStringLiteral("cannot be read: ") + digest.error;
        if (digest.digest != entry.sha256)
            return lead + QStringLiteral("does not match its SHA-256 in the file list");
    }
    if (ExecutableBit::Missing(path, entry.executable))
        return lead + QStringLiteral("not executable, the file list marks it executable");
    return {};
}

} // namespace Verification
