// What a signed installation trusts, run as users run it: the keys belong to the program's own
// file whatever name started it, an installation that accepted a signed list takes no unsigned
// one again until its state is deleted on purpose, and the lines that say what to do.
#include "TestFiles.h"
#include "TestHttpServer.h"
#include "UpdaterProcess.h"

#include "tools/ReleaseSigning.h"
#include "trust/InstallState.h"
#include "trust/Sha256.h"

#include <QDateTime>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {

constexpr quint64 kSignedSequence = 200;
constexpr auto kOnlySigned =
    "this installation accepts only signed file lists (it accepted sequence 200), but ";
constexpr auto kDeleteState =
    "; deleting it lets upgrades go on but unpins the installation: it then takes an older "
    "signed file list, and without trusted keys an unsigned one";
constexpr auto kEmptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

QByteArray Hex(const QByteArray &bytes)
{
    return CSha256::ToHex(CSha256::Of(bytes)).toLatin1();
}

// The publisher's tools log every line they write; here that is only noise.
void QuietDebug(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (type != QtDebugMsg)
        qt_message_output(type, context, message);
}

} // namespace

class TestTrust : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void waysToStart_data();
    void waysToStart();
    void versionNamesTheKeys();
    void pinned_data();
    void pinned();
    void signatureWithCrLf();
    void damagedState_data();
    void damagedState();
    void emptyFileWithDigest_data();
    void emptyFileWithDigest();

private:
    QString Path(const QString &relative) const { return m_dir->filePath(relative); }
    // srv/<name>/ with these files and its filelist.txt: signed with the publisher's key at
    // sequence, or unsigned with digests.
    bool Publish(const QString &name, const Tree &files, std::optional<quint64> sequence);
    QString Url(const QString &name) const { return m_server->Url("/" + name + "/filelist.txt"); }
    // The program in bin/ with bin/Tarvonix.pub trusting the publisher's key.
    QString Program() const { return Path("bin/Tarvonix" + QLatin1String(kExeSuffix)); }
    QString KeyFile() const { return Path("bin/Tarvonix.pub"); }
    // a.txt installed from the signed release "v2" (sequence 200); "evil" is unsigned.
    void InstallSigned();
    Run Upgrade(const QString &url, const QString &program) const
    {
        return RunUpdater(m_install, m_tmp, {url}, program);
    }
    // --verify's exit code, and its stdout and stderr together.
    std::pair<int, QString> Verify(const QString &url, const QString &program) const;

    std::unique_ptr<QTemporaryDir> m_keys;
    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_install;
    QString m_tmp;
    std::unique_ptr<TestHttpServer> m_server;
};

void TestTrust::initTestCase()
{
    qInstallMessageHandler(QuietDebug);
    m_keys = std::make_unique<QTemporaryDir>();
    QVERIFY(m_keys->isValid());
    QVERIFY(ReleaseSigning::GenerateKey(m_keys->filePath("publisher")).ok);
}

void TestTrust::init()
{
    m_dir = TestFolder({"install", "tmp"});
    QVERIFY(m_dir);
    m_install = Path("install");
    m_tmp = Path("tmp");
    QVERIFY(QDir().mkpath(Path("bin")));
    QVERIFY(QFile::copy(TARVONIX_EXE, Program()));
    QVERIFY(WriteFile(KeyFile(), ReadFile(m_keys->filePath("publisher.pub"))));
    m_server = std::make_unique<TestHttpServer>();
    m_server->ServeFolder(Path("srv"));
    QVERIFY(m_server->Listen());
    QVERIFY(Publish("v2", {{"a.txt", "good bytes!"}}, kSignedSequence));
    QVERIFY(Publish("evil", {{"a.txt", "EVIL BYTES!"}}, std::nullopt));
    QVERIFY(WriteFile(m_install + "/a.txt", "old bytes!!"));
}

