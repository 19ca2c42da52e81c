#include "app/MainWindow.h"

#include "app/CMainApp.h"
#include "app/CWrappedLines.h"
#include "app/MainWindowForm.h"
#include "base/Log.h"

#include <QListWidget>
#include <QProgressBar>
#include <QTimer>

namespace {
constexpr auto kProgramName = "Tarvonix";
constexpr auto kVersion = "1.04";
} // namespace

MainWindow::MainWindow(QWidget *parent) : QMainWindow(parent), m_ui(new MainWindowForm)
{
    m_ui->setupUi(this);
    setWindowFlags(Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
    setWindowTitle(
        QStringLiteral("%1 %2").arg(QLatin1String(kProgramName), QLatin1String(kVersion)));
    m_ui->m_progressBar->setValue(0);
    m_ui->m_progressBarFile->setValue(0);
    m_lines = new CWrappedLines(m_ui->m_listWidgetInfo);
    m_infoTimer = new QTimer(this);
    m_infoTimer->setSingleShot(true);
    m_infoTimer->setInterval(kInfoIntervalMs);
    connect(m_infoTimer, &QTimer::timeout, this, &MainWindow::FlushInfo);
    m_app = new CMainApp(this);
}

MainWindow::~MainWindow()
{
    delete m_ui;
}

void MainWindow::Start(const QString &first, const QString &second)
{
    m_app->Start(first, second);
}

void MainWindow::AddInfo(const QString &text)
{
    if (text.isEmpty()) {
        m_pendingInfo.clear();
        m_infoTimer->stop();
        m_ui->m_listWidgetInfo->clear();
        m_ui->m_listWidgetInfo->setCurrentRow(-1);
        return;
    }
    // A name from a list or a server must not break the line.
    m_pendingInfo << Log::Printable(text);
    if (!m_infoTimer->isActive())
        m_infoTimer->start();
}

void MainWindow::FlushInfo()
{
    m_infoTimer->stop();
    if (m_pendingInfo.isEmpty())
        return;
    QListWidget *list = m_ui->m_listWidgetInfo;
    m_lines->Append(m_pendingInfo);
    m_pendingInfo.clear();
    // The newest line becomes the current one, selected and scrolled into view.
    list->setCurrentRow(list->count() - 1);
}

void MainWindow::SetProgress(int value, int maximum)
{
    if (m_stopped)
        return;
    if (maximum != 0)
        m_ui->m_progressBar->setMaximum(maximum);
    m_ui->m_progressBar->setValue(value);
}

void MainWindow::SetFileProgress(int value, int maximum)
{
    if (m_stopped)
        return;
    if (maximum != 0)
        m_ui->m_progressBarFile->setMaximum(maximum);
    m_ui->m_progressBarFile->setValue(value);
}

void MainWindow::ShowStopped()
{
    FlushInfo();
    m_stopped = true;
    // Nothing was installed, whatever share of the list had been dealt with: both bars go
    // back to empty (a full bar, or one whose range collapsed, would read 100 %), and the
    // overall bar says why.
    for (QProgressBar *bar : {m_ui->m_progressBarFile, m_ui->m_progressBar}) {
        bar->setRange(0, 100);
        bar->setValue(0);
    }
    m_ui->m_progressBar->setFormat(QLatin1String(kStoppedBar));
}

int MainWindow::ExitCode() const
{
    return m_app->ExitCode();
}
