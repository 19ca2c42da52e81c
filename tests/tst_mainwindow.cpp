// The window, the command line's mode selection, and the program as a user starts it.
#include "app/BufferedLog.h"
#include "app/MainWindow.h"
#include "app/MainWindowForm.h"
#include "base/Log.h"
#include "upgrade/Mode.h"

#include <QGridLayout>
#include <QListWidget>
#include <QProcess>
#include <QProgressBar>
#include <QTemporaryDir>
#include <QUrl>
#include <QtTest>

// Drives the main window, the command line's pure functions and the built program, comparing each
// with exact expected results. Window tests construct a MainWindow, call its public methods and
// read the outcome from the widgets that Form() exposes. Text, URL and log rules are checked by
// direct calls on rows from a paired data slot. Two tests start the real executable in its own
// process and judge it by its exit, and one of them by the list it writes as well. No state is
// shared between tests, so each can run alone.
class TestMainWindow : public QObject
{
    Q_OBJECT

private slots:
    // QtTest runs these slots in the order declared. A slot ending in _data is not a test of its
    // own: it fills the table for the slot of the same name, which then runs once per row, so the
    // two names must stay in step.
    void freshWindow();
    void logTail_data();
    void logTail();
    void addInfo();
    void progressBars();
    void modeSelection_data();
    void modeSelection();
    void baseUrl_data();
    void baseUrl();
    void signatureUrl_data();
    void signatureUrl();
    void programArguments_data();
    void programArguments();
    void noArgumentsOffscreen();
    void printable_data();
    void printable();
    void printableBytes_data();
    void printableBytes();
};

void TestMainWindow::freshWindow()
{
    MainWindow window;
    const MainWindowForm *form = window.Form();

    QCOMPARE(window.windowTitle(), QStringLiteral("Tarvonix 1.04"));
    QCOMPARE(window.objectName(), QStringLiteral("MainWindow"));
    QCOMPARE(window.size(), QSize(470, 286));
    QCOMPARE(window.maximumSize(), QSize(640, 480));
    QCOMPARE(window.sizePolicy().horizontalPolicy(), QSizePolicy::Fixed);
    QCOMPARE(window.sizePolicy().verticalPolicy(), QSizePolicy::Fixed);

    // Both sides matter here: title, system menu and close button must be present, minimize and
    // maximize absent.
    const Qt::WindowFlags flags = window.windowFlags();
    QVERIFY(flags.testFlag(Qt::WindowTitleHint));
    QVERIFY(flags.testFlag(Qt::WindowSystemMenuHint));
    QVERIFY(flags.testFlag(Qt::WindowCloseButtonHint));
    QVERIFY(!flags.testFlag(Qt::WindowMinimizeButtonHint));
    QVERIFY(!flags.testFlag(Qt::WindowMaximizeButtonHint));
    QVERIFY(window.isWindow());

    // The lookup goes by object name through all descendants, so renaming a widget in the form
    // breaks this even where the pointer in MainWindowForm still works.
    const QStringList names = {"centralWidget", "gridLayout", "m_listWidgetInfo", "m_progressBar",
                               "menuBar",       "statusBar",  "m_progressBarFile"};
    for (const QString &name : names)
        QVERIFY2(window.findChild<QObject *>(name), qPrintable(name));
    QCOMPARE(window.centralWidget(), form->centralWidget);
    QCOMPARE(form->m_listWidgetInfo->count(), 0);
    QCOMPARE(form->m_progressBar->value(), 0);
    QCOMPARE(form->m_progressBarFile->value(), 0);
    QCOMPARE(form->m_progressBar->maximum(), 100);
    QCOMPARE(form->m_progressBar->alignment(), Qt::AlignCenter);

    // Message list, then the file bar, then the overall bar.
    int row = -1, column = -1, rowSpan = 0, columnSpan = 0;
    const QGridLayout *grid = form->gridLayout;
    // The grid gives positions by item index, not by widget, hence indexOf first. All four outputs
    // are filled, but just the row is compared.
    grid->getItemPosition(grid->indexOf(form->m_listWidgetInfo), &row, &column, &rowSpan,
                          &columnSpan);
    QCOMPARE(row, 0);
    grid->getItemPosition(grid->indexOf(form->m_progressBarFile), &row, &column, &rowSpan,
                          &columnSpan);
    QCOMPARE(row, 1);
    grid->getItemPosition(grid->indexOf(form->m_progressBar), &row, &column, &rowSpan, &columnSpan);
    QCOMPARE(row, 2);
    window.show();
    // A layout assigns real geometry when the window is shown. Before that, the comparison of the
    // two bars' pixels below would say nothing about their order on screen.
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QVERIFY(form->m_progressBarFile->geometry().bottom() < form->m_progressBar->geometry().top());
}

