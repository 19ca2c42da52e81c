/*
 * Hashes bytes and files through OpenSSL's EVP calls and converts digests between raw bytes and
 * hex. The algorithm object is shared by the whole process, while each hash object owns its
 * context and each thread its read buffer. Data goes in through Add, and Result closes the digest
 * and prepares the context for the next one. OfFile runs this over a file chunk by chunk, with
 * POSIX reads on Unix and QFile elsewhere, and reports a failure as text beside an empty digest.
 */
#include "trust/Sha256.h"

#include "base/FileSystem.h"
#include "base/Hex.h"

#include <QFile>

#include <openssl/crypto.h>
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
    // Initialized once even when several threads come here first, and kept for the life of the
    // process.
    static EVP_MD *const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return md;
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

// Defaulted here and not in the header, because unique_ptr needs the complete Context to delete
// it.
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
    // A finished context takes no more data until it is initialized again.
    EVP_DigestInit_ex(m_context->ctx, Algorithm(), nullptr);
    return digest;
}

QByteArray CSha256::Of(const QByteArray &data)
{
    CSha256 hash;
    hash.Add(data);
    return hash.Result();
}

void CSha256::EndThread()
{
    OPENSSL_thread_stop();
}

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
        // A signal can interrupt read before it delivers anything; that is no failure of the file,
        // so the read is tried again.
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            // Turned into text before close, which may overwrite errno.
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
    QFile file(FileSystem::OnDisk(path));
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
    // An empty file gets the 32-byte hash of no input, so an empty digest stands for failure
    // alone.
    result.digest = hash.Result();
    return result;
}

QString CSha256::ToHex(const QByteArray &digest)
{
    if (digest.size() != kSize)
        return {};
    return QString::fromLatin1(digest.toHex());
}

namespace {

// Checked and decoded in one pass into kSize bytes at out: a list or state file holds tens of
// thousands of digests.
template <typename Digit> bool DecodeHex(const Digit *digits, int size, char *out)
{
    if (size != 2 * CSha256::kSize)
        return false;
    for (int i = 0; i < CSha256::kSize; ++i) {
        const int high = Hex::DigitValue(static_cast<ushort>(digits[2 * i]));
        const int low = Hex::DigitValue(static_cast<ushort>(digits[2 * i + 1]));
        if (high < 0 || low < 0)
            return false;
        // "3f" gives 3 << 4 | 15 = 63. A bad digit further on leaves out partly written, so
        // callers use it only on success.
        out[i] = static_cast<char>(high << 4 | low);
    }
    return true;
}

template <typename Digit> QByteArray DigestFromHex(const Digit *digits, int size)
{
    QByteArray digest(CSha256::kSize, Qt::Uninitialized);
    return DecodeHex(digits, size, digest.data()) ? digest : QByteArray();
}

} // namespace

QByteArray CSha256::FromHex(const QStringRef &hex)
{
    return DigestFromHex(reinterpret_cast<const ushort *>(hex.constData()), hex.size());
}

QByteArray CSha256::FromHex(const char *hex, int size)
{
    // Read as unsigned, so that a byte above 0x7f is not sign-extended when DecodeHex widens it to
    // ushort.
    return DigestFromHex(reinterpret_cast<const unsigned char *>(hex), size);
}

bool CSha256::IsHex(const char *hex, int size)
{
    char digest[kSize];
    return DecodeHex(reinterpret_cast<const unsigned char *>(hex), size, digest);
}
