// Where an upgrade finds the keys it trusts, run as a packaged updater serving an application
// is run: the file the application names with --keys, the installation's own key file, the
// file beside the program, which of them wins, the line when there are none, keys that a
// signed release brings (and only a signed one), and a key file that cannot be trusted.
#include "TestFiles.h"
#include "TestHttpServer.h"
#include "UpdaterProcess.h"

#include "tools/ReleaseSigning.h"
#include "tools/ReleaseTools.h"
#include "trust/Sha256.h"

#include <QDateTime>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {

constexpr auto kNotChecked = "signature not checked: no trusted keys";
constexpr auto kKeyFile = ".tarvonix-keys";

// The publisher's tools log every line they write; here that is only noise.
void QuietDebug(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (type != QtDebugMsg)
        qt_message_output(type, context, message);
}

// The second line of the installation's log: the keys the run trusted.
QString KeysLine(const QString &install)
{
    const QStringList log = QString::fromUtf8(ReadFile(install + "/.tarvonix-log"))
                                .remove('\r')
                                .split('\n', Qt::SkipEmptyParts);
    return log.size() > 1 ? log.at(1) : QString();
}

} // namespace

class TestKeyLocations : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void whichWins_data();
    void whichWins();
    void rotation();
    void unsignedBringsNoKeys();
    void untrustedKeyFile_data();
    void untrustedKeyFile();
    void writerListsKeyFile_data();
    void writerListsKeyFile();

private:
    QString Path(const QString &relative) const { return m_dir->filePath(relative); }
    QString Program() const { return Path("bin/Tarvonix" + QLatin1String(kExeSuffix)); }
    QString Canonical(const QString &path) const
    {
        return QDir::toNativeSeparators(QFileInfo(QFileInfo(path).path()).canonicalFilePath() +
                                        '/' + QFileInfo(path).fileName());
    }
    QByteArray PublicKey(const QString &name) const
    {
        return ReadFile(m_keys->filePath(name + ".pub"));
    }
    // srv/<name>/ with these files (and a.txt), listed and signed with the key of that name
    // at sequence, or listed with digests only when key is empty.
    bool Publish(const QString &name, const Tree &files, const QString &key, quint64 sequence);
    QString Url(const QString &name) const { return m_server->Url("/" + name + "/filelist.txt"); }
    Run Upgrade(const QString &name, const QStringList &options = {}) const
    {
        return RunUpdater(m_install, m_tmp, options + QStringList{Url(name)}, Program());
    }

    std::unique_ptr<QTemporaryDir> m_keys;
    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_install;
    QString m_tmp;
    std::unique_ptr<TestHttpServer> m_server;
};

void TestKeyLocations::initTestCase()
{
    qInstallMessageHandler(QuietDebug);
    m_keys = std::make_unique<QTemporaryDir>();
    QVERIFY(m_keys->isValid());
    for (const char *name : {"program", "installation", "command-line", "A", "B"})
        QVERIFY(ReleaseSigning::GenerateKey(m_keys->filePath(QLatin1String(name))).ok);
}

void TestKeyLocations::init()
{
    m_dir = TestFolder({"install", "tmp", "bin", "app-keys"});
    QVERIFY(m_dir);
    m_install = Path("install");
    m_tmp = Path("tmp");
    QVERIFY(QFile::copy(TARVONIX_EXE, Program()));
    m_server = std::make_unique<TestHttpServer>();
    m_server->ServeFolder(Path("srv"));
    QVERIFY(m_server->Listen());
    QVERIFY(WriteFile(m_install + "/a.txt", "old bytes!!"));
}

bool TestKeyLocations::Publish(const QString &name, const Tree &files, const QString &key,
                               quint64 sequence)
{
    const QString folder = Path("srv/" + name);
    if (!WriteFile(folder + "/a.txt", name.toUtf8() + " bytes"))
        return false;
    for (auto it = files.cbegin(); it != files.cend(); ++it) {
        if (!WriteFile(folder + '/' + it.key(), it.value()))
            return false;
    }
    if (key.isEmpty())
        return ReleaseTools::WriteListFile(folder, folder + "/filelist.txt", true).ok;
    ReleaseSigning::SignOptions options;
    options.keyPath = m_keys->filePath(key + ".key");
    options.sequence = sequence;
    return ReleaseSigning::WriteSignedList(folder, folder + "/filelist.txt", options,
                                           QDateTime::currentSecsSinceEpoch())
        .ok;
}