void TestMainWindow::addInfo()
{
    MainWindow window;
    QListWidget *list = window.Form()->m_listWidgetInfo;

    // Lines arrive by themselves, the newest one current, selected and in view.
    window.AddInfo(QStringLiteral("first"));
    window.AddInfo(QStringLiteral("second"));
    // QTRY_COMPARE keeps the event loop running until the count matches or a timeout passes. That
    // proves the lines appear without a call to FlushInfo.
    QTRY_COMPARE(list->count(), 2);
    QCOMPARE(list->currentRow(), 1);
    QCOMPARE(list->currentItem()->text(), QStringLiteral("second"));
    QVERIFY(list->currentItem()->isSelected());

    // A null string is the request to clear. It must act at once: no event loop runs between this
    // call and the checks after it.
    window.AddInfo(QString());
    QCOMPARE(list->count(), 0);
    QCOMPARE(list->currentRow(), -1);

    // A clear also drops the lines still waiting to be shown.
    window.AddInfo(QStringLiteral("dropped"));
    window.AddInfo(QString());
    // Queued lines show up with a delay, so a count of 0 right after the clear would prove
    // nothing. Three intervals give a leftover line ample time to appear.
    QTest::qWait(3 * MainWindow::kInfoIntervalMs);
    QCOMPARE(list->count(), 0);

    window.AddInfo(QStringLiteral("again"));
    // FlushInfo shows the waiting lines within the call, so a plain QCOMPARE can follow without
    // waiting.
    window.FlushInfo();
    QCOMPARE(list->count(), 1);
    QCOMPARE(list->currentRow(), 0);

    // However many lines there are, the last one is shown.
    for (int i = 0; i < 500; ++i)
        window.AddInfo(QStringLiteral("line %1").arg(i));
    QTRY_COMPARE(list->count(), 501);
    QCOMPARE(list->currentItem()->text(), QStringLiteral("line 499"));
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    // Both rectangles are in viewport coordinates. Intersection is enough, so a last line that is
    // partly visible passes too.
    QVERIFY(list->viewport()->rect().intersects(list->visualItemRect(list->currentItem())));
}

void TestMainWindow::progressBars()
{
    MainWindow window;
    QProgressBar *overall = window.Form()->m_progressBar;
    QProgressBar *file = window.Form()->m_progressBarFile;

    window.SetProgress(3, 10);
    QCOMPARE(overall->maximum(), 10);
    QCOMPARE(overall->value(), 3);
    QCOMPARE(overall->text(), QStringLiteral("30%"));
    // A maximum of 0 keeps the one set before: 5 of the earlier 10 gives 50%.
    window.SetProgress(5, 0);
    QCOMPARE(overall->maximum(), 10);
    QCOMPARE(overall->text(), QStringLiteral("50%"));

    // A value beyond the range leaves the bar as it was.
    window.SetFileProgress(40, 100);
    // With 0 the maximum stays at 100, so 150 is out of range and the bar must stay at 40 rather
    // than jump to its end.
    window.SetFileProgress(150, 0);
    QCOMPARE(file->value(), 40);
    QCOMPARE(file->maximum(), 100);
    // The file bar's calls must not touch the overall bar, which still holds the 5 set earlier.
    QCOMPARE(overall->value(), 5);
}

