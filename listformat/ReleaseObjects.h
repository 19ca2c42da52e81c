#pragma once

#include <QByteArray>
#include <QString>

// Where a release's content-named objects lie, relative to the list's folder. Each is named by
// the digests of what it holds, so a published object never changes and a cache may keep it
// for ever; a new release adds objects and never replaces one.
namespace ReleaseObjects {

// The compressed form of a file, named by the file's SHA-256 in hex.
constexpr auto kCompressedFolder = ".tarvonix-zst";
// Binary patches, each named "<SHA-256 of the old file>-<SHA-256 of the new file>" in hex.
constexpr auto kPatchFolder = ".tarvonix-patches";

// "<kCompressedFolder>/<hex>"
QString CompressedPath(const QByteArray &sha256);
// "<kPatchFolder>/<old hex>-<new hex>"
QString PatchPath(const QByteArray &oldSha256, const QByteArray &newSha256);

} // namespace ReleaseObjects
