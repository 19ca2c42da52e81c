#pragma once

#include "tools/ReleaseTools.h"

#include <QString>

#include <optional>

// The publisher's keys and signed file lists.
namespace ReleaseSigning {

struct KeyResult
{
    bool ok = false;
    QString error; // "Cannot write <path>: <reason>"
    QString keyId;
};

// Writes a new key pair: "<name>.key" (private, readable by its owner only) and "<name>.pub".
// Neither file is ever overwritten.
KeyResult GenerateKey(const QString &name);

struct SignOptions
{
    QString keyPath;
    std::optional<quint64> sequence;   // default: now
    std::optional<qint64> expiresDays; // default: never expires
    ReleaseTools::WriteOptions list;   // the release's version, all files
};

struct SignResult
{
    bool ok = false;
    QString error; // "Cannot read …" or "Cannot write …"
    QString keyId;
    quint64 sequence = 0;
};

// Writes the list of folder with SHA-256 digests to listPath and its signature to
// "<listPath>.sig", as a pair: when either cannot be written, both older files stay as they
// were. The key is read first: an unusable key writes nothing. now is in seconds since the
// epoch.
SignResult WriteSignedList(const QString &folder, const QString &listPath,
                           const SignOptions &options, qint64 now);

} // namespace ReleaseSigning