void TestKeyLocations::whichWins_data()
{
    QTest::addColumn<QStringList>("places"); // where a key file stands, each with its own key
    QTest::addColumn<QString>("used");       // the place whose keys count; "none"

    QTest::newRow("beside the program") << QStringList{"program"} << "program";
    QTest::newRow("in the installation") << QStringList{"installation"} << "installation";
    QTest::newRow("given on the command line") << QStringList{"command-line"} << "command-line";
    QTest::newRow("the installation's over the program's")
        << QStringList{"program", "installation"} << "installation";
    QTest::newRow("the command line's over both")
        << QStringList{"program", "installation", "command-line"} << "command-line";
    QTest::newRow("the command line's over the program's")
        << QStringList{"program", "command-line"} << "command-line";
    QTest::newRow("none") << QStringList{} << "none";
}

// The first place that holds a key file is the only one trusted: a release signed by the keys
// of another place is refused, and the log's second line and --version name the file used.
// Without any, an unsigned list is taken, and the log says once that nothing was checked.
void TestKeyLocations::whichWins()
{
    QFETCH(QStringList, places);
    QFETCH(QString, used);

    const QMap<QString, QString> files = {{"program", Path("bin/Tarvonix.pub")},
                                          {"installation", m_install + '/' + kKeyFile},
                                          {"command-line", Path("app-keys/myapp.pub")}};
    for (const QString &place : places)
        QVERIFY(WriteFile(files.value(place), PublicKey(place)));
    const QStringList options = places.contains("command-line")
                                    ? QStringList{"--keys", Path("app-keys/myapp.pub")}
                                    : QStringList();
    for (const QString &key : {"program", "installation", "command-line"})
        QVERIFY(Publish("by-" + key, {}, key, 100));
    QVERIFY(Publish("unsigned", {}, QString(), 0));

    Updater version(m_install, m_tmp);
    version.Start(options + QStringList{"--version"}, Program());
    const Run shown = version.Wait();
    QVERIFY2(shown.finished && shown.exitCode == 0, qPrintable(shown.log));
    const QStringList lines =
        QString::fromUtf8(version.StandardOutput()).remove('\r').split('\n', Qt::SkipEmptyParts);
    const QString expected = used == "none"
                                 ? "No trusted keys (" + Canonical(files.value("installation")) +
                                       " and " + Canonical(files.value("program")) + " not found)"
                                 : "Trusted keys: " + Canonical(files.value(used)) + " (1 key)";
    QCOMPARE(lines.constLast(), expected);

    if (used == "none") {
        const Run run = Upgrade("unsigned", options);
        QVERIFY2(run.finished && run.exitCode == 0, qPrintable(run.log));
        QCOMPARE(ReadFile(m_install + "/a.txt"), QByteArray("unsigned bytes"));
        QCOMPARE(run.log.count(kNotChecked), 1);
        QCOMPARE(KeysLine(m_install), expected);
        return;
    }
    // Every other place's keys are refused, whatever else stands there.
    for (const QString &other : {"program", "installation", "command-line"}) {
        if (other == used)
            continue;
        const Tree before = Snapshot(m_install);
        const Run refused = Upgrade("by-" + other, options);
        QVERIFY2(refused.finished && refused.exitCode == 1, qPrintable(refused.log));
        QVERIFY2(refused.log.contains("Upgrade stopped: the file list is not signed by a "
                                      "trusted key"),
                 qPrintable(refused.log));
        QCOMPARE(Snapshot(m_install), before);
    }
    const Run run = Upgrade("by-" + used, options);
    QVERIFY2(run.finished && run.exitCode == 0, qPrintable(run.log));
    QCOMPARE(ReadFile(m_install + "/a.txt"), QByteArray("by-" + used.toUtf8() + " bytes"));
    QCOMPARE(run.log.count(kNotChecked), 0);
    QCOMPARE(KeysLine(m_install), expected);
}

