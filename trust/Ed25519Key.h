#pragma once

#include <QByteArray>
#include <QString>

#include <memory>
#include <vector>

// An Ed25519 key through OpenSSL: a key pair, or a public key only. Keys are stored as PEM,
// the private one as unencrypted PKCS #8, the public one as SubjectPublicKeyInfo, so that the
// openssl command line reads both.
class CEd25519Key final
{
public:
    ~CEd25519Key();
    CEd25519Key(CEd25519Key &&other) noexcept;
    CEd25519Key &operator=(CEd25519Key &&other) noexcept;
    CEd25519Key(const CEd25519Key &) = delete;
    CEd25519Key &operator=(const CEd25519Key &) = delete;

    // A new key pair; nothing when the library could not make one.
    static std::unique_ptr<CEd25519Key> Generate();

    // The private key in pem; nothing (and *error set) when it is no Ed25519 private key.
    static std::unique_ptr<CEd25519Key> FromPrivatePem(const QByteArray &pem, QString *error);

    // Every public key in pem, one PEM block after the other. Empty (and *error set) when a
    // block cannot be read or holds no Ed25519 key, or there is no block at all.
    static std::vector<CEd25519Key> PublicKeysFromPem(const QByteArray &pem, QString *error);

    bool HasPrivateKey() const { return m_private; }
    QByteArray PrivatePem() const;
    QByteArray PublicPem() const;
    // The 32 bytes of the public key.
    QByteArray RawPublicKey() const;
    // 16 lower-case hex digits: the start of the SHA-256 of the raw public key.
    QString Id() const;

    // The 64-byte signature of message; empty on failure or without a private key.
    QByteArray Sign(const QByteArray &message) const;
    bool Verify(const QByteArray &message, const QByteArray &signature) const;

    static constexpr int kIdBytes = 8;
    // Public keys, as the publisher's key generator writes them and the updater trusts them.
    static constexpr auto kPublicFileSuffix = ".pub";

private:
    struct Handle;
    CEd25519Key(std::unique_ptr<Handle> handle, bool hasPrivate);

    std::unique_ptr<Handle> m_handle;
    bool m_private = false;
};
