#include "app/Program.h"

#include "app/BufferedLog.h"
#include "app/CMainApp.h"
#include "app/CommandLine.h"
#include "app/MainWindow.h"
#include "app/Usage.h"

#include <QApplication>
#include <QTimer>

#include <cstring>

namespace {

constexpr int kLogFlushMs = 50;

bool PlatformChosen(int argc, char **argv)
{
    if (!qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        return true;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-platform") == 0 || std::strcmp(argv[i], "--platform") == 0)
            return true;
    }
    return false;
}

bool DisplayAvailable()
{
    return !qEnvironmentVariableIsEmpty("DISPLAY") ||
           !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
}

QStringList Arguments(int argc, char **argv)
{
#ifdef Q_OS_WIN
    Q_UNUSED(argc)
    Q_UNUSED(argv)
    // argv is in the ANSI code page on Windows; the wide command line keeps every character.
    return QCoreApplication::arguments();
#else
    // The toolkit has taken its own options out of argv by now.
    QStringList args;
    for (int i = 0; i < argc; ++i)
        args.append(QString::fromUtf8(argv[i]));
    return args;
#endif
}

} // namespace

int RunProgram(int argc, char *argv[])
{
#ifndef Q_OS_WIN
    // A build server has no display: the writers must still run there.
    if (!DisplayAvailable() && !PlatformChosen(argc, argv))
        qputenv("QT_QPA_PLATFORM", "offscreen");
#endif

    BufferedLog::Install();
    QApplication app(argc, argv);
    // Help, versions and usage errors end here, before a window or a mode.
    const CommandLine line = CommandLine::Parse(Arguments(argc, argv));
    if (const std::optional<int> exitCode = Usage::HandleBeforeWindow(line))
        return *exitCode;
    // What is logged shows within a moment, also while the window waits for the user.
    QTimer logFlush;
    QObject::connect(&logFlush, &QTimer::timeout, &BufferedLog::Flush);
    logFlush.start(kLogFlushMs);
    MainWindow window(nullptr);
    window.show();

    // Nobody can close an offscreen window, so a mode that would wait for the user ends by itself.
    const bool offscreen = QGuiApplication::platformName() == QLatin1String("offscreen");
    window.App()->SetEndsByItself(offscreen);

    if (argc > 1) {
        window.App()->Run(line);
    } else if (offscreen) {
        QTimer::singleShot(0, &window, &QWidget::close);
    }

    const int loopResult = QApplication::exec();
    BufferedLog::Flush();
    return loopResult != 0 ? loopResult : window.ExitCode();
}
