#pragma once

#include <QString>

// The executable bits a release gives its files on Unix: a file the list marks executable
// may be run by whoever may read it (0644 becomes 0755, 0600 becomes 0700); no other mode bit
// ever comes from the server. Windows has no such bits: nothing is done there.
namespace ExecutableBit {

// Sets the executable bits of a staged file as the list says, before the swap puts it in place
// (the swap keeps the other bits of the file it replaces, and these):
// - marked: on, for the owner and for group and others where they may read the installed file
//   (or, for a new file, the staged one);
// - not marked, from a list that marks some file (so it records the bit): off;
// - not marked, from a list that marks none (an older writer, a Windows publisher, a list
//   made by hand): a new file gets none, a replaced file keeps those of the installed one.
// Empty, or "cannot set the permissions of <staged path>: <reason>".
QString Stage(const QString &stagedPath, const QString &installedPath, bool marked, bool listMarks);

// True when the installed file is marked executable but its owner may not run it (Unix).
bool Missing(const QString &installedPath, bool marked);

} // namespace ExecutableBit
