// A release as a Linux publisher makes it: programs with their executable bit, names with
// blanks and other characters, published plain, with digests or signed, served by a web server
// and installed by the updater, which then starts the new program.
#include "ListReaders.h"
#include "NginxServer.h"
#include "ReleaseServer.h"
#include "TestFiles.h"
#include "UpdaterProcess.h"

#include "listformat/FileList.h"

#include <QtTest>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#endif

namespace {

constexpr auto kListName = "filelist.txt";
constexpr int kFollowUpMs = 20000;

#ifdef Q_OS_UNIX
// The permission bits of a file, 0 when it is missing.
mode_t ModeOf(const QString &path)
{
    struct stat status;
    return ::stat(QFile::encodeName(path).constData(), &status) == 0 ? status.st_mode & 07777 : 0;
}

bool SetMode(const QString &path, mode_t mode)
{
    return ::chmod(QFile::encodeName(path).constData(), mode) == 0;
}

// Executable as a program is: by its owner, and by group and others where they may read it.
bool RunnableAsProgram(mode_t mode)
{
    return (mode & S_IXUSR) != 0 && ((mode & S_IXGRP) != 0) == ((mode & S_IRGRP) != 0) &&
           ((mode & S_IXOTH) != 0) == ((mode & S_IROTH) != 0);
}
#endif

// The files of a tree as an installation shows them: the updater's own left out.
Tree WithoutOwnFiles(Tree tree)
{
    for (auto it = tree.begin(); it != tree.end();) {
        if (it.key().startsWith(QLatin1String(".tarvonix")))
            it = tree.erase(it);
        else
            ++it;
    }
    return tree;
}

// The line of the list that names path, as the list's reader reads it; empty when none does.
QString LineOf(const QByteArray &list, const QString &path)
{
    const QStringList lines = FileList::ReadLines(list);
    for (const QString &line : lines) {
        const std::optional<FileList::Entry> entry = FileList::ParseEntry(line);
        if (entry && entry->path == path)
            return line;
    }
    return {};
}

// Every entry line of a written list as the earlier readers take it: a file of the release
// under its own name and with its own size, or nothing fetched. Empty, or the line that fails.
QString EarlierReadersAgree(const QByteArray &list, const QString &release)
{
    const auto isReleaseFile = [&release](const QString &path, qint64 size) {
        const QFileInfo file(release + QLatin1Char('/') + path);
        return file.isFile() && file.size() == size;
    };
    const QList<QByteArray> lines = list.split('\n');
    for (const QByteArray &line : lines.mid(1)) {
        if (line.isEmpty())
            continue;
        const OlderReading older = ReadAsOlderReader(line + '\n');
        const std::optional<FileList::Entry> previous =
            ReadAsPreviousUpdater(QString::fromUtf8(line).remove(QLatin1Char('\r')));
        if ((older.fetched && !isReleaseFile(older.path, older.size)) ||
            (previous && !isReleaseFile(previous->path, previous->size)))
            return QString::fromUtf8(line);
    }
    return {};
}

} // namespace

class TestPublishing : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void executables_data();
    void executables();
    void unmarkedListKeepsBits();
    void names_data();
    void names();

private:
    QString Path(const QString &relative) const { return m_dir->filePath(relative); }
    // Writes release/filelist.txt as kind says ("plain", "sha256" or "signed"), with the
    // writer's default filter; the program that trusts the signing key when signed, else the
    // built one.
    QString Publish(const QString &release, const QString &kind);

    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_install;
    QString m_tmp;
};

void TestPublishing::init()
{
    m_dir = TestFolder({"install", "tmp", "keys", "bin"});
    QVERIFY(m_dir);
    NginxServer::OpenToWorkers(m_dir->path());
    m_install = Path("install");
    m_tmp = Path("tmp");
}

QString TestPublishing::Publish(const QString &release, const QString &kind)
{
    const QString list = release + QLatin1Char('/') + QLatin1String(kListName);
    QStringList args;
    if (kind == QLatin1String("sha256"))
        args << "--sha256";
    if (kind == QLatin1String("signed")) {
        const Run key = RunUpdater(m_install, m_tmp, {"--generate-key", Path("keys/publisher")});
        if (!key.finished || key.exitCode != 0)
            return {};
        args << "--sign" << Path("keys/publisher.key") << "--sequence"
             << "7";
    }
    const Run run = RunUpdater(m_install, m_tmp, args + QStringList{release, list});
    if (!run.finished || run.exitCode != 0 || !QFile::exists(list)) {
        qWarning("%s", qPrintable(run.log));
        return {};
    }
    if (kind != QLatin1String("signed"))
        return QStringLiteral(TARVONIX_EXE);
    const QString program = Path("bin/Tarvonix" + QLatin1String(kExeSuffix));
    if (!QFile::copy(TARVONIX_EXE, program) ||
        !WriteFile(Path("bin/Tarvonix.pub"), ReadFile(Path("keys/publisher.pub"))))
        return {};
    return program;
}

