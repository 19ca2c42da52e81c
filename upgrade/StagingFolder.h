#pragma once

#include <QString>

// The folder the new files are fetched into: hidden in the installation, on its file system,
// so that the swap is renames only.
namespace StagingFolder {

constexpr auto kName = ".tarvonix-staging";

QString Path(const QString &appDir);

// Removes the folder and, unless removeOnly, makes it anew: empty and private to this user.
// Empty, or why that failed.
QString Prepare(const QString &folder, bool removeOnly);

// An earlier run's folder is used again only when nobody else could have put files into it.
bool IsOurs(const QString &folder);

} // namespace StagingFolder
