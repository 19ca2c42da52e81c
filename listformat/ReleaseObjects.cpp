/*
 * Joins a folder name and raw digests, written as lowercase hex, into relative paths; a patch's
 * path depends on the order of its two digests.
 */
#include "listformat/ReleaseObjects.h"

namespace ReleaseObjects {

QString CompressedPath(const QByteArray &sha256)
{
    return QLatin1String(kCompressedFolder) + QLatin1Char('/') +
           QString::fromLatin1(sha256.toHex());
}

QString PatchPath(const QByteArray &oldSha256, const QByteArray &newSha256)
{
    return QLatin1String(kPatchFolder) + QLatin1Char('/') + QString::fromLatin1(oldSha256.toHex()) +
           QLatin1Char('-') + QString::fromLatin1(newSha256.toHex());
}

} // namespace ReleaseObjects
