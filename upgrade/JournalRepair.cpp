#include "upgrade/JournalRepair.h"

#include "trust/Sha256.h"
#include "upgrade/Installer.h"

#include <QDir>
#include <QSet>

namespace {

using Kind = FileSystem::Entry::Kind;

constexpr QChar kSeparator = QLatin1Char('/');

// The reasons a journal is not trusted, each naming a path relative to the installation.
constexpr auto kThroughLink = "%1 passes through a link, %2";
constexpr auto kParentNotFolder = "%1 lies below %2, which is not a folder";
constexpr auto kIsLink = "%1 is a link";
constexpr auto kNotFile = "%1 is not a file";
constexpr auto kNotFolder = "%1 is not a folder";
constexpr auto kCannotSee = "cannot look at %1: %2";
constexpr auto kNotTheNewFile = "%1 is not the file the upgrade put in place (its size or "
                                "SHA-256 differs from the journal's record)";
constexpr auto kInTheWay = "%1 stands where the upgrade's new file must go";
constexpr auto kNotTheDroppedFile = "%1 is not the file the upgrade removes (its size or SHA-256 "
                                    "differs from the journal's record)";
constexpr auto kBackAgain = "%1 is there again beside the copy the upgrade set aside";

constexpr auto kPrepared = "Repaired an interrupted upgrade: it had replaced no file; its "
                           "unfinished files are removed";
constexpr auto kCompleted = "Repaired an interrupted upgrade: completed it, %1 files put in place";
constexpr auto kAlsoRemoved = ", %1 files removed";
constexpr auto kUndone = "Repaired an interrupted upgrade: undid it, %1 files as they were "
                         "before it";
constexpr auto kDropped = "Removed %1 old files an earlier upgrade left";

QString Native(const QString &relative)
{
    return QDir::toNativeSeparators(relative);
}

QString Why(const char *text, const QString &path)
{
    return QString::fromLatin1(text).arg(Native(path));
}

QString FolderOf(const QString &path)
{
    return path.left(path.lastIndexOf(kSeparator));
}

} // namespace

CJournalRepair::CJournalRepair(const QString &appDir, const CJournal &journal)
    : m_appDir(appDir), m_journal(journal)
{
}

QString CJournalRepair::Absolute(const QString &relative) const
{
    return m_appDir + kSeparator + relative;
}

// Every part of the path above its last one is a real folder, or missing (and so is all below
// it): a link there could lead the repair out of the installation.
QString CJournalRepair::CheckParents(const QString &relative, bool *missing) const
{
    *missing = false;
    FileSystem::Entry entry;
    const QString parent = FileSystem::BrokenWay(m_appDir, relative, &entry);
    if (parent.isEmpty())
        return {};
    switch (entry.kind) {
    case Kind::Missing:
        *missing = true;
        return {};
    case Kind::Link:
        return QString::fromLatin1(kThroughLink).arg(Native(relative), Native(parent));
    case Kind::Unknown:
        return QString::fromLatin1(kCannotSee).arg(Native(parent), entry.error);
    case Kind::Folder:
    case Kind::File:
    case Kind::Other:
        break;
    }
    return QString::fromLatin1(kParentNotFolder).arg(Native(relative), Native(parent));
}

QString CJournalRepair::Inspect(const CJournal::File &file, Seen *seen) const
{
    bool missing = false;
    QString why = CheckParents(file.path, &missing);
    if (!why.isEmpty() || missing)
        return why;
    const QString target = Absolute(file.path);
    const QString names[] = {target, Installer::NewSideName(target),
                             Installer::OldSideName(target)};
    FileSystem::Entry *entries[] = {&seen->target, &seen->fresh, &seen->old};
    for (int i = 0; i < 3; ++i) {
        *entries[i] = FileSystem::Inspect(names[i]);
        const QString relative = names[i].mid(m_appDir.size() + 1);
        switch (entries[i]->kind) {
        case Kind::Missing:
        case Kind::File:
            continue;
        case Kind::Link:
            return Why(kIsLink, relative);
        case Kind::Unknown:
            return QString::fromLatin1(kCannotSee).arg(Native(relative), entries[i]->error);
        case Kind::Folder:
        case Kind::Other:
            break;
        }
        return Why(kNotFile, relative);
    }
    return {};
}

