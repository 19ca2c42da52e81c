#pragma once

#include "listformat/ReleaseObjects.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QFile>
#include <QString>

#include <zstd.h>

// The mark a list entry of content gets, as the release folder root shows it: "z" where the
// folder holds the file's compressed form and plain zstd decodes it to content, nothing where
// it holds none, and a text no entry has where the form is there but gives other bytes.
inline QByteArray CompressedMark(const QString &root, const QByteArray &content)
{
    QFile file(root + QLatin1Char('/') +
               ReleaseObjects::CompressedPath(
                   QCryptographicHash::hash(content, QCryptographicHash::Sha256)));
    if (!file.exists())
        return {};
    if (!file.open(QIODevice::ReadOnly))
        return "an unreadable form";
    const QByteArray form = file.readAll();
    QByteArray out(content.size() + 1, '\0');
    ZSTD_DCtx *context = ZSTD_createDCtx();
    ZSTD_inBuffer in{form.constData(), size_t(form.size()), 0};
    ZSTD_outBuffer to{out.data(), size_t(out.size()), 0};
    size_t hint = 1;
    while (in.pos < in.size && !ZSTD_isError(hint))
        hint = ZSTD_decompressStream(context, &to, &in);
    ZSTD_freeDCtx(context);
    return hint == 0 && to.pos == size_t(content.size()) &&
                   QByteArray::fromRawData(out.constData(), int(to.pos)) == content
               ? QByteArray("z")
               : QByteArray("a form of other bytes");
}
