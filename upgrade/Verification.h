#pragma once

#include "listformat/FileList.h"

#include <QString>

// Whether an installed file is what its list entry says, for --verify: nothing is changed.
namespace Verification {

// Empty when the file below appDir matches the entry: present, of the listed size where a
// "+" entry gives one, of the listed SHA-256 where there is one, and executable where the list
// marks it so (Unix). Otherwise one line for the user: "<path>: <how it differs>".
QString Difference(const FileList::Entry &entry, const QString &appDir);

} // namespace Verification
