#pragma once

#include <QByteArray>
#include <QString>

#include <optional>
#include <vector>

class CEd25519Key;

// The signature file published beside a file list ("<list>.sig"). Text, LF line ends (CR LF is
// read as LF), one "<name> <value>" per line, in this order:
//   tarvonix-signature 1
//   key-id <16 hex digits>
//   sequence <decimal>
//   expires <seconds since the epoch, UTC>   (only when the signature expires)
//   list-sha256 <64 hex digits: the SHA-256 of the list's exact bytes>
//   signature <base64 of the Ed25519 signature of every byte above this line>
namespace SignatureFile {

// Appended to the list's name by the signer and to the list's URL by the updater.
constexpr auto kFileSuffix = ".sig";

struct Fields
{
    QString keyId;
    quint64 sequence = 0;
    std::optional<qint64> expires;
    QByteArray listSha256; // 32 raw bytes
};

// The lines the signature covers.
QByteArray SignedPart(const Fields &fields);

// The whole file; empty when the key cannot sign.
QByteArray Write(const Fields &fields, const CEd25519Key &key);

struct Parsed
{
    bool ok = false;
    QString why; // for the user, after "the signature file is malformed: "
    Fields fields;
    QByteArray signedPart;
    QByteArray signature;
};

Parsed Parse(const QByteArray &bytes);

struct Verdict
{
    bool ok = false;
    QString why; // for the user, after "Upgrade stopped: "
    quint64 sequence = 0;
};

// Whether the list may be used: the signature file is well formed, made by one of the
// trusted keys over these very list bytes, not expired at now (seconds since the epoch),
// and not older than the last sequence this installation accepted.
Verdict Verify(const QByteArray &signatureFile, const QByteArray &list,
               const std::vector<CEd25519Key> &trusted, std::optional<quint64> lastSequence,
               qint64 now);

} // namespace SignatureFile