bool TestTrust::Publish(const QString &name, const Tree &files, std::optional<quint64> sequence)
{
    const QString folder = Path("srv/" + name);
    QByteArray list = "Ver=1.1.1\r\n";
    for (auto it = files.cbegin(); it != files.cend(); ++it) {
        if (!WriteFile(folder + '/' + it.key(), it.value()))
            return false;
        list += "+=" + it.key().toUtf8() + '=' + QByteArray::number(it.value().size()) + '=' +
                Hex(it.value()) + "\r\n";
    }
    if (!sequence)
        return WriteFile(folder + "/filelist.txt", list);
    ReleaseSigning::SignOptions options;
    options.keyPath = m_keys->filePath("publisher.key");
    options.sequence = sequence;
    return ReleaseSigning::WriteSignedList(folder, folder + "/filelist.txt", options,
                                           QDateTime::currentSecsSinceEpoch())
        .ok;
}

void TestTrust::InstallSigned()
{
    const Run run = Upgrade(Url("v2"), Program());
    QVERIFY2(run.finished && run.exitCode == 0, qPrintable(run.log));
    QCOMPARE(ReadFile(m_install + "/a.txt"), QByteArray("good bytes!"));
    CInstallState state;
    QVERIFY(state.Load(m_install + '/' + CInstallState::kFileName).ok);
    QCOMPARE(state.Sequence(), std::optional<quint64>(kSignedSequence));
}

std::pair<int, QString> TestTrust::Verify(const QString &url, const QString &program) const
{
    Updater updater(m_install, m_tmp);
    updater.Start({"--verify", url}, program);
    const Run run = updater.Wait();
    const QString out = QString::fromUtf8(updater.StandardOutput()).remove('\r');
    return {run.finished ? run.exitCode : -1, out + run.log};
}

void TestTrust::waysToStart_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<QString>("keyFile"); // the key file the run must name, relative
    QTest::addColumn<bool>("found");

    QTest::newRow("as installed") << "installed"
                                  << "bin/Tarvonix.pub" << true;
    QTest::newRow("link with another name") << "link"
                                            << "bin/Tarvonix.pub" << true;
    QTest::newRow("exec -a another name") << "exec -a"
                                          << "bin/Tarvonix.pub" << true;
    QTest::newRow("relative path") << "relative"
                                   << "bin/Tarvonix.pub" << true;
    QTest::newRow("through a folder link") << "folder link"
                                           << "bin/Tarvonix.pub" << true;
    // A copy is a program file of its own: the keys beside it, under its name, are its keys.
    QTest::newRow("copy with another name, its own .pub") << "copy"
                                                          << "other/Updater.pub" << true;
    QTest::newRow("copy with another name, only Tarvonix.pub beside it")
        << "copy, Tarvonix.pub"
        << "other/Updater.pub" << false;
}

