// An entry's path names one file everywhere: a "\" in it is a folder separator on every
// platform, so the file is fetched from, installed at and verified under the same path. A list
// written on Windows with "sub\b.dat" must not install a file named "sub\b.dat" on Linux while
// fetching ".../sub/b.dat", nor have --verify call that a match.
#include "TestFiles.h"
#include "listformat/FileList.h"
#include "upgrade/Mode.h"
#include "upgrade/Verification.h"

#include <QTemporaryDir>
#include <QtTest>

namespace {
constexpr auto kBase = "http://127.0.0.1:8080/rel/";
const QByteArray kContent("new bytes"); // 9 bytes, as every row lists
} // namespace

class TestEntryPaths : public QObject
{
    Q_OBJECT

private slots:
    void backslashes_data();
    void backslashes();
};

void TestEntryPaths::backslashes_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<QString>("path");    // as the reader gives it; empty: no entry
    QTest::addColumn<QString>("urlPath"); // after the list's folder URL

    auto row = [](const char *name, const char *line, const char *path, const char *urlPath) {
        QTest::newRow(name) << QString::fromUtf8(line) << QString::fromUtf8(path)
                            << QString::fromUtf8(urlPath);
    };
    row("one folder", "+=sub\\b.dat=9", "sub/b.dat", "sub/b.dat");
    row("two folders", "+=a\\b\\c.txt=9", "a/b/c.txt", "a/b/c.txt");
    row("both separators", "+=data/sub\\b.dat=9", "data/sub/b.dat", "data/sub/b.dat");
    row("a name to encode", "+=data\\100%.txt=9", "data/100%.txt", "data/100%25.txt");
    row("with a digest",
        "+=sub\\b.dat=9=11e2defd59f47c7f2aac84d6a5d6747e98e785afffb72c8bb7b05ec74e1d663c",
        "sub/b.dat", "sub/b.dat");
    row("a dot part", "+=.\\sub\\b.dat=9", "./sub/b.dat", "sub/b.dat");
    // Read as "/", each of these leads outside the installation: no entry, on every platform.
    row("absolute", "+=\\Windows\\win.ini=9", "", "");
    row("parent folder", "+=..\\outside.dll=9", "", "");
    row("parent folder inside", "+=bin\\..\\..\\outside.dll=9", "", "");
    row("drive", "+=C:\\Windows\\win.ini=9", "", "");
}

void TestEntryPaths::backslashes()
{
    QFETCH(QString, line);
    QFETCH(QString, path);
    QFETCH(QString, urlPath);

    const std::optional<FileList::Entry> entry = FileList::ParseEntry(line);
    QCOMPARE(entry.has_value(), !path.isEmpty());
    if (!entry)
        return;
    QCOMPARE(entry->path, path);
    QCOMPARE(Mode::FileUrl(QLatin1String(kBase), entry->path), QLatin1String(kBase) + urlPath);

    // Verified where it is fetched to and installed: below its folders.
    QTemporaryDir app;
    QVERIFY(app.isValid());
    QCOMPARE(Verification::Difference(*entry, app.path()), path + QStringLiteral(": missing"));
#ifndef Q_OS_WIN
    // A file named with the "\" itself is another file, not this entry's.
    QVERIFY(
        WriteFile(app.path() + QLatin1Char('/') + line.section(QLatin1Char('='), 1, 1), kContent));
    QCOMPARE(Verification::Difference(*entry, app.path()), path + QStringLiteral(": missing"));
#endif
    QVERIFY(WriteFile(app.path() + QLatin1Char('/') + path, kContent));
    QCOMPARE(Verification::Difference(*entry, app.path()), QString());
}

QTEST_MAIN(TestEntryPaths)
#include "tst_entrypaths.moc"