// Key A beside the program; release 2, signed by A, brings the installation's key file naming
// key B. B counts from the next run on, and A no longer does.
void TestKeyLocations::rotation()
{
    QVERIFY(WriteFile(Path("bin/Tarvonix.pub"), PublicKey("A")));
    QVERIFY(Publish("r2", {{kKeyFile, PublicKey("B")}}, "A", 200));
    QVERIFY(Publish("r3", {}, "B", 300));
    QVERIFY(Publish("r4", {}, "A", 400));
    QVERIFY(ReadFile(Path("srv/r2/filelist.txt")).contains(QByteArray("=") + kKeyFile + "="));

    // B is not trusted before a release proved by A brings it.
    const Tree before = Snapshot(m_install);
    const Run early = Upgrade("r3");
    QVERIFY2(early.finished && early.exitCode == 1, qPrintable(early.log));
    QCOMPARE(Snapshot(m_install), before);

    const Run r2 = Upgrade("r2");
    QVERIFY2(r2.finished && r2.exitCode == 0, qPrintable(r2.log));
    QCOMPARE(ReadFile(m_install + '/' + kKeyFile), PublicKey("B"));
    QCOMPARE(KeysLine(m_install),
             "Trusted keys: " + Canonical(Path("bin/Tarvonix.pub")) + " (1 key)");

    const Run r3 = Upgrade("r3");
    QVERIFY2(r3.finished && r3.exitCode == 0, qPrintable(r3.log));
    QCOMPARE(ReadFile(m_install + "/a.txt"), QByteArray("r3 bytes"));
    QVERIFY2(r3.log.contains("Trusted keys: " + Canonical(m_install + '/' + kKeyFile) + " (1 key)"),
             qPrintable(r3.log));

    // A signed only by A after that: refused, and nothing changes.
    const Tree after = Snapshot(m_install);
    const Run r4 = Upgrade("r4");
    QVERIFY2(r4.finished && r4.exitCode == 1, qPrintable(r4.log));
    QVERIFY2(r4.log.contains("Upgrade stopped: the file list is not signed by a trusted key"),
             qPrintable(r4.log));
    QCOMPARE(Snapshot(m_install), after);
}

// A list that no key proved brings no keys: its key file is passed over with a line, the rest
// is installed, and --verify does not count it either.
void TestKeyLocations::unsignedBringsNoKeys()
{
    QVERIFY(Publish("evil", {{kKeyFile, PublicKey("B")}}, QString(), 0));
    QVERIFY(ReadFile(Path("srv/evil/filelist.txt")).contains(QByteArray("=") + kKeyFile + "="));
    const Run run = Upgrade("evil");
    QVERIFY2(run.finished && run.exitCode == 0, qPrintable(run.log));
    QCOMPARE(ReadFile(m_install + "/a.txt"), QByteArray("evil bytes"));
    QVERIFY(!QFileInfo::exists(m_install + '/' + kKeyFile));
    QCOMPARE(run.log.count("Not installed: .tarvonix-keys: trusted keys come only with a signed "
                           "file list"),
             1);
    QCOMPARE(m_server->Requests("/evil/.tarvonix-keys"), 0);

    Updater verify(m_install, m_tmp);
    verify.Start({"--verify", Url("evil")}, Program());
    const Run checked = verify.Wait();
    QVERIFY2(checked.finished && checked.exitCode == 0, qPrintable(checked.log));
}

void TestKeyLocations::untrustedKeyFile_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("why");

#ifndef Q_OS_WIN
    QTest::newRow("a link") << "link"
                            << "it is a link";
    QTest::newRow("writable by every user") << "world-writable"
                                            << "it can be written by every user";
    QTest::newRow("a folder") << "folder"
                              << "it is not a regular file";
#endif
    QTest::newRow("no key in it") << "garbage"
                                  << "";
    // Named by the application, it is the one: not there is no reason to look elsewhere.
    QTest::newRow("--keys names no file") << "missing --keys"
                                          << "";
}