// However the program is started, it trusts the keys of its own file: an unsigned list is
// refused in a fresh installation, a signed one accepted, and once signed the installation
// refuses the unsigned list again.
void TestTrust::waysToStart()
{
    QFETCH(QString, how);
    QFETCH(QString, keyFile);
    QFETCH(bool, found);

    QString program = Program();
    QStringList prefix;
    const QString copy = Path("other/Updater" + QLatin1String(kExeSuffix));
    if (how == "link" || how == "exec -a" || how == "folder link" || how == "relative") {
#ifdef Q_OS_WIN
        // Windows looks for a relative program from the parent's folder, not the child's.
        QSKIP("links, exec -a and a path relative to the working folder are Unix ways to start "
              "a program");
#else
        if (how == "link") {
            QVERIFY(QDir().mkpath(Path("links")));
            program = Path("links/update-myapp");
            QVERIFY(QFile::link(Program(), program));
        } else if (how == "folder link") {
            QVERIFY(QFile::link(Path("bin"), Path("tools")));
            program = Path("tools/Tarvonix");
        } else if (how == "relative") {
            // Relative to the installation, the child's working folder.
            program = QStringLiteral("../bin/Tarvonix");
        } else {
            // argv[0] says "other"; no file of that name exists anywhere.
            program = QStringLiteral("/bin/bash");
            prefix = QStringList{"-c", "exec -a other \"$0\" \"$@\"", Program()};
        }
#endif
    } else if (how.startsWith("copy")) {
        QVERIFY(QDir().mkpath(Path("other")));
        QVERIFY(QFile::copy(Program(), copy));
        program = copy;
        QVERIFY(WriteFile(Path(how == "copy" ? "other/Updater.pub" : "other/Tarvonix.pub"),
                          ReadFile(KeyFile())));
    }
    const auto run = [&](const QString &url) {
        return RunUpdater(m_install, m_tmp, prefix + QStringList{url}, program);
    };
    const QString keyPath =
        QDir::toNativeSeparators(QFileInfo(QFileInfo(Path(keyFile)).path()).canonicalFilePath() +
                                 '/' + QFileInfo(keyFile).fileName());
    // Without keys of its own, the line names every place looked at.
    const QString installKeys =
        QDir::toNativeSeparators(QFileInfo(m_install).canonicalFilePath() + "/.tarvonix-keys");
    const QString keysLine =
        found ? "Trusted keys: " + keyPath + " (1 key)"
              : "No trusted keys (" + installKeys + " and " + keyPath + " not found)";

    const Run unsigned1 = run(Url("evil"));
    QVERIFY2(unsigned1.finished, qPrintable(unsigned1.log));
    QVERIFY2(unsigned1.log.contains(keysLine), qPrintable(unsigned1.log));
    if (!found) {
        // Without keys of its own the copy takes an unsigned list into a fresh installation.
        QCOMPARE(unsigned1.exitCode, 0);
        QCOMPARE(ReadFile(m_install + "/a.txt"), QByteArray("EVIL BYTES!"));
        return;
    }
    QCOMPARE(unsigned1.exitCode, 1);
    QVERIFY2(unsigned1.log.contains("Upgrade stopped: the file list is not signed: " + Url("evil") +
                                    ".sig: HTTP 404"),
             qPrintable(unsigned1.log));
    QCOMPARE(ReadFile(m_install + "/a.txt"), QByteArray("old bytes!!"));

    const Run signed1 = run(Url("v2"));
    QVERIFY2(signed1.finished && signed1.exitCode == 0, qPrintable(signed1.log));
    QCOMPARE(ReadFile(m_install + "/a.txt"), QByteArray("good bytes!"));

    const Tree before = Snapshot(m_install);
    const Run unsigned2 = run(Url("evil"));
    QVERIFY2(unsigned2.finished, qPrintable(unsigned2.log));
    QCOMPARE(unsigned2.exitCode, 1);
    QVERIFY2(unsigned2.log.contains("Upgrade stopped: " + QLatin1String(kOnlySigned) +
                                    "the file list is not signed: " + Url("evil") + ".sig"),
             qPrintable(unsigned2.log));
    QCOMPARE(Snapshot(m_install), before);
}

// --version names the key file of the program's own file and counts its keys, also through a
// link of another name; the installation's log has the same line under its header.
void TestTrust::versionNamesTheKeys()
{
    QVERIFY(ReleaseSigning::GenerateKey(Path("successor")).ok);
    QVERIFY(WriteFile(KeyFile(), ReadFile(KeyFile()) + ReadFile(Path("successor.pub"))));
#ifdef Q_OS_WIN
    const QString program = Program();
#else
    const QString program = Path("update-myapp");
    QVERIFY(QFile::link(Program(), program));
#endif
    const QString line =
        "Trusted keys: " + QDir::toNativeSeparators(QFileInfo(KeyFile()).canonicalFilePath()) +
        " (2 keys)";
    Updater version(m_install, m_tmp);
    version.Start({"--version"}, program);
    const Run run = version.Wait();
    QVERIFY2(run.finished && run.exitCode == 0, qPrintable(run.log));
    const QStringList lines =
        QString::fromUtf8(version.StandardOutput()).remove('\r').split('\n', Qt::SkipEmptyParts);
    QCOMPARE(lines.constLast(), line);

    const Run upgrade = Upgrade(Url("v2"), program);
    QVERIFY2(upgrade.finished && upgrade.exitCode == 0, qPrintable(upgrade.log));
    const QStringList log = QString::fromUtf8(ReadFile(m_install + "/.tarvonix-log"))
                                .remove('\r')
                                .split('\n', Qt::SkipEmptyParts);
    QVERIFY(log.size() > 2);
    QVERIFY2(log.at(1).endsWith(line), qPrintable(log.join('\n')));
}

