#pragma once

#include <QMainWindow>

class CMainApp;
class CWrappedLines;
class QTimer;
struct MainWindowForm;

class MainWindow final : public QMainWindow
{
    Q_OBJECT

public:
    explicit MainWindow(QWidget *parent = nullptr);
    ~MainWindow() override;
    Q_DISABLE_COPY(MainWindow)

    void Start(const QString &first, const QString &second);

    // Lines reach the list in batches, at most every kInfoIntervalMs: thousands of lines one by
    // one would each re-lay out and repaint the whole list. An empty text clears it at once.
    void AddInfo(const QString &text);
    // Shows the lines that are still waiting.
    void FlushInfo();
    void SetProgress(int value, int maximum);
    void SetFileProgress(int value, int maximum);
    // The mode stopped without doing its work: the lines waiting are shown, and neither bar
    // reads as done any more (nor changes again).
    void ShowStopped();

    // The controller's verdict on the mode it ran: 0, or 1 when the mode failed.
    int ExitCode() const;
    CMainApp *App() const { return m_app; }
    const MainWindowForm *Form() const { return m_ui; }

    static constexpr int kInfoIntervalMs = 20;
    // The overall bar's text once the mode has stopped.
    static constexpr auto kStoppedBar = "Stopped";

private:
    CMainApp *m_app = nullptr;
    MainWindowForm *m_ui = nullptr;
    QTimer *m_infoTimer = nullptr;
    CWrappedLines *m_lines = nullptr;
    QStringList m_pendingInfo;
    bool m_stopped = false;
};
