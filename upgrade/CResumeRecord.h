#pragma once

#include <QByteArray>
#include <QFile>
#include <QHash>
#include <QString>

#include <memory>

// What a later run needs to continue an upgrade that was killed or stopped: which list the
// staged files belong to, and the validator (ETag or Last-Modified) of each file's response,
// without which a partly staged file cannot be continued. It lives in the staging folder as a
// hidden file, so the install leaves it out.
class CResumeRecord final
{
public:
    static constexpr auto kFileName = ".tarvonix-resume";

    // True when folder holds a record of the list with this identity; its validators are
    // then known.
    bool Load(const QString &folder, const QByteArray &listId);
    // Starts an empty record of the list in folder; false when it cannot be written.
    bool Create(const QString &folder, const QByteArray &listId);
    // Noted at once: the process may be killed at any moment after.
    void Remember(const QString &path, const QByteArray &validator);
    QByteArray Validator(const QString &path) const { return m_validators.value(path); }
    void Close() { m_file.reset(); }

private:
    bool Open(const QString &folder, QIODevice::OpenMode mode);

    std::unique_ptr<QFile> m_file;
    QHash<QString, QByteArray> m_validators;
};
