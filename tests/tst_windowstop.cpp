// The window of an upgrade that stops, as the user sees it: the reason wrapped and seen whole,
// no horizontal scroll bar, and bars that do not read as done. Checked on the platform the
// tests run on, and once more on an X server (Xvfb) from a screen grab, which is kept as a PNG
// beside the test program.
#include "TestFiles.h"
#include "TestHttpServer.h"

#include "app/MainWindow.h"
#include "app/MainWindowForm.h"
#include "net/CDownloader.h"

#include <QListWidget>
#include <QProcess>
#include <QProgressBar>
#include <QScreen>
#include <QScrollBar>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// Long enough that the stop line cannot fit the list's width on one line; without blanks, as
// a URL is, so that it must break inside a word.
constexpr auto kLongPath = "/myapp/releases/stable/linux-x86_64/lib/plugins/imageformats/"
                           "libqsvg-extended-rendering.so";
constexpr auto kStopped = "Upgrade stopped: ";
constexpr auto kChildPlatform = "xcb";

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

} // namespace

class TestWindowStop : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void stopShownWhole_data();
    void stopShownWhole();
    void underXvfb();
    void wrapFollowsTheWidth();

private:
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<TempFolderOverride> m_tempFolder;
    QString m_previousDir;
};

void TestWindowStop::init()
{
    m_dir = TestFolder({"install", "tmp"});
    QVERIFY(m_dir);
    m_tempFolder = std::make_unique<TempFolderOverride>(m_dir->filePath("tmp"));
    // The installation folder is the current directory when the controller is made.
    m_previousDir = QDir::currentPath();
    QVERIFY(QDir::setCurrent(m_dir->filePath("install")));
    CDownloader::SetRetryWaitUnit(1);
}

void TestWindowStop::cleanup()
{
    QDir::setCurrent(m_previousDir);
    m_tempFolder.reset();
}

void TestWindowStop::stopShownWhole_data()
{
    QTest::addColumn<bool>("listRefused"); // else a file is refused after one has arrived

    QTest::newRow("list: connection refused") << true;
    QTest::newRow("file: 403 after a file arrived") << false;
}

void TestWindowStop::stopShownWhole()
{
    QFETCH(bool, listRefused);

    TestHttpServer server;
    QString url;
    if (listRefused) {
        const quint16 port = TestHttpServer::ClosedPort();
        QVERIFY(port != 0);
        url = QStringLiteral("http://127.0.0.1:%1%2").arg(port).arg(QLatin1String(kLongPath));
    } else {
        QVERIFY(server.Listen());
        server.SetBody("/rel/filelist.txt", QByteArray("Ver=2.0\r\n+=first.dll=5\r\n+=") +
                                                QByteArray(kLongPath).mid(1) + "=4\r\n");
        server.SetBody("/rel/first.dll", "first");
        server.Set(QByteArray("/rel") + kLongPath,
                   TestHttpServer::Answer{403, "Forbidden", "no", {}, {}, 20});
        url = server.Url("/rel/filelist.txt");
    }

    MainWindow window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    const MainWindowForm *form = window.Form();
    QListWidget *list = form->m_listWidgetInfo;
    window.Start(url, QString());
    QTRY_VERIFY_WITH_TIMEOUT(
        list->count() > 0 &&
            list->item(list->count() - 1)->text().startsWith(QLatin1String(kStopped)),
        30000);
    // The list settles: wrapped anew for the width the scroll bar leaves, if one came.
    QTest::qWait(5 * MainWindow::kInfoIntervalMs);

    const QListWidgetItem *stop = list->item(list->count() - 1);
    QVERIFY2(stop->text().contains(QLatin1String(kLongPath)), qPrintable(stop->text()));
    QCOMPARE(list->currentItem(), stop);

    // Longer than the list is wide, so it must wrap to be seen whole.
    const QRect viewport = list->viewport()->rect();
    const QFontMetrics metrics(list->font());
    QVERIFY2(metrics.horizontalAdvance(stop->text()) > viewport.width(), qPrintable(stop->text()));
    QVERIFY(!list->horizontalScrollBar()->isVisible());
    QCOMPARE(list->horizontalScrollBar()->maximum(), 0);
    const QRect shown = list->visualItemRect(stop);
    QVERIFY2(viewport.contains(shown),
             qPrintable(QStringLiteral("item %1,%2 %3x%4 in a viewport %5x%6")
                            .arg(shown.x())
                            .arg(shown.y())
                            .arg(shown.width())
                            .arg(shown.height())
                            .arg(viewport.width())
                            .arg(viewport.height())));
    QVERIFY2(shown.height() >= 2 * metrics.height(), qPrintable(QString::number(shown.height())));

    // Neither bar reads as done; the overall one says the upgrade stopped.
    for (const QProgressBar *bar : {form->m_progressBarFile, form->m_progressBar}) {
        QVERIFY2(bar->value() < bar->maximum(), qPrintable(bar->objectName() + ": " + bar->text()));
        QVERIFY2(!bar->text().contains(QLatin1String("100")), qPrintable(bar->text()));
    }
    QCOMPARE(form->m_progressBar->text(), QString::fromLatin1(MainWindow::kStoppedBar));
    // Nothing that comes late changes that.
    window.SetProgress(7, 7);
    window.SetFileProgress(100, 100);
    QVERIFY(form->m_progressBar->value() < form->m_progressBar->maximum());
    QVERIFY(form->m_progressBarFile->value() < form->m_progressBarFile->maximum());

    // The picture, for the record; on an X server as the screen shows it.
    const QString platform = QGuiApplication::platformName();
    QImage picture = window.grab().toImage();
    if (platform == QLatin1String(kChildPlatform))
        picture = window.screen()->grabWindow(window.winId()).toImage();
    QVERIFY(!picture.isNull());
    QCOMPARE(picture.size() / picture.devicePixelRatio(), window.size());
    QSet<QRgb> colours;
    for (int y = 0; y < picture.height(); y += 2) {
        for (int x = 0; x < picture.width(); x += 2)
            colours.insert(picture.pixel(x, y));
    }
    QVERIFY2(colours.size() > 4, "the picture is blank");
    const QString name =
        QStringLiteral("window-stopped-%1-%2.png")
            .arg(platform, listRefused ? QStringLiteral("list") : QStringLiteral("file"));
    QVERIFY(picture.save(QCoreApplication::applicationDirPath() + QLatin1Char('/') + name));
}

