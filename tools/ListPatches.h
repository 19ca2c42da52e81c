#pragma once

#include "listformat/ListPointer.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

// The publisher's side of a list fetched as a patch: from each older release's list of the same
// name, a zstd patch into the new list, written into the release's patch folder, and the
// pointer that names them all.
namespace ListPatches {

struct Written
{
    QString error; // "Cannot write <path>: <reason>"; nothing then counts as written
    ListPointer::Pointer pointer;
};

// releaseFolder: the folder the list is written for (its patch folder lies in it, as the list's
// URL will be at its top); listName: the list's file name, which each older release's folder
// holds at its top. An older release without a readable list of that name is passed over with
// one line; a patch already there is left as it is. The patches written are on the disk before
// this returns, so that no pointer ever names one a power cut took.
Written Write(const QString &releaseFolder, const QString &listName, const QByteArray &list,
              const QByteArray &listSha256, const QStringList &previous);

} // namespace ListPatches
