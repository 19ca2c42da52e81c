#pragma once

#include "base/FileSystem.h"
#include "upgrade/Journal.h"

#include <QString>
#include <QVector>

// Finishes or undoes a swap that a crash cut off, acting only on what it can prove the swap
// itself made. The journal is data, not orders: before anything is touched, every path it
// names is checked on the disk (no part of it a link, each parent a folder), and every file
// to be renamed into place or removed must be a regular file of the recorded size and digest.
// When any check fails, nothing at all is touched.
class CJournalRepair final
{
public:
    CJournalRepair(const QString &appDir, const CJournal &journal);

    // Plans the repair from what is on the disk; empty, or why the journal cannot be trusted.
    QString Check();
    // Takes the planned steps; empty, or why a step failed (the journal then stays, so that
    // the next start tries again).
    QString Run();
    // One line for the log: what was repaired.
    QString Summary() const { return m_summary; }

private:
    struct Step
    {
        enum class Kind { Rename, Remove, RemoveFolder };
        Kind kind;
        QString from;
        QString to;
    };
    struct Seen // what stands at a file's three names
    {
        FileSystem::Entry target;
        FileSystem::Entry fresh;
        FileSystem::Entry old;
    };

    QString Absolute(const QString &relative) const;
    QString CheckParents(const QString &relative, bool *missing) const;
    QString Inspect(const CJournal::File &file, Seen *seen) const;
    bool IsNewFile(const FileSystem::Entry &entry, const QString &path,
                   const CJournal::File &file) const;
    QString PlanForward(const QVector<Seen> &seen);
    QString PlanRemovalsForward(const QVector<Seen> &seen);
    QString PlanBack(const QVector<Seen> &seen, bool swapBegan);
    QString PlanRemovalsBack(const QVector<Seen> &seen);
    QString PlanFolders();
    QString PlanEmptied();
    // A folder named by the journal: empty when it is missing or a real folder (then added to
    // into, as an absolute path), otherwise why it cannot be trusted.
    QString CheckFolder(const QString &folder, QStringList *into) const;
    void RemoveEmptied() const;
    void SyncFolders() const;

    QString m_appDir;
    CJournal m_journal;
    QVector<Step> m_steps;
    QVector<int> m_dropOld;     // files whose old file is removed once the swap is complete
    QVector<int> m_dropRemoved; // dropped files removed from their old side names then
    QStringList m_emptied;      // folders removed after that, when empty
    QString m_summary;
};
