#pragma once

#include "upgrade/CFetchQueue.h"

#include <QString>

// What a fetched file must prove before it may be installed: a transfer that succeeded, bytes
// that reached the disk, the listed size where it binds, the listed SHA-256 where one is given.
namespace FetchCheck {

struct Transfer
{
    bool succeeded = false;
    QString error;       // the transfer's reason when it failed
    bool framed = false; // the protocol marked the body's end (not only a closed connection)
    QByteArray encoding; // a Content-Encoding the body was stored with, as sent
};

// Closes the fetch's staging file. Empty when it may be installed; otherwise the file is
// removed and the reason returned. A size that differs but does not bind sets fetch.warning.
// digestMismatch (when given) says whether the bytes arrived whole yet do not match the listed
// SHA-256; for a fetch that went past caches the reason then names a cache in between.
QString Check(CFetchQueue::Fetch &fetch, const Transfer &transfer, bool *digestMismatch = nullptr);

} // namespace FetchCheck