// A regular file of the recorded size, and of the recorded digest where there is one.
bool CJournalRepair::IsNewFile(const FileSystem::Entry &entry, const QString &path,
                               const CJournal::File &file) const
{
    if (entry.kind != Kind::File || entry.size != file.size)
        return false;
    return file.sha256.isEmpty() || CSha256::OfFile(path).digest == file.sha256;
}

QString CJournalRepair::Check()
{
    m_steps.clear();
    m_dropOld.clear();
    m_dropRemoved.clear();
    m_emptied.clear();
    QVector<Seen> seen(m_journal.files.size());
    for (int i = 0; i < m_journal.files.size(); ++i) {
        const QString why = Inspect(m_journal.files.at(i), &seen[i]);
        if (!why.isEmpty())
            return why;
    }
    const int count = m_journal.files.size();
    const int removals = m_journal.removed.size();
    // Before the swap began no dropped file was touched: they are not even looked at.
    QVector<Seen> seenRemoved(m_journal.state == CJournal::State::Prepare ? 0 : removals);
    for (int i = 0; i < seenRemoved.size(); ++i) {
        const QString why = Inspect(m_journal.removed.at(i), &seenRemoved[i]);
        if (!why.isEmpty())
            return why;
    }
    switch (m_journal.state) {
    case CJournal::State::Prepare:
        m_summary = QLatin1String(kPrepared);
        return PlanBack(seen, false);
    case CJournal::State::Swap: {
        // Complete when each new file waits beside its target or is the target already.
        bool complete = true;
        for (int i = 0; i < count && complete; ++i) {
            const CJournal::File &file = m_journal.files.at(i);
            const QString target = Absolute(file.path);
            complete = seen.at(i).fresh.kind == Kind::Missing
                           ? IsNewFile(seen.at(i).target, target, file)
                           : IsNewFile(seen.at(i).fresh, Installer::NewSideName(target), file);
        }
        if (complete) {
            m_summary = QString::fromLatin1(kCompleted).arg(count);
            if (removals > 0)
                m_summary += QString::fromLatin1(kAlsoRemoved).arg(removals);
            QString why = PlanForward(seen);
            if (why.isEmpty())
                why = PlanRemovalsForward(seenRemoved);
            return why.isEmpty() ? PlanEmptied() : why;
        }
        m_summary = QString::fromLatin1(kUndone).arg(count + removals);
        const QString why = PlanRemovalsBack(seenRemoved);
        return why.isEmpty() ? PlanBack(seen, true) : why;
    }
    case CJournal::State::Done:
        break;
    }
    m_summary = QString::fromLatin1(kDropped).arg(count + removals);
    for (int i = 0; i < count; ++i) {
        if (m_journal.files.at(i).hadOld)
            m_dropOld << i;
    }
    // What is left of the dropped files are their copies at the old side names.
    for (int i = 0; i < removals; ++i) {
        const CJournal::File &file = m_journal.removed.at(i);
        const QString old = Installer::OldSideName(Absolute(file.path));
        if (seenRemoved.at(i).old.kind == Kind::Missing)
            continue;
        if (!IsNewFile(seenRemoved.at(i).old, old, file))
            return Why(kNotTheDroppedFile, old.mid(m_appDir.size() + 1));
        m_dropRemoved << i;
    }
    return PlanEmptied();
}