void TestMainWindow::modeSelection_data()
{
    QTest::addColumn<QString>("second");
    // The kind travels as an int, so the enum needs no metatype declaration to be used as a test
    // column.
    QTest::addColumn<int>("kind");

    QTest::newRow("list") << "x.txt" << int(Mode::Kind::WriteList);
    QTest::newRow("iss") << "x.iss" << int(Mode::Kind::WriteIss);
    // The match is case-sensitive: capitals select an upgrade, not a list.
    QTest::newRow("list in capitals") << "x.TXT" << int(Mode::Kind::Upgrade);
    QTest::newRow("iss in capitals") << "x.ISS" << int(Mode::Kind::Upgrade);
    QTest::newRow("program") << "program" << int(Mode::Kind::Upgrade);
    QTest::newRow("empty") << "" << int(Mode::Kind::Upgrade);
    // What counts is how the argument ends, so a ".txt" in the middle does not select a list.
    QTest::newRow("txt inside") << "notes.txt.exe" << int(Mode::Kind::Upgrade);
}

void TestMainWindow::modeSelection()
{
    QFETCH(QString, second);
    QFETCH(int, kind);
    QCOMPARE(int(Mode::Select(second)), kind);
}

void TestMainWindow::baseUrl_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("base");

    // The base is the path up to and including its last slash, with the query put back behind it.
    // Rows below show which slashes are part of the path.
    QTest::newRow("name at the end") << "http://example.com/rel/filelist.txt"
                                     << "http://example.com/rel/";
    QTest::newRow("no slash") << "filelist.txt"
                              << "";
    // The path is just "/get", so its last slash is the first character. The slash in "a/b.txt"
    // belongs to the query, which is carried over whole.
    QTest::newRow("slash in the query does not count") << "http://example.com/get?file=a/b.txt"
                                                       << "http://example.com/?file=a/b.txt";
    QTest::newRow("query kept, fragment dropped") << "http://h/rel/list.txt?v=2/x#top"
                                                  << "http://h/rel/?v=2/x";
    // An empty path becomes "/", so that a name can be added between the host and the query.
    QTest::newRow("no path") << "http://h?token=a/b"
                             << "http://h/?token=a/b";
    QTest::newRow("credentials kept") << "http://u:p@h/rel/list.txt"
                                      << "http://u:p@h/rel/";
    // The C++ literal holds a single backslash. It is an ordinary character of the last name and
    // is cut off with it.
    QTest::newRow("backslash does not count") << "http://h/a\\b.txt"
                                              << "http://h/";
    QTest::newRow("empty") << ""
                           << "";
}

void TestMainWindow::baseUrl()
{
    QFETCH(QString, url);
    QFETCH(QString, base);
    QCOMPARE(Mode::BaseUrl(url), base);
}

void TestMainWindow::signatureUrl_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("signature");

    QTest::newRow("plain") << "http://h/a/list.txt"
                           << "http://h/a/list.txt.sig";
    // The suffix goes at the end of the path, before the "?". Appended to the whole string it
    // would change the query and ask the server for the list again.
    QTest::newRow("query") << "http://h/a/list.txt?x=1"
                           << "http://h/a/list.txt.sig?x=1";
    QTest::newRow("fragment dropped") << "http://h/a/list.txt#frag"
                                      << "http://h/a/list.txt.sig";
    QTest::newRow("query kept, fragment dropped") << "http://h/a/list.txt?a#b"
                                                  << "http://h/a/list.txt.sig?a";
    // A "?" after the "#" is part of the fragment, so there is no query to keep and everything
    // from the "#" on goes.
    QTest::newRow("question mark inside the fragment") << "http://h/list.txt#a?b"
                                                       << "http://h/list.txt.sig";
    QTest::newRow("slash in the query") << "http://h/rel/filelist.txt?v=2/x"
                                        << "http://h/rel/filelist.txt.sig?v=2/x";
    QTest::newRow("list named in the query") << "http://h/get?file=a/list.txt"
                                             << "http://h/get.sig?file=a/list.txt";
    QTest::newRow("port and user") << "https://u@h:8080/rel/list.txt"
                                   << "https://u@h:8080/rel/list.txt.sig";
    QTest::newRow("no folder") << "list.txt"
                               << "list.txt.sig";
    QTest::newRow("no folder, query") << "list.txt?v=2"
                                      << "list.txt.sig?v=2";
}

