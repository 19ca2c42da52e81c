/*
 * Turns the state text into answers about files and back into text, without building a record for
 * each line. Parse checks the whole text once, keeps the bytes and notes where the file lines
 * start. Lookups then read the wanted line in place: first the one after the last match, otherwise
 * one found through a path index. Remember queues a kept line or a new record and Serialize writes
 * that queue, so the kept bytes are needed until the save.
 */
#include "trust/InstallState.h"

#include "base/Decimal.h"
#include "base/FileSystem.h"
#include "trust/Sha256.h"

#include <cstring>
#include <string_view>

#ifdef Q_OS_WIN
#include <qt_windows.h>
#endif

namespace {

constexpr auto kFormatLine = "tarvonix-state 1";
constexpr auto kSequence = "sequence ";
constexpr auto kFile = "file ";

// Sizes and times are stored as plain decimals within qint64.
bool ReadNumber(std::string_view text, qint64 *value)
{
    const std::optional<quint64> number = Decimal::Read(text.data(), int(text.size()));
    if (number)
        *value = static_cast<qint64>(*number);
    return number.has_value();
}

bool StartsWith(std::string_view text, const char *prefix)
{
    return text.substr(0, std::strlen(prefix)) == prefix;
}

// Whether the UTF-8 bytes spell text; ASCII is compared in place, without decoding.
bool SameText(std::string_view utf8, const QString &text)
{
    // Equal lengths are what ASCII gives, one byte per UTF-16 unit. "é" takes two bytes for one
    // unit and goes straight to the decoding below, while a differing ASCII byte after an equal
    // start settles the answer without it.
    if (int(utf8.size()) == text.size()) {
        const QChar *chars = text.constData();
        int i = 0;
        while (i < int(utf8.size()) && static_cast<uchar>(utf8[i]) < 0x80 &&
               chars[i].unicode() == static_cast<uchar>(utf8[i]))
            ++i;
        if (i == int(utf8.size()))
            return true;
        if (static_cast<uchar>(utf8[i]) < 0x80)
            return false;
    }
    return QString::fromUtf8(utf8.data(), int(utf8.size())) == text;
}

CInstallState::LoadResult Damaged(const QString &what, const QByteArray &bytes)
{
    CInstallState::LoadResult result{false, QStringLiteral("it is damaged (%1)").arg(what)};
    result.damaged = true;
    // The line break in the search ties the match to the start of a line, so a path that merely
    // contains "sequence " does not count. The startsWith test covers bytes whose format line is
    // gone.
    result.heldSequence =
        bytes.startsWith(kSequence) || bytes.contains('\n' + QByteArray(kSequence));
    return result;
}

} // namespace

CInstallState::LoadResult CInstallState::Load(const QString &path)
{
    if (!FileSystem::Exists(path))
        return {};
    QByteArray bytes;
    const QString why = FileSystem::ReadRegularFile(path, kMaxBytes, &bytes);
    if (!why.isEmpty())
        return {false, why};
    const LoadResult result = Parse(bytes);
    // Parse resets the whole object, this flag included, so it is set afterwards; a damaged file
    // counts as existing too.
    m_existed = true;
    return result;
}

CInstallState::LoadResult CInstallState::Parse(const QByteArray &bytes)
{
    *this = CInstallState();
    const QByteArray formatLine = QByteArray(kFormatLine) + '\n';
    if (!bytes.startsWith(formatLine))
        return Damaged(
            QStringLiteral("its first line is not \"%1\"").arg(QLatin1String(kFormatLine)), bytes);
    m_bytes = bytes;
    constexpr int kBytesPerRecord = 100; // about, for a first guess
    m_lines.reserve(bytes.size() / kBytesPerRecord);
    int lineNumber = 1;
    int pos = formatLine.size();
    while (pos < bytes.size()) {
        ++lineNumber;
        int end = bytes.indexOf('\n', pos);
        if (end < 0)
            end = bytes.size();
        const int start = pos;
        pos = end + 1;
        if (end == start)
            continue;
        // Lines before the bad one may already have set the sequence or added offsets; the reset
        // keeps a damaged file from leaving half a state.
        if (!ReadLine(bytes.constData() + start, end - start)) {
            *this = CInstallState();
            return Damaged(QStringLiteral("line %1").arg(lineNumber), bytes);
        }
        if (bytes.at(start) == kFile[0])
            m_lines.append(start);
    }
    return {};
}

// Checks a line and takes the sequence from it; "file" lines are read again when asked for.
bool CInstallState::ReadLine(const char *line, int length)
{
    const std::string_view text(line, size_t(length));
    if (StartsWith(text, kSequence)) {
        const std::string_view digits = text.substr(std::strlen(kSequence));
        const std::optional<quint64> sequence = Decimal::Read(digits.data(), int(digits.size()));
        if (sequence)
            m_sequence = *sequence;
        return sequence.has_value();
    }
    Fields fields;
    Record record;
    // The values are only tested here and then dropped. The prefix test has to come first, because
    // Split cuts off the five characters of "file " unchecked.
    return StartsWith(text, kFile) && Split(text, &fields) &&
           CSha256::IsHex(fields.digestHex.data(), int(fields.digestHex.size())) &&
           ReadNumber(fields.size, &record.size) && ReadNumber(fields.mtime, &record.mtimeNs);
}

// "file <digest> <size> <mtime> <path>": the path comes last and may hold blanks. The fields
// point into the line: an installation has tens of thousands of these.
bool CInstallState::Split(std::string_view line, Fields *fields)
{
    std::string_view rest = line.substr(std::strlen(kFile));
    for (std::string_view *field : {&fields->digestHex, &fields->size, &fields->mtime}) {
        const size_t blank = rest.find(' ');
        if (blank == std::string_view::npos)
            return false;
        *field = rest.substr(0, blank);
        rest.remove_prefix(blank + 1);
    }
    fields->path = rest;
    return !fields->path.empty();
}

