/*
 * Judges a finished download by what the transfer told about it: an empty text lets the list or
 * file pass, any other text is the reason to stop.
 */
#include "upgrade/BodyChecks.h"

namespace BodyChecks {

QString CutList(bool framed, const QByteArray &list)
{
    if (framed || list.isEmpty() || list.endsWith('\n'))
        return {};
    return QStringLiteral("the file list was cut short");
}

QString EncodedFile(const QByteArray &encoding, qint64 received, qint64 listedSize, bool plus,
                    bool digestListed)
{
    if (encoding.isEmpty() || digestListed || (plus && received == listedSize))
        return {};
    return QStringLiteral("sent encoded (%1), %2 bytes where the file list says %3")
        .arg(QString::fromLatin1(encoding))
        .arg(received)
        .arg(listedSize);
}

} // namespace BodyChecks
