#include "base/LittleEndian.h"

#include <QtEndian>

namespace LittleEndian {

void AppendU32(QByteArray &out, quint32 value)
{
    char bytes[sizeof value];
    qToLittleEndian(value, bytes);
    out.append(bytes, sizeof bytes);
}

void AppendU64(QByteArray &out, quint64 value)
{
    char bytes[sizeof value];
    qToLittleEndian(value, bytes);
    out.append(bytes, sizeof bytes);
}

quint32 U32At(const QByteArray &bytes, qint64 at)
{
    return qFromLittleEndian<quint32>(bytes.constData() + at);
}

quint64 U64At(const QByteArray &bytes, qint64 at)
{
    return qFromLittleEndian<quint64>(bytes.constData() + at);
}

} // namespace LittleEndian
