/*
 * Computes SHA-256 digests of memory and of files through OpenSSL's EVP interface, and converts
 * digests to and from hex. Bytes go in through Add in as many pieces as the caller likes, and
 * Result hands out the digest and starts a new message. Of and OfFile run that sequence for a
 * whole buffer or a whole file. Threads share the fetched algorithm, while each has a read buffer
 * of its own.
 */
#include "upgrade/Sha256.h"

#include <QFile>

#include <openssl/evp.h>

#include <cstring>
#include <vector>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#endif

namespace {

constexpr qint64 kReadChunk = 1024 * 1024;

// Fetched once: looking the algorithm up again for each of many small files costs more
// than hashing them.
const EVP_MD *Algorithm()
{
    // A function-local static is initialised once even when several threads arrive together, so
    // hashing may start on many threads without a lock.
    static EVP_MD *const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return md;
}

bool IsHexDigit(QChar c)
{
    return (c >= QLatin1Char('0') && c <= QLatin1Char('9')) ||
           (c >= QLatin1Char('a') && c <= QLatin1Char('f')) ||
           (c >= QLatin1Char('A') && c <= QLatin1Char('F'));
}

// One read buffer per thread, reused for every file.
std::vector<char> &ReadBuffer()
{
    thread_local std::vector<char> buffer(kReadChunk);
    return buffer;
}

} // namespace

struct CSha256::Context
{
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    ~Context() { EVP_MD_CTX_free(ctx); }
};

CSha256::CSha256() : m_context(std::make_unique<Context>())
{
    EVP_DigestInit_ex(m_context->ctx, Algorithm(), nullptr);
}

CSha256::~CSha256() = default;

void CSha256::Add(const char *data, qint64 size)
{
    EVP_DigestUpdate(m_context->ctx, data, static_cast<size_t>(size));
}

QByteArray CSha256::Result()
{
    QByteArray digest(kSize, Qt::Uninitialized);
    unsigned int length = 0;
    EVP_DigestFinal_ex(m_context->ctx, reinterpret_cast<unsigned char *>(digest.data()), &length);
    // A finalised context takes no more data until it is initialised again; without this, the next
    // Add on the same object would not start a new message.
    EVP_DigestInit_ex(m_context->ctx, Algorithm(), nullptr);
    return digest;
}

QByteArray CSha256::Of(const QByteArray &data)
{
    CSha256 hash;
    hash.Add(data);
    return hash.Result();
}

// On failure the digest stays empty and error holds the reason. An empty file still gets a full
// digest, so an empty one means failure. The size counts the bytes actually read, not what the
// file system reports.
CSha256::FileDigest CSha256::OfFile(const QString &path)
{
    FileDigest result;
    CSha256 hash;
    std::vector<char> &buffer = ReadBuffer();
#ifdef Q_OS_UNIX
    // Plain reads: QFile's bookkeeping costs more than hashing a small file.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        result.error = QString::fromLocal8Bit(std::strerror(errno));
        return result;
    }
    for (;;) {
        const ssize_t got = ::read(fd, buffer.data(), buffer.size());
        // A signal that arrives before any data was read is no failure; the same read is tried
        // again.
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            // The reason is taken before the file is closed, because close may overwrite errno.
            result.error = QString::fromLocal8Bit(std::strerror(errno));
            ::close(fd);
            return result;
        }
        if (got == 0)
            break;
        hash.Add(buffer.data(), got);
        result.size += got;
    }
    ::close(fd);
#else
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
        result.error = file.errorString();
        return result;
    }
    for (;;) {
        const qint64 got = file.read(buffer.data(), static_cast<qint64>(buffer.size()));
        if (got < 0) {
            result.error = file.errorString();
            return result;
        }
        if (got == 0)
            break;
        hash.Add(buffer.data(), got);
        result.size += got;
    }
#endif
    result.digest = hash.Result();
    return result;
}

QString CSha256::ToHex(const QByteArray &digest)
{
    if (digest.size() != kSize)
        return {};
    return QString::fromLatin1(digest.toHex());
}

QByteArray CSha256::FromHex(const QStringRef &hex)
{
    if (hex.size() != 2 * kSize)
        return {};
    // QByteArray::fromHex skips characters that are not hex digits, so a bad one would give a
    // shorter digest instead of a refusal. Both letter cases are accepted, while ToHex writes
    // lower case.
    for (const QChar c : hex) {
        if (!IsHexDigit(c))
            return {};
    }
    return QByteArray::fromHex(hex.toLatin1());
}
