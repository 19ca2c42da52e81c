#include "tools/ReleaseSigning.h"

#include "base/FileSystem.h"
#include "trust/Ed25519Key.h"
#include "trust/SignatureFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace ReleaseSigning {

namespace {

constexpr auto kPrivateSuffix = ".key";
constexpr auto kCannotReadKey = "Cannot read the signing key %1: %2";
constexpr auto kPublicKeyHint = "%1 (this is a public key: --sign needs the private key%2)";
constexpr auto kExists = "the file exists, and a key file is never overwritten";
constexpr auto kNoKey = "no key could be made";
constexpr auto kCannotSign = "the key cannot sign";
constexpr qint64 kSecondsPerDay = 24 * 60 * 60;

QString Shown(const QString &path)
{
    return QDir::toNativeSeparators(QFileInfo(FileSystem::OnDisk(path)).absoluteFilePath());
}

// Creates path, which must not exist yet, holding bytes; on POSIX systems readable by its
// owner alone from the start when secret.
QString WriteNewFile(const QString &path, const QByteArray &bytes, bool secret)
{
#ifdef Q_OS_UNIX
    const mode_t mode = secret ? 0600 : 0644;
    const int fd = ::open(QFile::encodeName(path).constData(),
                          O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0)
        return errno == EEXIST ? QLatin1String(kExists)
                               : QString::fromLocal8Bit(std::strerror(errno));
    qint64 written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + written, size_t(bytes.size() - written));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            const QString reason = QString::fromLocal8Bit(std::strerror(errno));
            ::close(fd);
            ::unlink(QFile::encodeName(path).constData());
            return reason;
        }
        written += n;
    }
    if (::close(fd) != 0) {
        const QString reason = QString::fromLocal8Bit(std::strerror(errno));
        ::unlink(QFile::encodeName(path).constData());
        return reason;
    }
    return {};
#else
    Q_UNUSED(secret)
    QFile file(FileSystem::OnDisk(path));
    if (file.exists())
        return QLatin1String(kExists);
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly))
        return file.errorString();
    if (file.write(bytes) != bytes.size() || !file.flush()) {
        const QString reason = file.errorString();
        file.remove();
        return reason;
    }
    file.close();
    return {};
#endif
}

// ", rel.key" for "rel.pub": the private half's name as --generate-key wrote it.
QString PrivateKeyNamed(const QString &path)
{
    const QString publicSuffix = QLatin1String(CEd25519Key::kPublicFileSuffix);
    if (!path.endsWith(publicSuffix) || path.size() == publicSuffix.size())
        return {};
    return QStringLiteral(", ") + QDir::toNativeSeparators(path.chopped(publicSuffix.size()) +
                                                           QLatin1String(kPrivateSuffix));
}

} // namespace

KeyResult GenerateKey(const QString &name)
{
    KeyResult result;
    const QString privatePath = name + QLatin1String(kPrivateSuffix);
    const QString publicPath = name + QLatin1String(CEd25519Key::kPublicFileSuffix);
    // Refuse before anything is made: a .pub may hold the keys an installation trusts.
    const QString paths[] = {privatePath, publicPath};
    const auto present = std::find_if(std::begin(paths), std::end(paths),
                                      [](const QString &path) { return FileSystem::Exists(path); });
    if (present != std::end(paths)) {
        result.error = FileSystem::CannotWrite(*present, QLatin1String(kExists));
        return result;
    }
    const std::unique_ptr<CEd25519Key> key = CEd25519Key::Generate();
    if (!key) {
        result.error = FileSystem::CannotWrite(privatePath, QLatin1String(kNoKey));
        return result;
    }
    QByteArray secret = key->PrivatePem();
    QString error = WriteNewFile(privatePath, secret, true);
    secret.fill('\0');
    if (!error.isEmpty()) {
        result.error = FileSystem::CannotWrite(privatePath, error);
        return result;
    }
    error = WriteNewFile(publicPath, key->PublicPem(), false);
    if (!error.isEmpty()) {
        FileSystem::Remove(
            privatePath); // made just now: a key without its public half is of no use
        result.error = FileSystem::CannotWrite(publicPath, error);
        return result;
    }
    result.ok = true;
    result.keyId = key->Id();
    return result;
}

SignResult WriteSignedList(const QString &folder, const QString &listPath,
                           const SignOptions &options, qint64 now)
{
    SignResult result;
    QFile keyFile(FileSystem::OnDisk(options.keyPath));
    if (!keyFile.open(QIODevice::ReadOnly)) {
        result.error =
            QString::fromLatin1(kCannotReadKey).arg(Shown(options.keyPath), keyFile.errorString());
        return result;
    }
    QByteArray pem = keyFile.readAll();
    QString keyError;
    const std::unique_ptr<CEd25519Key> key = CEd25519Key::FromPrivatePem(pem, &keyError);
    if (!key) {
        // A .pub given for the .key is an easy slip; the reason alone does not show it.
        QString ignored;
        if (!CEd25519Key::PublicKeysFromPem(pem, &ignored).empty())
            keyError =
                QString::fromLatin1(kPublicKeyHint).arg(keyError, PrivateKeyNamed(options.keyPath));
        pem.fill('\0');
        result.error = QString::fromLatin1(kCannotReadKey).arg(Shown(options.keyPath), keyError);
        return result;
    }
    pem.fill('\0');

    SignatureFile::Fields fields;
    fields.keyId = key->Id();
    fields.sequence = options.sequence.value_or(static_cast<quint64>(now));
    if (options.expiresDays)
        fields.expires = now + *options.expiresDays * kSecondsPerDay;
    // The list and its signature are written as a pair, renamed into place one right after
    // the other. Between the two renames a client may fetch the new list with the older
    // signature; the signature holds the SHA-256 of its list, so the client refuses the mix
    // ("does not match its signature") and never trusts it, and its next run finds the pair.
    ReleaseTools::Companion signature;
    signature.path = listPath + QLatin1String(SignatureFile::kFileSuffix);
    signature.bytesFor = [&](const QByteArray &listSha256, QString *why) {
        fields.listSha256 = listSha256;
        const QByteArray bytes = SignatureFile::Write(fields, *key);
        if (bytes.isEmpty())
            *why = QLatin1String(kCannotSign);
        return bytes;
    };
    const ReleaseTools::WriteResult list =
        ReleaseTools::WriteListFile(folder, listPath, true, options.list, &signature);
    if (!list.ok) {
        result.error = list.error;
        return result;
    }
    result.ok = true;
    result.keyId = fields.keyId;
    result.sequence = fields.sequence;
    return result;
}

} // namespace ReleaseSigning
