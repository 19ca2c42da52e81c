// A signed list and its signature are replaced as a pair: when either cannot be written, both
// older files stay byte for byte; when both can, they are put in place together and verify.
#include "TestFiles.h"
#include "base/OutputFile.h"
#include "tools/ReleaseSigning.h"
#include "trust/Ed25519Key.h"
#include "trust/SignatureFile.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

namespace {

constexpr qint64 kNow = 1797000000;
constexpr int kProcessMs = 60000;
constexpr auto kCannotWrite = "Cannot write ";

QString Native(const QString &path)
{
    return QDir::toNativeSeparators(QFileInfo(path).absoluteFilePath());
}

// Gives back the permissions a test took away, so that the folder can be removed.
class Permissions
{
public:
    explicit Permissions(const QString &path) : m_path(path), m_saved(QFileInfo(path).permissions())
    {
    }
    ~Permissions() { QFile::setPermissions(m_path, m_saved); }
    Permissions(const Permissions &) = delete;
    Permissions &operator=(const Permissions &) = delete;
    bool ReadOnly() const
    {
        return QFile::setPermissions(
            m_path, m_saved & ~(QFileDevice::WriteOwner | QFileDevice::WriteUser |
                                QFileDevice::WriteGroup | QFileDevice::WriteOther));
    }

private:
    QString m_path;
    QFileDevice::Permissions m_saved;
};

} // namespace

class TestSignedPair : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void pairNotWritable_data();
    void pairNotWritable();
    void pairReplaced();
    void secondCannotBePutInPlace_data();
    void secondCannotBePutInPlace();

private:
    ReleaseSigning::SignResult Sign(quint64 sequence);
    bool Verifies(quint64 sequence) const;

    QTemporaryDir m_keys;
    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_release;
    QString m_out;
    QString m_list;
    QString m_signature;
};

void TestSignedPair::initTestCase()
{
    QVERIFY(m_keys.isValid());
    const ReleaseSigning::KeyResult key =
        ReleaseSigning::GenerateKey(m_keys.filePath(QStringLiteral("release")));
    QVERIFY2(key.ok, qPrintable(key.error));
}

void TestSignedPair::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_release = m_dir->filePath(QStringLiteral("rel"));
    m_out = m_dir->filePath(QStringLiteral("out"));
    m_list = m_out + QStringLiteral("/filelist.txt");
    m_signature = m_list + QStringLiteral(".sig");
    QVERIFY(WriteFile(m_release + QStringLiteral("/a.txt"), "first release"));
    QVERIFY(QDir().mkpath(m_out));
}

ReleaseSigning::SignResult TestSignedPair::Sign(quint64 sequence)
{
    ReleaseSigning::SignOptions options;
    options.keyPath = m_keys.filePath(QStringLiteral("release.key"));
    options.sequence = sequence;
    return ReleaseSigning::WriteSignedList(m_release, m_list, options, kNow);
}

bool TestSignedPair::Verifies(quint64 sequence) const
{
    QString why;
    const std::vector<CEd25519Key> trusted = CEd25519Key::PublicKeysFromPem(
        ReadFile(m_keys.filePath(QStringLiteral("release.pub"))), &why);
    const SignatureFile::Verdict verdict =
        SignatureFile::Verify(ReadFile(m_signature), ReadFile(m_list), trusted, sequence, kNow);
    if (!verdict.ok)
        qWarning("%s", qPrintable(verdict.why));
    return verdict.ok && verdict.sequence == sequence;
}

void TestSignedPair::pairNotWritable_data()
{
    QTest::addColumn<QString>("obstacle");
    QTest::addColumn<bool>("signature"); // the line names the signature, else the list
    QTest::addColumn<QString>("reason"); // empty: the system's own words
    QTest::newRow("read-only signature")
        << QStringLiteral("read-only signature") << true << QStringLiteral("the file is read-only");
    QTest::newRow("read-only list")
        << QStringLiteral("read-only list") << false << QStringLiteral("the file is read-only");
    QTest::newRow("folder at the signature's name")
        << QStringLiteral("folder at signature") << true << QString();
    QTest::newRow("read-only folder")
        << QStringLiteral("read-only folder") << false
        << (RunningAsRoot() ? QStringLiteral("the folder is read-only") : QString());
}

