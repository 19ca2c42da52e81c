#pragma once

#include "listformat/FileList.h"

// Which listed files the upgrade fetches.
namespace FileSelection {

// True for a "+" entry, whose listed size is compared with the installed file's.
bool ComparesSizes(const FileList::Entry &entry);

// True when the installed file (localSize bytes, 0 when missing or empty) has to be replaced.
// The installed size is compared whole: a file 4 GiB larger than listed is not "equal". An
// empty file, or a listed size 0, is always replaced, except an empty file listed with size 0
// and a SHA-256: its digest decides, and a missing file must be told apart by the caller.
bool NeedsReplacement(const FileList::Entry &entry, qint64 localSize);

// True when the sizes alone would keep the installed file but the entry gives a SHA-256 and the
// sizes are equal: the file is then replaced when its digest differs (a changed file of the same
// size is otherwise never updated).
bool NeedsDigestCheck(const FileList::Entry &entry, qint64 localSize);

} // namespace FileSelection
