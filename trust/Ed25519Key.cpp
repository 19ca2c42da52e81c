/*
 * Wraps OpenSSL's EVP and PEM calls so that Ed25519 keys can be generated, read and written as
 * PEM, and used to sign and verify. Each key owns one EVP_PKEY through its Handle and carries a
 * flag saying whether the private half is present, which signing and private PEM output check
 * first. Failures come back as null, empty or false; the two PEM readers also put a reason in
 * *error, taken from a fixed text or from OpenSSL's error queue.
 */
#include "trust/Ed25519Key.h"

#include "trust/Sha256.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>

namespace {

// Ed25519 signatures have this one length, so Sign can allocate before the call and Verify can
// turn away other lengths before asking OpenSSL.
constexpr size_t kSignatureSize = 64;
constexpr auto kNotEd25519 = "it holds no Ed25519 key";
constexpr auto kNoKey = "it holds no public key";
constexpr auto kPemBegin = "-----BEGIN";
constexpr auto kPemEnd = "-----END";
constexpr auto kEncrypted = "it is encrypted with a passphrase; Tarvonix reads unencrypted keys";

struct BioDeleter
{
    void operator()(BIO *bio) const { BIO_free(bio); }
};
using Bio = std::unique_ptr<BIO, BioDeleter>;

struct DigestContextDeleter
{
    void operator()(EVP_MD_CTX *ctx) const { EVP_MD_CTX_free(ctx); }
};
using DigestContext = std::unique_ptr<EVP_MD_CTX, DigestContextDeleter>;

// The BIO reads straight from the array's memory without copying it, so the array must outlive the
// returned Bio.
Bio ReadBio(const QByteArray &bytes)
{
    return Bio(BIO_new_mem_buf(bytes.constData(), bytes.size()));
}

// The bytes a memory BIO gathered; secret bytes are wiped from the BIO's memory afterwards.
QByteArray Drain(BIO *bio, bool secret)
{
    char *data = nullptr;
    // data points into the BIO's own buffer: copy first, wipe second, and both before the BIO is
    // freed.
    const long size = BIO_get_mem_data(bio, &data);
    QByteArray bytes(data, static_cast<int>(size));
    if (secret && size > 0)
        OPENSSL_cleanse(data, static_cast<size_t>(size));
    return bytes;
}

// OpenSSL's reason for the last failure, or the fallback when it gives none.
QString LastError(const char *fallback)
{
    // Takes the newest queued error, then empties the queue so that a later failure cannot report
    // this one.
    const unsigned long code = ERR_peek_last_error();
    ERR_clear_error();
    if (code == 0)
        return QLatin1String(fallback);
    const char *reason = ERR_reason_error_string(code);
    return reason ? QString::fromLatin1(reason) : QLatin1String(fallback);
}

} // namespace

// Sole owner of the EVP_PKEY; a copy would free the same key twice.
struct CEd25519Key::Handle
{
    explicit Handle(EVP_PKEY *key) : pkey(key) {}
    ~Handle() { EVP_PKEY_free(pkey); }
    Handle(const Handle &) = delete;
    Handle &operator=(const Handle &) = delete;
    EVP_PKEY *pkey = nullptr;
};

CEd25519Key::CEd25519Key(std::unique_ptr<Handle> handle, bool hasPrivate)
    : m_handle(std::move(handle)), m_private(hasPrivate)
{
}

// Defaulted here because unique_ptr needs the complete Handle to destroy it. A key moved from has
// a null m_handle, which the methods below dereference unchecked, so only assign to it or destroy
// it.
CEd25519Key::~CEd25519Key() = default;
CEd25519Key::CEd25519Key(CEd25519Key &&other) noexcept = default;
CEd25519Key &CEd25519Key::operator=(CEd25519Key &&other) noexcept = default;

std::unique_ptr<CEd25519Key> CEd25519Key::Generate()
{
    EVP_PKEY *key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    if (!key)
        return nullptr;
    return std::unique_ptr<CEd25519Key>(new CEd25519Key(std::make_unique<Handle>(key), true));
}

std::unique_ptr<CEd25519Key> CEd25519Key::FromPrivatePem(const QByteArray &pem, QString *error)
{
    const Bio bio = ReadBio(pem);
    // Asked for a passphrase, give none: OpenSSL would otherwise prompt on the terminal and
    // hang a build server.
    bool encrypted = false;
    const auto noPassphrase = [](char *, int, int, void *asked) {
        *static_cast<bool *>(asked) = true;
        return 0;
    };
    EVP_PKEY *key = PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassphrase, &encrypted);
    // The flag tells a passphrase-protected key from an unreadable one. That branch bypasses
    // LastError, so it must empty the error queue itself.
    if (!key) {
        *error =
            encrypted ? (ERR_clear_error(), QLatin1String(kEncrypted)) : LastError(kNotEd25519);
        return nullptr;
    }
    // Owned before the type check, so that refusing an RSA key, for example, still frees it.
    auto handle = std::make_unique<Handle>(key);
    if (EVP_PKEY_get_base_id(key) != EVP_PKEY_ED25519) {
        *error = QLatin1String(kNotEd25519);
        return nullptr;
    }
    return std::unique_ptr<CEd25519Key>(new CEd25519Key(std::move(handle), true));
}