// A key file in the installation that cannot be trusted as it stands stops every upgrade with
// one line (and is never passed over for the keys beside the program); --version says why.
void TestKeyLocations::untrustedKeyFile()
{
    QFETCH(QString, kind);
    QFETCH(QString, why);

    QVERIFY(WriteFile(Path("bin/Tarvonix.pub"), PublicKey("A")));
    QVERIFY(WriteFile(Path("elsewhere.pub"), PublicKey("A")));
    const QString keyFile = m_install + '/' + kKeyFile;
    if (kind == "link") {
        QVERIFY(QFile::link(Path("elsewhere.pub"), keyFile));
    } else if (kind == "world-writable") {
        QVERIFY(WriteFile(keyFile, PublicKey("A")));
        QVERIFY(QFile::setPermissions(keyFile, QFile::permissions(keyFile) | QFile::WriteOther));
    } else if (kind == "folder") {
        QVERIFY(QDir().mkpath(keyFile));
    } else if (kind == "garbage") {
        QVERIFY(WriteFile(keyFile, "no key here\n"));
    }
    QStringList options;
    QString named = m_install + '/' + kKeyFile;
    if (kind == "missing --keys") {
        named = Path("app-keys/none.pub");
        options = QStringList{"--keys", named};
    }
    QVERIFY(Publish("r2", {}, "A", 200));
    const Tree before = Snapshot(m_install);

    const QString line = "the trusted keys in " + Canonical(named) + " cannot be used: " + why;
    const Run run = Upgrade("r2", options);
    QVERIFY2(run.finished && run.exitCode == 1, qPrintable(run.log));
    QVERIFY2(run.log.contains("Upgrade stopped: " + line), qPrintable(run.log));
    QCOMPARE(run.log.count("Upgrade stopped: "), 1);
    QCOMPARE(Snapshot(m_install), before);

    Updater version(m_install, m_tmp);
    version.Start(options + QStringList{"--version"}, Program());
    const Run shown = version.Wait();
    QVERIFY2(shown.finished && shown.exitCode == 0, qPrintable(shown.log));
    QVERIFY2(
        QString::fromUtf8(version.StandardOutput()).contains("No usable trusted keys: " + line),
        qPrintable(shown.log));
}

void TestKeyLocations::writerListsKeyFile_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("listed");
    QTest::addColumn<QString>("error"); // how the writer's error begins; empty: none

    QTest::newRow("at the top") << "keys" << true << QString();
    QTest::newRow("in a sub-folder") << "sub" << false << QString();
    QTest::newRow("holding no key") << "garbage" << false << "Cannot read ";
#ifndef Q_OS_WIN
    QTest::newRow("a link") << "link" << false << QString();
#endif
}

// The writers list the release's key file, the one hidden file they list, only at the top and
// only as a plain file; one that holds no key fails the list, which would otherwise stop every
// installation's next upgrade.
void TestKeyLocations::writerListsKeyFile()
{
    QFETCH(QString, kind);
    QFETCH(bool, listed);
    QFETCH(QString, error);

    const QString folder = Path("rel");
    QVERIFY(WriteFile(folder + "/a.txt", "a"));
    const QByteArray key = kind == "garbage" ? QByteArray("no key here\n") : PublicKey("A");
    if (kind == "link") {
        QVERIFY(WriteFile(Path("elsewhere.pub"), key));
        QVERIFY(QFile::link(Path("elsewhere.pub"), folder + '/' + kKeyFile));
    } else {
        QVERIFY(WriteFile(folder + (kind == "sub" ? "/sub/" : "/") + kKeyFile, key));
    }
    const ReleaseTools::WriteResult written =
        ReleaseTools::WriteListFile(folder, folder + "/filelist.txt", true);
    if (!error.isEmpty()) {
        QVERIFY(!written.ok);
        QVERIFY2(written.error.startsWith(error) &&
                     written.error.contains(
                         ".tarvonix-keys: the installations would trust no key from it: "),
                 qPrintable(written.error));
        QVERIFY(!QFileInfo::exists(folder + "/filelist.txt"));
        return;
    }
    QVERIFY2(written.ok, qPrintable(written.error));
    const QByteArray list = ReadFile(folder + "/filelist.txt");
    QCOMPARE(list.contains("\n+=.tarvonix-keys=" + QByteArray::number(key.size()) + "="), listed);
    QVERIFY(!list.contains("sub/.tarvonix-keys"));
    QCOMPARE(written.leftOut.join('\n').contains(kKeyFile), !listed);
}

QTEST_GUILESS_MAIN(TestKeyLocations)
#include "tst_keylocations.moc"