void TestTrust::pinned_data()
{
    QTest::addColumn<bool>("keysRemoved");
    QTest::addColumn<QString>("state");   // "keep", "delete", or bytes to write in its place
    QTest::addColumn<QString>("list");    // "v2" (signed) or "evil" (unsigned)
    QTest::addColumn<QString>("refusal"); // %1: the key files, %2: the list's URL; empty: goes on
    QTest::addColumn<QString>("logged");  // %3: the state file

    const QString onlySigned = QLatin1String(kOnlySigned);
    QTest::newRow("signed, then an unsigned list")
        << false << "keep"
        << "evil" << onlySigned + "the file list is not signed: %2.sig: HTTP 404 Not Found"
        << "This installation accepts only signed file lists (it accepted sequence 200)";
    QTest::newRow("signed, then .pub removed, unsigned list")
        << true << "keep"
        << "evil" << onlySigned + "there are no trusted keys (%1 not found)"
        << "";
    QTest::newRow("signed, then .pub removed, signed list")
        << true << "keep"
        << "v2" << onlySigned + "there are no trusted keys (%1 not found)"
        << "";
    // A state that records a sequence is a signed installation's, whatever wrote it.
    QTest::newRow("a state of an older version with a sequence, no keys")
        << true << "tarvonix-state 1\nsequence 200\n"
        << "evil" << onlySigned + "there are no trusted keys (%1 not found)"
        << "";
    // Leaving signing is a decision: the state is deleted, and the run says it starts unpinned.
    QTest::newRow("signed, then state deleted and .pub removed")
        << true << "delete"
        << "evil"
        << ""
        << "No state file %3: the installation starts unpinned";
    QTest::newRow("signed, then state deleted, keys kept: still signed lists only")
        << false << "delete"
        << "evil"
        << "the file list is not signed: %2.sig: HTTP 404 Not Found"
        << "No state file %3: the installation starts unpinned";
    QTest::newRow("a state without a sequence, no keys")
        << true << "tarvonix-state 1\n"
        << "evil"
        << ""
        << "The state file %3 records no signed file list: the installation is not pinned";
}

void TestTrust::pinned()
{
    QFETCH(bool, keysRemoved);
    QFETCH(QString, state);
    QFETCH(QString, list);
    QFETCH(QString, refusal);
    QFETCH(QString, logged);

    InstallSigned();
    const QString statePath = m_install + '/' + CInstallState::kFileName;
    if (keysRemoved)
        QVERIFY(QFile::remove(KeyFile()));
    if (state == "delete")
        QVERIFY(QFile::remove(statePath));
    else if (state != "keep")
        QVERIFY(WriteFile(statePath, state.toUtf8()));
    const QString keyPath =
        QDir::toNativeSeparators(QFileInfo(m_install).canonicalFilePath() + "/.tarvonix-keys") +
        " and " +
        QDir::toNativeSeparators(QFileInfo(Path("bin")).canonicalFilePath() +
                                 QLatin1String("/Tarvonix.pub"));
    const QString url = Url(list);
    refusal.replace("%1", keyPath).replace("%2", url);
    logged.replace("%3", QDir::toNativeSeparators(statePath));
    const Tree before = Snapshot(m_install);

    const Run run = Upgrade(url, Program());
    QVERIFY2(run.finished, qPrintable(run.log));
    QVERIFY2(run.log.contains(logged), qPrintable(run.log));
    if (refusal.isEmpty()) {
        QCOMPARE(run.exitCode, 0);
        QCOMPARE(ReadFile(m_install + "/a.txt"), QByteArray("EVIL BYTES!"));
        return;
    }
    QCOMPARE(run.exitCode, 1);
    QVERIFY2(run.log.contains("Upgrade stopped: " + refusal), qPrintable(run.log));
    // One line says why, and nothing was fetched or changed.
    QCOMPARE(run.log.count("Upgrade stopped: "), 1);
    QCOMPARE(Snapshot(m_install), before);

    const std::pair<int, QString> verify = Verify(url, Program());
    QCOMPARE(verify.first, 2);
    QVERIFY2(verify.second.contains("Cannot verify: " + refusal), qPrintable(verify.second));
    QCOMPARE(Snapshot(m_install), before);
}

