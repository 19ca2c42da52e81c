#include "upgrade/CCompressedSink.h"

#include "base/FileSystem.h"
#include "listformat/FrameIndex.h"

#include <QFile>

#include <zstd.h>

namespace {

// After "<path>: fetched uncompressed: its compressed form cannot be read: ".
constexpr auto kLonger = "it holds more than the listed %1 bytes";
constexpr auto kShorter = "it holds %1 bytes, the file list says %2";
constexpr auto kCut = "it ends inside a frame";
constexpr auto kDamaged = "it is damaged (%1)";

// The window of a frame of FrameIndex::kMaxFrameBytes: 2^21 bytes.
constexpr int kMostWindowLog = 21;
static_assert(qint64(1) << kMostWindowLog >= FrameIndex::kMaxFrameBytes,
              "a frame's window must fit the decoder's");

} // namespace

CCompressedSink::CCompressedSink(QFile *staging, qint64 listedSize)
    : m_staging(staging), m_listedSize(listedSize), m_context(ZSTD_createDCtx()),
      m_out(int(ZSTD_DStreamOutSize()), Qt::Uninitialized)
{
    ZSTD_DCtx_setParameter(m_context, ZSTD_d_windowLogMax, kMostWindowLog);
    open(QIODevice::WriteOnly);
}

CCompressedSink::~CCompressedSink()
{
    ZSTD_freeDCtx(m_context);
}

qint64 CCompressedSink::MostBody(qint64 listedSize)
{
    return FrameIndex::MostFormSize(listedSize, FrameIndex::MostFrames(listedSize));
}

qint64 CCompressedSink::readData(char *, qint64)
{
    return -1;
}

qint64 CCompressedSink::writeData(const char *data, qint64 length)
{
    if (!m_error.isEmpty())
        return -1;
    ZSTD_inBuffer in{data, size_t(length), 0};
    // A full output buffer may hide more of an unfinished frame: zstd is asked again even when
    // every input byte is taken (but not after a frame's end, where it would wait for the next).
    bool full = false;
    while (in.pos < in.size || (full && m_lastHint != 0)) {
        ZSTD_outBuffer out{m_out.data(), size_t(m_out.size()), 0};
        m_lastHint = ZSTD_decompressStream(m_context, &out, &in);
        if (ZSTD_isError(m_lastHint))
            return Fail(QString::fromLatin1(kDamaged).arg(
                QString::fromLatin1(ZSTD_getErrorName(m_lastHint))));
        if (m_produced + qint64(out.pos) > m_listedSize)
            return Fail(QString::fromLatin1(kLonger).arg(m_listedSize));
        const QString why = FileSystem::WriteAll(*m_staging, m_out.constData(), qint64(out.pos));
        if (!why.isEmpty())
            return Fail(FileSystem::CannotWrite(m_staging->fileName(), why));
        m_produced += qint64(out.pos);
        full = out.pos == out.size;
    }
    return length;
}

qint64 CCompressedSink::Fail(const QString &why)
{
    m_error = why;
    setErrorString(why);
    return -1;
}

QString CCompressedSink::Finish() const
{
    if (!m_error.isEmpty())
        return m_error;
    if (m_lastHint != 0)
        return QLatin1String(kCut);
    if (m_produced != m_listedSize)
        return QString::fromLatin1(kShorter).arg(m_produced).arg(m_listedSize);
    return {};
}
