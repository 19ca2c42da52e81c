#pragma once

#include "upgrade/FileList.h"

// Which listed files the upgrade fetches.
namespace FileSelection {

// True when the installed file (localSize bytes, 0 when missing or empty) has to be replaced.
bool NeedsReplacement(const FileList::Entry &entry, int localSize);

} // namespace FileSelection
