#pragma once

#include <QByteArray>
#include <QString>

// What a delivered body must show before it is used, beyond the transfer's own success. Each
// returns the reason to stop (to follow "<url>: "), or an empty text.
namespace BodyChecks {

// A list whose end the protocol did not frame (it ended with the connection) and whose last
// line has no line end was cut short.
QString CutList(bool framed, const QByteArray &list);

// A file stored as sent with a Content-Encoding (encoding non-empty) is the file only when its
// size is the listed size of a "+" entry, or when the list gives its digest (which is checked
// all the same).
QString EncodedFile(const QByteArray &encoding, qint64 received, qint64 listedSize, bool plus,
                    bool digestListed);

} // namespace BodyChecks
