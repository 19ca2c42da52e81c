#pragma once

#include "app/CWriterMode.h"
#include "base/CMode.h"
#include "upgrade/Installer.h"

#include <QObject>
#include <QString>
#include <QStringList>

struct CommandLine;
class MainWindow;

// Runs the mode chosen on the command line (the online upgrade, --verify, a key, one of the
// release writers) and shows in the window what it reports. The work itself is the modes'.
class CMainApp final : public QObject
{
    Q_OBJECT

public:
    explicit CMainApp(MainWindow *window);
    ~CMainApp() override;
    Q_DISABLE_COPY(CMainApp)

    // The two positional arguments: a folder and a ".txt" or ".iss" output, or a list URL and
    // the program to start after the upgrade.
    void Start(const QString &first, const QString &second);
    // Start, or one of the publisher's options.
    void Run(const CommandLine &line);

    static QStringList ListFiles(const QString &folder, const QString &nameFilter);
    bool WriteListFile(const QString &folder, const QString &outputPath);
    bool WriteIssFile(const QString &folder, const QString &outputPath);

    // The staging folder in the installation, removed and, unless removeOnly, made anew:
    // empty and private to this user. False when that failed.
    bool PrepareTempDir(bool removeOnly);
    QString StagingDir() const;
    // Puts the staged tree in place over target, all or nothing.
    Installer::Result CopyDir(QString source, QString target);
    // Starts the follow-up program and closes the window.
    void RunAndClose();

    // The mode's exit code (base/ExitCode.h); 0 until it has ended.
    int ExitCode() const { return m_exitCode; }
    // Ctrl-C or SIGTERM: a running mode stops and logs why, and the program ends with
    // exitCode; after the mode's end the window just closes and its exit code stands.
    void Interrupt(int exitCode);
    // Where nobody can close the window (offscreen), close it wherever it would wait for the user.
    void SetEndsByItself(bool on) { m_endsByItself = on; }

private:
    // The window shows what the mode reports; its end ends the program or waits for the user.
    void Attach(CMode *mode);
    bool Write(CWriterMode::Output output, const QString &folder, const QString &outputPath);
    void ModeEnded(int exitCode, CMode::End end);
    void Fail(const QString &line);
    void CloseWindow();

    MainWindow *m_window = nullptr;
    QString m_appDir;
    QString m_tempDir;
    QString m_runAfter;
    ReleaseTools::WriteOptions m_writeOptions; // of the command line, for the writers
    int m_stallMs = 0;
    bool m_startAnyway = false;
    CMode *m_mode = nullptr; // the running mode, until it has ended
    QString m_keysFile;      // --keys
    int m_exitCode = 0;
    bool m_endsByItself = false;
};