// The swap is complete: each dropped file still in place is set aside, and every copy set
// aside goes with the old files. Only the very file the journal records is touched.
QString CJournalRepair::PlanRemovalsForward(const QVector<Seen> &seen)
{
    for (int i = 0; i < m_journal.removed.size(); ++i) {
        const CJournal::File &file = m_journal.removed.at(i);
        const QString target = Absolute(file.path);
        const QString old = Installer::OldSideName(target);
        const Seen &at = seen.at(i);
        if (at.target.kind == Kind::File) {
            if (at.old.kind != Kind::Missing)
                return Why(kBackAgain, file.path);
            if (!IsNewFile(at.target, target, file))
                return Why(kNotTheDroppedFile, file.path);
            m_steps.append({Step::Kind::Rename, target, old});
            m_dropRemoved << i;
        } else if (at.old.kind == Kind::File) {
            if (!IsNewFile(at.old, old, file))
                return Why(kNotTheDroppedFile, old.mid(m_appDir.size() + 1));
            m_dropRemoved << i;
        }
    }
    return {};
}

// The swap is undone: each dropped file set aside goes back, where nothing stands.
QString CJournalRepair::PlanRemovalsBack(const QVector<Seen> &seen)
{
    for (int i = m_journal.removed.size() - 1; i >= 0; --i) {
        const CJournal::File &file = m_journal.removed.at(i);
        const QString target = Absolute(file.path);
        const QString old = Installer::OldSideName(target);
        const Seen &at = seen.at(i);
        if (at.old.kind != Kind::File)
            continue;
        if (!IsNewFile(at.old, old, file))
            return Why(kNotTheDroppedFile, old.mid(m_appDir.size() + 1));
        if (at.target.kind != Kind::Missing)
            return Why(kBackAgain, file.path);
        m_steps.append({Step::Kind::Rename, old, target});
    }
    return {};
}

QString CJournalRepair::PlanForward(const QVector<Seen> &seen)
{
    for (int i = 0; i < m_journal.files.size(); ++i) {
        const CJournal::File &file = m_journal.files.at(i);
        const QString target = Absolute(file.path);
        const Seen &at = seen.at(i);
        if (file.hadOld)
            m_dropOld << i;
        if (at.fresh.kind == Kind::Missing)
            continue; // in place already
        if (at.target.kind != Kind::Missing) {
            // Only the old file the journal speaks of is set aside, and never over another.
            if (!file.hadOld || at.old.kind != Kind::Missing)
                return Why(kInTheWay, file.path);
            m_steps.append({Step::Kind::Rename, target, Installer::OldSideName(target)});
        }
        m_steps.append({Step::Kind::Rename, Installer::NewSideName(target), target});
    }
    return {};
}

QString CJournalRepair::PlanBack(const QVector<Seen> &seen, bool swapBegan)
{
    for (int i = m_journal.files.size() - 1; i >= 0; --i) {
        const CJournal::File &file = m_journal.files.at(i);
        const QString target = Absolute(file.path);
        const Seen &at = seen.at(i);
        // Before the swap began no target was touched: only the new files beside them go.
        if (swapBegan) {
            // Read only where it decides something: a digest costs a pass over the file.
            const auto targetIsNew = [&] { return IsNewFile(at.target, target, file); };
            if (file.hadOld && at.old.kind == Kind::File) {
                // The old file goes back only over the new one, or where none stands.
                if (at.target.kind != Kind::Missing && !targetIsNew())
                    return Why(kNotTheNewFile, file.path);
                m_steps.append({Step::Kind::Rename, Installer::OldSideName(target), target});
            } else if (!file.hadOld && at.fresh.kind == Kind::Missing &&
                       at.target.kind != Kind::Missing) {
                // Placed where there was none: removed only when it is the new file.
                if (!targetIsNew())
                    return Why(kNotTheNewFile, file.path);
                m_steps.append({Step::Kind::Remove, target, {}});
            }
        }
        // Our own name: a file there is the swap's, whole or cut short by the crash.
        if (at.fresh.kind == Kind::File)
            m_steps.append({Step::Kind::Remove, Installer::NewSideName(target), {}});
    }
    return PlanFolders();
}

