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
    // It failed because the body was longer than the listed size of a file with a digest.
    bool pastListedSize = false;
};

// What is wrong with the bytes of a fetch that Check refused, when they came and are simply
// not the listed file's.
enum class WrongBytes {
    None,
    Digest, // the whole body came and does not match the listed SHA-256
    Longer, // the body was longer than the listed size, which its SHA-256 fits
};

// Closes the fetch's staging file. Empty when it may be installed; otherwise the file is
// removed and the reason returned. A size that differs but does not bind sets fetch.warning.
// wrong (when given) says whether the bytes came and are another file's; for a fetch that went
// past caches the reason then names a cache in between.
QString Check(CFetchQueue::Fetch &fetch, const Transfer &transfer, WrongBytes *wrong = nullptr);

} // namespace FetchCheck
