/*
 * Writes and reads the text that names a list and the patches leading to it. Serialize and Parse
 * share one line form, a hex digest, a space and a decimal size; the first such line describes the
 * list itself, each later one an older list. Parse fills its result only once every line has
 * passed, and uses From, the lookup by an older list's digest, to refuse duplicates.
 */
#include "listformat/ListPointer.h"

#include "base/Decimal.h"
#include "trust/Sha256.h"

#include <QList>

#include <algorithm>

namespace ListPointer {

namespace {

constexpr auto kFormatLine = "tarvonix-list-patches 1";
constexpr int kHexSize = 64;

QByteArray Line(const QByteArray &sha256, qint64 size)
{
    return CSha256::ToHex(sha256).toLatin1() + ' ' + QByteArray::number(size) + '\n';
}

// "<64 hex> <decimal>"
bool ReadLine(const QByteArray &line, QByteArray *sha256, qint64 *size)
{
    // More than 65 characters means that something follows the space, and that the 64 hex
    // characters exist before they are looked at.
    if (line.size() <= kHexSize + 1 || line.at(kHexSize) != ' ' ||
        !CSha256::IsHex(line.constData(), kHexSize))
        return false;
    const std::optional<quint64> number =
        Decimal::Read(line.constData() + kHexSize + 1, line.size() - kHexSize - 1);
    if (!number)
        return false;
    *sha256 = CSha256::FromHex(line.constData(), kHexSize);
    *size = qint64(*number);
    return true;
}

} // namespace

QByteArray Serialize(const Pointer &pointer)
{
    QByteArray bytes = QByteArray(kFormatLine) + '\n';
    bytes += Line(pointer.sha256, pointer.size);
    for (const Patch &patch : pointer.patches)
        bytes += Line(patch.fromSha256, patch.size);
    return bytes;
}

QString Parse(const QByteArray &bytes, Pointer *pointer)
{
    *pointer = Pointer();
    if (bytes.size() > kMaxBytes)
        return QStringLiteral("it is larger than %1 bytes").arg(kMaxBytes);
    // Empty input splits into a single empty element, so the count check below refuses it too.
    QList<QByteArray> lines = bytes.split('\n');
    // The last line ends in LF: what follows it is empty.
    if (lines.size() < 2 || !lines.constLast().isEmpty())
        return QStringLiteral("its last line has no end");
    lines.removeLast();
    for (QByteArray &line : lines) {
        if (line.endsWith('\r'))
            line.chop(1);
    }
    if (lines.constFirst() != kFormatLine)
        return QStringLiteral("its first line is not \"%1\"").arg(QLatin1String(kFormatLine));
    Pointer read;
    // Index 0 is the format line, already checked; the messages add 1 so that lines count from
    // one.
    for (int i = 1; i < lines.size(); ++i) {
        QByteArray sha256;
        qint64 size = 0;
        if (!ReadLine(lines.at(i), &sha256, &size))
            return QStringLiteral("line %1 is not a SHA-256 and a size").arg(i + 1);
        if (i == 1) {
            read.sha256 = sha256;
            read.size = size;
            continue;
        }
        if (From(read, sha256))
            return QStringLiteral("line %1 names a list twice").arg(i + 1);
        read.patches.push_back({sha256, size});
    }
    // Reached when the format line stands alone: the loop has not run, so no digest was set.
    if (read.sha256.isEmpty())
        return QStringLiteral("it names no list");
    *pointer = read;
    return {};
}

std::optional<Patch> From(const Pointer &pointer, const QByteArray &sha256)
{
    const auto found =
        std::find_if(pointer.patches.cbegin(), pointer.patches.cend(),
                     [&sha256](const Patch &patch) { return patch.fromSha256 == sha256; });
    if (found == pointer.patches.cend())
        return std::nullopt;
    return *found;
}

} // namespace ListPointer
