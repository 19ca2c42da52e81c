#pragma once

#include "trust/Ed25519Key.h"
#include "upgrade/Journal.h"
#include "upgrade/KeptList.h"

#include <QStringList>
#include <QVector>

#include <optional>
#include <vector>

// The files a release drops: named by the list the installation accepted before (kept with
// the installation) and not by the new one. The swap removes each one that is still exactly
// as that list gave it.
namespace DroppedFiles {

// The previous list's entries that the new list's entries (its lines after the header) do
// not name, each with its size (-1 where the entry's size is no promise) and SHA-256. Nothing
// unless both lists give a SHA-256 for every entry, and nothing from a previous list the
// installation cannot have accepted: with trusted keys it must carry their valid signature, of a
// sequence not older than the last one accepted. Paths of the updater's own, or leading outside,
// are never among them.
QVector<CJournal::File> Find(const KeptList::Copy &previous, const QStringList &newEntries,
                             const std::vector<CEd25519Key> &trustedKeys,
                             std::optional<quint64> lastSequence);

} // namespace DroppedFiles
