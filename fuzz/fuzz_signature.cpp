// The signature file as the updater checks it, against one trusted key whose id the
// dictionary knows. Promises: a file accepted by the parser gives a key id of 16 hex digits,
// a 64-byte signature and a signed part that is the start of the file; its fields written
// again by the signer's own functions parse back the same; a verdict of "usable" needs the
// trusted key's id and the list's very digest; heap stays linear in the file.
#include "fuzz/FuzzCheck.h"
#include "fuzz/FuzzKey.h"
#include "trust/Ed25519Key.h"
#include "trust/Sha256.h"
#include "trust/SignatureFile.h"

#include <optional>
#include <vector>

namespace {

constexpr qint64 kHeapPerInputByte = 8;
constexpr qint64 kHeapSlack = 64 * 1024;
// A day in 2030: the seeds' expiry lies either side of it.
constexpr qint64 kNow = 1900000000;
constexpr quint64 kLastSequence = 5;

// The key pair and the public key the updater would trust: made once, read only (reading a PEM
// costs more than a parse).
struct Keys
{
    std::unique_ptr<CEd25519Key> key;
    std::vector<CEd25519Key> trusted;
};

const Keys &TrustedKey()
{
    static const Keys keys = [] {
        Keys made;
        QString error;
        made.key = CEd25519Key::FromPrivatePem(QByteArray(FuzzKey::kPrivatePem), &error);
        FUZZ_CHECK(made.key);
        made.trusted = CEd25519Key::PublicKeysFromPem(made.key->PublicPem(), &error);
        FUZZ_CHECK(made.trusted.size() == 1);
        return made;
    }();
    return keys;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), int(size));
    SignatureFile::Parsed parsed;
    {
        const Fuzz::MemoryPeak peak;
        parsed = SignatureFile::Parse(bytes);
        FUZZ_CHECK(Fuzz::HeapWithin(peak.Bytes(), qint64(size), kHeapPerInputByte, kHeapSlack));
    }
    FUZZ_CHECK(parsed.ok == parsed.why.isEmpty());
    if (parsed.ok) {
        FUZZ_CHECK(parsed.fields.keyId.size() == 2 * CEd25519Key::kIdBytes);
        FUZZ_CHECK(parsed.fields.listSha256.size() == CSha256::kSize);
        FUZZ_CHECK(parsed.signature.size() == 64);
        // The signed part is the file's start, its CR LF line ends read as LF.
        QByteArray lines = bytes;
        lines.replace("\r\n", "\n");
        FUZZ_CHECK(lines.startsWith(parsed.signedPart));
        FUZZ_CHECK(!parsed.fields.expires || *parsed.fields.expires >= 0);
        const QByteArray written = SignatureFile::SignedPart(parsed.fields) + "signature " +
                                   parsed.signature.toBase64() + '\n';
        const SignatureFile::Parsed again = SignatureFile::Parse(written);
        FUZZ_CHECK(again.ok);
        FUZZ_CHECK(again.fields.keyId == parsed.fields.keyId &&
                   again.fields.sequence == parsed.fields.sequence &&
                   again.fields.expires == parsed.fields.expires &&
                   again.fields.listSha256 == parsed.fields.listSha256 &&
                   again.signature == parsed.signature);
        FUZZ_CHECK(again.signedPart == SignatureFile::SignedPart(parsed.fields));
    }

    const CEd25519Key &key = *TrustedKey().key;
    const std::vector<CEd25519Key> &trusted = TrustedKey().trusted;
    const QByteArray list(FuzzKey::kSignedList);
    const SignatureFile::Verdict verdict =
        SignatureFile::Verify(bytes, list, trusted, kLastSequence, kNow);
    FUZZ_CHECK(verdict.ok == verdict.why.isEmpty());
    if (verdict.ok) {
        FUZZ_CHECK(parsed.ok && parsed.fields.keyId == key.Id());
        FUZZ_CHECK(parsed.fields.listSha256 == CSha256::Of(list));
        FUZZ_CHECK(verdict.sequence == parsed.fields.sequence && verdict.sequence >= kLastSequence);
        FUZZ_CHECK(!parsed.fields.expires || *parsed.fields.expires > kNow);
        FUZZ_CHECK(key.Verify(parsed.signedPart, parsed.signature));
    }
    return 0;
}
