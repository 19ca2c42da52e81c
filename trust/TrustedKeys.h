#pragma once

#include "trust/Ed25519Key.h"

#include <QString>

#include <vector>

// The publisher's public keys an installation trusts: the PEM file beside the program's own
// file, named after it ("Tarvonix.pub" for Tarvonix and Tarvonix.exe). The program's file is
// the one the system runs, links resolved (Linux: /proc/self/exe; Windows: the module's
// path), never the name it was started by: a link or an argv[0] of another name finds the
// same keys. A copy of the program under another name is another program, with its own file.
namespace TrustedKeys {

// The program's own file, links resolved; empty (and *error set) when the system cannot say.
QString ProgramFile(QString *error);

struct Found
{
    QString path; // the key file looked for, native separators; empty when no path is known
    bool exists = false;
    std::vector<CEd25519Key> keys;
    QString why; // why there are no usable keys although there should be: the upgrade stops
};

Found Load();

// One line for the log and --version: "Trusted keys: <path> (2 keys)", or why there are none.
QString Describe(const Found &found);

} // namespace TrustedKeys