// Each obstacle, before any file is replaced: exit code 1, one "Cannot write" line, the older
// list and signature byte for byte, and nothing else left in the folder.
void TestSignedPair::pairNotWritable()
{
    QFETCH(QString, obstacle);
    QFETCH(bool, signature);
    QFETCH(QString, reason);
#ifdef Q_OS_WIN
    if (obstacle == QLatin1String("read-only folder"))
        QSKIP("Windows keeps no one from writing into a folder marked read-only");
#endif

    if (obstacle == QLatin1String("folder at signature")) {
        const ReleaseSigning::SignResult older = Sign(1);
        QVERIFY2(older.ok, qPrintable(older.error));
        QVERIFY(QFile::remove(m_signature));
        QVERIFY(WriteFile(m_signature + QStringLiteral("/inside.txt"), "kept"));
    } else {
        const ReleaseSigning::SignResult older = Sign(1);
        QVERIFY2(older.ok, qPrintable(older.error));
        QVERIFY(Verifies(1));
    }
    QVERIFY(WriteFile(m_release + QStringLiteral("/a.txt"), "second release, longer"));
    const QString locked = obstacle == QLatin1String("read-only signature") ? m_signature
                           : obstacle == QLatin1String("read-only list")    ? m_list
                           : obstacle == QLatin1String("read-only folder")  ? m_out
                                                                            : QString();
    std::unique_ptr<Permissions> permissions;
    if (!locked.isEmpty()) {
        permissions = std::make_unique<Permissions>(locked);
        QVERIFY(permissions->ReadOnly());
    }
    const Tree before = Snapshot(m_out);

    const ReleaseSigning::SignResult result = Sign(2);
    QVERIFY(!result.ok);
    const QString lead = QLatin1String(kCannotWrite) + Native(signature ? m_signature : m_list) +
                         QStringLiteral(": ");
    QVERIFY2(result.error.startsWith(lead) && result.error.size() > lead.size() &&
                 !result.error.contains(QLatin1Char('\n')),
             qPrintable(result.error));
    if (!reason.isEmpty())
        QCOMPARE(result.error, lead + reason);
    QCOMPARE(Snapshot(m_out), before);

    // As a build server runs it.
    QProcess program;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    program.setProcessEnvironment(environment);
    program.start(QStringLiteral(TARVONIX_EXE),
                  {QStringLiteral("--sign"), m_keys.filePath(QStringLiteral("release.key")),
                   m_release, m_list});
    QVERIFY(program.waitForFinished(kProcessMs));
    const QString log = QString::fromUtf8(program.readAllStandardError());
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    QVERIFY2(program.exitCode() == 1, qPrintable(log));
    QCOMPARE(log.count(QLatin1String(kCannotWrite)), 1);
    QVERIFY2(log.contains(result.error), qPrintable(log));
    QCOMPARE(Snapshot(m_out), before);
}

// The success path over an older pair: both replaced, the new pair verifies, nothing else
// stays beside them.
void TestSignedPair::pairReplaced()
{
    const ReleaseSigning::SignResult older = Sign(1);
    QVERIFY2(older.ok, qPrintable(older.error));
    const QByteArray olderList = ReadFile(m_list);
    QVERIFY(WriteFile(m_release + QStringLiteral("/b.txt"), "added"));

    const ReleaseSigning::SignResult result = Sign(2);
    QVERIFY2(result.ok, qPrintable(result.error));
    QVERIFY(ReadFile(m_list) != olderList);
    QVERIFY(ReadFile(m_list).contains("+=b.txt=5="));
    QVERIFY(Verifies(2));
    QCOMPARE(QDir(m_out).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             (QStringList{QStringLiteral("filelist.txt"), QStringLiteral("filelist.txt.sig")}));
}

void TestSignedPair::secondCannotBePutInPlace_data()
{
    QTest::addColumn<bool>("olderFirst");
    QTest::newRow("an older first is put back") << true;
    QTest::newRow("a first that was not there is taken away") << false;
}

// The second rename fails after both files were written (a folder took the second's name in
// between): the first is put back as it was, and no temporary file stays.
void TestSignedPair::secondCannotBePutInPlace()
{
    QFETCH(bool, olderFirst);
    const QString first = m_out + QStringLiteral("/list.txt");
    const QString second = first + QStringLiteral(".sig");
    const QByteArray older("older list\r\n");
    if (olderFirst)
        QVERIFY(WriteFile(first, older));

    COutputFile firstOutput(first);
    COutputFile secondOutput(second);
    QVERIFY2(firstOutput.Open(), qPrintable(firstOutput.Error()));
    QVERIFY2(secondOutput.Open(), qPrintable(secondOutput.Error()));
    QVERIFY(firstOutput.Write("new list\r\n"));
    QVERIFY(secondOutput.Write("new signature\n"));
    QVERIFY(WriteFile(second + QStringLiteral("/in-the-way.txt"), "x"));

    const QString error = COutputFile::CommitPair(firstOutput, secondOutput);
    const QString lead = QLatin1String(kCannotWrite) + Native(second) + QStringLiteral(": ");
    QVERIFY2(error.startsWith(lead) && error.size() > lead.size(), qPrintable(error));
    Tree expected{{QStringLiteral("list.txt.sig/"), QByteArray()},
                  {QStringLiteral("list.txt.sig/in-the-way.txt"), QByteArray("x")}};
    if (olderFirst)
        expected.insert(QStringLiteral("list.txt"), older);
    QCOMPARE(Snapshot(m_out), expected);
}

QTEST_MAIN(TestSignedPair)
#include "tst_signedpair.moc"
