#include "upgrade/FollowUp.h"

#include <QProcess>
#include <QStringList>

namespace FollowUp {

QString Start(const QString &command)
{
    QStringList words = QProcess::splitCommand(command);
    const QString program = words.isEmpty() ? QString() : words.takeFirst();
    if (program.isEmpty() || !QProcess::startDetached(program, words))
        return QStringLiteral("Cannot start %1").arg(command);
    return {};
}

} // namespace FollowUp