// All or nothing: one bad block gives an empty vector, even if earlier blocks were read. The BIO
// keeps its position, so each pass reads on from the last.
std::vector<CEd25519Key> CEd25519Key::PublicKeysFromPem(const QByteArray &pem, QString *error)
{
    std::vector<CEd25519Key> keys;
    const Bio bio = ReadBio(pem);
    // Every block must be a key we can use: a damaged trusted-key file must not quietly
    // trust fewer keys than its owner meant, nor none at all. A block that lost one of its
    // lines still counts, so that reading it fails.
    const int blocks = std::max(pem.count(kPemBegin), pem.count(kPemEnd));
    // Two blocks, the second without its BEGIN line, count 1 and 2, so two reads are made; the
    // second finds no key and the whole text is refused.
    for (int i = 0; i < blocks; ++i) {
        EVP_PKEY *key = PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr);
        if (!key) {
            *error = LastError(kNotEd25519);
            return {};
        }
        auto handle = std::make_unique<Handle>(key);
        if (EVP_PKEY_get_base_id(key) != EVP_PKEY_ED25519) {
            *error = QLatin1String(kNotEd25519);
            return {};
        }
        keys.push_back(CEd25519Key(std::move(handle), false));
    }
    if (keys.empty())
        *error = QLatin1String(kNoKey);
    return keys;
}

// No cipher is passed, so the PEM is unencrypted, the form FromPrivatePem accepts.
QByteArray CEd25519Key::PrivatePem() const
{
    if (!m_private)
        return {};
    const Bio bio(BIO_new(BIO_s_mem()));
    if (!PEM_write_bio_PrivateKey(bio.get(), m_handle->pkey, nullptr, nullptr, 0, nullptr, nullptr))
        return {};
    return Drain(bio.get(), true);
}

QByteArray CEd25519Key::PublicPem() const
{
    const Bio bio(BIO_new(BIO_s_mem()));
    if (!PEM_write_bio_PUBKEY(bio.get(), m_handle->pkey))
        return {};
    return Drain(bio.get(), false);
}

QByteArray CEd25519Key::RawPublicKey() const
{
    // The first call, without a buffer, only asks for the length; the second fills the array.
    size_t size = 0;
    if (!EVP_PKEY_get_raw_public_key(m_handle->pkey, nullptr, &size))
        return {};
    QByteArray raw(static_cast<int>(size), Qt::Uninitialized);
    if (!EVP_PKEY_get_raw_public_key(m_handle->pkey, reinterpret_cast<unsigned char *>(raw.data()),
                                     &size))
        return {};
    return raw;
}

// Depends on the public half alone, so a private key and its public counterpart share one id, two
// hex digits per hash byte kept.
QString CEd25519Key::Id() const
{
    return QString::fromLatin1(CSha256::Of(RawPublicKey()).left(kIdBytes).toHex());
}

QByteArray CEd25519Key::Sign(const QByteArray &message) const
{
    if (!m_private)
        return {};
    const DigestContext ctx(EVP_MD_CTX_new());
    QByteArray signature(static_cast<int>(kSignatureSize), Qt::Uninitialized);
    // Goes in as the buffer's capacity and comes back as the length written.
    size_t size = kSignatureSize;
    // Ed25519 hashes the message itself: no digest is named.
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, m_handle->pkey) != 1 ||
        EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char *>(signature.data()), &size,
                       reinterpret_cast<const unsigned char *>(message.constData()),
                       static_cast<size_t>(message.size())) != 1 ||
        size != kSignatureSize) {
        ERR_clear_error();
        return {};
    }
    return signature;
}

bool CEd25519Key::Verify(const QByteArray &message, const QByteArray &signature) const
{
    if (signature.size() != static_cast<int>(kSignatureSize))
        return false;
    const DigestContext ctx(EVP_MD_CTX_new());
    // OpenSSL returns 0 for a mismatch and may return a negative value for other errors, so only a
    // comparison with 1 means valid.
    const bool ok =
        ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, m_handle->pkey) == 1 &&
        EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char *>(signature.constData()),
                         static_cast<size_t>(signature.size()),
                         reinterpret_cast<const unsigned char *>(message.constData()),
                         static_cast<size_t>(message.size())) == 1;
    // A refused signature can leave errors queued, which a later LastError would otherwise report
    // as its own.
    ERR_clear_error();
    return ok;
}
