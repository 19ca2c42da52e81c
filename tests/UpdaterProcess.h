#pragma once

// The built program run as a user runs it: a process with its own installation folder (the
// current directory) and temporary folder, waited for with the event loop running so that the
// test's own servers keep answering.

#include "TestFiles.h"

#include <QDir>
#include <QEventLoop>
#include <QProcess>
#include <QTimer>

// What a program's file name ends in: a copy of the program is named with it.
#ifdef Q_OS_WIN
constexpr auto kExeSuffix = ".exe";
#else
constexpr auto kExeSuffix = "";
#endif

struct Run
{
    bool finished = false;
    bool crashed = false;
    int exitCode = -1;
    QString log;
};

class Updater
{
public:
    Updater(const QString &installDir, const QString &tmpDir)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_QPA_PLATFORM", "offscreen");
        // Retries of a refused or cut transfer wait milliseconds here, not seconds.
        env.insert("TARVONIX_TEST_RETRY_UNIT_MS", "1");
        for (const QByteArray &name : TempFolderVariables())
            env.insert(QString::fromLatin1(name), QDir::toNativeSeparators(tmpDir));
        m_process.setProcessEnvironment(env);
        m_process.setWorkingDirectory(installDir);
    }

    void Start(const QStringList &args, const QString &program = TARVONIX_EXE)
    {
        m_process.start(program, args);
    }

    void SetEnvironment(const QString &name, const QString &value)
    {
        QProcessEnvironment env = m_process.processEnvironment();
        env.insert(name, value);
        m_process.setProcessEnvironment(env);
    }

    Run Wait(int timeoutMs = 60000)
    {
        if (m_process.state() != QProcess::NotRunning) {
            QEventLoop loop;
            QObject::connect(&m_process,
                             QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), &loop,
                             &QEventLoop::quit);
            QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
            loop.exec();
        }
        Run run;
        run.finished = m_process.state() == QProcess::NotRunning &&
                       m_process.exitStatus() == QProcess::NormalExit;
        run.crashed = m_process.state() == QProcess::NotRunning &&
                      m_process.exitStatus() == QProcess::CrashExit;
        if (!run.finished)
            m_process.kill();
        m_process.waitForFinished(5000);
        run.exitCode = m_process.exitCode();
        // Text written to stderr on Windows ends its lines with CR LF.
        run.log = QString::fromUtf8(m_process.readAllStandardError()).remove(QLatin1Char('\r'));
        return run;
    }

    bool Running() const { return m_process.state() != QProcess::NotRunning; }
    qint64 Pid() const { return m_process.processId(); }
    // Ends the process at once, as a crash would: SIGKILL (TerminateProcess on Windows).
    void Kill() { m_process.kill(); }
    QByteArray StandardOutput() { return m_process.readAllStandardOutput(); }

private:
    QProcess m_process;
};

inline Run RunUpdater(const QString &installDir, const QString &tmpDir, const QStringList &args,
                      const QString &program = TARVONIX_EXE)
{
    Updater updater(installDir, tmpDir);
    updater.Start(args, program);
    return updater.Wait();
}
