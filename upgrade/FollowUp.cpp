#include "upgrade/FollowUp.h"

#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QStringList>

namespace FollowUp {

namespace {

// Why program cannot be started, where that can be told before trying; empty otherwise. The
// system's own start gives no reason, and a user needs one.
QString WhyNotStartable(const QString &program)
{
    const bool hasFolder = program.contains(QLatin1Char('/'))
#ifdef Q_OS_WIN
                           || program.contains(QLatin1Char('\\'))
#endif
        ;
    if (!hasFolder) {
#ifdef Q_OS_WIN
        // Windows also looks in the executable's and the system's folders: it decides itself.
        return {};
#else
        return QStandardPaths::findExecutable(program).isEmpty()
                   ? QStringLiteral("not found in the folders of PATH")
                   : QString();
#endif
    }
    const QFileInfo info(program);
    if (!info.exists())
        return QStringLiteral("no such file");
    if (info.isDir())
        return QStringLiteral("it is a folder");
#ifndef Q_OS_WIN
    if (!info.isExecutable())
        return QStringLiteral("it is not executable");
#endif
    return {};
}

} // namespace

QString Start(const QString &command)
{
    QStringList words = QProcess::splitCommand(command);
    const QString program = words.isEmpty() ? QString() : words.takeFirst();
    QString why = program.isEmpty() ? QStringLiteral("no program named") : WhyNotStartable(program);
    if (why.isEmpty() && !QProcess::startDetached(program, words))
        why = QStringLiteral("the system could not start it");
    if (why.isEmpty())
        return {};
    return QStringLiteral("Cannot start %1: %2").arg(command, why);
}

} // namespace FollowUp
