#pragma once

// Bytes as a gzip stream, as a server that compresses on its own sends them.

#include <QByteArray>

#include <curl/curl.h>

namespace TestGzip {

// The Windows check builds libcurl without zlib: it decodes nothing.
inline bool CurlDecodes()
{
    return (curl_version_info(CURLVERSION_NOW)->features & CURL_VERSION_LIBZ) != 0;
}

// gzip's CRC-32 (the reflected 0xEDB88320 polynomial).
inline quint32 Crc32(const QByteArray &bytes)
{
    quint32 crc = 0xffffffffu;
    for (const char byte : bytes) {
        crc ^= quint8(byte);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

inline void AppendLittleEndian(QByteArray &out, quint32 value)
{
    for (int shift = 0; shift < 32; shift += 8)
        out += char((value >> shift) & 0xffu);
}

// qCompress gives a zlib stream behind a 4-byte length, whose deflate data gzip wraps in its
// own header and trailer.
inline QByteArray Gzip(const QByteArray &bytes)
{
    const QByteArray zlib = qCompress(bytes, 9);
    constexpr int kLengthPrefix = 4;
    constexpr int kZlibHeader = 2;
    constexpr int kZlibTrailer = 4;
    QByteArray out = QByteArray::fromHex("1f8b0800000000000203");
    out += zlib.mid(kLengthPrefix + kZlibHeader,
                    zlib.size() - kLengthPrefix - kZlibHeader - kZlibTrailer);
    AppendLittleEndian(out, Crc32(bytes));
    AppendLittleEndian(out, quint32(bytes.size()));
    return out;
}

} // namespace TestGzip
