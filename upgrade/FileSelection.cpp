#include "upgrade/FileSelection.h"

namespace FileSelection {

namespace {
// The updater's sibling programs are always fetched anew, whatever their size.
const QLatin1String kSiblingPrograms[] = {QLatin1String("CorvaneAdmin.exe"),
                                          QLatin1String("Corvane.exe")};
const QLatin1String kCompareSizesFlag("+");
} // namespace

bool NeedsReplacement(const FileList::Entry &entry, int localSize)
{
    if (entry.flag == kCompareSizesFlag && entry.size != localSize)
        return true;
    if (localSize == 0 || entry.size == 0)
        return true;
    for (const QLatin1String &name : kSiblingPrograms) {
        if (entry.path.contains(name))
            return true;
    }
    return false;
}

} // namespace FileSelection
