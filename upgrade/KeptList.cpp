/*
 * Keeps one fetched list, with its signature if it has one, in a single file: a text head, a blank
 * line, then the raw bytes of the list and of the signature. Save runs Serialize, which works out
 * sizes and digests from the bytes themselves; Load runs Parse, which accepts the copy only when
 * the head, the sizes and the digests agree with what follows. Validators pass through Keepable on
 * the way in, since a line end inside one would start a false line in the head.
 */
#include "upgrade/KeptList.h"

#include "base/Decimal.h"
#include "base/FileSystem.h"
#include "trust/Sha256.h"

#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QUrl>

#include <algorithm>

namespace KeptList {

namespace {

constexpr auto kFormatLine = "tarvonix-list 1";
// A value of exactly 1024 bytes still passes; Keepable turns a longer one into nothing.
constexpr int kMaxValidator = 1024;
// The lines before the kept bytes: a URL and four validators at most, far below this.
constexpr int kMaxHead = 64 * 1024;

// The names of the head's lines. A new one must also join the known names in Parse, which refuses
// a file with any other.
constexpr auto kUrl = "url";
constexpr auto kListEtag = "list-etag";
constexpr auto kListLastModified = "list-last-modified";
constexpr auto kListSha256 = "list-sha256";
constexpr auto kListSize = "list-size";
constexpr auto kPointerEtag = "pointer-etag";
constexpr auto kPointerLastModified = "pointer-last-modified";
constexpr auto kPointerAbsent = "pointer-absent";
constexpr auto kYes = "1";
constexpr auto kSignatureEtag = "signature-etag";
constexpr auto kSignatureLastModified = "signature-last-modified";
constexpr auto kSignatureSha256 = "signature-sha256";
constexpr auto kSignatureSize = "signature-size";

QString Damaged(const QString &what)
{
    return QStringLiteral("it is damaged (%1)").arg(what);
}

// An empty value writes no line, because Parse refuses a name without a value. A validator that
// was left out is read back as empty.
void AddLine(QByteArray *bytes, const char *name, const QByteArray &value)
{
    if (value.isEmpty())
        return;
    *bytes += name;
    *bytes += ' ';
    *bytes += value;
    *bytes += '\n';
}

QString Path(const QString &appDir)
{
    return appDir + QLatin1Char('/') + QLatin1String(kFileName);
}

} // namespace

// URLs that differ only in password or fragment give the same key, while the user name stays part
// of it. The result holds no password. Text that is no valid URL, or has no scheme, gives an empty
// key.
QString Key(const QString &listUrl)
{
    const QUrl url(listUrl, QUrl::TolerantMode);
    if (!url.isValid() || url.scheme().isEmpty())
        return {};
    return url.adjusted(QUrl::RemovePassword | QUrl::RemoveFragment).toString(QUrl::FullyEncoded);
}

// Gives back the validator unchanged or nothing at all, never a shortened one.
QByteArray Keepable(const QByteArray &validator)
{
    const bool plain = std::none_of(validator.begin(), validator.end(), [](char c) {
        // char may be signed: without the cast a byte such as 0xE9 would be negative, count as
        // below 0x20 and be taken for a control character.
        const auto byte = static_cast<uchar>(c);
        return byte < 0x20 || byte == 0x7f;
    });
    return plain && validator.size() <= kMaxValidator ? validator : QByteArray();
}

QByteArray Serialize(const Copy &copy)
{
    QByteArray bytes = QByteArray(kFormatLine) + '\n';
    AddLine(&bytes, kUrl, copy.url.toUtf8());
    AddLine(&bytes, kListEtag, Keepable(copy.listValidators.etag));
    AddLine(&bytes, kListLastModified, Keepable(copy.listValidators.lastModified));
    AddLine(&bytes, kListSha256, CSha256::ToHex(CSha256::Of(copy.list)).toLatin1());
    // An empty list still gets its line, "list-size 0", because the digit makes the value
    // non-empty.
    AddLine(&bytes, kListSize, QByteArray::number(copy.list.size()));
    AddLine(&bytes, kPointerEtag, Keepable(copy.pointerValidators.etag));
    AddLine(&bytes, kPointerLastModified, Keepable(copy.pointerValidators.lastModified));
    if (copy.pointerAbsent)
        AddLine(&bytes, kPointerAbsent, kYes);
    // The digest and size lines are never empty, so Parse can tell a signed copy by them even when
    // it has no validators.
    if (copy.isSigned) {
        AddLine(&bytes, kSignatureEtag, Keepable(copy.signatureValidators.etag));
        AddLine(&bytes, kSignatureLastModified, Keepable(copy.signatureValidators.lastModified));
        AddLine(&bytes, kSignatureSha256, CSha256::ToHex(CSha256::Of(copy.signature)).toLatin1());
        AddLine(&bytes, kSignatureSize, QByteArray::number(copy.signature.size()));
    }
    // Ends the head. What follows is raw and may hold blank lines of its own, since Parse stops at
    // the first one.
    bytes += '\n';
    bytes += copy.list;
    if (copy.isSigned)
        bytes += copy.signature;
    return bytes;
}

// The copy is emptied first and filled only after the last check, so a failure leaves nothing half
// read in it. An empty result means success.
QString Parse(const QByteArray &bytes, Copy *copy)
{
    *copy = Copy();
    const QByteArray formatLine = QByteArray(kFormatLine) + '\n';
    if (!bytes.startsWith(formatLine))
        return Damaged(
            QStringLiteral("its first line is not \"%1\"").arg(QLatin1String(kFormatLine)));
    // The search starts on the format line's own line end, so a head without lines is found too
    // and then refused for its missing fields. headEnd is the line end of the last head line, and
    // the kept bytes begin at headEnd + 2.
    const int headEnd = bytes.indexOf("\n\n", formatLine.size() - 1);
    if (headEnd < 0 || headEnd > kMaxHead)
        return Damaged(QStringLiteral("no end of its head"));

    const QList<QByteArray> known = {
        kUrl,           kListEtag,      kListLastModified,      kListSha256,
        kListSize,      kSignatureEtag, kSignatureLastModified, kSignatureSha256,
        kSignatureSize, kPointerEtag,   kPointerLastModified,   kPointerAbsent};
    QHash<QByteArray, QByteArray> fields;
    // The slice includes the last line's end, so split adds an empty element, which the loop
    // skips.
    const QList<QByteArray> lines =
        bytes.mid(formatLine.size(), headEnd + 1 - formatLine.size()).split('\n');
    for (const QByteArray &line : lines) {
        if (line.isEmpty())
            continue;
        // Only the first blank separates name from value, so a date with blanks stays whole. A
        // line without a blank is refused.
        const int blank = line.indexOf(' ');
        const QByteArray name = line.left(blank);
        const QByteArray value = blank < 0 ? QByteArray() : line.mid(blank + 1);
        if (!known.contains(name))
            return Damaged(QStringLiteral("a line it cannot have"));
        if (fields.contains(name))
            return Damaged(QStringLiteral("two %1 lines").arg(QLatin1String(name)));
        if (value.isEmpty() || Keepable(value).isEmpty())
            return Damaged(QStringLiteral("a bad %1 line").arg(QLatin1String(name)));
        fields.insert(name, value);
    }

    // Gives -1 for a number that Decimal::Read refuses or that is above kMaxBytes. The bound also
    // keeps the sum of the two sizes from overflowing.
    const auto size = [&fields](const char *name) -> qint64 {
        const std::optional<quint64> number = Decimal::Read(fields.value(name));
        return number && *number <= quint64(kMaxBytes) ? qint64(*number) : -1;
    };
    // One signature line is enough to make the copy a signed one, and its size and digest are then
    // checked as well.
    const bool isSigned = fields.contains(kSignatureSha256) || fields.contains(kSignatureSize) ||
                          fields.contains(kSignatureEtag) ||
                          fields.contains(kSignatureLastModified);
    const qint64 listSize = size(kListSize);
    const qint64 signatureSize = isSigned ? size(kSignatureSize) : 0;
    const QByteArray listDigest = fields.value(kListSha256);
    const QByteArray signatureDigest = fields.value(kSignatureSha256);
    if (!fields.contains(kUrl) || listSize < 0 || signatureSize < 0 ||
        (fields.contains(kPointerAbsent) && fields.value(kPointerAbsent) != kYes) ||
        !CSha256::IsHex(listDigest.constData(), listDigest.size()) ||
        (isSigned && !CSha256::IsHex(signatureDigest.constData(), signatureDigest.size())))
        return Damaged(QStringLiteral("a line is missing or not valid"));

    // The sizes must account for each byte: a list of 100 and a signature of 64 need exactly 164
    // after the head, so a cut or lengthened file fails here before any digest is computed.
    const qint64 payload = qint64(bytes.size()) - (headEnd + 2);
    if (payload != listSize + signatureSize)
        return Damaged(QStringLiteral("%1 bytes kept, its head says %2")
                           .arg(payload)
                           .arg(listSize + signatureSize));
    // The sizes add up to the payload by now, so listSize fits an int. For an unsigned copy
    // nothing is left after the list, and signature is empty.
    const QByteArray list = bytes.mid(headEnd + 2, int(listSize));
    const QByteArray signature = bytes.mid(headEnd + 2 + int(listSize));
    if (CSha256::Of(list) != CSha256::FromHex(listDigest.constData(), listDigest.size()))
        return QStringLiteral("the kept list does not match its SHA-256");
    if (isSigned && CSha256::Of(signature) !=
                        CSha256::FromHex(signatureDigest.constData(), signatureDigest.size()))
        return QStringLiteral("the kept signature does not match its SHA-256");

    copy->url = QString::fromUtf8(fields.value(kUrl));
    copy->list = list;
    copy->listValidators = {fields.value(kListEtag), fields.value(kListLastModified)};
    copy->pointerValidators = {fields.value(kPointerEtag), fields.value(kPointerLastModified)};
    copy->pointerAbsent = fields.contains(kPointerAbsent);
    copy->isSigned = isSigned;
    copy->signature = signature;
    copy->signatureValidators = {fields.value(kSignatureEtag),
                                 fields.value(kSignatureLastModified)};
    return {};
}

// With no file, found is false and why is empty; with a file that cannot be read or parsed, found
// is true, why is set and copy is empty.
Loaded Load(const QString &appDir)
{
    Loaded loaded;
    const QString path = Path(appDir);
    if (!FileSystem::Exists(path))
        return loaded;
    loaded.found = true;
    QByteArray bytes;
    loaded.why = FileSystem::ReadRegularFile(path, kMaxBytes, &bytes);
    if (loaded.why.isEmpty())
        loaded.why = Parse(bytes, &loaded.copy);
    if (!loaded.why.isEmpty())
        loaded.copy = Copy();
    return loaded;
}

QString Save(const QString &appDir, const Copy &copy)
{
    const QString path = Path(appDir);
    // Not synced: a copy lost or torn by a power cut fails its digest, and the next check
    // fetches the list in full.
    const QString why = FileSystem::WriteFileWhole(path, Serialize(copy));
    return why.isEmpty() ? QString() : FileSystem::CannotWrite(path, why);
}

// Returns empty on success; otherwise the message names the absolute path with the platform's
// separators.
QString Drop(const QString &appDir)
{
    const QString path = Path(appDir);
    const QString why = FileSystem::Remove(path);
    return why.isEmpty()
               ? QString()
               : QStringLiteral("Cannot remove %1: %2")
                     .arg(QDir::toNativeSeparators(QFileInfo(path).absoluteFilePath()), why);
}

} // namespace KeptList
