#include "upgrade/FetchCheck.h"

#include "net/UrlText.h"
#include "trust/Sha256.h"
#include "upgrade/BodyChecks.h"

#include <QDir>

namespace FetchCheck {

namespace {

constexpr auto kSizeDiffers = "received %1 bytes, the file list says %2";
constexpr auto kDigestMismatch =
    "%1: the received file does not match the SHA-256 in the file list";
// After kDigestMismatch, when the file was asked for past every cache and still came wrong:
// either the origin holds other bytes, or a cache kept its copy because the origin's
// validator did not change.
constexpr auto kPastCachesToo =
    ", also when fetched past caches: a cache between here and the server may hold an older "
    "release and need purging";

QString Native(const QString &path)
{
    return QDir::toNativeSeparators(path);
}

} // namespace

QString Check(CFetchQueue::Fetch &fetch, const Transfer &transfer, WrongBytes *wrong)
{
    if (wrong != nullptr)
        *wrong = WrongBytes::None;
    // The body went straight into the staging file while it arrived.
    const std::unique_ptr<QFile> file = std::move(fetch.file);
    const QString url = UrlText::WithoutPassword(fetch.url);
    if (!transfer.succeeded) {
        file->remove();
        const QString why = url + QLatin1String(": ") + transfer.error;
        if (!transfer.pastListedSize || fetch.sha256.isEmpty())
            return why;
        if (wrong != nullptr)
            *wrong = WrongBytes::Longer;
        return fetch.pastCaches ? why + QLatin1String(kPastCachesToo) : why;
    }
    if (!file->flush() || (file->close(), file->error() != QFileDevice::NoError)) {
        const QString reason = file->errorString();
        file->remove();
        return QStringLiteral("cannot write %1: %2").arg(Native(file->fileName()), reason);
    }
    // A body that ends with the connection cannot show it was cut short; a "+" entry's size
    // can. A framed body is whole whatever the list says, and a "-" entry's size is only a hint.
    const qint64 received = file->size();
    const QString encoded = BodyChecks::EncodedFile(transfer.encoding, received, fetch.listedSize,
                                                    fetch.plus, !fetch.sha256.isEmpty());
    if (!encoded.isEmpty()) {
        file->remove();
        return url + QLatin1String(": ") + encoded;
    }
    if (fetch.listedSize > 0 && received != fetch.listedSize) {
        const QString differs =
            QString::fromLatin1(kSizeDiffers).arg(received).arg(fetch.listedSize);
        if (fetch.plus && !transfer.framed) {
            file->remove();
            return url + QStringLiteral(": ") + differs;
        }
        fetch.warning = fetch.path + QStringLiteral(": ") + differs;
    }

    if (!fetch.sha256.isEmpty()) {
        const CSha256::FileDigest digest = CSha256::OfFile(file->fileName());
        if (digest.digest != fetch.sha256) {
            file->remove();
            if (digest.digest.isEmpty())
                return QStringLiteral("cannot read %1: %2")
                    .arg(Native(file->fileName()), digest.error);
            if (wrong != nullptr)
                *wrong = WrongBytes::Digest;
            const QString mismatch = QString::fromLatin1(kDigestMismatch).arg(url);
            return fetch.pastCaches ? mismatch + QLatin1String(kPastCachesToo) : mismatch;
        }
    }
    return {};
}

} // namespace FetchCheck