// index counts entries of m_lines, not lines of the file. The view points into m_bytes and holds
// only as long as those bytes are unchanged.
std::string_view CInstallState::LineAt(int index) const
{
    const int start = m_lines.at(index);
    int end = m_bytes.indexOf('\n', start);
    if (end < 0)
        end = m_bytes.size();
    return std::string_view(m_bytes.constData() + start, size_t(end - start));
}

bool CInstallState::LineMatches(int index, const QString &path, Record *record) const
{
    Fields fields;
    if (!Split(LineAt(index), &fields) || !SameText(fields.path, path))
        return false;
    record->digest = CSha256::FromHex(fields.digestHex.data(), int(fields.digestHex.size()));
    return ReadNumber(fields.size, &record->size) && ReadNumber(fields.mtime, &record->mtimeNs);
}

bool CInstallState::LineHas(int index, qint64 size, qint64 mtimeNs) const
{
    Fields fields;
    qint64 lineSize = 0;
    qint64 lineTime = 0;
    return Split(LineAt(index), &fields) && ReadNumber(fields.size, &lineSize) &&
           ReadNumber(fields.mtime, &lineTime) && lineSize == size && lineTime == mtimeNs;
}

// Gives the position in m_lines, or -1 for an unknown path. The first call fills the index from
// all file lines; when a path occurs twice, the later line wins.
int CInstallState::FindLine(const QString &path)
{
    if (m_index.isEmpty()) {
        m_index.reserve(m_lines.size());
        for (int i = 0; i < m_lines.size(); ++i) {
            Fields fields;
            if (Split(LineAt(i), &fields))
                m_index.insert(QString::fromUtf8(fields.path.data(), int(fields.path.size())), i);
        }
    }
    return m_index.value(path, -1);
}

QByteArray CInstallState::CachedDigest(const QString &path, qint64 size, qint64 mtimeNs)
{
    // Cleared first, so that a lookup without a match cannot leave an earlier file's hit for
    // Remember.
    m_lastHit = -1;
    Record record;
    int line = m_next < m_lines.size() && LineMatches(m_next, path, &record) ? m_next : -1;
    if (line < 0) {
        line = FindLine(path);
        if (line < 0 || !LineMatches(line, path, &record))
            return {};
    }
    m_next = line + 1;
    if (record.size != size || record.mtimeNs != mtimeNs)
        return {};
    m_lastHit = line;
    m_lastHitPath = path;
    m_lastHitDigest = record.digest;
    return record.digest;
}

void CInstallState::Remember(const QString &path, qint64 size, qint64 mtimeNs,
                             const QByteArray &digest)
{
    // The last hit matched this size and time; the line is written again as it stands.
    if (m_lastHit >= 0 && path == m_lastHitPath && digest == m_lastHitDigest &&
        LineHas(m_lastHit, size, mtimeNs)) {
        m_order.append(m_lastHit);
        m_lastHit = -1;
        return;
    }
    // New records count down from -1, as 0 is the first kept line: the third record, at position
    // 2, gets -3, and Serialize turns it back with -1 - (-3) = 2. The size is read before the
    // append, while it still is the new position.
    m_order.append(-1 - m_newRecords.size());
    m_newPaths.append(path);
    m_newRecords.append({digest, size, mtimeNs});
    m_changed = true;
}

bool CInstallState::Changed() const
{
    // Kept lines leave m_changed alone, so a dropped record shows only in the count: ten lines
    // read and nine remembered is a change.
    return m_changed || m_order.size() != m_lines.size();
}

QByteArray CInstallState::Serialize() const
{
    QByteArray bytes = QByteArray(kFormatLine) + '\n';
    if (m_sequence)
        bytes += kSequence + QByteArray::number(*m_sequence) + '\n';
    // Only what was remembered is written, so a save straight after Load drops the file records.
    // Kept lines are copied byte for byte.
    for (const int item : m_order) {
        if (item >= 0) {
            const std::string_view line = LineAt(item);
            bytes.append(line.data(), int(line.size()));
        } else {
            const Record &record = m_newRecords.at(-1 - item);
            bytes += kFile;
            bytes += record.digest.toHex();
            bytes += ' ' + QByteArray::number(record.size) + ' ' +
                     QByteArray::number(record.mtimeNs) + ' ';
            bytes += m_newPaths.at(-1 - item).toUtf8();
        }
        bytes += '\n';
    }
    return bytes;
}

QString CInstallState::Save(const QString &path)
{
    // On the disk, its folder entry included, before the upgrade is reported done: a power cut
    // after that must not bring back an older sequence.
    const QString why = FileSystem::WriteFileDurably(path, Serialize());
    if (!why.isEmpty())
        return FileSystem::CannotWrite(path, why);
#ifdef Q_OS_WIN
    // Hidden as on other systems, where the leading dot hides it.
    SetFileAttributesW(reinterpret_cast<const wchar_t *>(path.utf16()), FILE_ATTRIBUTE_HIDDEN);
#endif
    m_existed = true;
    return {};
}

QString CInstallState::OnlySigned(quint64 sequence, const QString &why)
{
    return QStringLiteral("this installation accepts only signed file lists (it accepted "
                          "sequence %1), but %2")
        .arg(sequence)
        .arg(why);
}

void CInstallState::SetSequence(quint64 sequence)
{
    // Compared before the assignment. An unset sequence differs from every number, 0 included, so
    // the first one set counts as a change.
    m_changed = m_changed || m_sequence != sequence;
    m_sequence = sequence;
}