// A signature file whose lines a checkout turned into CR LF is read as the LF text it was
// signed as; the list's own bytes are untouched.
void TestTrust::signatureWithCrLf()
{
    const QString sig = Path("srv/v2/filelist.txt.sig");
    QByteArray bytes = ReadFile(sig);
    QVERIFY(!bytes.contains('\r'));
    QVERIFY(WriteFile(sig, bytes.replace("\n", "\r\n")));

    const Run run = Upgrade(Url("v2"), Program());
    QVERIFY2(run.finished, qPrintable(run.log));
    QVERIFY2(!run.log.contains("tarvonix-signature 1"), qPrintable(run.log));
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(ReadFile(m_install + "/a.txt"), QByteArray("good bytes!"));
}

void TestTrust::damagedState_data()
{
    QTest::addColumn<bool>("keys");
    QTest::addColumn<QByteArray>("state");
    QTest::addColumn<QString>("damage"); // empty: the upgrade starts the state anew and goes on

    const QString firstLine = QStringLiteral("its first line is not \"tarvonix-state 1\"");
    QTest::newRow("keys trusted, wrong first line") << true << QByteArray("garbage\n") << firstLine;
    QTest::newRow("keys trusted, CR LF line ends")
        << true << QByteArray("tarvonix-state 1\r\nsequence 200\r\n") << firstLine;
    QTest::newRow("keys trusted, a bad line")
        << true << QByteArray("tarvonix-state 1\nsequence 200\nhello\n") << QString("line 3");
    // It showed a sequence: the installation was signed, keys or not.
    QTest::newRow("no keys, damaged with a sequence")
        << false << QByteArray("tarvonix-state 1\nsequence 200\nhello\n") << QString("line 3");
    QTest::newRow("no keys, damaged without a sequence")
        << false << QByteArray("tarvonix-state 1\nhello\n") << QString();
}

// A damaged state stops the upgrade and --verify with one line that says what deleting it
// means; where it could not have pinned anything it only costs the remembered digests.
void TestTrust::damagedState()
{
    QFETCH(bool, keys);
    QFETCH(QByteArray, state);
    QFETCH(QString, damage);

    if (!keys)
        QVERIFY(QFile::remove(KeyFile()));
    const QString statePath = m_install + '/' + CInstallState::kFileName;
    QVERIFY(WriteFile(statePath, state));
    const Tree before = Snapshot(m_install);
    const QString url = Url("v2");

    const Run run = Upgrade(url, Program());
    QVERIFY2(run.finished, qPrintable(run.log));
    if (damage.isEmpty()) {
        QCOMPARE(run.exitCode, 0);
        QCOMPARE(ReadFile(m_install + "/a.txt"), QByteArray("good bytes!"));
        QVERIFY(ReadFile(statePath).startsWith("tarvonix-state 1\nfile "));
        return;
    }
    const QString line = "cannot read the state file " + QDir::toNativeSeparators(statePath) +
                         ": it is damaged (" + damage + ")" + QLatin1String(kDeleteState);
    QCOMPARE(run.exitCode, 1);
    QVERIFY2(run.log.contains("Upgrade stopped: " + line), qPrintable(run.log));
    QCOMPARE(Snapshot(m_install), before);

    const std::pair<int, QString> verify = Verify(url, Program());
    QCOMPARE(verify.first, 2);
    QVERIFY2(verify.second.contains("Cannot verify: " + line), qPrintable(verify.second));

    // Deleting it, as the line says, lets the upgrade go on.
    QVERIFY(QFile::remove(statePath));
    const Run again = Upgrade(url, Program());
    QVERIFY2(again.finished && again.exitCode == 0, qPrintable(again.log));
    QCOMPARE(ReadFile(m_install + "/a.txt"), QByteArray("good bytes!"));
}

