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

    // False when there is nothing to install or remove. removals: files the release dropped,
    // with their size and SHA-256 as installed; only those still exactly so, reached without
    // a link, are planned, and each other one gets a line in Kept(). A size of -1 is not
    // compared: the digest decides.
    bool Plan(const QString &stagingDir, const QHash<QString, QByteArray> &digests,
              const QVector<CJournal::File> &removals = {});
    bool Stage();
    bool Place();
    // Removes the old files set aside, and then the journal.
    void DropOldFiles();
    // Back to the old files, from whatever point the swap reached in this run.
    bool Back();
    QString Error() const { return m_error; }
    QStringList UndoFailures() const { return m_undoFailures; }
    // The dropped files the swap removes, and a line for each one it leaves where it is.
    QStringList Removed() const;
    QStringList Kept() const { return m_kept; }

private:
    QString Target(const CJournal::File &file) const
    {
        return m_appDir + QLatin1Char('/') + file.path;
    }
    bool Fail(const char *what, const QString &path, const QString &why);
    // Empty when the dropped file may go (size: its size then); otherwise why it stays, or "-"
    // when it is gone already.
    QString WhyKept(const CJournal::File &removal, qint64 *size) const;
    void PlanRemovals(const QVector<CJournal::File> &removals);
    void RemoveEmptiedFolders() const;
    bool SaveJournal(CJournal::State state);
    void SyncTargetFolders() const;

    QString m_appDir;
    CJournal m_journal;
    QStringList m_sources; // staged file of each journal file, while staging
    QString m_error;
    QStringList m_undoFailures;
    QStringList m_kept;
};
