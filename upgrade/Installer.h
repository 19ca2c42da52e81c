#pragma once

#include "upgrade/Journal.h"

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QStringList>
#include <QVector>

// Puts a staged tree in place over the installation, all or nothing, also across a crash or a
// power cut: the plan is journaled in the installation, every new file is on the disk before
// the first old one is touched, and the next start finishes or undoes a swap that was cut off.
namespace Installer {

struct Result
{
    bool ok = true;
    QString error;       // for the user: what failed, on which path, why
    QStringList removed; // the dropped files removed, relative paths
    QStringList kept;    // a line for each dropped file left where it is, and why
};

// Moves every staged file (hidden ones too) beside its target, then swaps each old file for
// its new one. A replaced file keeps its permissions (on Windows its read-only and hidden
// attributes); a new file gets the default ones. On a failure everything done so far is
// undone. digests: the SHA-256 of staged files by relative path, where the list gave one, so
// that a swap cut off can be checked before it is finished. removals: files the release
// dropped, with their size and SHA-256 as installed; in the same swap each one still exactly
// so is set aside and removed once every new file is in place, and the folders it leaves
// empty go too. Any other one stays, with a line in kept.
Result Install(const QString &stagingDir, const QString &appDir,
               const QHash<QString, QByteArray> &digests = {},
               const QVector<CJournal::File> &removals = {});

struct Recovery
{
    bool ok = true;
    QString error;    // why the installation could not be repaired
    QString repaired; // one line for the log; empty when there was nothing to repair
};

// Finishes a swap cut off in appDir when every new file is there and checks out, and undoes it
// otherwise; then removes every file the swap left, and only those. A journal that names
// anything the swap cannot have made is damaged: nothing is touched, and the error says how
// to check the installation against listUrl and remove the journal.
Recovery Recover(const QString &appDir, const QString &listUrl = QString());

// Names beside a target: where its new content waits, and where its old file is set aside.
// Both begin with ".tarvonix", as everything of the updater's own in an installation does.
QString NewSideName(const QString &target);
QString OldSideName(const QString &target);

// True when a part of the relative path names a file of the updater's own (".tarvonix…"):
// no list entry may overwrite one. The installation's key file at the top is the publisher's.
bool IsOwnName(const QString &relativePath);
// True when an upgrade or a check passes over a list's entry: a file of the updater's own, or
// the installation's key file in a list that no trusted key proved (keys never come from an
// unproved server).
bool PassedOver(const QString &relativePath, bool signedList);

} // namespace Installer
