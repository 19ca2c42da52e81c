#pragma once

#include <QByteArray>
#include <QtGlobal>

// The fixed-size little-endian numbers of the program's binary formats (chunk maps, the
// catalogue of installed chunks, compressed forms' indexes).
namespace LittleEndian {

void AppendU32(QByteArray &out, quint32 value);
void AppendU64(QByteArray &out, quint64 value);
// The number at byte `at`; the caller has checked that bytes holds it.
quint32 U32At(const QByteArray &bytes, qint64 at);
quint64 U64At(const QByteArray &bytes, qint64 at);

} // namespace LittleEndian
