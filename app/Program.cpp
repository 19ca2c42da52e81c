#include "app/Program.h"

#include "app/BufferedLog.h"
#include "app/CInterruptWatch.h"
#include "app/CMainApp.h"
#include "app/CommandLine.h"
#include "app/MainWindow.h"
#include "app/Usage.h"
#include "base/Log.h"
#include "net/UrlText.h"
#include "trust/TrustedKeys.h"
#include "upgrade/Mode.h"

#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QTimer>

#include <cstring>
#include <memory>

namespace {

constexpr auto kLogFileName = ".tarvonix-log";

// The command line as the log shows it: quoted where a word holds a blank or a quote, and
// without the password of a URL.
QString Shown(const QStringList &arguments)
{
    QStringList words;
    for (const QString &argument : arguments) {
        QString word = Log::Printable(UrlText::WithoutPassword(argument));
        if (word.isEmpty() || word.contains(QLatin1Char(' ')) || word.contains(QLatin1Char('"')))
            word = QLatin1Char('"') + word.replace(QLatin1Char('"'), QLatin1String("\\\"")) +
                   QLatin1Char('"');
        words << word;
    }
    return words.join(QLatin1Char(' '));
}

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

// An upgrade or a check: it works on the installation, logs into it and stops in order on
// Ctrl-C. The writers and the key maker do neither.
bool WorksOnInstallation(const CommandLine &line)
{
    const bool upgrade = line.kind == CommandLine::Kind::Positional && !line.first.isEmpty() &&
                         Mode::Select(line.first, line.second) == Mode::Kind::Upgrade;
    return upgrade || line.kind == CommandLine::Kind::Verify;
}

// An upgrade and a check also log into the installation, where support staff find it (on
// Windows the program has no console to show its stderr).
void OpenInstallationLog(const CommandLine &line, const QStringList &arguments)
{
    if (!WorksOnInstallation(line))
        return;
    const QString path = QDir::currentPath() + QLatin1Char('/') + QLatin1String(kLogFileName);
    const QString header = QStringLiteral("%1 Tarvonix %2: %3")
                               .arg(QDateTime::currentDateTimeUtc().toString(Qt::ISODate),
                                    QLatin1String(TARVONIX_VERSION), Shown(arguments));
    const QString why = BufferedLog::OpenFile(path, header, line.verbose);
    if (!why.isEmpty())
        Log::Line(QStringLiteral("Cannot write the log file %1: %2")
                      .arg(QDir::toNativeSeparators(path), why));
    // Right under the header: which keys this run trusts, whatever name started it.
    Log::Line(TrustedKeys::Describe(TrustedKeys::Load(line.keysFile, QDir::currentPath())));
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
    const QStringList arguments = Arguments(argc, argv);
    const CommandLine line = CommandLine::Parse(arguments);
    if (const std::optional<int> exitCode = Usage::HandleBeforeWindow(line))
        return *exitCode;
    OpenInstallationLog(line, arguments);
    // What is logged shows within a moment, also while the window waits for the user.
    QTimer logFlush;
    QObject::connect(&logFlush, &QTimer::timeout, &BufferedLog::Flush);
    logFlush.start(kLogFlushMs);
    MainWindow window(nullptr);
    window.show();

    // Nobody can close an offscreen window, so a mode that would wait for the user ends by itself.
    const bool offscreen = QGuiApplication::platformName() == QLatin1String("offscreen");
    window.App()->SetEndsByItself(offscreen);

    // Only where the run has a log to finish and a lock to let go: Ctrl-C ends a writer at once.
    std::unique_ptr<CInterruptWatch> interrupts;
    if (WorksOnInstallation(line)) {
        interrupts = std::make_unique<CInterruptWatch>();
        QObject::connect(interrupts.get(), &CInterruptWatch::Interrupted, window.App(),
                         &CMainApp::Interrupt);
    }

    if (argc > 1) {
        window.App()->Run(line);
    } else if (offscreen) {
        QTimer::singleShot(0, &window, &QWidget::close);
    }

    const int loopResult = QApplication::exec();
    BufferedLog::CloseFile();
    return loopResult != 0 ? loopResult : window.ExitCode();
}
