#pragma once

#include "upgrade/Journal.h"

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QStringList>

// One swap of the staged tree into the installation; every step it takes is in the journal,
// on the disk, before it is taken.
class CSwap final
{
public:
    explicit CSwap(const QString &appDir) : m_appDir(appDir) {}

    // False when there is nothing to install.
    bool Plan(const QString &stagingDir, const QHash<QString, QByteArray> &digests);
    bool Stage();
    bool Place();
    // Removes the old files set aside, and then the journal.
    void DropOldFiles();
    // Back to the old files, from whatever point the swap reached in this run.
    bool Back();
    QString Error() const { return m_error; }
    QStringList UndoFailures() const { return m_undoFailures; }

private:
    QString Target(const CJournal::File &file) const
    {
        return m_appDir + QLatin1Char('/') + file.path;
    }
    bool Fail(const char *what, const QString &path, const QString &why);
    bool SaveJournal(CJournal::State state);
    void SyncTargetFolders() const;

    QString m_appDir;
    CJournal m_journal;
    QStringList m_sources; // staged file of each journal file, while staging
    QString m_error;
    QStringList m_undoFailures;
};