void TestPublishing::executables_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("plain list") << "plain";
    QTest::newRow("list with digests") << "sha256";
    QTest::newRow("signed list") << "signed";
}

// Release 2 adds a program (its name without a ".") and replaces a script that was no program
// before: both are listed and arrive executable, and the follow-up starts the new program. A file
// the list does not mark loses its bits, and no other bit comes from the server: a private file
// stays private.
void TestPublishing::executables()
{
#ifndef Q_OS_UNIX
    QSKIP("Windows files have no executable bits: the mark is neither written nor read");
#else
    QFETCH(QString, kind);
    const QString record = Path("started.out");
    const QString release = Path("server/rel2");
    QVERIFY(
        WriteFile(release + "/helper",
                  QStringLiteral("#!/bin/sh\necho \"started $1\" > '%1'\n").arg(record).toUtf8()));
    QVERIFY(WriteFile(release + "/bin/tool.sh", "#!/bin/sh\necho new tool\n"));
    QVERIFY(WriteFile(release + "/bin/private.sh", "#!/bin/sh\necho new private\n"));
    QVERIFY(WriteFile(release + "/demoted.sh", "no program any more, only text"));
    QVERIFY(WriteFile(release + "/notes.txt", "release notes"));
    QVERIFY(WriteFile(release + "/secret.cfg", "new secret"));
    QVERIFY(WriteFile(release + "/LICENSE", "no program, no \".\": left out without --all-files"));
    QVERIFY(SetMode(release + "/helper", 0755));
    QVERIFY(SetMode(release + "/bin/tool.sh", 0755));
    QVERIFY(SetMode(release + "/bin/private.sh", 0755));
    QVERIFY(SetMode(release + "/demoted.sh", 0644));
    QVERIFY(SetMode(release + "/notes.txt", 0644));
    // The server's other bits are never taken: 0666 here installs nothing writable by others.
    QVERIFY(SetMode(release + "/secret.cfg", 0666));
    const QString program = Publish(release, kind);
    QVERIFY(!program.isEmpty());
    const QByteArray list = ReadFile(release + QLatin1Char('/') + QLatin1String(kListName));
    QVERIFY2(LineOf(list, "helper").endsWith("=x"), list.constData());
    QVERIFY2(LineOf(list, "bin/tool.sh").endsWith("=x"), list.constData());
    QVERIFY2(!LineOf(list, "notes.txt").endsWith("=x"), list.constData());
    // A program needs no "." to be listed; other names without one still do.
    QVERIFY2(LineOf(list, "LICENSE").isEmpty(), list.constData());
    const QString disagreeing = EarlierReadersAgree(list, release);
    QVERIFY2(disagreeing.isEmpty(), qPrintable(disagreeing));

    QVERIFY(WriteFile(m_install + "/bin/tool.sh", "#!/bin/sh\necho old\n"));
    QVERIFY(WriteFile(m_install + "/bin/private.sh", "#!/bin/sh\necho private\n"));
    QVERIFY(WriteFile(m_install + "/demoted.sh", "#!/bin/sh\necho old\n"));
    QVERIFY(WriteFile(m_install + "/secret.cfg", "old secret"));
    QVERIFY(SetMode(m_install + "/bin/tool.sh", 0644));
    QVERIFY(SetMode(m_install + "/bin/private.sh", 0600));
    QVERIFY(SetMode(m_install + "/demoted.sh", 0755));
    QVERIFY(SetMode(m_install + "/secret.cfg", 0600));

    ReleaseServer web;
    QVERIFY2(web.Start(Path("server")), qPrintable(web.Error()));
    const QString listUrl = web.Url("/rel2/filelist.txt");
    const Run run = RunUpdater(m_install, m_tmp, {listUrl, "./helper now"}, program);
    QVERIFY2(run.finished, qPrintable(run.log));
    QVERIFY2(run.exitCode == 0, qPrintable(run.log));
    QTRY_COMPARE_WITH_TIMEOUT(ReadFile(record), QByteArray("started now\n"), kFollowUpMs);

    const mode_t helper = ModeOf(m_install + "/helper");
    QVERIFY2(RunnableAsProgram(helper), qPrintable(QString::number(helper, 8)));
    const mode_t tool = ModeOf(m_install + "/bin/tool.sh");
    QVERIFY2(RunnableAsProgram(tool), qPrintable(QString::number(tool, 8)));
    QCOMPARE(ModeOf(m_install + "/bin/private.sh"), mode_t(0700));
    QCOMPARE(ModeOf(m_install + "/demoted.sh"), mode_t(0644));
    QCOMPARE(ModeOf(m_install + "/notes.txt") & 0111, mode_t(0));
    QCOMPARE(ModeOf(m_install + "/secret.cfg"), mode_t(0600));
    QCOMPARE(ReadFile(m_install + "/bin/tool.sh"), QByteArray("#!/bin/sh\necho new tool\n"));

    // --verify finds the installation as the list says, and then a program without its bit.
    const Run verified = RunUpdater(m_install, m_tmp, {"--verify", listUrl}, program);
    QVERIFY2(verified.finished && verified.exitCode == 0, qPrintable(verified.log));
    QVERIFY(SetMode(m_install + "/helper", 0644));
    const Run lacking = RunUpdater(m_install, m_tmp, {"--verify", listUrl}, program);
    QVERIFY2(lacking.finished && lacking.exitCode == 1, qPrintable(lacking.log));
    QVERIFY2(lacking.log.contains("helper: not executable, the file list marks it executable"),
             qPrintable(lacking.log));
#endif
}

