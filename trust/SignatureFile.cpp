/*
 * Writes and checks a short text file that ties a file list to an Ed25519 key through the list's
 * SHA-256. Write signs the lines that SignedPart builds and adds the signature as the last line.
 * Parse takes the lines back in the same fixed order and keeps the exact bytes before the
 * signature line. Verify works on that result and stops at the first check that fails: form, known
 * key, signature, list digest, expiry, then sequence.
 */
#include "trust/SignatureFile.h"

#include "base/Decimal.h"
#include "trust/Ed25519Key.h"
#include "trust/Sha256.h"

#include <QDateTime>
#include <QList>

#include <algorithm>

namespace SignatureFile {

namespace {

// The first error message in Parse spells this line out again, so a change here has to be made
// there too.
constexpr auto kFormatLine = "tarvonix-signature 1";
constexpr auto kKeyId = "key-id";
constexpr auto kSequence = "sequence";
constexpr auto kExpires = "expires";
constexpr auto kListSha256 = "list-sha256";
constexpr auto kSignature = "signature";
constexpr int kSignatureBytes = 64;

// Messages, after "Upgrade stopped: ".
constexpr auto kMalformed = "the signature file is malformed: %1";
constexpr auto kUntrustedKey = "the file list is not signed by a trusted key (key %1)";
constexpr auto kBadSignature = "the signature of the file list is not valid";
constexpr auto kListChanged = "the file list does not match its signature";
constexpr auto kExpired = "the file list's signature expired on %1";
constexpr auto kOlder =
    "the file list is older than the installed release (sequence %1, installed %2)";

QByteArray Line(const char *name, const QByteArray &value)
{
    // The value goes in unescaped, so it must not hold a line break; decimal, hex and base64 text
    // has none.
    return QByteArray(name) + ' ' + value + '\n';
}

// Upper case is refused, so a key id has one spelling and can be compared as text with
// CEd25519Key::Id.
bool IsLowerHex(const QByteArray &text, int digits)
{
    return text.size() == digits && std::all_of(text.cbegin(), text.cend(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// Reads the lines one by one, each "<name> <value>" in the expected order.
class LineReader
{
public:
    // Keeps a reference: the bytes have to outlive the reader and stay unchanged while it reads.
    explicit LineReader(const QByteArray &bytes) : m_bytes(bytes) {}

    bool AtEnd() const { return m_pos >= m_bytes.size(); }
    int Position() const { return m_pos; }

    // The next line's value when its name is name; the reader stays put when it is not.
    std::optional<QByteArray> Take(const char *name)
    {
        if (AtEnd())
            return std::nullopt;
        int end = m_bytes.indexOf('\n', m_pos);
        const bool last = end < 0;
        if (last)
            end = m_bytes.size();
        const QByteArray line = m_bytes.mid(m_pos, end - m_pos);
        const QByteArray prefix = QByteArray(name) + ' ';
        if (!line.startsWith(prefix))
            return std::nullopt;
        m_pos = last ? end : end + 1;
        return line.mid(prefix.size());
    }

    // The format line, which has no name of its own.
    bool TakeExact(const char *text)
    {
        const QByteArray expected = QByteArray(text) + '\n';
        if (m_bytes.mid(m_pos, expected.size()) != expected)
            return false;
        m_pos += expected.size();
        return true;
    }

private:
    const QByteArray &m_bytes;
    int m_pos = 0;
};

Parsed Malformed(const char *what)
{
    Parsed parsed;
    parsed.why = QLatin1String(what);
    return parsed;
}

QString Refusal(const char *text)
{
    return QLatin1String(text);
}

} // namespace

// Line order and spelling are part of what is signed, and Parse expects the same order; without an
// expiry its line is left out altogether.
QByteArray SignedPart(const Fields &fields)
{
    QByteArray text = QByteArray(kFormatLine) + '\n';
    text += Line(kKeyId, fields.keyId.toLatin1());
    text += Line(kSequence, QByteArray::number(fields.sequence));
    if (fields.expires)
        text += Line(kExpires, QByteArray::number(*fields.expires));
    text += Line(kListSha256, fields.listSha256.toHex());
    return text;
}

QByteArray Write(const Fields &fields, const CEd25519Key &key)
{
    const QByteArray signedPart = SignedPart(fields);
    const QByteArray signature = key.Sign(signedPart);
    if (signature.isEmpty())
        return {};
    return signedPart + Line(kSignature, signature.toBase64());
}

Parsed Parse(const QByteArray &file)
{
    // The file is text, and a checkout or a copy may give it CR LF line ends: the signature
    // is over the lines, LF-terminated as they were signed, and the list's own bytes are not
    // touched by this.
    QByteArray bytes = file;
    bytes.replace("\r\n", "\n");
    LineReader reader(bytes);
    if (!reader.TakeExact(kFormatLine))
        return Malformed("its first line is not \"tarvonix-signature 1\"");
    const std::optional<QByteArray> keyId = reader.Take(kKeyId);
    if (!keyId || !IsLowerHex(*keyId, 2 * CEd25519Key::kIdBytes))
        return Malformed("no key-id line with 16 hex digits");
    const std::optional<QByteArray> sequenceText = reader.Take(kSequence);
    const std::optional<quint64> sequence =
        sequenceText ? Decimal::Read(*sequenceText) : std::nullopt;
    if (!sequence)
        return Malformed("no sequence line with a decimal number");
    const std::optional<QByteArray> expiresText = reader.Take(kExpires);
    const std::optional<quint64> expires = expiresText ? Decimal::Read(*expiresText) : std::nullopt;
    // A missing expires line is allowed and means no time limit, as Take then stays put for the
    // list-sha256 line. One that is there but unreadable is refused, not taken for a missing one.
    if (expiresText && !expires)
        return Malformed("the expires line holds no decimal number");
    const std::optional<QByteArray> listSha256 = reader.Take(kListSha256);
    if (!listSha256 || !IsLowerHex(*listSha256, 2 * CSha256::kSize))
        return Malformed("no list-sha256 line with 64 hex digits");
    // The signed part ends here, the line break of the list-sha256 line included. With sequence
    // 200 and no expiry that is 21 + 24 + 13 + 77 = 135 bytes.
    const int signedEnd = reader.Position();
    const std::optional<QByteArray> signature = reader.Take(kSignature);
    if (!signature)
        return Malformed("no signature line after the list-sha256 line");
    if (!reader.AtEnd())
        return Malformed("there is text after the signature line");
    // On a bad character this gives an empty array, which the length check below then refuses.
    const QByteArray rawSignature =
        QByteArray::fromBase64(*signature, QByteArray::AbortOnBase64DecodingErrors);
    if (rawSignature.size() != kSignatureBytes)
        return Malformed("the signature line holds no base64 Ed25519 signature");

    Parsed parsed;
    parsed.ok = true;
    parsed.fields.keyId = QString::fromLatin1(*keyId);
    parsed.fields.sequence = *sequence;
    if (expires)
        parsed.fields.expires = static_cast<qint64>(*expires);
    // fromHex skips characters that are no hex digits, so it is the IsLowerHex check above that
    // ensures 32 bytes here.
    parsed.fields.listSha256 = QByteArray::fromHex(*listSha256);
    // Cut from the converted bytes, which the reader's position refers to, and not from file,
    // where CR LF would shift it.
    parsed.signedPart = bytes.left(signedEnd);
    parsed.signature = rawSignature;
    return parsed;
}

Verdict Verify(const QByteArray &signatureFile, const QByteArray &list,
               const std::vector<CEd25519Key> &trusted, std::optional<quint64> lastSequence,
               qint64 now)
{
    Verdict verdict;
    const Parsed parsed = Parse(signatureFile);
    if (!parsed.ok) {
        verdict.why = QString::fromLatin1(kMalformed).arg(parsed.why);
        return verdict;
    }
    const auto key = std::find_if(trusted.cbegin(), trusted.cend(), [&](const CEd25519Key &k) {
        return k.Id() == parsed.fields.keyId;
    });
    if (key == trusted.cend()) {
        verdict.why = QString::fromLatin1(kUntrustedKey).arg(parsed.fields.keyId);
        return verdict;
    }
    // Nothing the file says is believed before its signature is checked.
    if (!key->Verify(parsed.signedPart, parsed.signature)) {
        verdict.why = Refusal(kBadSignature);
        return verdict;
    }
    // The signature covers only the digest of the list, so this comparison is what extends it to
    // the list's own bytes.
    if (CSha256::Of(list) != parsed.fields.listSha256) {
        verdict.why = Refusal(kListChanged);
        return verdict;
    }
    // The expiry second itself is already too late: with expires 1000, a now of 999 passes and
    // 1000 is refused.
    if (parsed.fields.expires && now >= *parsed.fields.expires) {
        const QString when =
            QDateTime::fromSecsSinceEpoch(*parsed.fields.expires, Qt::UTC).toString(Qt::ISODate);
        verdict.why = QString::fromLatin1(kExpired).arg(when);
        return verdict;
    }
    // An equal sequence passes, so the same release can be installed again: after 200, 199 is
    // refused and 200 accepted. Without a last sequence there is nothing to compare. Storing the
    // accepted one is left to the caller.
    if (lastSequence && parsed.fields.sequence < *lastSequence) {
        verdict.why = QString::fromLatin1(kOlder).arg(parsed.fields.sequence).arg(*lastSequence);
        return verdict;
    }
    verdict.ok = true;
    verdict.sequence = parsed.fields.sequence;
    return verdict;
}

} // namespace SignatureFile
