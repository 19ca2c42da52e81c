/*
 * Keeps the accepted sequence and the file digests in memory and converts them to and from lines
 * of text. Parse drops the old state and feeds each line to ParseLine; CachedDigest and Remember
 * then mark records as kept, and Serialize writes only those. Ask Changed and call Save after the
 * lookups, or records still in use are lost. m_kept must equal the number of records whose kept
 * flag is set.
 */
#include "upgrade/InstallState.h"

#include "upgrade/Decimal.h"
#include "upgrade/Sha256.h"

#include <QDir>
#include <QFile>
#include <QSaveFile>

#include <array>

#ifdef Q_OS_WIN
#include <qt_windows.h>
#endif

namespace {

constexpr auto kFormatLine = "tarvonix-state 1";
constexpr auto kSequence = "sequence ";
constexpr auto kFile = "file ";
constexpr int kFileFields = 4; // digest, size, mtime, path

// Sizes and times are stored as plain decimals within qint64.
bool ReadNumber(const QByteArray &text, qint64 *value)
{
    const std::optional<quint64> number = Decimal::Read(text);
    if (number)
        *value = static_cast<qint64>(*number);
    return number.has_value();
}

CInstallState::LoadResult Damaged(const QString &what)
{
    return {false, QStringLiteral("it is damaged (%1)").arg(what)};
}

} // namespace

bool CInstallState::IsStateFile(const QString &relativePath)
{
    // Separators and detours are evened out first, so that "./.tarvonix-state" and
    // "sub/../.tarvonix-state" are recognised as well.
    const QString path =
        QDir::cleanPath(QString(relativePath).replace(QLatin1Char('\\'), QLatin1Char('/')));
#ifdef Q_OS_WIN
    return path.compare(QLatin1String(kFileName), Qt::CaseInsensitive) == 0;
#else
    return path == QLatin1String(kFileName);
#endif
}

CInstallState::LoadResult CInstallState::Load(const QString &path)
{
    QFile file(path);
    if (!file.exists())
        return {};
    if (!file.open(QIODevice::ReadOnly))
        return {false, file.errorString()};
    // Set before parsing: a damaged file still counts as one that existed.
    m_existed = true;
    return Parse(file.readAll());
}

CInstallState::LoadResult CInstallState::Parse(const QByteArray &bytes)
{
    m_sequence.reset();
    m_records.clear();
    m_kept = 0;
    m_changed = false;
    const QByteArray formatLine = QByteArray(kFormatLine) + '\n';
    // The line break is part of the comparison, so "tarvonix-state 12" does not pass for format 1.
    if (!bytes.startsWith(formatLine))
        return Damaged(
            QStringLiteral("its first line is not \"%1\"").arg(QLatin1String(kFormatLine)));
    int lineNumber = 1;
    int pos = formatLine.size();
    while (pos < bytes.size()) {
        ++lineNumber;
        // The last line may lack its line break; it then ends with the bytes, and pos moves past
        // them and ends the loop.
        int end = bytes.indexOf('\n', pos);
        if (end < 0)
            end = bytes.size();
        const char *line = bytes.constData() + pos;
        const int length = end - pos;
        pos = end + 1;
        // Blank lines are skipped but counted, so that the number in an error matches the file.
        if (length == 0)
            continue;
        if (!ParseLine(line, length))
            return Damaged(QStringLiteral("line %1").arg(lineNumber));
    }
    return {};
}

bool CInstallState::ParseLine(const char *line, int length)
{
    // Wraps the caller's bytes without copying them, so text must not outlive them.
    const QByteArray text = QByteArray::fromRawData(line, length);
    const int sequenceTag = int(qstrlen(kSequence));
    if (text.startsWith(kSequence)) {
        qint64 sequence = 0;
        if (!ReadNumber(text.mid(sequenceTag), &sequence))
            return false;
        m_sequence = static_cast<quint64>(sequence);
        return true;
    }
    if (!text.startsWith(kFile))
        return false;
    // "<digest> <size> <mtime> <path>": the path comes last and may hold blanks.
    int start = int(qstrlen(kFile));
    std::array<QByteArray, kFileFields - 1> fields;
    for (QByteArray &field : fields) {
        const int blank = text.indexOf(' ', start);
        if (blank < 0)
            return false;
        field = text.mid(start, blank - start);
        start = blank + 1;
    }
    Record record;
    record.digest = CSha256::FromHex(fields[0].constData(), fields[0].size());
    // A start at or past the end means that the path is empty, which is refused like a bad digest
    // or number.
    if (start >= length || record.digest.isEmpty() || !ReadNumber(fields[1], &record.size) ||
        !ReadNumber(fields[2], &record.mtimeNs))
        return false;
    // A path listed twice keeps its last line. The record comes in with kept false, so m_kept
    // stays as it is.
    m_records.insert(QString::fromUtf8(line + start, length - start), record);
    return true;
}

QByteArray CInstallState::Serialize() const
{
    QByteArray bytes = QByteArray(kFormatLine) + '\n';
    if (m_sequence)
        bytes += kSequence + QByteArray::number(*m_sequence) + '\n';
    for (auto it = m_records.cbegin(); it != m_records.cend(); ++it) {
        if (!it->kept)
            continue;
        bytes += kFile;
        bytes += it->digest.toHex();
        bytes += ' ' + QByteArray::number(it->size) + ' ' + QByteArray::number(it->mtimeNs) + ' ';
        bytes += it.key().toUtf8();
        bytes += '\n';
    }
    return bytes;
}

bool CInstallState::Changed() const
{
    // Records that were not looked up vanish with the next save: with 3 read and 2 kept, a save is
    // due even though m_changed is false.
    return m_changed || m_kept != m_records.size();
}

QString CInstallState::Save(const QString &path)
{
    // QSaveFile writes to a temporary file and replaces the old one in commit, which also reports
    // an earlier failed write. Until then the old state stays whole.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return file.errorString();
    file.write(Serialize());
    if (!file.commit())
        return file.errorString();
#ifdef Q_OS_WIN
    // Hidden as on other systems, where the leading dot hides it.
    SetFileAttributesW(reinterpret_cast<const wchar_t *>(path.utf16()), FILE_ATTRIBUTE_HIDDEN);
#endif
    m_existed = true;
    return {};
}

void CInstallState::SetSequence(quint64 sequence)
{
    // An unset sequence differs from any number, so the first one counts as a change even when it
    // is 0.
    m_changed = m_changed || m_sequence != sequence;
    m_sequence = sequence;
}

QByteArray CInstallState::CachedDigest(const QString &path, qint64 size, qint64 mtimeNs)
{
    const auto it = m_records.find(path);
    if (it == m_records.end() || it->size != size || it->mtimeNs != mtimeNs)
        return {};
    // Counts a record once, however often it is looked up.
    if (!it->kept) {
        it->kept = true;
        ++m_kept;
    }
    return it->digest;
}

void CInstallState::Remember(const QString &path, qint64 size, qint64 mtimeNs,
                             const QByteArray &digest)
{
    // Adds an empty record for an unknown path; its empty digest keeps it from passing as the same
    // below.
    Record &record = m_records[path];
    const bool same = !record.digest.isEmpty() && record.size == size &&
                      record.mtimeNs == mtimeNs && record.digest == digest;
    // Counted before the record is overwritten, as the assignment below sets kept and would hide
    // the old flag.
    if (!record.kept)
        ++m_kept;
    if (same) {
        record.kept = true;
        return;
    }
    record = {size, mtimeNs, digest, true};
    m_changed = true;
}
