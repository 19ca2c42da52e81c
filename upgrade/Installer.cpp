/*
 * Swaps a staged tree into an installation and repairs a swap that was cut off. Install drives
 * CSwap in a fixed order, Plan, Stage, Place and DropOldFiles, and calls Back when Stage or Place
 * fails. Recover loads the journal, has CJournalRepair check it, and runs the repair only if the
 * check raises no objection. The name functions build the side names and recognise the updater's
 * own.
 */
#include "upgrade/Installer.h"

#include "base/FileSystem.h"
#include "trust/Sha256.h"
#include "trust/TrustedKeys.h"
#include "upgrade/CSwap.h"
#include "upgrade/Journal.h"
#include "upgrade/JournalRepair.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QSet>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <system_error>

#ifdef Q_OS_WIN
#include <qt_windows.h>
#endif

namespace fs = std::filesystem;

namespace Installer {
namespace {

// Also begins the two prefixes below, so the one test in IsOwnName covers both side names.
constexpr auto kOwnPrefix = ".tarvonix";
constexpr auto kNewPrefix = ".tarvonix-new.";
constexpr auto kOldPrefix = ".tarvonix-old.";
constexpr QChar kSeparator = QLatin1Char('/');

constexpr auto kCannotRepair = "the interrupted upgrade recorded in %1 cannot be repaired: %2";
constexpr auto kWayOut = "; check the installation with --verify %1, then delete %2";
constexpr auto kListUrl = "<list URL>";

QString SideName(const QString &target, const char *prefix)
{
    const QString path = QDir::fromNativeSeparators(target);
    // Without a slash this is 0. "a/b.dll" becomes "a/.tarvonix-new.b.dll", so the side file is in
    // its target's folder.
    const int nameStart = path.lastIndexOf(kSeparator) + 1;
    return path.left(nameStart) + QLatin1String(prefix) + path.mid(nameStart);
}

} // namespace

QString NewSideName(const QString &target)
{
    return SideName(target, kNewPrefix);
}

QString OldSideName(const QString &target)
{
    return SideName(target, kOldPrefix);
}

bool IsOwnName(const QString &relativePath)
{
    // The application's keys are the publisher's, carried by a release like any other file;
    // only that one name at the top.
    if (TrustedKeys::IsInstallationFile(relativePath))
        return false;
    const QLatin1String prefix(kOwnPrefix);
    int start = 0;
    // Each part is tested, split at either separator, so a file inside a folder with such a name
    // is caught too: "data/.tarvonix-x/f" matches at its second part.
    while (start <= relativePath.size()) {
        int end = start;
        while (end < relativePath.size() && relativePath.at(end) != kSeparator &&
               relativePath.at(end) != QLatin1Char('\\'))
            ++end;
#ifdef Q_OS_WIN
        const Qt::CaseSensitivity letterCase = Qt::CaseInsensitive; // as Windows finds names
#else
        const Qt::CaseSensitivity letterCase = Qt::CaseSensitive;
#endif
        if (relativePath.midRef(start, end - start).startsWith(prefix, letterCase))
            return true;
        start = end + 1;
    }
    return false;
}

bool PassedOver(const QString &relativePath, bool signedList)
{
    // IsOwnName lets the key file through, so an unsigned list needs the second test.
    return IsOwnName(relativePath) ||
           (!signedList && TrustedKeys::IsInstallationFile(relativePath));
}

Result Install(const QString &stagingDir, const QString &appDir,
               const QHash<QString, QByteArray> &digests, const QVector<CJournal::File> &removals)
{
    Result result;
    // Nothing staged and nothing to remove is a success, even if appDir does not exist.
    if (!QDir(stagingDir).exists() && removals.isEmpty())
        return result;

    // Absolute, so that errors and the journal name the full path.
    const QString target = QDir(appDir).absolutePath();
    if (!QFileInfo(target).isDir()) {
        result.ok = false;
        result.error = QStringLiteral("cannot install into ") + QDir::toNativeSeparators(target) +
                       QStringLiteral(": the folder does not exist");
        return result;
    }
    CSwap swap(target);
    const bool planned = swap.Plan(stagingDir, digests, removals);
    // Taken before the early return, so the lines about files left in place reach the caller even
    // when nothing is swapped.
    result.kept = swap.Kept();
    if (!planned) {
        // Plan also returns false when there is no error; only the error text tells a failure
        // apart.
        result.ok = swap.Error().isEmpty();
        result.error = swap.Error();
        return result;
    }
    if (!swap.Stage() || !swap.Place()) {
        result.ok = false;
        // Read before Back runs, so the reason for the failure comes first and whatever could not
        // be undone follows it.
        result.error = swap.Error();
        if (!swap.Back())
            result.error += QStringLiteral("; the installation may be incomplete: ") +
                            swap.UndoFailures().join(QStringLiteral("; "));
        return result;
    }
    // Old files go only after Place has succeeded; up to then Back may have to restore them.
    swap.DropOldFiles();
    result.removed = swap.Removed();
    return result;
}

Recovery Recover(const QString &appDir, const QString &listUrl)
{
    Recovery recovery;
    const QString target = QDir(appDir).absolutePath();
    CJournal::RemoveUnfinished(target);
    const CJournal::Loaded loaded = CJournal::Load(target);
    if (!loaded.found)
        return recovery;
    const QString journalPath =
        QDir::toNativeSeparators(target + kSeparator + QLatin1String(CJournal::kFileName));
    QString why = loaded.why;
    std::optional<CJournalRepair> repair;
    if (loaded.journal) {
        repair.emplace(target, *loaded.journal);
        why = repair->Check();
    }
    recovery.ok = why.isEmpty();
    if (!recovery.ok) {
        // Nothing was touched: the user checks the installation, then removes the journal.
        recovery.error = QString::fromLatin1(kCannotRepair).arg(journalPath, why) +
                         QString::fromLatin1(kWayOut).arg(
                             listUrl.isEmpty() ? QLatin1String(kListUrl) : listUrl, journalPath);
        return recovery;
    }
    // Relies on Load giving a reason whenever it finds a journal file but returns no journal:
    // repair is unset then, and only a non-empty why returns above.
    why = repair->Run();
    recovery.ok = why.isEmpty();
    if (recovery.ok)
        recovery.repaired = repair->Summary();
    else
        recovery.error = QString::fromLatin1(kCannotRepair).arg(journalPath, why);
    return recovery;
}

} // namespace Installer
