#pragma once

#include <QString>
#include <QStringList>

// Puts a staged tree in place over the installation, all or nothing.
namespace Installer {

struct Result
{
    bool ok = true;
    QString error;         // for the user: what failed, on which path, why
    QStringList leftovers; // old files set aside that could not be removed
};

// Copies every staged file (hidden entries excepted) to a temporary name beside its target,
// then moves each old file aside and the new one into place; on any failure everything done
// so far is undone and the installation is as it was.
Result Install(const QString &stagingDir, const QString &appDir);

// Old files that an earlier install could not remove are recorded here and removed next time.
void RecordLeftovers(const QString &recordPath, const QStringList &paths);
void RemoveLeftovers(const QString &recordPath);

// Names beside a target: where its new content waits, and where its old file is set aside.
// Both are hidden on Linux and carry a marker that nothing else uses.
QString NewSideName(const QString &target);
QString OldSideName(const QString &target);
// True only for an absolute path whose file name is an old side name; nothing else may be
// removed on the word of a leftover record.
bool IsOldSideName(const QString &path);

} // namespace Installer
