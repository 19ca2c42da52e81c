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
    if (localSize == 0 || entry.size == 0)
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