void TestMainWindow::signatureUrl()
{
    QFETCH(QString, url);
    QFETCH(QString, signature);

    QCOMPARE(Mode::SignatureUrl(url), signature);
    // Only the path changes: same server, same query, and no fragment.
    const QUrl list(url);
    // The second look parses both URLs and compares them part by part, so a wrong expected string
    // in the table would show up as well. The authority covers user, host and port together.
    const QUrl sig(Mode::SignatureUrl(url));
    QCOMPARE(sig.path(), list.path() + ".sig");
    QCOMPARE(sig.scheme(), list.scheme());
    QCOMPARE(sig.authority(), list.authority());
    QCOMPARE(sig.query(), list.query());
    QVERIFY(!sig.hasFragment());
}

void TestMainWindow::programArguments_data()
{
    QTest::addColumn<QStringList>("arguments");

    QTest::newRow("plain") << QStringList{};
    QTest::newRow("style option first") << QStringList{"-style", "fusion"};
    // "@folder" is a placeholder, since the temporary folder does not exist yet when the table is
    // built. This row puts the option between the two positional arguments.
    QTest::newRow("style option between") << QStringList{"@folder", "-style", "fusion"};
}

// Toolkit options are taken out before the two positional arguments are read.
void TestMainWindow::programArguments()
{
    QFETCH(QStringList, arguments);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString release = dir.filePath("release");
    QVERIFY(QDir().mkpath(release));
    QFile file(release + "/app.dll");
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write("12345"), qint64(5));
    // Closing writes out the buffered bytes. The program reads the file's size from another
    // process and must find all 5.
    file.close();
    // The list lies beside the release folder, not in it, so it cannot turn up among the release's
    // own files.
    const QString output = dir.filePath("list.txt");

    QStringList args;
    for (const QString &arg : arguments)
        args << (arg == "@folder" ? release : arg);
    // Rows without the placeholder get the release here. The first row becomes "release list.txt",
    // the second "-style fusion release list.txt".
    if (!args.contains(release))
        args << release;
    args << output;

    QProcess program;
    program.start(TARVONIX_EXE, args);
    QVERIFY(program.waitForFinished(30000));
    // The exit code means something just after a normal exit, so a crash has to be ruled out
    // first.
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    QCOMPARE(program.exitCode(), 0);
    QFile list(output);
    QVERIFY(list.open(QIODevice::ReadOnly));
    // The whole file is compared, byte for byte: CRLF line ends, and 5 as the size of app.dll.
    QCOMPARE(list.readAll(), QByteArray("Ver=1.1.1\r\n+=app.dll=5\r\n"));
}

// Offscreen nobody can close the idle window: the program ends by itself.
void TestMainWindow::noArgumentsOffscreen()
{
    QProcess program;
    program.start(TARVONIX_EXE, QStringList{});
    // This is false on a timeout as well as on a failed start, so a program that stays open fails
    // the test after 30 seconds.
    QVERIFY(program.waitForFinished(30000));
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    QCOMPARE(program.exitCode(), 0);
}

void TestMainWindow::printable_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("shown");

    // Backslash, quotes and percent sign pass through as they are. Escaped output is therefore
    // meant for reading and cannot be turned back unambiguously.
    QTest::newRow("ordinary text unchanged")
        << QString::fromUtf8("Download: daten/\xC3\xBC \"x\" \\ 100%.txt")
        << QString::fromUtf8("Download: daten/\xC3\xBC \"x\" \\ 100%.txt");
    QTest::newRow("escape sequence") << QStringLiteral("a\x1b[2Jb") << QStringLiteral("a\\x1b[2Jb");
    QTest::newRow("line breaks and tab")
        << QStringLiteral("a\r\nb\tc") << QStringLiteral("a\\x0d\\x0ab\\x09c");
    // The length of 4 is passed explicitly, because without it the string would end at the NUL.
    QTest::newRow("NUL and DEL") << QString::fromLatin1("a\0b\x7f", 4)
                                 << QStringLiteral("a\\x00b\\x7f");
    QTest::newRow("C1 control") << QString(QChar(0x9b)) << QStringLiteral("\\x9b");
    // U+00A0 is the first character after the C1 range, which ends at U+009F, so this row and the
    // one before pin that boundary.
    QTest::newRow("no-break space is text") << QString(QChar(0xa0)) << QString(QChar(0xa0));
}

