#include "listformat/FileSelection.h"

namespace FileSelection {

namespace {
const QLatin1String kCompareSizesFlag("+");
} // namespace

bool ComparesSizes(const FileList::Entry &entry)
{
    return entry.flag == kCompareSizesFlag;
}

bool NeedsReplacement(const FileList::Entry &entry, qint64 localSize)
{
    if (ComparesSizes(entry) && entry.size != localSize)
        return true;
    // A size of 0 proves nothing by itself: it is also what an unreadable size field reads
    // as, and what a missing file has. A digest does prove it: an empty file listed with the
    // empty file's digest is judged by that digest (the caller knows whether the file exists).
    const bool emptyWithDigest = entry.size == 0 && localSize == 0 && !entry.sha256.isEmpty();
    if ((localSize == 0 || entry.size == 0) && !emptyWithDigest)
        return true;
    // The sibling programs are always fetched anew, whatever their size.
    return FileList::NamesSiblingProgram(entry.path);
}

} // namespace FileSelection

namespace FileSelection {

bool NeedsDigestCheck(const FileList::Entry &entry, qint64 localSize)
{
    return !entry.sha256.isEmpty() && localSize == entry.size &&
           !NeedsReplacement(entry, localSize);
}

} // namespace FileSelection