void TestTrust::emptyFileWithDigest_data()
{
    QTest::addColumn<QByteArray>("entry");     // the list's line for user-notes.txt
    QTest::addColumn<QByteArray>("installed"); // "<missing>": no such file
    QTest::addColumn<bool>("fetched");

    const QByteArray withDigest = QByteArray("+=user-notes.txt=0=") + kEmptyDigest;
    QTest::newRow("empty, digest matches: kept") << withDigest << QByteArray() << false;
    QTest::newRow("the user's text, digest of empty: replaced")
        << withDigest << QByteArray("the user's text") << true;
    QTest::newRow("missing, digest of empty: fetched")
        << withDigest << QByteArray("<missing>") << true;
    // Without a digest a size of 0 proves nothing (an unreadable size reads as 0 too).
    QTest::newRow("empty, no digest: fetched")
        << QByteArray("+=user-notes.txt=0") << QByteArray() << true;
    QTest::newRow("empty, other flag, digest matches: kept")
        << QByteArray("-=user-notes.txt=0=") + kEmptyDigest << QByteArray() << false;
}

// A file the release ships empty stays as it is when its digest says it is the same, and the
// installation is then up to date; anything else in its place is replaced by the empty file.
void TestTrust::emptyFileWithDigest()
{
    QFETCH(QByteArray, entry);
    QFETCH(QByteArray, installed);
    QFETCH(bool, fetched);

    QVERIFY(QFile::remove(KeyFile()));
    QVERIFY(WriteFile(Path("srv/notes/user-notes.txt"), QByteArray()));
    QVERIFY(WriteFile(Path("srv/notes/a.txt"), "good bytes!"));
    QVERIFY(WriteFile(Path("srv/notes/filelist.txt"),
                      "Ver=1.1.1\r\n+=a.txt=11=" + Hex("good bytes!") + "\r\n" + entry + "\r\n"));
    QVERIFY(WriteFile(m_install + "/a.txt", "good bytes!"));
    if (installed != "<missing>")
        QVERIFY(WriteFile(m_install + "/user-notes.txt", installed));
    const QDateTime mtime = QFileInfo(m_install + "/user-notes.txt").lastModified();

    const Run run = Upgrade(Url("notes"), Program());
    QVERIFY2(run.finished && run.exitCode == 0, qPrintable(run.log));
    QCOMPARE(ReadFile(m_install + "/user-notes.txt"), QByteArray());
    QCOMPARE(m_server->Requests("/notes/user-notes.txt"), fetched ? 1 : 0);
    QCOMPARE(m_server->Requests("/notes/a.txt"), 0);
    if (!fetched) {
        QVERIFY2(run.log.contains("Up to date: nothing to fetch (2 files checked)"),
                 qPrintable(run.log));
        QCOMPARE(QFileInfo(m_install + "/user-notes.txt").lastModified(), mtime);
    }
    // An entry with a digest is not fetched again once it is in place.
    const Run again = Upgrade(Url("notes"), Program());
    QVERIFY2(again.finished && again.exitCode == 0, qPrintable(again.log));
    QCOMPARE(m_server->Requests("/notes/user-notes.txt"),
             (fetched ? 1 : 0) + (entry.contains(kEmptyDigest) ? 0 : 1));
}

QTEST_GUILESS_MAIN(TestTrust)
#include "tst_trust.moc"