// What a name or a server sends cannot break a line of the window or the log, nor send a
// terminal a command.
void TestMainWindow::printable()
{
    QFETCH(QString, text);
    QFETCH(QString, shown);
    QCOMPARE(Log::Printable(text), shown);

    MainWindow window;
    // The raw text goes in here, which shows that the window escapes by itself and callers need
    // not do so. The flush puts the item in place before item(0) is read.
    window.AddInfo(text);
    window.FlushInfo();
    QCOMPARE(window.Form()->m_listWidgetInfo->item(0)->text(), shown);
}

void TestMainWindow::printableBytes_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("shown");

    QTest::newRow("ASCII") << QByteArray("menu.txt") << QStringLiteral("menu.txt");
    // One character each of two, three and four bytes.
    QTest::newRow("valid UTF-8 kept") << QByteArray("\xC3\xBC\xE2\x82\xAC\xF0\x9F\x98\x80")
                                      << QString::fromUtf8("\xC3\xBC\xE2\x82\xAC\xF0\x9F\x98\x80");
    // 0xE9 would open a three-byte sequence, but a "." follows. That one byte is escaped and the
    // text after it survives.
    QTest::newRow("Latin-1 byte") << QByteArray("caf\xe9.txt") << QStringLiteral("caf\\xe9.txt");
    // Two bytes of a three-byte character: each byte is escaped by itself, and none is dropped.
    QTest::newRow("cut sequence at the end")
        << QByteArray("a\xE2\x82") << QStringLiteral("a\\xe2\\x82");
    // These two bytes would decode to "/" in a lax decoder. UTF-8 demands the shortest form, so
    // they count as invalid.
    QTest::newRow("overlong slash") << QByteArray("\xC0\xAF") << QStringLiteral("\\xc0\\xaf");
    QTest::newRow("surrogate") << QByteArray("\xED\xA0\x80") << QStringLiteral("\\xed\\xa0\\x80");
    // The sequence would give U+110000, one past the last code point, U+10FFFF.
    QTest::newRow("beyond Unicode")
        << QByteArray("\xF4\x90\x80\x80") << QStringLiteral("\\xf4\\x90\\x80\\x80");
    // A line feed is valid UTF-8 yet still escaped: decoding comes with the same control-character
    // rule as Printable.
    QTest::newRow("control byte") << QByteArray("a\nb") << QStringLiteral("a\\x0ab");
}

void TestMainWindow::printableBytes()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, shown);
    QCOMPARE(Log::PrintableBytes(bytes), shown);
}

void TestMainWindow::logTail_data()
{
    QTest::addColumn<QByteArray>("log");
    QTest::addColumn<int>("limit");
    QTest::addColumn<QByteArray>("kept");

    QTest::newRow("within the limit") << QByteArray("a\nb\n") << 4 << QByteArray("a\nb\n");
    // The last 9 of 14 bytes are "wo\nthree\n". They start inside a line, so the remainder of
    // "two" is dropped too.
    QTest::newRow("cut at a line's start")
        << QByteArray("one\ntwo\nthree\n") << 9 << QByteArray("three\n");
    // The last 4 bytes start exactly at "two", so that line is whole and must not be dropped as if
    // it were cut.
    QTest::newRow("the limit at a line's start")
        << QByteArray("one\ntwo\n") << 4 << QByteArray("two\n");
    // The last 5 bytes are "line\n", the end of a cut line. Nothing whole remains, and the result
    // is empty rather than a fragment.
    QTest::newRow("one line longer than the limit")
        << QByteArray("a very long line\n") << 5 << QByteArray();
}

// The installation's log keeps its most recent lines, whole.
void TestMainWindow::logTail()
{
    QFETCH(QByteArray, log);
    QFETCH(int, limit);
    QFETCH(QByteArray, kept);
    QCOMPARE(BufferedLog::Tail(log, limit), kept);
}

// QTEST_MAIN creates the application object that widgets need before the first window is built.
// The .moc include follows because a Q_OBJECT class is defined in this source file.
QTEST_MAIN(TestMainWindow)
#include "tst_mainwindow.moc"
