#include "upgrade/Installer.h"

// Placeholder bodies until the installer lands.
namespace Installer {
Result Install(const QString &, const QString &)
{
    return {false, QStringLiteral("not built yet"), {}};
}
void RecordLeftovers(const QString &, const QStringList &) {}
void RemoveLeftovers(const QString &) {}
} // namespace Installer