// The same window on an X server, with fonts and a screen as a desktop has them.
void TestWindowStop::underXvfb()
{
#ifdef Q_OS_WIN
    QSKIP("No Xvfb on Windows: the window is checked on the platform the tests run on only");
#else
    if (QGuiApplication::platformName() == QLatin1String(kChildPlatform))
        QSKIP("This run is the one under Xvfb");
    if (kSanitized)
        QSKIP("Not under a sanitizer: the X libraries' own allocations would read as leaks");
    const QString xvfbRun = QStandardPaths::findExecutable(QStringLiteral("xvfb-run"));
    if (xvfbRun.isEmpty())
        QSKIP("Xvfb is not installed (no xvfb-run; scripts/test installs it): the window was "
              "checked on the platform the tests run on only");
    const QString picture =
        QCoreApplication::applicationDirPath() + QStringLiteral("/window-stopped-xcb-list.png");
    QFile::remove(picture);

    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QLatin1String(kChildPlatform));
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(xvfbRun,
                {QStringLiteral("-a"), QStringLiteral("-s"),
                 QStringLiteral("-screen 0 1024x768x24"), QCoreApplication::applicationFilePath(),
                 QStringLiteral("stopShownWhole")});
    QVERIFY2(child.waitForStarted(), qPrintable(child.errorString()));
    const bool ended = child.waitForFinished(120000);
    if (!ended)
        child.kill();
    const QByteArray output = child.readAll();
    QVERIFY2(ended, output.constData());
    QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0,
             output.constData());
    QVERIFY2(output.contains("PASS   : TestWindowStop::stopShownWhole(list: connection refused)"),
             output.constData());
    QVERIFY2(QImage(picture).width() > 0, qPrintable(picture));
#endif
}

// A wider window takes fewer lines for a long message, a narrower one more; none of them ever
// needs a horizontal scroll bar. (In a narrow window the message may be taller than the list:
// the vertical scroll bar is there for that.)
void TestWindowStop::wrapFollowsTheWidth()
{
    MainWindow window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QListWidget *list = window.Form()->m_listWidgetInfo;
    const QString line = QLatin1String(kStopped) + QStringLiteral("http://127.0.0.1:1") +
                         QLatin1String(kLongPath) + QStringLiteral(": connection refused");
    window.AddInfo(line);
    window.FlushInfo();
    const QListWidgetItem *item = list->item(0);
    const auto height = [&] { return list->visualItemRect(item).height(); };
    const auto fits = [&] {
        const QRect rect = list->visualItemRect(item);
        const QRect viewport = list->viewport()->rect();
        return rect.left() >= viewport.left() && rect.right() <= viewport.right() &&
               !list->horizontalScrollBar()->isVisible();
    };
    QTRY_VERIFY(fits());
    const int atFirst = height();

    window.resize(window.maximumSize().width(), window.height());
    QTRY_VERIFY(height() < atFirst);
    QVERIFY(fits());
    window.resize(300, window.height());
    QTRY_VERIFY(height() > atFirst);
    QVERIFY(fits());
    QCOMPARE(item->text(), line);
}

QTEST_MAIN(TestWindowStop)
#include "tst_windowstop.moc"
