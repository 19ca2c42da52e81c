#include "listformat/ListPatch.h"

#include <zstd.h>
#include <zstd_errors.h>

#include <climits>
#include <memory>

namespace ListPatch {

namespace {

// A list is made once and fetched by every installation: zstd's strongest level while it costs
// the publisher well under a second. Above this size it takes tens of seconds (24 s for an
// 8 MB list of 50,000 files) for a patch a fifth smaller than level 12's (0.75 s); long-distance
// matching finds the unchanged runs of a large list either way.
constexpr int kStrongLevel = 19;
constexpr int kLargeListLevel = 12;
constexpr qint64 kStrongUpTo = 2 * 1024 * 1024;
// zstd's smallest window, and the largest a decoder takes by default (128 MiB).
constexpr int kMinWindowLog = 10;
constexpr int kMaxWindowLog = 27;

struct FreeCCtx
{
    void operator()(ZSTD_CCtx *context) const { ZSTD_freeCCtx(context); }
};
struct FreeDCtx
{
    void operator()(ZSTD_DCtx *context) const { ZSTD_freeDCtx(context); }
};

// The window that reaches from the end of to back to the start of from: the whole older list
// stays within reach. Capped at zstd's default limit for decoders (128 MiB, twice the largest
// list an updater holds).
int WindowLog(qint64 bytes)
{
    int log = kMinWindowLog;
    while (log < kMaxWindowLog && (qint64(1) << log) < bytes)
        ++log;
    return log;
}

QString Reason(size_t code)
{
    return QString::fromLatin1(ZSTD_getErrorName(code));
}

} // namespace

QByteArray Make(const QByteArray &from, const QByteArray &to, QString *why)
{
    const std::unique_ptr<ZSTD_CCtx, FreeCCtx> context(ZSTD_createCCtx());
    if (!context) {
        *why = QStringLiteral("no memory for zstd");
        return {};
    }
    const int level = to.size() <= kStrongUpTo ? kStrongLevel : kLargeListLevel;
    size_t code = ZSTD_CCtx_setParameter(context.get(), ZSTD_c_compressionLevel, level);
    if (!ZSTD_isError(code))
        code = ZSTD_CCtx_setParameter(context.get(), ZSTD_c_enableLongDistanceMatching, 1);
    if (!ZSTD_isError(code))
        code = ZSTD_CCtx_setParameter(context.get(), ZSTD_c_windowLog,
                                      WindowLog(qint64(from.size()) + to.size()));
    // The list's own digest proves it; zstd's checksum would only repeat that.
    if (!ZSTD_isError(code))
        code = ZSTD_CCtx_setParameter(context.get(), ZSTD_c_checksumFlag, 0);
    if (!ZSTD_isError(code))
        code = ZSTD_CCtx_refPrefix(context.get(), from.constData(), size_t(from.size()));
    QByteArray patch;
    if (!ZSTD_isError(code)) {
        patch.resize(int(ZSTD_compressBound(size_t(to.size()))));
        code = ZSTD_compress2(context.get(), patch.data(), size_t(patch.size()), to.constData(),
                              size_t(to.size()));
    }
    if (ZSTD_isError(code)) {
        *why = Reason(code);
        return {};
    }
    patch.resize(int(code));
    return patch;
}

QString Apply(const QByteArray &from, const QByteArray &patch, qint64 size, QByteArray *to)
{
    to->clear();
    const std::unique_ptr<ZSTD_DCtx, FreeDCtx> context(ZSTD_createDCtx());
    if (!context || size < 0 || size > qint64(INT_MAX) - 1)
        return QStringLiteral("no memory for it");
    // The prefix serves the first frame only; a second one cannot be read without it and fails.
    size_t code = ZSTD_DCtx_refPrefix(context.get(), from.constData(), size_t(from.size()));
    if (ZSTD_isError(code))
        return QStringLiteral("it is damaged (%1)").arg(Reason(code));
    // One byte more than the list: a patch that makes more fills it and is refused, never
    // written past.
    QByteArray out(int(size) + 1, Qt::Uninitialized);
    code = ZSTD_decompressDCtx(context.get(), out.data(), size_t(out.size()), patch.constData(),
                               size_t(patch.size()));
    if (ZSTD_isError(code)) {
        if (ZSTD_getErrorCode(code) == ZSTD_error_dstSize_tooSmall)
            return QStringLiteral("it makes more than %1 bytes").arg(size);
        return QStringLiteral("it is damaged (%1)").arg(Reason(code));
    }
    if (qint64(code) != size)
        return QStringLiteral("it makes %1 bytes, not %2").arg(qint64(code)).arg(size);
    out.resize(int(code));
    *to = out;
    return {};
}

} // namespace ListPatch
