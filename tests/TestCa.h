/*
 * Creates two P-256 key pairs in memory, lets the first certify itself and then the second, and
 * stores the results as PEM files. Make drives the steps in order: Sign builds each certificate
 * with the help of Extend, then Write encodes each item in memory and copies it to disk. The first
 * step that fails ends the run and leaves its reason in m_error. The CA's private key is not
 * written out and is freed when Make returns.
 */
#pragma once

// A certificate authority of the test's own and a server certificate for 127.0.0.1 that it
// signed, made with OpenSSL's library so that it works wherever the tests run.

#include <QByteArray>
#include <QFile>
#include <QString>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

class TestCa
{
public:
    // Writes ca.pem, server.pem and server.key into folder; false with Error() on failure.
    // Two CAs of one test need names of their own: a trust store looks a CA up by its name.
    bool Make(const QString &folder, const char *caName = "Tarvonix test CA")
    {
        m_folder = folder;
        const Key caKey(EVP_EC_gen("P-256"), &EVP_PKEY_free);
        const Key serverKey(EVP_EC_gen("P-256"), &EVP_PKEY_free);
        if (!caKey || !serverKey)
            return Fail(QStringLiteral("cannot make a key"));
        // The CA must exist before the server certificate, which takes its issuer name and
        // authority key identifier from it.
        const Certificate ca = Sign(caKey.get(), caName, caKey.get(), nullptr);
        if (!ca)
            return Fail(QStringLiteral("cannot make the CA certificate"));
        const Certificate server = Sign(serverKey.get(), "127.0.0.1", caKey.get(), ca.get());
        if (!server)
            return Fail(QStringLiteral("cannot make the server certificate"));
        // The chain stops at the first write that fails, so files written before it stay in the
        // folder.
        return Write("ca.pem", [&](BIO *out) { return PEM_write_bio_X509(out, ca.get()); }) &&
               Write("server.pem",
                     [&](BIO *out) { return PEM_write_bio_X509(out, server.get()); }) &&
               Write("server.key", [&](BIO *out) {
                   // With no cipher given, the key is stored unencrypted and loads without a
                   // passphrase.
                   return PEM_write_bio_PrivateKey(out, serverKey.get(), nullptr, nullptr, 0,
                                                   nullptr, nullptr);
               });
    }

    QString Path(const char *name) const
    {
        return m_folder + QLatin1Char('/') + QLatin1String(name);
    }
    // Make does not clear this text, so it describes the last call only if that call returned
    // false.
    QString Error() const { return m_error; }

private:
    using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
    using Certificate = std::unique_ptr<X509, decltype(&X509_free)>;

    // A certificate for subjectKey, signed by issuerKey; a CA's own when issuer is null.
    Certificate Sign(EVP_PKEY *subjectKey, const char *commonName, EVP_PKEY *issuerKey,
                     X509 *issuer)
    {
        Certificate certificate(X509_new(), &X509_free);
        X509 *x = certificate.get();
        if (x == nullptr)
            return certificate;
        X509_NAME *name = X509_get_subject_name(x);
        // Version numbers count from zero, so 2 means X.509 v3, which extensions require. Validity
        // starts an hour back to tolerate clock differences. The CN goes in before the issuer name
        // is set, because a CA copies its own subject there.
        bool ok = X509_set_version(x, 2) &&
                  ASN1_INTEGER_set(X509_get_serialNumber(x), ++m_serial) &&
                  X509_gmtime_adj(X509_getm_notBefore(x), -3600) &&
                  X509_gmtime_adj(X509_getm_notAfter(x), 2 * 24 * 3600) &&
                  X509_set_pubkey(x, subjectKey) &&
                  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                             reinterpret_cast<const unsigned char *>(commonName),
                                             -1, -1, 0) &&
                  X509_set_issuer_name(x, issuer != nullptr ? X509_get_subject_name(issuer) : name);
        X509V3_CTX context;
        X509V3_set_ctx_nodb(&context);
        // "hash" is computed from the subject's public key and "keyid" is copied from the issuer's
        // subject key identifier, so both must already be set.
        X509V3_set_ctx(&context, issuer != nullptr ? issuer : x, x, nullptr, nullptr, 0);
        const bool isCa = issuer == nullptr;
        ok = ok &&
             Extend(x, &context, NID_basic_constraints, isCa ? "critical,CA:TRUE" : "CA:FALSE");
        ok = ok && Extend(x, &context, NID_subject_key_identifier, "hash");
        if (isCa)
            ok = ok && Extend(x, &context, NID_key_usage, "critical,keyCertSign,cRLSign");
        else
            ok = ok && Extend(x, &context, NID_authority_key_identifier, "keyid") &&
                 Extend(x, &context, NID_subject_alt_name, "IP:127.0.0.1");
        // Signing comes last because the signature covers every field and extension above.
        if (!ok || X509_sign(x, issuerKey, EVP_sha256()) <= 0)
            certificate.reset();
        return certificate;
    }

    static bool Extend(X509 *x, X509V3_CTX *context, int nid, const char *value)
    {
        // X509_add_ext stores a copy, so this one is freed on success and failure alike; freeing
        // null is harmless.
        X509_EXTENSION *extension = X509V3_EXT_conf_nid(nullptr, context, nid, value);
        const bool ok = extension != nullptr && X509_add_ext(x, extension, -1);
        X509_EXTENSION_free(extension);
        return ok;
    }

    template <typename WritePem> bool Write(const char *name, WritePem writePem)
    {
        std::unique_ptr<BIO, decltype(&BIO_free)> memory(BIO_new(BIO_s_mem()), &BIO_free);
        char *data = nullptr;
        if (!memory || !writePem(memory.get()))
            return Fail(QStringLiteral("cannot encode %1").arg(QLatin1String(name)));
        // data points into the BIO's own buffer, so memory must outlive the write below.
        const long size = BIO_get_mem_data(memory.get(), &data);
        QFile file(Path(name));
        if (!file.open(QIODevice::WriteOnly) || file.write(data, size) != size || !file.flush())
            return Fail(QStringLiteral("cannot write %1: %2").arg(Path(name), file.errorString()));
        return true;
    }

    bool Fail(const QString &why)
    {
        m_error = why;
        return false;
    }

    QString m_folder;
    QString m_error;
    // Incremented before use: a first Make gives the CA 1 and the server 2, a second continues
    // with 3 and 4.
    long m_serial = 0;
};
