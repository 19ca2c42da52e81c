/*
 * Keeps a text file whose header names the list, followed by one appended line per remembered
 * validator. Load or Create leaves it open for Remember, which does nothing without an open file.
 */
#include "upgrade/CResumeRecord.h"

namespace {

constexpr auto kHeader = "tarvonix-resume 1 ";

} // namespace

bool CResumeRecord::Open(const QString &folder, QIODevice::OpenMode mode)
{
    m_validators.clear();
    m_file = std::make_unique<QFile>(folder + QLatin1Char('/') + QLatin1String(kFileName));
    if (m_file->open(mode))
        return true;
    m_file.reset();
    return false;
}

bool CResumeRecord::Load(const QString &folder, const QByteArray &listId)
{
    if (!Open(folder, QIODevice::ReadWrite | QIODevice::Append))
        return false;
    // Append mode opens at the end, so reading needs this seek. A missing file was just created
    // empty and fails the header check.
    m_file->seek(0);
    // "path\tvalidator" lines; the last one of a path counts. A line cut by a kill is dropped.
    if (m_file->readLine().trimmed() != kHeader + listId) {
        m_file.reset();
        return false;
    }
    while (!m_file->atEnd()) {
        const QByteArray line = m_file->readLine();
        const int tab = line.indexOf('\t');
        if (tab <= 0 || !line.endsWith('\n'))
            continue;
        m_validators.insert(QString::fromUtf8(line.left(tab)), line.mid(tab + 1).trimmed());
    }
    return true;
}

bool CResumeRecord::Create(const QString &folder, const QByteArray &listId)
{
    // Unbuffered, so the count write returns below reflects the file, not a buffer.
    if (!Open(folder, QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered))
        return false;
    const QByteArray header = kHeader + listId + '\n';
    return m_file->write(header) == header.size();
}

void CResumeRecord::Remember(const QString &path, const QByteArray &validator)
{
    // A tab in the path would shift the cut: "a\tb" would load as "a".
    if (m_file == nullptr || validator.contains('\n') || path.contains(QLatin1Char('\t')))
        return;
    m_validators.insert(path, validator);
    m_file->write(path.toUtf8() + '\t' + validator + '\n');
    m_file->flush();
}