// Folders the swap made go, last made first, when they are real folders and empty.
QString CJournalRepair::PlanFolders()
{
    for (auto folder = m_journal.folders.crbegin(); folder != m_journal.folders.crend(); ++folder) {
        QStringList found;
        const QString why = CheckFolder(*folder, &found);
        if (!why.isEmpty())
            return why;
        for (const QString &path : qAsConst(found))
            m_steps.append({Step::Kind::RemoveFolder, path, {}});
    }
    return {};
}

// Folders that held dropped files go once the swap is complete, children first, when they are
// real folders and empty.
QString CJournalRepair::PlanEmptied()
{
    for (const QString &folder : qAsConst(m_journal.emptied)) {
        const QString why = CheckFolder(folder, &m_emptied);
        if (!why.isEmpty())
            return why;
    }
    return {};
}

QString CJournalRepair::CheckFolder(const QString &folder, QStringList *into) const
{
    bool missing = false;
    const QString why = CheckParents(folder, &missing);
    if (!why.isEmpty() || missing)
        return why;
    const FileSystem::Entry entry = FileSystem::Inspect(Absolute(folder));
    switch (entry.kind) {
    case Kind::Missing:
        return {};
    case Kind::Folder:
        *into << Absolute(folder);
        return {};
    case Kind::Link:
        return Why(kIsLink, folder);
    case Kind::Unknown:
        return QString::fromLatin1(kCannotSee).arg(Native(folder), entry.error);
    case Kind::File:
    case Kind::Other:
        break;
    }
    return Why(kNotFolder, folder);
}

void CJournalRepair::RemoveEmptied() const
{
    // Only an empty folder goes; one that holds anything stays, without complaint.
    for (const QString &folder : m_emptied) {
        if (QDir().rmdir(folder))
            FileSystem::SyncFolder(FolderOf(folder));
    }
}

QString CJournalRepair::Run()
{
    for (const Step &step : qAsConst(m_steps)) {
        QString why;
        switch (step.kind) {
        case Step::Kind::Rename:
            why = FileSystem::Rename(step.from, step.to);
            break;
        case Step::Kind::Remove:
            why = FileSystem::Remove(step.from);
            break;
        case Step::Kind::RemoveFolder:
            // Only an empty folder goes; one that holds anything stays, without complaint.
            QDir().rmdir(step.from);
            break;
        }
        if (!why.isEmpty()) {
            SyncFolders();
            const QString verb = step.kind == Step::Kind::Rename ? QStringLiteral("cannot replace ")
                                                                 : QStringLiteral("cannot remove ");
            return verb +
                   QDir::toNativeSeparators(step.kind == Step::Kind::Rename ? step.to : step.from) +
                   QStringLiteral(": ") + why;
        }
    }
    SyncFolders();
    // Old files that cannot go yet (a program still running from one on Windows) stay in a
    // journal of their own; the upgrade itself is complete.
    QVector<CJournal::File> remaining;
    for (const int i : qAsConst(m_dropOld)) {
        const CJournal::File &file = m_journal.files.at(i);
        if (!FileSystem::Remove(Installer::OldSideName(Absolute(file.path))).isEmpty())
            remaining << file;
    }
    QVector<CJournal::File> remainingRemoved;
    for (const int i : qAsConst(m_dropRemoved)) {
        const CJournal::File &file = m_journal.removed.at(i);
        if (!FileSystem::Remove(Installer::OldSideName(Absolute(file.path))).isEmpty())
            remainingRemoved << file;
    }
    RemoveEmptied();
    if (remaining.isEmpty() && remainingRemoved.isEmpty())
        return CJournal::Remove(m_appDir);
    CJournal done;
    done.state = CJournal::State::Done;
    done.files = remaining;
    done.removed = remainingRemoved;
    done.emptied = m_journal.emptied;
    return done.Save(m_appDir);
}

void CJournalRepair::SyncFolders() const
{
    QSet<QString> folders;
    for (const Step &step : m_steps)
        folders.insert(FolderOf(step.kind == Step::Kind::Rename ? step.to : step.from));
    for (const QString &folder : qAsConst(folders))
        FileSystem::SyncFolder(folder);
    FileSystem::SyncFolder(m_appDir);
}
