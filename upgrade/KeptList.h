#pragma once

#include <QByteArray>
#include <QString>

// The last file list an upgrade accepted (and its signature), kept in the installation with
// the validators the server sent for them, so that the next check asks the server only
// whether the list changed. Anyone who may write the installation may write this file, so it
// is read as hostile: it names the URL it came from and the SHA-256 of every byte it keeps.
//   tarvonix-list 1
//   url <the list's URL, without password or fragment>
//   list-etag <as sent>                    (when the server sent one)
//   list-last-modified <as sent>           (when the server sent one)
//   list-sha256 <64 hex digits>
//   list-size <decimal>
//   pointer-etag <as sent>                 (when the list's pointer named this list: its
//   pointer-last-modified <as sent>         validators, so that a 304 to it says unchanged)
//   pointer-absent 1                       (the server had no pointer when this list was kept)
//   signature-etag <as sent>               (these four only for a signed list)
//   signature-last-modified <as sent>
//   signature-sha256 <64 hex digits>
//   signature-size <decimal>
//   <an empty line, then the list's bytes and the signature's bytes>
namespace KeptList {

constexpr auto kFileName = ".tarvonix-list";
// A list the downloader would hold, its signature and the lines above.
constexpr qint64 kMaxBytes = 256 * 1024 * 1024 + 256 * 1024;

struct Validators
{
    QByteArray etag;
    QByteArray lastModified;
    bool IsEmpty() const { return etag.isEmpty() && lastModified.isEmpty(); }
};

struct Copy
{
    QString url; // as Key() gives it
    QByteArray list;
    Validators listValidators;
    // Of the pointer beside the list (ListPointer) that named this list as current.
    Validators pointerValidators;
    // The server answered that it has no pointer: not asked again while this list is current.
    bool pointerAbsent = false;
    bool isSigned = false;
    QByteArray signature;
    Validators signatureValidators;
};

// What a copy is kept under: the list URL without its password (never stored) or fragment.
// Empty for a URL that cannot be read.
QString Key(const QString &listUrl);

// A validator as the server sent it, when it can be kept and sent back as it is: one line of
// at most 1 KiB, without control characters. Empty otherwise.
QByteArray Keepable(const QByteArray &validator);

QByteArray Serialize(const Copy &copy);
// Empty, or why the bytes are no intact kept copy ("it does not match its SHA-256", ...).
QString Parse(const QByteArray &bytes, Copy *copy);

// The file in appDir. found is false when there is none; why says what is wrong with one
// that is there but cannot be used (a link, damaged, too large).
struct Loaded
{
    bool found = false;
    QString why;
    Copy copy;
};
Loaded Load(const QString &appDir);

// Written beside its name and renamed into place, never through a link. Empty, or
// "Cannot write <path>: <reason>".
QString Save(const QString &appDir, const Copy &copy);
// Removes the file (a link at its name itself); empty, or "Cannot remove <path>: <reason>".
QString Drop(const QString &appDir);

} // namespace KeptList
