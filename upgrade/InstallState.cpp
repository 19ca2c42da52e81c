#include "upgrade/InstallState.h"

#include "upgrade/Sha256.h"

#include <QDir>
#include <QFile>
#include <QSaveFile>

#ifdef Q_OS_WIN
#include <qt_windows.h>
#endif

namespace {

constexpr auto kFormatLine = "tarvonix-state 1";
constexpr auto kSequence = "sequence ";
constexpr auto kFile = "file ";
constexpr int kMaxDecimalDigits = 19;
constexpr int kFileFields = 4; // digest, size, mtime, path

bool ReadNumber(const QByteArray &text, qint64 *value)
{
    if (text.isEmpty() || text.size() > kMaxDecimalDigits)
        return false;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return false;
    }
    *value = text.toLongLong();
    return true;
}

CInstallState::LoadResult Damaged(const QString &what)
{
    return {false, QStringLiteral("it is damaged (%1)").arg(what)};
}

} // namespace

bool CInstallState::IsStateFile(const QString &relativePath)
{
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
    m_existed = true;
    return Parse(file.readAll());
}

CInstallState::LoadResult CInstallState::Parse(const QByteArray &bytes)
{
    m_sequence.reset();
    m_loaded.clear();
    const QList<QByteArray> lines = bytes.split('\n');
    if (lines.isEmpty() || lines.first() != kFormatLine)
        return Damaged(
            QStringLiteral("its first line is not \"%1\"").arg(QLatin1String(kFormatLine)));
    for (int i = 1; i < lines.size(); ++i) {
        const QByteArray &line = lines.at(i);
        if (line.isEmpty())
            continue;
        if (line.startsWith(kSequence)) {
            qint64 sequence = 0;
            if (!ReadNumber(line.mid(int(qstrlen(kSequence))), &sequence))
                return Damaged(QStringLiteral("line %1").arg(i + 1));
            m_sequence = static_cast<quint64>(sequence);
            continue;
        }
        if (!line.startsWith(kFile))
            return Damaged(QStringLiteral("line %1").arg(i + 1));
        // The path comes last and may hold blanks.
        const QByteArray rest = line.mid(int(qstrlen(kFile)));
        QList<QByteArray> fields;
        int start = 0;
        for (int field = 0; field < kFileFields - 1; ++field) {
            const int blank = rest.indexOf(' ', start);
            if (blank < 0)
                break;
            fields.append(rest.mid(start, blank - start));
            start = blank + 1;
        }
        fields.append(rest.mid(start));
        Record record;
        if (fields.size() != kFileFields || fields.last().isEmpty() ||
            !ReadNumber(fields.at(1), &record.size) || !ReadNumber(fields.at(2), &record.mtimeNs))
            return Damaged(QStringLiteral("line %1").arg(i + 1));
        record.digest = CSha256::FromHex(QString::fromLatin1(fields.at(0)).midRef(0));
        if (record.digest.isEmpty())
            return Damaged(QStringLiteral("line %1").arg(i + 1));
        m_loaded.insert(QString::fromUtf8(fields.last()), record);
    }
    return {};
}

QByteArray CInstallState::Serialize() const
{
    QByteArray bytes = QByteArray(kFormatLine) + '\n';
    if (m_sequence)
        bytes += kSequence + QByteArray::number(*m_sequence) + '\n';
    for (auto it = m_kept.cbegin(); it != m_kept.cend(); ++it) {
        bytes += kFile;
        bytes += it->digest.toHex();
        bytes += ' ' + QByteArray::number(it->size) + ' ' + QByteArray::number(it->mtimeNs) + ' ';
        bytes += it.key().toUtf8();
        bytes += '\n';
    }
    return bytes;
}

QString CInstallState::Save(const QString &path) const
{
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
    return {};
}

QByteArray CInstallState::CachedDigest(const QString &path, qint64 size, qint64 mtimeNs)
{
    const auto it = m_loaded.constFind(path);
    if (it == m_loaded.cend() || it->size != size || it->mtimeNs != mtimeNs)
        return {};
    m_kept.insert(path, *it);
    return it->digest;
}

void CInstallState::Remember(const QString &path, qint64 size, qint64 mtimeNs,
                             const QByteArray &digest)
{
    m_kept.insert(path, {size, mtimeNs, digest});
}
