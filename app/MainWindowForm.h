#pragma once

class QGridLayout;
class QListWidget;
class QMainWindow;
class QMenuBar;
class QProgressBar;
class QStatusBar;
class QWidget;

// The window's widgets; each is a child of the window, so the form owns none of them.
struct MainWindowForm
{
    QWidget *centralWidget = nullptr;
    QGridLayout *gridLayout = nullptr;
    QListWidget *m_listWidgetInfo = nullptr;
    QProgressBar *m_progressBar = nullptr;
    QProgressBar *m_progressBarFile = nullptr;
    QMenuBar *menuBar = nullptr;
    QStatusBar *statusBar = nullptr;

    void setupUi(QMainWindow *window);
};
