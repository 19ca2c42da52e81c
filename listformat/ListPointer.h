#pragma once

#include <QByteArray>
#include <QString>

#include <optional>
#include <vector>

// The small file beside a list ("<list>.patches") that names the list's SHA-256 and size and,
// for each older list a patch turns into it, that list's SHA-256 and the patch's size. The
// patches lie at ReleaseObjects::PatchPath(old, new). Nothing in it is trusted: an updater
// uses a patched list only when its bytes match the digest named here, and a signed list only
// when its signature holds. Text, LF line ends:
//   tarvonix-list-patches 1
//   <SHA-256 of the list in hex> <its size>
//   <SHA-256 of an older list in hex> <size of the patch from it>     (any number of lines)
namespace ListPointer {

constexpr auto kFileSuffix = ".patches";
// Far above what a publisher's few older releases need (one 84-byte line each); an updater
// reads no more.
constexpr qint64 kMaxBytes = 64 * 1024;

struct Patch
{
    QByteArray fromSha256; // 32 raw bytes
    qint64 size = 0;
};

struct Pointer
{
    QByteArray sha256; // of the list, 32 raw bytes
    qint64 size = 0;
    std::vector<Patch> patches;
};

QByteArray Serialize(const Pointer &pointer);
// Empty, or why the bytes are no pointer ("its first line is not …", "line 3 is not …").
// A CR before a line's LF is read as part of the line end.
QString Parse(const QByteArray &bytes, Pointer *pointer);

// The patch from the list of that digest, when the pointer names one.
std::optional<Patch> From(const Pointer &pointer, const QByteArray &sha256);

} // namespace ListPointer
