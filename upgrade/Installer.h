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

} // namespace Installer