// A list that marks no file may come from a writer that does not record the bit: a replaced
// program stays a program, and a new file gets no bits.
void TestPublishing::unmarkedListKeepsBits()
{
#ifndef Q_OS_UNIX
    QSKIP("Windows files have no executable bits");
#else
    const QString release = Path("server/rel");
    QVERIFY(WriteFile(release + "/run.sh", "#!/bin/sh\necho new\n"));
    QVERIFY(WriteFile(release + "/added.sh", "#!/bin/sh\necho added\n"));
    QVERIFY(SetMode(release + "/added.sh", 0755));
    QVERIFY(WriteFile(release + QLatin1Char('/') + QLatin1String(kListName),
                      FileList::HeaderLine() + FileList::EntryLine("run.sh", 19) +
                          FileList::EntryLine("added.sh", 21)));
    QVERIFY(WriteFile(m_install + "/run.sh", "#!/bin/sh\necho old\n!"));
    QVERIFY(SetMode(m_install + "/run.sh", 0750));

    ReleaseServer web;
    QVERIFY2(web.Start(Path("server")), qPrintable(web.Error()));
    const Run run = RunUpdater(m_install, m_tmp, {web.Url("/rel/filelist.txt")});
    QVERIFY2(run.finished && run.exitCode == 0, qPrintable(run.log));
    QCOMPARE(ReadFile(m_install + "/run.sh"), QByteArray("#!/bin/sh\necho new\n"));
    QCOMPARE(ModeOf(m_install + "/run.sh"), mode_t(0750));
    QCOMPARE(ModeOf(m_install + "/added.sh") & 0111, mode_t(0));
#endif
}

void TestPublishing::names_data()
{
    QTest::addColumn<QString>("name");
    QTest::newRow("blank") << QStringLiteral("docs/read me.txt");
    QTest::newRow("blank in a folder name") << QStringLiteral("my docs/a.txt");
    QTest::newRow("separator") << QStringLiteral("v=2/a=b.txt");
    QTest::newRow("percent beside a blank") << QStringLiteral("50% off.txt");
    QTest::newRow("encoded-looking name") << QStringLiteral("a%20b c.txt");
    QTest::newRow("non-ASCII beside a blank") << QString::fromUtf8("\xC3\xBC\x62\x65r mich.txt");
#ifndef Q_OS_WIN
    // Names Windows does not allow.
    QTest::newRow("leading and trailing blanks") << QStringLiteral(" lead/trail .txt ");
    QTest::newRow("tab") << QStringLiteral("a\tb.txt");
#endif
}

// Written by the publisher, signed, served and installed under its own name, and nothing under
// another; the lines name it in a form every reader either reads exactly or never fetches.
void TestPublishing::names()
{
    QFETCH(QString, name);
    const QString release = Path("server/rel");
    QVERIFY(WriteFile(release + QLatin1Char('/') + name, "named content"));
    QVERIFY(WriteFile(release + "/plain.txt", "plain content"));
    const QString program = Publish(release, "signed");
    QVERIFY(!program.isEmpty());
    const QByteArray list = ReadFile(release + QLatin1Char('/') + QLatin1String(kListName));
    QVERIFY2(LineOf(list, name).startsWith("+=../"), list.constData());
    QVERIFY2(LineOf(list, "plain.txt").startsWith("+=plain.txt=13="), list.constData());
    const QString disagreeing = EarlierReadersAgree(list, release);
    QVERIFY2(disagreeing.isEmpty(), qPrintable(disagreeing));

    ReleaseServer web;
    QVERIFY2(web.Start(Path("server")), qPrintable(web.Error()));
    const Run run = RunUpdater(m_install, m_tmp, {web.Url("/rel/filelist.txt")}, program);
    QVERIFY2(run.finished && run.exitCode == 0, qPrintable(run.log));

    Tree expected = Snapshot(release);
    expected.remove(QLatin1String(kListName));
    expected.remove(QLatin1String(kListName) + QStringLiteral(".sig"));
    QCOMPARE(WithoutOwnFiles(Snapshot(m_install)), WithoutOwnFiles(expected));

    // Found again under its own name: nothing is fetched a second time.
    const Run again = RunUpdater(m_install, m_tmp, {web.Url("/rel/filelist.txt")}, program);
    QVERIFY2(again.finished && again.exitCode == 0, qPrintable(again.log));
    QVERIFY2(again.log.contains("Up to date: nothing to fetch (2 files checked)"),
             qPrintable(again.log));
}

QTEST_MAIN(TestPublishing)
#include "tst_publishing.moc"
