/*
 * Creates the window's widgets, arranges the list above the two bars in a one-column grid and
 * hands the finished tree to the window. The form's pointers are null until setupUi has run, and
 * it is meant to run once per form, since each call creates a new set and overwrites them.
 */
#include "app/MainWindowForm.h"

#include <QCoreApplication>
#include <QGridLayout>
#include <QListWidget>
#include <QMainWindow>
#include <QMenuBar>
#include <QProgressBar>
#include <QStatusBar>

void MainWindowForm::setupUi(QMainWindow *window)
{
    // A name the caller has already given the window is kept.
    if (window->objectName().isEmpty())
        window->setObjectName(QStringLiteral("MainWindow"));
    window->resize(470, 286);

    QSizePolicy policy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    policy.setHorizontalStretch(0);
    policy.setVerticalStretch(0);
    policy.setHeightForWidth(window->sizePolicy().hasHeightForWidth());
    window->setSizePolicy(policy);
    window->setMinimumSize(QSize(0, 0));
    window->setMaximumSize(QSize(640, 480));

    centralWidget = new QWidget(window);
    centralWidget->setObjectName(QStringLiteral("centralWidget"));

    gridLayout = new QGridLayout(centralWidget);
    gridLayout->setSpacing(6);
    gridLayout->setContentsMargins(11, 11, 11, 11);
    gridLayout->setObjectName(QStringLiteral("gridLayout"));

    m_listWidgetInfo = new QListWidget(centralWidget);
    m_listWidgetInfo->setObjectName(QStringLiteral("m_listWidgetInfo"));
    // A line longer than the list is wide wraps (the window's delegate lays lines out): a
    // message is never behind a horizontal scroll bar.
    m_listWidgetInfo->setWordWrap(true);
    m_listWidgetInfo->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    gridLayout->addWidget(m_listWidgetInfo, 0, 0, 1, 1);

    m_progressBar = new QProgressBar(centralWidget);
    m_progressBar->setObjectName(QStringLiteral("m_progressBar"));
    // MainWindow's constructor sets both bars to 0 right after setupUi, so this starting value is
    // not seen there.
    m_progressBar->setValue(24);
    m_progressBar->setAlignment(Qt::AlignCenter);
    // Row 2 puts the overall bar below the file bar, which takes row 1 although it is created
    // later.
    gridLayout->addWidget(m_progressBar, 2, 0, 1, 1);

    m_progressBarFile = new QProgressBar(centralWidget);
    m_progressBarFile->setObjectName(QStringLiteral("m_progressBarFile"));
    m_progressBarFile->setValue(24);
    m_progressBarFile->setAlignment(Qt::AlignCenter);
    gridLayout->addWidget(m_progressBarFile, 1, 0, 1, 1);

    window->setCentralWidget(centralWidget);

    menuBar = new QMenuBar(window);
    menuBar->setObjectName(QStringLiteral("menuBar"));
    menuBar->setGeometry(QRect(0, 0, 470, 21));
    window->setMenuBar(menuBar);

    statusBar = new QStatusBar(window);
    statusBar->setObjectName(QStringLiteral("statusBar"));
    window->setStatusBar(statusBar);

    // MainWindow replaces this title with the program's name and version.
    window->setWindowTitle(QCoreApplication::translate("MainWindow", "MainWindow", nullptr));
    // Looks the children up by object name to connect slots called on_NAME_SIGNAL, so it has to
    // follow every setObjectName above.
    QMetaObject::connectSlotsByName(window);
}
