#pragma once

#include <QMainWindow>

class CMainApp;
struct MainWindowForm;

class MainWindow final : public QMainWindow
{
    Q_OBJECT

public:
    explicit MainWindow(QWidget *parent = nullptr);
    ~MainWindow() override;
    Q_DISABLE_COPY(MainWindow)

    void Start(const QString &first, const QString &second);

    void AddInfo(const QString &text);
    void SetProgress(int value, int maximum);
    void SetFileProgress(int value, int maximum);

    // The controller's verdict on the mode it ran: 0, or 1 when the mode failed.
    int ExitCode() const;
    CMainApp *App() const { return m_app; }
    const MainWindowForm *Form() const { return m_ui; }

private:
    CMainApp *m_app = nullptr;
    MainWindowForm *m_ui = nullptr;
};
