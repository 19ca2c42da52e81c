/*
 * An in-memory buffer with a fixed limit: a write that would end past it is refused whole and
 * remembered as an overflow.
 */
#include "upgrade/CBoundedBuffer.h"

CBoundedBuffer::CBoundedBuffer(qint64 most) : m_most(most)
{
    buffer().reserve(int(most));
    open(QIODevice::ReadWrite);
}

qint64 CBoundedBuffer::writeData(const char *data, qint64 length)
{
    if (pos() + length > m_most) {
        m_overflowed = true;
        setErrorString(QStringLiteral("more than the %1 bytes asked for").arg(m_most));
        return -1;
    }
    return QBuffer::writeData(data, length);
}
