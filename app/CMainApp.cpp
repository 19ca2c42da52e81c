/*
 * Turns a parsed command line into one mode object, connects that mode to the window and starts
 * it. Run stores the shared options first, then picks the mode; positional arguments go on through
 * Start, which chooses between a list writer and the upgrade. Modes report by signals: their lines
 * and progress go straight to the window, while their end comes back to ModeEnded, which keeps the
 * exit code and may close the window. Errors found before a mode exists go through Fail instead.
 */
#include "app/CMainApp.h"

#include "app/CKeyMode.h"
#include "app/CSignMode.h"
#include "app/CWriterMode.h"
#include "app/CommandLine.h"
#include "app/MainWindow.h"
#include "base/Log.h"
#include "tools/ReleaseTools.h"
#include "upgrade/CUpgrade.h"
#include "upgrade/CVerify.h"
#include "upgrade/FollowUp.h"
#include "upgrade/Mode.h"
#include "upgrade/StagingFolder.h"

#include <QDir>
#include <QTimer>

// The installation is the folder that is current when this object is built; a later change of
// working directory does not move it.
CMainApp::CMainApp(MainWindow *window)
    : QObject(window), m_window(window), m_appDir(QDir::currentPath())
{
}

CMainApp::~CMainApp() = default;

// Must come before the mode is started: a mode such as CKeyMode emits Ended from within its Run,
// and without these connections the exit code and the close would be lost.
void CMainApp::Attach(CMode *mode)
{
    m_mode = mode;
    connect(mode, &CMode::Info, m_window, &MainWindow::AddInfo);
    connect(mode, &CMode::Progress, m_window, &MainWindow::SetProgress);
    connect(mode, &CMode::FileProgress, m_window, &MainWindow::SetFileProgress);
    connect(mode, &CMode::Stopped, m_window, &MainWindow::ShowStopped);
    connect(mode, &CMode::Ended, this, &CMainApp::ModeEnded);
}

void CMainApp::Run(const CommandLine &line)
{
    // Seconds become milliseconds, so 30 gives 30000. An absent value and 0 both give 0, for which
    // SetStallTimeout is not called and the mode keeps its own setting.
    m_stallMs = line.stallSeconds ? *line.stallSeconds * 1000 : 0;
    m_startAnyway = line.startAnyway;
    m_keysFile = line.keysFile;
    m_writeOptions.releaseVersion = line.releaseVersion;
    m_writeOptions.allFiles = line.allFiles;
    m_writeOptions.previous = line.previous;
    switch (line.kind) {
    case CommandLine::Kind::Positional:
        if (line.error.isEmpty())
            Start(line.first, line.second);
        else
            Fail(line.error);
        return;
    case CommandLine::Kind::GenerateKey: {
        auto *key = new CKeyMode(this);
        Attach(key);
        key->Run(line.keyName);
        return;
    }
    case CommandLine::Kind::WriteHashedList: {
        auto *writer = new CWriterMode(this);
        Attach(writer);
        writer->Run(CWriterMode::Output::HashedList, line.first, line.second, m_writeOptions);
        return;
    }
    case CommandLine::Kind::WriteSignedList: {
        auto *sign = new CSignMode(this);
        Attach(sign);
        sign->Run(line);
        return;
    }
    case CommandLine::Kind::Verify: {
        auto *verify = new CVerify(m_appDir, this);
        Attach(verify);
        if (m_stallMs > 0)
            verify->SetStallTimeout(m_stallMs);
        verify->SetKeysFile(m_keysFile);
        verify->Start(line.first);
        return;
    }
    }
}

void CMainApp::Start(const QString &first, const QString &second)
{
    switch (Mode::Select(first, second)) {
    case Mode::Kind::WriteList:
        WriteListFile(first, second);
        return;
    case Mode::Kind::WriteIss:
        WriteIssFile(first, second);
        return;
    case Mode::Kind::Upgrade:
        break;
    }
    // Kept for RunAndClose, which takes no argument of its own.
    m_runAfter = second;
    auto *upgrade = new CUpgrade(m_appDir, this);
    Attach(upgrade);
    if (m_stallMs > 0)
        upgrade->SetStallTimeout(m_stallMs);
    upgrade->SetStartAnyway(m_startAnyway);
    upgrade->SetKeysFile(m_keysFile);
    upgrade->Start(first, second);
}

QStringList CMainApp::ListFiles(const QString &folder, const QString &nameFilter)
{
    return ReleaseTools::ListFiles(folder, nameFilter);
}

bool CMainApp::WriteListFile(const QString &folder, const QString &outputPath)
{
    return Write(CWriterMode::Output::List, folder, outputPath);
}

bool CMainApp::WriteIssFile(const QString &folder, const QString &outputPath)
{
    return Write(CWriterMode::Output::Iss, folder, outputPath);
}

bool CMainApp::Write(CWriterMode::Output output, const QString &folder, const QString &outputPath)
{
    auto *writer = new CWriterMode(this);
    Attach(writer);
    return writer->Run(output, folder, outputPath, m_writeOptions);
}

QString CMainApp::StagingDir() const
{
    return StagingFolder::Path(m_appDir);
}

bool CMainApp::PrepareTempDir(bool removeOnly)
{
    m_tempDir = StagingDir();
    // Prepare answers with a reason on failure, so an empty string means success.
    return StagingFolder::Prepare(m_tempDir, removeOnly).isEmpty();
}

Installer::Result CMainApp::CopyDir(QString source, QString target)
{
    return Installer::Install(source, target);
}

void CMainApp::RunAndClose()
{
    const QString cannotStart = FollowUp::Start(m_runAfter);
    if (!cannotStart.isEmpty()) {
        Fail(cannotStart);
        return;
    }
    CloseWindow();
}

void CMainApp::ModeEnded(int exitCode, CMode::End end)
{
    // With no running mode left, a later Interrupt only closes the window and this exit code
    // stands.
    m_mode = nullptr;
    m_exitCode = exitCode;
    // Nobody can close an offscreen window: a mode that would wait for the user ends there.
    if (end == CMode::End::Close || m_endsByItself)
        CloseWindow();
}

void CMainApp::Interrupt(int exitCode)
{
    if (m_mode != nullptr) {
        const QString line = m_mode->Interrupt();
        m_mode = nullptr;
        if (!line.isEmpty()) {
            m_window->AddInfo(line);
            Log::Line(line);
        }
        // Set after the mode's own Interrupt, so that it also replaces a code ModeEnded may have
        // stored during that call.
        m_exitCode = exitCode;
    }
    CloseWindow();
}

// For failures outside a mode: the window closes whatever m_endsByItself says, so the line is
// logged as well as shown.
void CMainApp::Fail(const QString &line)
{
    m_window->AddInfo(line);
    Log::Line(line);
    m_exitCode = ExitCode::kStopped;
    CloseWindow();
}

void CMainApp::CloseWindow()
{
    // Also when the mode ended before the event loop runs: the close must reach a running loop
    // for the program to end.
    QTimer::singleShot(0, m_window, &QWidget::close);
}
