#pragma once

#include "trust/Ed25519Key.h"

#include <QString>
#include <QStringList>

#include <vector>

// The publisher's public keys an upgrade trusts (PEM, one key after the other), from the first
// of these places where a file stands, and from no other:
//   1. the file the application names with --keys;
//   2. ".tarvonix-keys" in the installation, which a signed release may install and replace;
//   3. beside the program's own file, named after it ("Tarvonix.pub" for Tarvonix and
//      Tarvonix.exe): the file the system runs, links resolved (Linux: /proc/self/exe;
//      Windows: the module's path), never the name it was started by.
// The places are never merged: an application's own keys are all it trusts, whatever a shared
// updater finds beside itself. Keys are read once, before the list is fetched, so a key file
// that a release brings counts from the next run on, after the release that carried it was
// proved by the keys trusted before.
namespace TrustedKeys {

// The installation's key file, at the top of the installation.
constexpr auto kInstallationFile = ".tarvonix-keys";
// Far more than any set of PEM public keys; a larger file is not read.
constexpr qint64 kMaxFileBytes = 1024 * 1024;

// True when a list's relative path names the installation's key file.
bool IsInstallationFile(const QString &relativePath);

// The program's own file, links resolved; empty (and *error set) when the system cannot say.
QString ProgramFile(QString *error);

struct Found
{
    QString path; // the key file used, native separators; empty when there is none
    // Where keys were looked for, native separators: the line that says there are none.
    QStringList lookedFor;
    bool exists = false;
    std::vector<CEd25519Key> keys;
    QString why; // why there are no usable keys although there should be: the upgrade stops
};

// commandLine: the file --keys named (relative to the current folder), empty when none;
// appDir: the installation.
Found Load(const QString &commandLine, const QString &appDir);

// One line for the log and --version: "Trusted keys: <path> (2 keys)", or why there are none.
QString Describe(const Found &found);
// "<a> and <b> not found": where keys were looked for, for the lines that say there are none.
QString NotFound(const Found &found);

} // namespace TrustedKeys
