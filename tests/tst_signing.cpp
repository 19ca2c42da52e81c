// Digests, keys, signature files, the installation's remembered state, the publisher's signing
// tools and the command line that asks for them.
#include "CompressedForms.h"
#include "TestFiles.h"
#include "app/CommandLine.h"
#include "listformat/FileList.h"
#include "tools/ReleaseSigning.h"
#include "trust/Ed25519Key.h"
#include "trust/InstallState.h"
#include "trust/Sha256.h"
#include "trust/SignatureFile.h"

#include <QCryptographicHash>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#ifdef Q_OS_UNIX
#include <unistd.h>
#endif

namespace {

// Well-known SHA-256 digests.
constexpr auto kEmptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr auto kAbcDigest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
constexpr auto k448BitMessage = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
constexpr auto k448BitDigest = "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1";
constexpr auto kMillionADigest = "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0";

constexpr auto kMalformed = "the signature file is malformed: ";
constexpr auto kBadSignature = "the signature of the file list is not valid";
constexpr auto kListChanged = "the file list does not match its signature";
constexpr auto kUntrusted = "the file list is not signed by a trusted key (key %1)";
// 2023-11-14T22:13:20Z, as the refusal gives it.
constexpr qint64 kExpires = 1700000000;
constexpr auto kExpiredText = "the file list's signature expired on 2023-11-14T22:13:20Z";
constexpr qint64 kNow = 1600000000;
constexpr quint64 kSequence = 42;
// A list of one file, app.exe holding "abc".
constexpr auto kList = "Ver=1.1.1\r\n+=app.exe=3=ba7816bf8f01cfea414140de5dae2223b00361a396177a9c"
                       "b410ff61f20015ad\r\n";

constexpr auto kStateDamaged = "it is damaged (%1)";
constexpr qint64 kSecondsPerDay = 86400;

QByteArray Sha256Of(const QByteArray &bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256);
}

QByteArray FromHexText(const QString &hex)
{
    return CSha256::FromHex(QStringRef(&hex));
}

// A key of another type than Ed25519, as PEM.
QByteArray X25519Pem(bool privateKey)
{
    EVP_PKEY *key = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
    if (!key)
        return {};
    BIO *bio = BIO_new(BIO_s_mem());
    const int written =
        privateKey ? PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr)
                   : PEM_write_bio_PUBKEY(bio, key);
    char *data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    const QByteArray pem = written ? QByteArray(data, int(size)) : QByteArray();
    BIO_free(bio);
    EVP_PKEY_free(key);
    return pem;
}

std::vector<CEd25519Key> PublicKeys(const QByteArray &pem)
{
    QString error;
    return CEd25519Key::PublicKeysFromPem(pem, &error);
}

// An Ed25519 key whose Id holds a letter, so that its upper-case form differs.
std::unique_ptr<CEd25519Key> KeyWithLetterInId()
{
    for (;;) {
        std::unique_ptr<CEd25519Key> key = CEd25519Key::Generate();
        if (!key || key->Id().contains(QRegularExpression(QStringLiteral("[a-f]"))))
            return key;
    }
}

QString Shown(const QString &path)
{
    return QDir::toNativeSeparators(QFileInfo(path).absoluteFilePath());
}

QStringList Args(std::initializer_list<const char *> args)
{
    QStringList list{QStringLiteral("tarvonix")};
    for (const char *arg : args)
        list.append(QString::fromUtf8(arg));
    return list;
}

// The release signed in the publisher's tests: relative path -> bytes.
Tree SmallRelease()
{
    Tree tree;
    tree.insert(QStringLiteral("app.exe"), QByteArray("abc"));
    tree.insert(QStringLiteral("Corvane.exe"), QByteArray("sibling program"));
    tree.insert(QStringLiteral("empty.dat"), QByteArray());
    tree.insert(QStringLiteral("data/levels/one.map"), QByteArray(300, 'm'));
    tree.insert(QString::fromUtf8("daten/\xC3\xBC\x62\x65r.txt"), QByteArray("umlaut"));
    return tree;
}

bool WriteTree(const QString &root, const Tree &tree)
{
    for (auto it = tree.cbegin(); it != tree.cend(); ++it) {
        if (!WriteFile(root + QLatin1Char('/') + it.key(), it.value()))
            return false;
    }
    return true;
}

} // namespace

class TestSigning : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void sha256Vectors_data();
    void sha256Vectors();
    void sha256OfFile_data();
    void sha256OfFile();
    void sha256OfFileUnreadable_data();
    void sha256OfFileUnreadable();
    void sha256FromHex_data();
    void sha256FromHex();
    void sha256ToHex_data();
    void sha256ToHex();

    void keyPrivatePemRoundTrip();
    void keyIdIsStartOfPublicKeyDigest();
    void publicKeysInOrder();
    void publicKeysRefused_data();
    void publicKeysRefused();
    void privateKeyRefused_data();
    void privateKeyRefused();
    void encryptedPrivateKey();
    void verifyRefusesChanges_data();
    void verifyRefusesChanges();

    void signatureRoundTrip_data();
    void signatureRoundTrip();
    void signatureNeedsPrivateKey();
    void signatureAccepted_data();
    void signatureAccepted();
    void signatureRefused_data();
    void signatureRefused();
    void signatureMalformed_data();
    void signatureMalformed();
    void keyRotation_data();
    void keyRotation();

    void stateRoundTrip_data();
    void stateRoundTrip();
    void stateCachedDigest_data();
    void stateCachedDigest();
    void stateKeepsOnlyRememberedRecords();
    void stateChanged_data();
    void stateChanged();
    void stateLookupOutOfOrder();
    void stateParse_data();
    void stateParse();
    void stateDamagedHeldSequence_data();
    void stateDamagedHeldSequence();
    void stateLoadMissing();
    void stateLoadFolder();
    void stateSaveAndLoad();
    void stateSaveFails();

    void generateKey();
    void generateKeyRefuses_data();
    void generateKeyRefuses();
    void generateKeyMissingFolder();
    void writeSignedList();
    void writeSignedListOptions_data();
    void writeSignedListOptions();
    void writeSignedListBadKey_data();
    void writeSignedListBadKey();
    void writeSignedListSignatureNotWritable();
    void writeSignedListPublicKeyHint_data();
    void writeSignedListPublicKeyHint();

    void commandLine_data();
    void commandLine();

private:
    std::unique_ptr<CEd25519Key> m_key;
    std::unique_ptr<CEd25519Key> m_other;
    std::unique_ptr<CEd25519Key> m_third;
};

void TestSigning::initTestCase()
{
    m_key = KeyWithLetterInId();
    m_other = CEd25519Key::Generate();
    m_third = CEd25519Key::Generate();
    QVERIFY(m_key && m_other && m_third);
    QVERIFY(m_key->HasPrivateKey());
    QVERIFY(m_key->Id() != m_other->Id());
    QVERIFY(m_other->Id() != m_third->Id());
}

// ---- CSha256 ----

void TestSigning::sha256Vectors_data()
{
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<QString>("hex");

    QTest::newRow("empty") << QByteArray() << QString::fromLatin1(kEmptyDigest);
    QTest::newRow("abc") << QByteArray("abc") << QString::fromLatin1(kAbcDigest);
    QTest::newRow("448 bits") << QByteArray(k448BitMessage) << QString::fromLatin1(k448BitDigest);
    QTest::newRow("a million a") << QByteArray(1000000, 'a')
                                 << QString::fromLatin1(kMillionADigest);
}

void TestSigning::sha256Vectors()
{
    QFETCH(QByteArray, message);
    QFETCH(QString, hex);

    const QByteArray expected = QByteArray::fromHex(hex.toLatin1());
    QCOMPARE(CSha256::Of(message), expected);
    QCOMPARE(CSha256::ToHex(CSha256::Of(message)), hex);

    // Pieces of every size give the same digest; one hash object serves many messages.
    CSha256 hash;
    for (const int piece : {1, 3, 63, 64, 65, 4096}) {
        for (int at = 0; at < message.size(); at += piece)
            hash.Add(message.constData() + at, qMin<qint64>(piece, message.size() - at));
        QVERIFY2(hash.Result() == expected, qPrintable(QStringLiteral("pieces of %1").arg(piece)));
    }
    hash.Add(message);
    QCOMPARE(hash.Result(), expected);
    QCOMPARE(hash.Result(), QByteArray::fromHex(kEmptyDigest));
}

void TestSigning::sha256OfFile_data()
{
    QTest::addColumn<QByteArray>("content");

    QTest::newRow("abc") << QByteArray("abc");
    QTest::newRow("empty file") << QByteArray();
    // The file is read in pieces of 1 MiB.
    QTest::newRow("one byte over 1 MiB") << QByteArray(1024 * 1024 + 1, 'x');
    QByteArray mixed;
    for (int i = 0; i < 3 * 1024 * 1024 + 17; ++i)
        mixed.append(char(i * 31 + (i >> 10)));
    QTest::newRow("three MiB and a bit") << mixed;
}

void TestSigning::sha256OfFile()
{
    QFETCH(QByteArray, content);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("fixture.bin"));
    QVERIFY(WriteFile(path, content));

    const CSha256::FileDigest digest = CSha256::OfFile(path);
    QVERIFY2(digest.error.isEmpty(), qPrintable(digest.error));
    QCOMPARE(digest.digest, Sha256Of(content));
    QCOMPARE(digest.size, qint64(content.size()));
}

void TestSigning::sha256OfFileUnreadable_data()
{
    QTest::addColumn<QString>("what");
    QTest::newRow("missing file") << QStringLiteral("missing");
    QTest::newRow("folder") << QStringLiteral("folder");
    QTest::newRow("no read permission") << QStringLiteral("locked");
}

void TestSigning::sha256OfFileUnreadable()
{
    QFETCH(QString, what);
    if (what == QLatin1String("locked") && RunningAsRoot())
        QSKIP("root reads every file");

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("target"));
#ifdef Q_OS_WIN
    std::unique_ptr<FileInUse> held;
#endif
    if (what == QLatin1String("folder")) {
        QVERIFY(QDir().mkpath(path));
    } else if (what == QLatin1String("locked")) {
        QVERIFY(WriteFile(path, "secret"));
#ifdef Q_OS_WIN
        // No permission bit keeps the owner out on Windows; a file held open by another does.
        held = std::make_unique<FileInUse>(path, false);
        QVERIFY(held->Held());
#else
        QVERIFY(QFile::setPermissions(path, QFileDevice::Permissions()));
#endif
    }

    const CSha256::FileDigest digest = CSha256::OfFile(path);
    QVERIFY(digest.digest.isEmpty());
    QVERIFY(!digest.error.isEmpty());
}

void TestSigning::sha256FromHex_data()
{
    QTest::addColumn<QString>("hex");
    QTest::addColumn<QByteArray>("raw");

    const QString abc = QString::fromLatin1(kAbcDigest);
    const QByteArray abcRaw = QByteArray::fromHex(kAbcDigest);
    QTest::newRow("lower case") << abc << abcRaw;
    QTest::newRow("upper case") << abc.toUpper() << abcRaw;
    QTest::newRow("mixed case") << abc.left(32).toUpper() + abc.mid(32) << abcRaw;
    QTest::newRow("all zeros") << QString(64, QLatin1Char('0')) << QByteArray(32, '\0');
    QTest::newRow("63 digits") << abc.left(63) << QByteArray();
    QTest::newRow("65 digits") << abc + QLatin1Char('0') << QByteArray();
    QTest::newRow("non-hex letter") << abc.left(63) + QLatin1Char('g') << QByteArray();
    QTest::newRow("blank inside") << abc.left(31) + QLatin1Char(' ') + abc.mid(32) << QByteArray();
    QTest::newRow("0x prefix") << QStringLiteral("0x") + abc.left(62) << QByteArray();
    QTest::newRow("full-width digit") << abc.left(63) + QChar(0xFF10) << QByteArray();
    // Their low bytes are "a" and "0": only the whole character counts.
    QTest::newRow("letter beyond Latin-1 ending in 0x61")
        << abc.left(63) + QChar(0x0161) << QByteArray();
    QTest::newRow("letter beyond Latin-1 ending in 0x30")
        << QChar(0x0130) + abc.mid(1) << QByteArray();
    QTest::newRow("NUL inside") << abc.left(10) + QChar(0) + abc.mid(11) << QByteArray();
    QTest::newRow("empty") << QString() << QByteArray();
}

void TestSigning::sha256FromHex()
{
    QFETCH(QString, hex);
    QFETCH(QByteArray, raw);

    QCOMPARE(FromHexText(hex), raw);
    // A view into a longer text is read within its own bounds.
    const QString longer = QStringLiteral("x=") + hex + QStringLiteral("=y");
    QCOMPARE(CSha256::FromHex(longer.midRef(2, hex.size())), raw);
    // The byte form; a character beyond Latin-1 becomes "?", which is no digit.
    const QByteArray latin1 = hex.toLatin1();
    QCOMPARE(CSha256::FromHex(latin1.constData(), latin1.size()), raw);
    if (!raw.isEmpty())
        QCOMPARE(CSha256::ToHex(raw), hex.toLower());
}

void TestSigning::sha256ToHex_data()
{
    QTest::addColumn<QByteArray>("digest");
    QTest::addColumn<QString>("hex");

    QTest::newRow("32 bytes") << QByteArray::fromHex(kAbcDigest) << QString::fromLatin1(kAbcDigest);
    QTest::newRow("31 bytes") << QByteArray(31, 'a') << QString();
    QTest::newRow("33 bytes") << QByteArray(33, 'a') << QString();
    QTest::newRow("empty") << QByteArray() << QString();
}

void TestSigning::sha256ToHex()
{
    QFETCH(QByteArray, digest);
    QFETCH(QString, hex);
    QCOMPARE(CSha256::ToHex(digest), hex);
}

// ---- CEd25519Key ----

void TestSigning::keyPrivatePemRoundTrip()
{
    const QByteArray pem = m_key->PrivatePem();
    QVERIFY(pem.startsWith("-----BEGIN PRIVATE KEY-----\n"));

    QString error;
    const std::unique_ptr<CEd25519Key> reloaded = CEd25519Key::FromPrivatePem(pem, &error);
    QVERIFY2(reloaded, qPrintable(error));
    QVERIFY(reloaded->HasPrivateKey());
    QCOMPARE(reloaded->Id(), m_key->Id());
    QCOMPARE(reloaded->RawPublicKey(), m_key->RawPublicKey());
    QCOMPARE(reloaded->PublicPem(), m_key->PublicPem());

    // The reloaded key signs what the public half alone accepts.
    const QByteArray message("release 7");
    const QByteArray signature = reloaded->Sign(message);
    QCOMPARE(signature.size(), 64);
    const std::vector<CEd25519Key> publicOnly = PublicKeys(m_key->PublicPem());
    QCOMPARE(publicOnly.size(), size_t(1));
    QVERIFY(!publicOnly.front().HasPrivateKey());
    QVERIFY(publicOnly.front().Verify(message, signature));
    QVERIFY(m_key->Verify(message, signature));
    QVERIFY(!m_other->Verify(message, signature));

    // A public key alone neither signs nor gives away a private key.
    QVERIFY(publicOnly.front().Sign(message).isEmpty());
    QVERIFY(publicOnly.front().PrivatePem().isEmpty());
}

void TestSigning::keyIdIsStartOfPublicKeyDigest()
{
    for (const CEd25519Key *key : {m_key.get(), m_other.get(), m_third.get()}) {
        const QByteArray raw = key->RawPublicKey();
        QCOMPARE(raw.size(), 32);
        // The PEM's DER ends with the raw key: the raw bytes are the ones the PEM gives.
        QByteArray body = key->PublicPem();
        body.replace("-----BEGIN PUBLIC KEY-----", "").replace("-----END PUBLIC KEY-----", "");
        QCOMPARE(QByteArray::fromBase64(body.trimmed()).right(32), raw);

        const QString id = key->Id();
        QVERIFY2(QRegularExpression(QStringLiteral("^[0-9a-f]{16}$")).match(id).hasMatch(),
                 qPrintable(id));
        QCOMPARE(id, QString::fromLatin1(Sha256Of(raw).left(8).toHex()));
        QCOMPARE(PublicKeys(key->PublicPem()).front().Id(), id);
    }
}

void TestSigning::publicKeysInOrder()
{
    const QByteArray pem =
        "# trusted keys\n" + m_key->PublicPem() + "\nthe newer one:\n" + m_other->PublicPem();
    QString error;
    const std::vector<CEd25519Key> keys = CEd25519Key::PublicKeysFromPem(pem, &error);
    QCOMPARE(keys.size(), size_t(2));
    QCOMPARE(keys.at(0).Id(), m_key->Id());
    QCOMPARE(keys.at(1).Id(), m_other->Id());

    const std::vector<CEd25519Key> reversed = PublicKeys(m_other->PublicPem() + m_key->PublicPem());
    QCOMPARE(reversed.size(), size_t(2));
    QCOMPARE(reversed.at(0).Id(), m_other->Id());
    QCOMPARE(reversed.at(1).Id(), m_key->Id());
}

void TestSigning::publicKeysRefused_data()
{
    QTest::addColumn<QByteArray>("pem");
    QTest::addColumn<QString>("error"); // empty: any reason

    const QByteArray good = m_key->PublicPem();
    const QByteArray second = m_other->PublicPem();
    const QByteArray x25519 = X25519Pem(false);
    QVERIFY(!x25519.isEmpty());
    const QString noKey = QStringLiteral("it holds no public key");
    const QString notEd25519 = QStringLiteral("it holds no Ed25519 key");

    QTest::newRow("empty text") << QByteArray() << noKey;
    QTest::newRow("garbage") << QByteArray("not a key at all\n") << noKey;
    QTest::newRow("truncated block") << good.left(good.size() / 2) << QString();
    QTest::newRow("block without its end line")
        << QByteArray(good).replace("-----END PUBLIC KEY-----\n", "") << QString();
    QTest::newRow("second block cut short") << good + second.left(second.size() - 10) << QString();
    QByteArray damaged = second;
    damaged.insert(damaged.indexOf('\n') + 5, "!*");
    QTest::newRow("second block damaged") << good + damaged << QString();
    QTest::newRow("second block lost its begin line")
        << good + second.mid(second.indexOf('\n') + 1) << QString();
    QTest::newRow("first block damaged") << damaged + good << QString();
    QTest::newRow("X25519 key") << x25519 << notEd25519;
    QTest::newRow("X25519 key after a good one") << good + x25519 << notEd25519;
    QTest::newRow("private key only") << m_key->PrivatePem() << QString();
    QTest::newRow("private key beside a public one") << good + m_other->PrivatePem() << QString();
}

void TestSigning::publicKeysRefused()
{
    QFETCH(QByteArray, pem);
    QFETCH(QString, error);

    QString why;
    const std::vector<CEd25519Key> keys = CEd25519Key::PublicKeysFromPem(pem, &why);
    QCOMPARE(keys.size(), size_t(0));
    QVERIFY(!why.isEmpty());
    if (!error.isEmpty())
        QCOMPARE(why, error);
}

void TestSigning::privateKeyRefused_data()
{
    QTest::addColumn<QByteArray>("pem");

    const QByteArray x25519 = X25519Pem(true);
    QVERIFY(!x25519.isEmpty());
    QTest::newRow("public key") << m_key->PublicPem();
    QTest::newRow("garbage") << QByteArray("-----BEGIN PRIVATE KEY-----\nxyz\n");
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("truncated") << m_key->PrivatePem().left(40);
    QTest::newRow("X25519 private key") << x25519;
}

void TestSigning::privateKeyRefused()
{
    QFETCH(QByteArray, pem);
    QString error;
    QVERIFY(!CEd25519Key::FromPrivatePem(pem, &error));
    QVERIFY(!error.isEmpty());
}

// Asked for a passphrase, OpenSSL would prompt on the terminal and wait: a build server hangs.
void TestSigning::encryptedPrivateKey()
{
    EVP_PKEY *key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    QVERIFY(key);
    BIO *bio = BIO_new(BIO_s_mem());
    char passphrase[] = "secret";
    const int written = PEM_write_bio_PKCS8PrivateKey(bio, key, EVP_aes_256_cbc(), passphrase,
                                                      int(sizeof passphrase - 1), nullptr, nullptr);
    char *data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    const QByteArray pem(data, int(size));
    BIO_free(bio);
    EVP_PKEY_free(key);
    QVERIFY(written == 1 && pem.contains("ENCRYPTED"));

    QString error;
    QVERIFY(!CEd25519Key::FromPrivatePem(pem, &error));
    QCOMPARE(error,
             QStringLiteral("it is encrypted with a passphrase; Tarvonix reads unencrypted keys"));
}

void TestSigning::verifyRefusesChanges_data()
{
    QTest::addColumn<int>("messageBit"); // -1: message unchanged
    QTest::addColumn<int>("signatureBit");
    QTest::addColumn<int>("signatureSize"); // -1: as signed

    QTest::newRow("first message bit") << 0 << -1 << -1;
    QTest::newRow("last message bit") << 8 * 11 - 1 << -1 << -1;
    QTest::newRow("first signature bit") << -1 << 0 << -1;
    QTest::newRow("last signature bit") << -1 << 511 << -1;
    QTest::newRow("signature one byte short") << -1 << -1 << 63;
    QTest::newRow("signature one byte long") << -1 << -1 << 65;
    QTest::newRow("empty signature") << -1 << -1 << 0;
}

void TestSigning::verifyRefusesChanges()
{
    QFETCH(int, messageBit);
    QFETCH(int, signatureBit);
    QFETCH(int, signatureSize);

    QByteArray message("hello world");
    QCOMPARE(message.size(), 11);
    QByteArray signature = m_key->Sign(message);
    QVERIFY(m_key->Verify(message, signature));

    if (messageBit >= 0)
        message[messageBit / 8] = char(message.at(messageBit / 8) ^ (1 << (messageBit % 8)));
    if (signatureBit >= 0)
        signature[signatureBit / 8] =
            char(signature.at(signatureBit / 8) ^ (1 << (signatureBit % 8)));
    if (signatureSize >= 0)
        signature = signatureSize <= signature.size()
                        ? signature.left(signatureSize)
                        : signature + QByteArray(signatureSize - signature.size(), '\0');
    QVERIFY(!m_key->Verify(message, signature));
    QVERIFY(!PublicKeys(m_key->PublicPem()).front().Verify(message, signature));
}

// ---- SignatureFile ----

void TestSigning::signatureRoundTrip_data()
{
    QTest::addColumn<quint64>("sequence");
    QTest::addColumn<qint64>("expires"); // -1: never

    QTest::newRow("no expiry") << quint64(kSequence) << qint64(-1);
    QTest::newRow("with expiry") << quint64(kSequence) << kExpires;
    QTest::newRow("sequence 0, expires 0") << quint64(0) << qint64(0);
    QTest::newRow("largest sequence") << quint64(9223372036854775807ULL) << qint64(-1);
    QTest::newRow("largest expiry") << quint64(1) << qint64(9223372036854775807LL);
}

void TestSigning::signatureRoundTrip()
{
    QFETCH(quint64, sequence);
    QFETCH(qint64, expires);

    SignatureFile::Fields fields;
    fields.keyId = m_key->Id();
    fields.sequence = sequence;
    if (expires >= 0)
        fields.expires = expires;
    fields.listSha256 = Sha256Of(kList);

    // The documented layout, LF line ends.
    QByteArray expectedSigned = "tarvonix-signature 1\nkey-id " + m_key->Id().toLatin1() +
                                "\nsequence " + QByteArray::number(sequence) + '\n';
    if (expires >= 0)
        expectedSigned += "expires " + QByteArray::number(expires) + '\n';
    expectedSigned += "list-sha256 " + Sha256Of(kList).toHex() + '\n';
    QCOMPARE(SignatureFile::SignedPart(fields), expectedSigned);

    const QByteArray file = SignatureFile::Write(fields, *m_key);
    QVERIFY(file.startsWith(expectedSigned));
    QVERIFY(file.endsWith('\n'));
    const QByteArray lastLine = file.mid(expectedSigned.size());
    QVERIFY(lastLine.startsWith("signature "));
    QCOMPARE(lastLine.count('\n'), 1);
    const QByteArray signature = QByteArray::fromBase64(lastLine.mid(10).trimmed());
    QVERIFY(m_key->Verify(expectedSigned, signature));

    const SignatureFile::Parsed parsed = SignatureFile::Parse(file);
    QVERIFY2(parsed.ok, qPrintable(parsed.why));
    QVERIFY(parsed.why.isEmpty());
    QCOMPARE(parsed.fields.keyId, fields.keyId);
    QCOMPARE(parsed.fields.sequence, fields.sequence);
    QCOMPARE(parsed.fields.expires, fields.expires);
    QCOMPARE(parsed.fields.listSha256, fields.listSha256);
    QCOMPARE(parsed.signedPart, expectedSigned);
    QCOMPARE(parsed.signature, signature);
}

void TestSigning::signatureNeedsPrivateKey()
{
    SignatureFile::Fields fields;
    fields.keyId = m_key->Id();
    fields.listSha256 = Sha256Of(kList);
    const std::vector<CEd25519Key> publicOnly = PublicKeys(m_key->PublicPem());
    QVERIFY(SignatureFile::Write(fields, publicOnly.front()).isEmpty());
}

void TestSigning::signatureAccepted_data()
{
    QTest::addColumn<quint64>("sequence");
    QTest::addColumn<qint64>("expires");      // -1: never
    QTest::addColumn<qint64>("lastSequence"); // -1: none accepted yet
    QTest::addColumn<qint64>("now");
    QTest::addColumn<bool>("crlf"); // the file's lines end in CR LF, as a checkout may make them

    QTest::newRow("first signed list")
        << quint64(kSequence) << qint64(-1) << qint64(-1) << kNow << false;
    QTest::newRow("equal sequence")
        << quint64(kSequence) << qint64(-1) << qint64(kSequence) << kNow << false;
    QTest::newRow("newer sequence")
        << quint64(kSequence) << qint64(-1) << qint64(kSequence - 1) << kNow << false;
    QTest::newRow("sequence 0 after 0") << quint64(0) << qint64(-1) << qint64(0) << kNow << false;
    QTest::newRow("a second before expiry")
        << quint64(kSequence) << kExpires << qint64(-1) << kExpires - 1 << false;
    QTest::newRow("never expires, far future")
        << quint64(kSequence) << qint64(-1) << qint64(-1) << qint64(253402300799LL) << false;
    QTest::newRow("CR LF line ends")
        << quint64(kSequence) << kExpires << qint64(kSequence - 1) << kNow << true;
}

void TestSigning::signatureAccepted()
{
    QFETCH(quint64, sequence);
    QFETCH(qint64, expires);
    QFETCH(qint64, lastSequence);
    QFETCH(qint64, now);
    QFETCH(bool, crlf);

    SignatureFile::Fields fields;
    fields.keyId = m_key->Id();
    fields.sequence = sequence;
    if (expires >= 0)
        fields.expires = expires;
    fields.listSha256 = Sha256Of(kList);
    QByteArray file = SignatureFile::Write(fields, *m_key);
    if (crlf) {
        file.replace("\n", "\r\n");
        const SignatureFile::Parsed parsed = SignatureFile::Parse(file);
        QVERIFY2(parsed.ok, qPrintable(parsed.why));
        // The lines as they were signed.
        QCOMPARE(parsed.signedPart, SignatureFile::SignedPart(fields));
    }

    std::optional<quint64> last;
    if (lastSequence >= 0)
        last = quint64(lastSequence);
    const SignatureFile::Verdict verdict =
        SignatureFile::Verify(file, kList, PublicKeys(m_key->PublicPem()), last, now);
    QVERIFY2(verdict.ok, qPrintable(verdict.why));
    QVERIFY(verdict.why.isEmpty());
    QCOMPARE(verdict.sequence, sequence);
}

void TestSigning::signatureRefused_data()
{
    QTest::addColumn<QString>("change");
    QTest::addColumn<qint64>("lastSequence"); // -1: none accepted yet
    QTest::addColumn<qint64>("now");
    QTest::addColumn<QString>("why"); // %1: the id of the key that signed

    const QString bad = QLatin1String(kBadSignature);
    const QString changed = QLatin1String(kListChanged);
    const QString untrusted = QLatin1String(kUntrusted);
    const QString expired = QLatin1String(kExpiredText);
    const qint64 none = -1;

    QTest::newRow("list byte changed") << "list byte" << none << kNow << changed;
    QTest::newRow("list with a line added") << "list appended" << none << kNow << changed;
    QTest::newRow("empty list") << "list emptied" << none << kNow << changed;
    QTest::newRow("signature byte changed") << "signature byte" << none << kNow << bad;
    QTest::newRow("sequence bumped, not signed again") << "sequence bumped" << none << kNow << bad;
    QTest::newRow("expiry dropped, not signed again")
        << "expires dropped" << none << kExpires << bad;
    QTest::newRow("expiry extended, not signed again")
        << "expires extended" << none << kExpires << bad;
    QTest::newRow("list and its digest changed, not signed again")
        << "list digest swapped" << none << kNow << bad;
    QTest::newRow("signature of another file") << "signature swapped" << none << kNow << bad;
    QTest::newRow("unknown key") << "other signer" << none << kNow << untrusted;
    QTest::newRow("trusted key's id, another key's signature")
        << "claims trusted id" << none << kNow << bad;
    QTest::newRow("no trusted keys") << "no trusted keys" << none << kNow << untrusted;
    QTest::newRow("expired: now is the expiry") << "none" << none << kExpires << expired;
    QTest::newRow("expired: now after the expiry") << "none" << none << kExpires + 1 << expired;
    QTest::newRow("older than the installed release")
        << "none" << qint64(kSequence + 1) << kNow
        << QStringLiteral(
               "the file list is older than the installed release (sequence 42, installed 43)");
    QTest::newRow("far older than the installed release")
        << "none" << qint64(9000000000000000000LL) << kNow
        << QStringLiteral("the file list is older than the installed release (sequence 42, "
                          "installed 9000000000000000000)");
}

void TestSigning::signatureRefused()
{
    QFETCH(QString, change);
    QFETCH(qint64, lastSequence);
    QFETCH(qint64, now);
    QFETCH(QString, why);

    QByteArray list(kList);
    SignatureFile::Fields fields;
    fields.keyId = m_key->Id();
    fields.sequence = kSequence;
    fields.expires = kExpires;
    fields.listSha256 = Sha256Of(list);
    const CEd25519Key *signer = m_key.get();
    if (change == QLatin1String("other signer")) {
        signer = m_other.get();
        fields.keyId = m_other->Id();
    } else if (change == QLatin1String("claims trusted id")) {
        signer = m_other.get();
    }
    QByteArray file = SignatureFile::Write(fields, *signer);
    QVERIFY(!file.isEmpty());
    std::vector<CEd25519Key> trusted = PublicKeys(m_key->PublicPem());

    const QByteArray sequenceLine = "sequence " + QByteArray::number(kSequence) + '\n';
    const QByteArray expiresLine = "expires " + QByteArray::number(kExpires) + '\n';
    if (change == QLatin1String("list byte")) {
        list[20] = char(list.at(20) ^ 1);
    } else if (change == QLatin1String("list appended")) {
        list += "+=evil.dll=3=" + Sha256Of("abc").toHex() + "\r\n";
    } else if (change == QLatin1String("list emptied")) {
        list.clear();
    } else if (change == QLatin1String("signature byte")) {
        const int start = file.indexOf("\nsignature ") + 11;
        QByteArray raw = QByteArray::fromBase64(file.mid(start).trimmed());
        raw[10] = char(raw.at(10) ^ 0x40);
        file = file.left(start) + raw.toBase64() + '\n';
    } else if (change == QLatin1String("sequence bumped")) {
        QVERIFY(file.contains(sequenceLine));
        file.replace(sequenceLine, "sequence " + QByteArray::number(kSequence + 1) + '\n');
    } else if (change == QLatin1String("expires dropped")) {
        QVERIFY(file.contains(expiresLine));
        file.replace(expiresLine, "");
    } else if (change == QLatin1String("expires extended")) {
        QVERIFY(file.contains(expiresLine));
        file.replace(expiresLine, "expires " + QByteArray::number(kExpires * 2) + '\n');
    } else if (change == QLatin1String("list digest swapped")) {
        const QByteArray oldHex = Sha256Of(list).toHex();
        list.replace("app.exe", "bad.exe");
        file.replace(oldHex, Sha256Of(list).toHex());
    } else if (change == QLatin1String("signature swapped")) {
        SignatureFile::Fields otherFields = fields;
        otherFields.sequence = kSequence + 1;
        const QByteArray otherFile = SignatureFile::Write(otherFields, *m_key);
        file = file.left(file.indexOf("\nsignature ")) +
               otherFile.mid(otherFile.indexOf("\nsignature "));
    } else if (change == QLatin1String("no trusted keys")) {
        trusted.clear();
    } else {
        // The signer was chosen above; the file stays as written.
        QVERIFY(change == QLatin1String("none") || signer != m_key.get());
    }

    std::optional<quint64> last;
    if (lastSequence >= 0)
        last = quint64(lastSequence);
    const SignatureFile::Verdict verdict = SignatureFile::Verify(file, list, trusted, last, now);
    QVERIFY(!verdict.ok);
    QCOMPARE(verdict.why, why.contains(QLatin1String("%1")) ? why.arg(signer->Id()) : why);
}

void TestSigning::signatureMalformed_data()
{
    // Each row changes a good file: from -> to, after "<sig>" (the signature's base64),
    // "<id>", "<ID>", "<digest>" and "<DIGEST>" are filled in; an empty from replaces it all.
    QTest::addColumn<QByteArray>("from");
    QTest::addColumn<QByteArray>("to");
    QTest::addColumn<QString>("why");

    const QString firstLine = QStringLiteral("its first line is not \"tarvonix-signature 1\"");
    const QString keyId = QStringLiteral("no key-id line with 16 hex digits");
    const QString sequence = QStringLiteral("no sequence line with a decimal number");
    const QString expires = QStringLiteral("the expires line holds no decimal number");
    const QString listSha256 = QStringLiteral("no list-sha256 line with 64 hex digits");
    const QString noSignature = QStringLiteral("no signature line after the list-sha256 line");
    const QString after = QStringLiteral("there is text after the signature line");
    const QString notSignature =
        QStringLiteral("the signature line holds no base64 Ed25519 signature");

    QTest::newRow("empty file") << QByteArray() << QByteArray() << firstLine;
    QTest::newRow("no format line")
        << QByteArray("tarvonix-signature 1\n") << QByteArray() << firstLine;
    QTest::newRow("other format version") << QByteArray("tarvonix-signature 1\n")
                                          << QByteArray("tarvonix-signature 2\n") << firstLine;
    // CR LF is read as LF; a CR alone ends no line.
    QTest::newRow("CR line ends") << QByteArray("\n") << QByteArray("\r") << firstLine;
    QTest::newRow("CR in the format line") << QByteArray("tarvonix-signature 1\n")
                                           << QByteArray("tarvonix-signature 1\r\r\n") << firstLine;
    QTest::newRow("upper-case key-id")
        << QByteArray("key-id <id>") << QByteArray("key-id <ID>") << keyId;
    QTest::newRow("key-id of 17 digits")
        << QByteArray("key-id <id>") << QByteArray("key-id <id>0") << keyId;
    QTest::newRow("no key-id line") << QByteArray("key-id <id>\n") << QByteArray() << keyId;
    QTest::newRow("fields out of order") << QByteArray("key-id <id>\nsequence 42\n")
                                         << QByteArray("sequence 42\nkey-id <id>\n") << keyId;
    QTest::newRow("two blanks after the name")
        << QByteArray("sequence 42") << QByteArray("sequence  42") << sequence;
    QTest::newRow("sequence in hex")
        << QByteArray("sequence 42") << QByteArray("sequence 0x2a") << sequence;
    QTest::newRow("negative sequence")
        << QByteArray("sequence 42") << QByteArray("sequence -42") << sequence;
    QTest::newRow("sequence of 20 digits")
        << QByteArray("sequence 42") << QByteArray("sequence 10000000000000000042") << sequence;
    // A larger one would not survive the installation's state file.
    QTest::newRow("sequence beyond signed 64-bit")
        << QByteArray("sequence 42") << QByteArray("sequence 9223372036854775808") << sequence;
    QTest::newRow("empty sequence")
        << QByteArray("sequence 42") << QByteArray("sequence ") << sequence;
    QTest::newRow("expires with a fraction")
        << QByteArray("expires 1700000000") << QByteArray("expires 1700000000.5") << expires;
    QTest::newRow("no list-sha256 line")
        << QByteArray("list-sha256 <digest>\n") << QByteArray() << listSha256;
    QTest::newRow("upper-case list-sha256")
        << QByteArray("list-sha256 <digest>") << QByteArray("list-sha256 <DIGEST>") << listSha256;
    QTest::newRow("list-sha256 of 65 digits")
        << QByteArray("<digest>\n") << QByteArray("<digest>0\n") << listSha256;
    QTest::newRow("no signature line")
        << QByteArray("signature <sig>\n") << QByteArray() << noSignature;
    QTest::newRow("text after the signature line")
        << QByteArray("<sig>\n") << QByteArray("<sig>\nmore text\n") << after;
    QTest::newRow("empty line after the signature line")
        << QByteArray("<sig>\n") << QByteArray("<sig>\n\n") << after;
    QTest::newRow("signature not base64")
        << QByteArray("<sig>") << QByteArray("not*base64!") << notSignature;
    QTest::newRow("signature of 63 bytes")
        << QByteArray("<sig>") << QByteArray(63, 's').toBase64() << notSignature;
    QTest::newRow("signature of 65 bytes")
        << QByteArray("<sig>") << QByteArray(65, 's').toBase64() << notSignature;
    QTest::newRow("empty signature") << QByteArray("<sig>") << QByteArray() << notSignature;
}

void TestSigning::signatureMalformed()
{
    QFETCH(QByteArray, from);
    QFETCH(QByteArray, to);
    QFETCH(QString, why);

    SignatureFile::Fields fields;
    fields.keyId = m_key->Id();
    fields.sequence = kSequence;
    fields.expires = kExpires;
    fields.listSha256 = Sha256Of(kList);
    QByteArray file = SignatureFile::Write(fields, *m_key);
    QVERIFY(SignatureFile::Parse(file).ok);

    const QByteArray signature = file.mid(file.indexOf("\nsignature ") + 11).trimmed();
    const QByteArray id = m_key->Id().toLatin1();
    const QByteArray digest = fields.listSha256.toHex();
    QVERIFY(id != id.toUpper() && digest != digest.toUpper());
    auto fill = [&](QByteArray text) {
        return text.replace("<sig>", signature)
            .replace("<id>", id)
            .replace("<ID>", id.toUpper())
            .replace("<digest>", digest)
            .replace("<DIGEST>", digest.toUpper());
    };
    if (from.isEmpty()) {
        file = fill(to);
    } else {
        QVERIFY2(file.contains(fill(from)), from.constData());
        file.replace(fill(from), fill(to));
    }

    const SignatureFile::Parsed parsed = SignatureFile::Parse(file);
    QVERIFY(!parsed.ok);
    QCOMPARE(parsed.why, why);
    const SignatureFile::Verdict verdict =
        SignatureFile::Verify(file, kList, PublicKeys(m_key->PublicPem()), std::nullopt, kNow);
    QVERIFY(!verdict.ok);
    QCOMPARE(verdict.why, QLatin1String(kMalformed) + why);
}

void TestSigning::keyRotation_data()
{
    QTest::addColumn<int>("signer"); // 0: older key, 1: newer key, 2: a third key
    QTest::addColumn<bool>("newerFirst");
    QTest::addColumn<bool>("accepted");

    QTest::newRow("newer key") << 1 << false << true;
    QTest::newRow("newer key, listed first") << 1 << true << true;
    QTest::newRow("older key still trusted") << 0 << false << true;
    QTest::newRow("older key, listed second") << 0 << true << true;
    QTest::newRow("third key") << 2 << false << false;
    QTest::newRow("third key, other order") << 2 << true << false;
}

void TestSigning::keyRotation()
{
    QFETCH(int, signer);
    QFETCH(bool, newerFirst);
    QFETCH(bool, accepted);

    const CEd25519Key *keys[] = {m_key.get(), m_other.get(), m_third.get()};
    const CEd25519Key &key = *keys[signer];
    const QByteArray trustedPem = newerFirst ? m_other->PublicPem() + m_key->PublicPem()
                                             : m_key->PublicPem() + m_other->PublicPem();
    const std::vector<CEd25519Key> trusted = PublicKeys(trustedPem);
    QCOMPARE(trusted.size(), size_t(2));

    SignatureFile::Fields fields;
    fields.keyId = key.Id();
    fields.sequence = kSequence;
    fields.listSha256 = Sha256Of(kList);
    const SignatureFile::Verdict verdict = SignatureFile::Verify(
        SignatureFile::Write(fields, key), kList, trusted, quint64(kSequence), kNow);
    QCOMPARE(verdict.ok, accepted);
    if (accepted) {
        QCOMPARE(verdict.sequence, kSequence);
    } else {
        QCOMPARE(verdict.why, QString::fromLatin1(kUntrusted).arg(key.Id()));
    }
}

// ---- CInstallState ----

void TestSigning::stateRoundTrip_data()
{
    QTest::addColumn<bool>("hasSequence");
    QTest::addColumn<quint64>("sequence");

    QTest::newRow("no sequence") << false << quint64(0);
    QTest::newRow("sequence 0") << true << quint64(0);
    QTest::newRow("sequence 42") << true << quint64(42);
    QTest::newRow("largest signed 64-bit") << true << quint64(9223372036854775807ULL);
}

void TestSigning::stateRoundTrip()
{
    QFETCH(bool, hasSequence);
    QFETCH(quint64, sequence);

    struct Record
    {
        QString path;
        qint64 size;
        qint64 mtimeNs;
        QByteArray digest;
    };
    const QVector<Record> records = {
        {QStringLiteral("app.exe"), 512, 1700000000123456789LL, Sha256Of("app")},
        {QStringLiteral("data/with blank.txt"), 17, 1, Sha256Of("blank")},
        {QString::fromUtf8("daten/\xC3\xBC\x62\x65r.txt"), 3, 2, Sha256Of("umlaut")},
        {QStringLiteral("zero.dat"), 0, 0, Sha256Of(QByteArray())}};

    CInstallState state;
    if (hasSequence)
        state.SetSequence(sequence);
    for (const Record &record : records)
        state.Remember(record.path, record.size, record.mtimeNs, record.digest);
    const QByteArray bytes = state.Serialize();
    QVERIFY(bytes.startsWith("tarvonix-state 1\n"));
    QCOMPARE(bytes.contains("\nsequence "), hasSequence);

    CInstallState read;
    const CInstallState::LoadResult result = read.Parse(bytes);
    QVERIFY2(result.ok, qPrintable(result.error));
    QVERIFY(result.error.isEmpty());
    QCOMPARE(read.Sequence().has_value(), hasSequence);
    if (hasSequence)
        QCOMPARE(*read.Sequence(), sequence);
    for (const Record &record : records)
        QCOMPARE(read.CachedDigest(record.path, record.size, record.mtimeNs), record.digest);
}

void TestSigning::stateCachedDigest_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<qint64>("size");
    QTest::addColumn<qint64>("mtimeNs");
    QTest::addColumn<bool>("hit");

    const QString path = QStringLiteral("bin/app.dll");
    QTest::newRow("size and time match") << path << qint64(1200) << qint64(5000) << true;
    QTest::newRow("size differs") << path << qint64(1201) << qint64(5000) << false;
    QTest::newRow("time differs by 1 ns") << path << qint64(1200) << qint64(5001) << false;
    QTest::newRow("both differ") << path << qint64(0) << qint64(0) << false;
    QTest::newRow("other path") << QStringLiteral("bin/app2.dll") << qint64(1200) << qint64(5000)
                                << false;
}

void TestSigning::stateCachedDigest()
{
    QFETCH(QString, path);
    QFETCH(qint64, size);
    QFETCH(qint64, mtimeNs);
    QFETCH(bool, hit);

    const QByteArray digest = Sha256Of("app");
    CInstallState state;
    QVERIFY(
        state.Parse("tarvonix-state 1\nfile " + digest.toHex() + " 1200 5000 bin/app.dll\n").ok);
    QCOMPARE(state.CachedDigest(path, size, mtimeNs), hit ? digest : QByteArray());
}

void TestSigning::stateKeepsOnlyRememberedRecords()
{
    const QByteArray a = Sha256Of("a"), b = Sha256Of("b"), c = Sha256Of("c"), d = Sha256Of("d");
    const QByteArray e = Sha256Of("e");
    CInstallState state;
    const QByteArray saved = "tarvonix-state 1\nsequence 9\n"
                             "file " +
                             a.toHex() +
                             " 1 10 a.txt\n"
                             "file " +
                             b.toHex() +
                             " 2 20 b.txt\n"
                             "file " +
                             c.toHex() +
                             " 3 30 c.txt\n"
                             "file " +
                             e.toHex() + " 5 50 e.txt\n";
    QVERIFY(state.Parse(saved).ok);
    QCOMPARE(state.CachedDigest(QStringLiteral("a.txt"), 1, 10), a); // hit, and kept
    state.Remember(QStringLiteral("a.txt"), 1, 10, a);
    QVERIFY(state.CachedDigest(QStringLiteral("b.txt"), 2, 21).isEmpty()); // miss: dropped
    // c.txt is never looked up: dropped.
    state.Remember(QStringLiteral("d.txt"), 4, 40, d);
    state.Remember(QStringLiteral("e.txt"), 6, 60, Sha256Of("e2")); // changed: the new record

    CInstallState next;
    QVERIFY(next.Parse(state.Serialize()).ok);
    QCOMPARE(next.Sequence(), std::optional<quint64>(9));
    QCOMPARE(next.CachedDigest(QStringLiteral("a.txt"), 1, 10), a);
    QVERIFY(next.CachedDigest(QStringLiteral("b.txt"), 2, 20).isEmpty());
    QVERIFY(next.CachedDigest(QStringLiteral("b.txt"), 2, 21).isEmpty());
    QVERIFY(next.CachedDigest(QStringLiteral("c.txt"), 3, 30).isEmpty());
    QCOMPARE(next.CachedDigest(QStringLiteral("d.txt"), 4, 40), d);
    QVERIFY(next.CachedDigest(QStringLiteral("e.txt"), 5, 50).isEmpty());
    QCOMPARE(next.CachedDigest(QStringLiteral("e.txt"), 6, 60), Sha256Of("e2"));
    // In the order remembered, so that the next upgrade reads them line after line.
    const QList<QByteArray> lines = state.Serialize().split('\n');
    QCOMPARE(lines.size(), 6); // format, sequence, three records, and the end
    QVERIFY(lines.at(2).endsWith(" a.txt") && lines.at(3).endsWith(" d.txt") &&
            lines.at(4).endsWith(" e.txt"));
}

// Lookups in another order than the file's still find every record.
void TestSigning::stateLookupOutOfOrder()
{
    CInstallState state;
    for (int i = 0; i < 5; ++i)
        state.Remember(QStringLiteral("f%1.txt").arg(i), i, 10 * i,
                       Sha256Of(QByteArray::number(i)));
    CInstallState next;
    QVERIFY(next.Parse(state.Serialize()).ok);
    for (const int i : {3, 4, 0, 1, 2, 2, 4}) {
        QCOMPARE(next.CachedDigest(QStringLiteral("f%1.txt").arg(i), i, 10 * i),
                 Sha256Of(QByteArray::number(i)));
    }
    QVERIFY(next.CachedDigest(QStringLiteral("f5.txt"), 5, 50).isEmpty());
    QVERIFY(next.CachedDigest(QString::fromUtf8("f\xC3\xBC.txt"), 1, 1).isEmpty());
}

void TestSigning::stateChanged_data()
{
    // Steps after loading a file with a.txt (1 byte, time 10), b.txt (2 bytes, time 20) and
    // sequence 9: "keep a" / "keep b" (found and remembered as found), "hit a" (found only),
    // "miss b" (other time), "seq N", "remember a" (as loaded, without a lookup), "remember c"
    // (new); "fresh" starts from no file at all.
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<bool>("changed");
    QTest::addColumn<bool>("sameRecords"); // the save holds the lines loaded, in any order

    QTest::newRow("every record kept") << QStringList{"keep a", "keep b"} << false << true;
    QTest::newRow("same sequence again")
        << QStringList{"keep a", "keep b", "seq 9"} << false << true;
    QTest::newRow("found but not remembered") << QStringList{"hit a", "keep b"} << true << false;
    // Taken for a change: a rewrite too many is cheap, a lost record is not.
    QTest::newRow("remembered as loaded, never looked up")
        << QStringList{"keep b", "remember a"} << true << true;
    QTest::newRow("a record never looked up") << QStringList{"keep a"} << true << false;
    QTest::newRow("nothing looked up") << QStringList{} << true << false;
    QTest::newRow("a lookup that misses") << QStringList{"keep a", "miss b"} << true << false;
    QTest::newRow("newer sequence") << QStringList{"keep a", "keep b", "seq 10"} << true << false;
    QTest::newRow("a new record") << QStringList{"keep a", "keep b", "remember c"} << true << false;
    QTest::newRow("fresh, nothing done") << QStringList{"fresh"} << false << true;
    QTest::newRow("fresh, a sequence") << QStringList{"fresh", "seq 1"} << true << false;
    QTest::newRow("fresh, a record") << QStringList{"fresh", "remember c"} << true << false;
}

void TestSigning::stateChanged()
{
    QFETCH(QStringList, steps);
    QFETCH(bool, changed);
    QFETCH(bool, sameRecords);

    const QByteArray a = Sha256Of("a"), b = Sha256Of("b");
    const QByteArray loaded = "tarvonix-state 1\nsequence 9\n"
                              "file " +
                              a.toHex() +
                              " 1 10 a.txt\n"
                              "file " +
                              b.toHex() + " 2 20 b.txt\n";
    CInstallState state;
    if (!steps.contains(QStringLiteral("fresh")))
        QVERIFY(state.Parse(loaded).ok);
    for (const QString &step : qAsConst(steps)) {
        if (step == QLatin1String("keep a") || step == QLatin1String("hit a"))
            QCOMPARE(state.CachedDigest(QStringLiteral("a.txt"), 1, 10), a);
        if (step == QLatin1String("keep b"))
            QCOMPARE(state.CachedDigest(QStringLiteral("b.txt"), 2, 20), b);
        if (step == QLatin1String("keep a") || step == QLatin1String("remember a"))
            state.Remember(QStringLiteral("a.txt"), 1, 10, a);
        if (step == QLatin1String("keep b"))
            state.Remember(QStringLiteral("b.txt"), 2, 20, b);
        if (step == QLatin1String("miss b"))
            QVERIFY(state.CachedDigest(QStringLiteral("b.txt"), 2, 21).isEmpty());
        if (step.startsWith(QLatin1String("seq ")))
            state.SetSequence(step.mid(4).toULongLong());
        if (step == QLatin1String("remember c"))
            state.Remember(QStringLiteral("c.txt"), 3, 30, Sha256Of("c"));
    }
    QCOMPARE(state.Changed(), changed);

    // Unchanged means the save would hold the very lines that were loaded.
    const QByteArray before =
        steps.contains(QStringLiteral("fresh")) ? QByteArray("tarvonix-state 1\n") : loaded;
    QList<QByteArray> beforeLines = before.split('\n');
    QList<QByteArray> afterLines = state.Serialize().split('\n');
    std::sort(beforeLines.begin(), beforeLines.end());
    std::sort(afterLines.begin(), afterLines.end());
    QCOMPARE(afterLines == beforeLines, sameRecords);
}

void TestSigning::stateParse_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("damage");  // empty: the bytes are fine
    QTest::addColumn<qint64>("sequence"); // -1: none

    const QByteArray hex = Sha256Of("x").toHex();
    const QByteArray head("tarvonix-state 1\n");
    const QString firstLine = QStringLiteral("its first line is not \"tarvonix-state 1\"");
    const QString line2 = QStringLiteral("line 2");
    const QString line3 = QStringLiteral("line 3");

    QTest::newRow("format line only") << head << QString() << qint64(-1);
    QTest::newRow("no line end at the end")
        << QByteArray("tarvonix-state 1\nsequence 7") << QString() << qint64(7);
    QTest::newRow("empty lines passed over")
        << head + "\n\nsequence 7\n\nfile " + hex + " 1 2 a b\n\n"
        << QString() << qint64(7);

    QTest::newRow("empty bytes") << QByteArray() << firstLine << qint64(-1);
    QTest::newRow("wrong first line")
        << QByteArray("tarvonix-list 1\nsequence 7\n") << firstLine << qint64(-1);
    QTest::newRow("other format version")
        << QByteArray("tarvonix-state 2\n") << firstLine << qint64(-1);
    QTest::newRow("CRLF line ends")
        << QByteArray("tarvonix-state 1\r\nsequence 7\r\n") << firstLine << qint64(-1);
    QTest::newRow("sequence not a number") << head + "sequence seven\n" << line2 << qint64(-1);
    QTest::newRow("negative sequence") << head + "sequence -7\n" << line2 << qint64(-1);
    QTest::newRow("sequence of 20 digits") << head + "sequence 10000000000000000007\n"
                                           << line2 << qint64(-1);
    QTest::newRow("empty sequence") << head + "sequence \n" << line2 << qint64(-1);
    QTest::newRow("unknown line") << head + "sequence 7\nhello\n" << line3 << qint64(-1);
    QTest::newRow("file line without a path") << head + "file " + hex + " 1 2\n"
                                              << line2 << qint64(-1);
    QTest::newRow("file line with an empty path") << head + "file " + hex + " 1 2 \n"
                                                  << line2 << qint64(-1);
    QTest::newRow("file line with two fields") << head + "file " + hex + " 1\n"
                                               << line2 << qint64(-1);
    QTest::newRow("file line, size not a number") << head + "file " + hex + " big 2 a.txt\n"
                                                  << line2 << qint64(-1);
    QTest::newRow("file line, digest one digit short")
        << head + "file " + hex.mid(1) + " 1 2 a.txt\n"
        << line2 << qint64(-1);
    QTest::newRow("file line, digest not hex") << head + "file " + hex.left(63) + "g 1 2 a.txt\n"
                                               << line2 << qint64(-1);
}

void TestSigning::stateParse()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, damage);
    QFETCH(qint64, sequence);

    CInstallState state;
    const CInstallState::LoadResult result = state.Parse(bytes);
    QCOMPARE(result.ok, damage.isEmpty());
    QCOMPARE(result.error,
             damage.isEmpty() ? QString() : QString::fromLatin1(kStateDamaged).arg(damage));
    if (result.ok)
        QCOMPARE(state.Sequence(),
                 sequence < 0 ? std::optional<quint64>() : std::optional<quint64>(sequence));
}

void TestSigning::stateDamagedHeldSequence_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("held");

    QTest::newRow("bad line after the sequence")
        << QByteArray("tarvonix-state 1\nsequence 7\nhello\n") << true;
    QTest::newRow("sequence not a number") << QByteArray("tarvonix-state 1\nsequence x\n") << true;
    QTest::newRow("CR LF line ends") << QByteArray("tarvonix-state 1\r\nsequence 7\r\n") << true;
    QTest::newRow("other first line, then a sequence")
        << QByteArray("garbage\nsequence 7\n") << true;
    QTest::newRow("a sequence line first") << QByteArray("sequence 7\n") << true;
    QTest::newRow("no sequence line") << QByteArray("tarvonix-state 1\nhello\n") << false;
    QTest::newRow("\"sequence\" inside a path")
        << QByteArray("tarvonix-state 1\nfile 12 1 2 sequence 7\n") << false;
    QTest::newRow("garbage") << QByteArray("garbage\n") << false;
}

// A damaged state that still shows a sequence line was a signed installation's.
void TestSigning::stateDamagedHeldSequence()
{
    QFETCH(QByteArray, bytes);
    QFETCH(bool, held);

    CInstallState state;
    const CInstallState::LoadResult result = state.Parse(bytes);
    QVERIFY(!result.ok);
    QVERIFY(result.damaged);
    QCOMPARE(result.heldSequence, held);
    QVERIFY(!state.Sequence());
}

void TestSigning::stateLoadMissing()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    CInstallState state;
    const CInstallState::LoadResult result =
        state.Load(dir.filePath(QLatin1String(CInstallState::kFileName)));
    QVERIFY(result.ok);
    QVERIFY(result.error.isEmpty());
    QVERIFY(!state.Existed());
    QVERIFY(!state.Sequence());
    QCOMPARE(state.Serialize(), QByteArray("tarvonix-state 1\n"));
}

void TestSigning::stateLoadFolder()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QLatin1String(CInstallState::kFileName));
    QVERIFY(QDir().mkpath(path));
    CInstallState state;
    const CInstallState::LoadResult result = state.Load(path);
    QVERIFY(!result.ok);
    QVERIFY(!result.error.isEmpty());
}

void TestSigning::stateSaveAndLoad()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QLatin1String(CInstallState::kFileName));
    QVERIFY(WriteFile(path, "older state that is replaced"));

    CInstallState state;
    state.SetSequence(77);
    state.Remember(QStringLiteral("a.txt"), 3, 99, Sha256Of("abc"));
    QVERIFY(!state.Existed());
    QCOMPARE(state.Save(path), QString());
    // Saved once, it is there for the next save in this run.
    QVERIFY(state.Existed());
    QCOMPARE(ReadFile(path), state.Serialize());
    // Nothing but the state file is left behind.
    QCOMPARE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList{QLatin1String(CInstallState::kFileName)});

    CInstallState loaded;
    const CInstallState::LoadResult result = loaded.Load(path);
    QVERIFY2(result.ok, qPrintable(result.error));
    QVERIFY(loaded.Existed());
    QCOMPARE(loaded.Sequence(), std::optional<quint64>(77));
    QCOMPARE(loaded.CachedDigest(QStringLiteral("a.txt"), 3, 99), Sha256Of("abc"));

    // A damaged file that exists is reported, and it existed.
    QVERIFY(WriteFile(path, "garbage\n"));
    CInstallState damaged;
    QVERIFY(!damaged.Load(path).ok);
    QVERIFY(damaged.Existed());
}

void TestSigning::stateSaveFails()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("missing/") + CInstallState::kFileName);
    CInstallState state;
    state.SetSequence(1);
    QVERIFY(!state.Save(path).isEmpty());
    QVERIFY(!QFileInfo::exists(dir.filePath(QStringLiteral("missing"))));
}

// ---- ReleaseSigning ----

void TestSigning::generateKey()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString name = dir.filePath(QStringLiteral("release"));

    const ReleaseSigning::KeyResult result = ReleaseSigning::GenerateKey(name);
    QVERIFY2(result.ok, qPrintable(result.error));
    QVERIFY(result.error.isEmpty());
    QCOMPARE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             (QStringList{QStringLiteral("release.key"), QStringLiteral("release.pub")}));

    const QFileDevice::Permissions everyone =
        QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
        QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ExeGroup |
        QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther;
#ifdef Q_OS_UNIX
    QCOMPARE(QFile::permissions(name + QStringLiteral(".key")) & everyone,
             QFileDevice::ReadOwner | QFileDevice::WriteOwner);
#endif

    const std::vector<CEd25519Key> publicKeys = PublicKeys(ReadFile(name + QStringLiteral(".pub")));
    QCOMPARE(publicKeys.size(), size_t(1));
    QCOMPARE(publicKeys.front().Id(), result.keyId);
    QString error;
    const std::unique_ptr<CEd25519Key> privateKey =
        CEd25519Key::FromPrivatePem(ReadFile(name + QStringLiteral(".key")), &error);
    QVERIFY2(privateKey, qPrintable(error));
    QCOMPARE(privateKey->Id(), result.keyId);

    // A second key is another key.
    const ReleaseSigning::KeyResult second =
        ReleaseSigning::GenerateKey(dir.filePath(QStringLiteral("second")));
    QVERIFY2(second.ok, qPrintable(second.error));
    QVERIFY(second.keyId != result.keyId);
}

void TestSigning::generateKeyRefuses_data()
{
    QTest::addColumn<QStringList>("existing"); // suffixes of the files there before
    QTest::addColumn<QString>("refused");      // the suffix named in the error
    QTest::addColumn<bool>("danglingLink");

    QTest::newRow("private key exists") << QStringList{".key"} << ".key" << false;
    QTest::newRow("only the public key exists") << QStringList{".pub"} << ".pub" << false;
    QTest::newRow("both exist") << QStringList{".key", ".pub"} << ".key" << false;
#ifdef Q_OS_UNIX
    QTest::newRow("dangling link in the private key's place")
        << QStringList{".key"} << ".key" << true;
#endif
}

void TestSigning::generateKeyRefuses()
{
    QFETCH(QStringList, existing);
    QFETCH(QString, refused);
    QFETCH(bool, danglingLink);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString name = dir.filePath(QStringLiteral("release"));
    for (const QString &suffix : existing) {
        if (danglingLink)
            QVERIFY(QFile::link(dir.filePath(QStringLiteral("nowhere")), name + suffix));
        else
            QVERIFY(WriteFile(name + suffix, "kept bytes of " + suffix.toLatin1()));
    }
    const Tree before = Snapshot(dir.path());

    const ReleaseSigning::KeyResult result = ReleaseSigning::GenerateKey(name);
    QVERIFY(!result.ok);
    QVERIFY(result.keyId.isEmpty());
    QCOMPARE(result.error, QStringLiteral("Cannot write %1: the file exists, and a key file is "
                                          "never overwritten")
                               .arg(Shown(name + refused)));
    QCOMPARE(Snapshot(dir.path()), before);
    QVERIFY(!QFileInfo::exists(dir.filePath(QStringLiteral("nowhere"))));
}

void TestSigning::generateKeyMissingFolder()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString name = dir.filePath(QStringLiteral("missing/release"));
    const ReleaseSigning::KeyResult result = ReleaseSigning::GenerateKey(name);
    QVERIFY(!result.ok);
    const QString lead = QStringLiteral("Cannot write %1: ").arg(Shown(name + ".key"));
    QVERIFY2(result.error.startsWith(lead) && result.error.size() > lead.size(),
             qPrintable(result.error));
    QCOMPARE(Snapshot(dir.path()), Tree());
}

void TestSigning::writeSignedList()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString root = dir.filePath(QStringLiteral("pkg"));
    const Tree release = SmallRelease();
    QVERIFY(WriteTree(root, release));
    const QString name = dir.filePath(QStringLiteral("keys/release"));
    QVERIFY(QDir().mkpath(dir.filePath(QStringLiteral("keys"))));
    const ReleaseSigning::KeyResult key = ReleaseSigning::GenerateKey(name);
    QVERIFY2(key.ok, qPrintable(key.error));
    const QString listPath = dir.filePath(QStringLiteral("out/filelist.txt"));
    QVERIFY(QDir().mkpath(dir.filePath(QStringLiteral("out"))));

    ReleaseSigning::SignOptions options;
    options.keyPath = name + QStringLiteral(".key");
    const ReleaseSigning::SignResult result =
        ReleaseSigning::WriteSignedList(root, listPath, options, kNow);
    QVERIFY2(result.ok, qPrintable(result.error));
    QVERIFY(result.error.isEmpty());
    QCOMPARE(result.keyId, key.keyId);
    QCOMPARE(result.sequence, quint64(kNow));

    // Every file once, with four fields whose size and digest are the file's.
    const QByteArray list = ReadFile(listPath);
    const FileList::Contents contents = FileList::Read(list);
    QVERIFY2(contents.usable, qPrintable(contents.why));
    QCOMPARE(contents.lines.size(), release.size() + 1);
    QCOMPARE(contents.lines.at(1), QStringLiteral("+=Corvane.exe=15=") +
                                       QString::fromLatin1(Sha256Of("sibling program").toHex()));
    QSet<QString> seen;
    for (int i = 1; i < contents.lines.size(); ++i) {
        const QString &line = contents.lines.at(i);
        QStringList fields = line.split(QLatin1Char('='));
        // A file whose compressed form was written beside it carries "==z" (no map, the mark).
        if (fields.size() == 6 && fields.at(4).isEmpty() && fields.at(5) == QLatin1String("z")) {
            const QByteArray content = release.value(fields.at(1));
            QCOMPARE(CompressedMark(root, content), QByteArray("z"));
            fields = fields.mid(0, 4);
        }
        QCOMPARE(fields.size(), 4);
        QCOMPARE(fields.at(0), QStringLiteral("+"));
        QVERIFY2(release.contains(fields.at(1)), qPrintable(line));
        const QByteArray content = release.value(fields.at(1));
        QCOMPARE(fields.at(2), QString::number(content.size()));
        QCOMPARE(fields.at(3), QString::fromLatin1(Sha256Of(content).toHex()));
        const std::optional<FileList::Entry> entry = FileList::ParseEntry(line);
        QVERIFY(entry);
        QCOMPARE(entry->sha256, Sha256Of(content));
        QVERIFY(!entry->badSha256);
        seen.insert(fields.at(1));
    }
    QCOMPARE(seen.size(), release.size());

    const QByteArray signature = ReadFile(listPath + QStringLiteral(".sig"));
    const std::vector<CEd25519Key> trusted = PublicKeys(ReadFile(name + QStringLiteral(".pub")));
    const SignatureFile::Verdict verdict =
        SignatureFile::Verify(signature, list, trusted, std::nullopt, kNow);
    QVERIFY2(verdict.ok, qPrintable(verdict.why));
    QCOMPARE(verdict.sequence, quint64(kNow));
    const SignatureFile::Parsed parsed = SignatureFile::Parse(signature);
    QCOMPARE(parsed.fields.keyId, key.keyId);
    QCOMPARE(parsed.fields.listSha256, Sha256Of(list));
    QVERIFY(!parsed.fields.expires);
    // Only the list and its signature are written beside each other.
    QCOMPARE(QDir(dir.filePath(QStringLiteral("out")))
                 .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             (QStringList{QStringLiteral("filelist.txt"), QStringLiteral("filelist.txt.sig")}));
}

void TestSigning::writeSignedListOptions_data()
{
    QTest::addColumn<qint64>("sequence");    // -1: not given
    QTest::addColumn<qint64>("expiresDays"); // -1: not given
    QTest::addColumn<quint64>("written");

    QTest::newRow("defaults: sequence is now") << qint64(-1) << qint64(-1) << quint64(kNow);
    QTest::newRow("sequence given") << qint64(5) << qint64(-1) << quint64(5);
    QTest::newRow("sequence 0 given") << qint64(0) << qint64(-1) << quint64(0);
    QTest::newRow("expires in 3 days") << qint64(-1) << qint64(3) << quint64(kNow);
    QTest::newRow("both") << qint64(7) << qint64(1) << quint64(7);
}

void TestSigning::writeSignedListOptions()
{
    QFETCH(qint64, sequence);
    QFETCH(qint64, expiresDays);
    QFETCH(quint64, written);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString root = dir.filePath(QStringLiteral("pkg"));
    QVERIFY(WriteTree(root, SmallRelease()));
    const QString name = dir.filePath(QStringLiteral("release"));
    QVERIFY(ReleaseSigning::GenerateKey(name).ok);
    const QString listPath = dir.filePath(QStringLiteral("list.txt"));

    ReleaseSigning::SignOptions options;
    options.keyPath = name + QStringLiteral(".key");
    if (sequence >= 0)
        options.sequence = quint64(sequence);
    if (expiresDays >= 0)
        options.expiresDays = expiresDays;
    const ReleaseSigning::SignResult result =
        ReleaseSigning::WriteSignedList(root, listPath, options, kNow);
    QVERIFY2(result.ok, qPrintable(result.error));
    QCOMPARE(result.sequence, written);

    const QByteArray signature = ReadFile(listPath + QStringLiteral(".sig"));
    const SignatureFile::Parsed parsed = SignatureFile::Parse(signature);
    QVERIFY2(parsed.ok, qPrintable(parsed.why));
    QCOMPARE(parsed.fields.sequence, written);
    QCOMPARE(parsed.fields.expires.has_value(), expiresDays >= 0);

    const QByteArray list = ReadFile(listPath);
    const std::vector<CEd25519Key> trusted = PublicKeys(ReadFile(name + QStringLiteral(".pub")));
    QVERIFY(SignatureFile::Verify(signature, list, trusted, written, kNow).ok);
    if (expiresDays < 0)
        return;
    const qint64 expires = kNow + expiresDays * kSecondsPerDay;
    QCOMPARE(*parsed.fields.expires, expires);
    QVERIFY(SignatureFile::Verify(signature, list, trusted, written, expires - 1).ok);
    QVERIFY(!SignatureFile::Verify(signature, list, trusted, written, expires).ok);
}

void TestSigning::writeSignedListBadKey_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<bool>("olderOutput");

    for (const char *key : {"missing", "garbage", "empty", "public key", "X25519", "folder"}) {
        for (const bool older : {false, true})
            QTest::addRow("%s%s", key, older ? ", older list there" : "")
                << QString::fromLatin1(key) << older;
    }
}

void TestSigning::writeSignedListBadKey()
{
    QFETCH(QString, key);
    QFETCH(bool, olderOutput);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString root = dir.filePath(QStringLiteral("pkg"));
    QVERIFY(WriteTree(root, SmallRelease()));
    const QString keyPath = dir.filePath(QStringLiteral("keys/signing.key"));
    QVERIFY(QDir().mkpath(dir.filePath(QStringLiteral("keys"))));
    if (key == QLatin1String("garbage")) {
        QVERIFY(WriteFile(keyPath, "this is not a key\n"));
    } else if (key == QLatin1String("empty")) {
        QVERIFY(WriteFile(keyPath, QByteArray()));
    } else if (key == QLatin1String("public key")) {
        QVERIFY(WriteFile(keyPath, m_key->PublicPem()));
    } else if (key == QLatin1String("X25519")) {
        QVERIFY(WriteFile(keyPath, X25519Pem(true)));
    } else if (key == QLatin1String("folder")) {
        QVERIFY(QDir().mkpath(keyPath));
    }
    const QString out = dir.filePath(QStringLiteral("out"));
    QVERIFY(QDir().mkpath(out));
    const QString listPath = out + QStringLiteral("/list.txt");
    if (olderOutput) {
        QVERIFY(WriteFile(listPath, "older list\r\n"));
        QVERIFY(WriteFile(listPath + QStringLiteral(".sig"), "older signature\n"));
    }
    const Tree before = Snapshot(out);

    ReleaseSigning::SignOptions options;
    options.keyPath = keyPath;
    const ReleaseSigning::SignResult result =
        ReleaseSigning::WriteSignedList(root, listPath, options, kNow);
    QVERIFY(!result.ok);
    const QString lead = QStringLiteral("Cannot read the signing key %1: ").arg(Shown(keyPath));
    QVERIFY2(result.error.startsWith(lead) && result.error.size() > lead.size(),
             qPrintable(result.error));
    QCOMPARE(Snapshot(out), before);
}

void TestSigning::writeSignedListPublicKeyHint_data()
{
    QTest::addColumn<QString>("keyName");
    QTest::addColumn<bool>("publicKey");
    QTest::addColumn<QString>("hint"); // after the reason; empty: none

    const QString hint = QStringLiteral(" (this is a public key: --sign needs the private key");
    QTest::newRow("a .pub for its .key")
        << QStringLiteral("rel.pub") << true << hint + QStringLiteral(", %1)");
    QTest::newRow("a public key under another name")
        << QStringLiteral("signing.key") << true << hint + QStringLiteral(")");
    QTest::newRow("no key at all in a .pub") << QStringLiteral("rel.pub") << false << QString();
}

// Given the public half of a key pair, the signer says which half it needs.
void TestSigning::writeSignedListPublicKeyHint()
{
    QFETCH(QString, keyName);
    QFETCH(bool, publicKey);
    QFETCH(QString, hint);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString root = dir.filePath(QStringLiteral("pkg"));
    QVERIFY(WriteTree(root, SmallRelease()));
    const QString keyPath = dir.filePath(keyName);
    QVERIFY(WriteFile(keyPath, publicKey ? m_key->PublicPem() : QByteArray("not a key\n")));
    const QString listPath = dir.filePath(QStringLiteral("list.txt"));

    ReleaseSigning::SignOptions options;
    options.keyPath = keyPath;
    const ReleaseSigning::SignResult result =
        ReleaseSigning::WriteSignedList(root, listPath, options, kNow);
    QVERIFY(!result.ok);
    QVERIFY(!QFileInfo::exists(listPath));
    const QString expectedHint =
        hint.contains(QLatin1String("%1"))
            ? hint.arg(QDir::toNativeSeparators(dir.filePath(QStringLiteral("rel.key"))))
            : hint;
    QVERIFY2(result.error.startsWith(
                 QStringLiteral("Cannot read the signing key %1: ").arg(Shown(keyPath))),
             qPrintable(result.error));
    if (expectedHint.isEmpty())
        QVERIFY2(!result.error.contains(QLatin1String("public key")), qPrintable(result.error));
    else
        QVERIFY2(result.error.endsWith(expectedHint), qPrintable(result.error));
}

// The list is written, its signature cannot be: the run fails and says where.
void TestSigning::writeSignedListSignatureNotWritable()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString root = dir.filePath(QStringLiteral("pkg"));
    QVERIFY(WriteTree(root, SmallRelease()));
    const QString name = dir.filePath(QStringLiteral("release"));
    QVERIFY(ReleaseSigning::GenerateKey(name).ok);
    const QString listPath = dir.filePath(QStringLiteral("list.txt"));
    const QString signaturePath = listPath + QStringLiteral(".sig");
    QVERIFY(QDir().mkpath(signaturePath));

    ReleaseSigning::SignOptions options;
    options.keyPath = name + QStringLiteral(".key");
    const ReleaseSigning::SignResult result =
        ReleaseSigning::WriteSignedList(root, listPath, options, kNow);
    QVERIFY(!result.ok);
    const QString lead = QStringLiteral("Cannot write %1: ").arg(Shown(signaturePath));
    QVERIFY2(result.error.startsWith(lead) && result.error.size() > lead.size(),
             qPrintable(result.error));
    QVERIFY(QFileInfo(signaturePath).isDir());
}

// ---- CommandLine ----

void TestSigning::commandLine_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("first");
    QTest::addColumn<QString>("second");
    QTest::addColumn<QString>("keyName");
    QTest::addColumn<QString>("signKey");
    QTest::addColumn<QString>("sequence");   // empty: not given
    QTest::addColumn<qint64>("expiresDays"); // -1: not given
    QTest::addColumn<QString>("error");      // what the error says after its lead

    const int positional = int(CommandLine::Kind::Positional);
    const int generate = int(CommandLine::Kind::GenerateKey);
    const int hashed = int(CommandLine::Kind::WriteHashedList);
    const int signedList = int(CommandLine::Kind::WriteSignedList);
    const int verify = int(CommandLine::Kind::Verify);
    const QString none;
    auto ok = [&](const char *name, const QStringList &args, int kind, const char *first,
                  const char *second, const char *keyName = "", const char *signKey = "",
                  const char *sequence = "", qint64 expiresDays = -1) {
        QTest::newRow(name) << args << kind << QString::fromUtf8(first) << QString::fromUtf8(second)
                            << QString::fromUtf8(keyName) << QString::fromUtf8(signKey)
                            << QString::fromUtf8(sequence) << expiresDays << none;
    };
    auto bad = [&](const char *name, const QStringList &args, const char *error) {
        QTest::newRow(name) << args << positional << none << none << none << none << none
                            << qint64(-1) << QString::fromUtf8(error);
    };

    ok("no arguments", Args({}), positional, "", "");
    ok("two positionals", Args({"http://h/list.txt", "Corvane.exe"}), positional,
       "http://h/list.txt", "Corvane.exe");
    ok("folder and list without options", Args({"rel", "out.txt"}), positional, "rel", "out.txt");
    ok("double dash ends the options", Args({"--", "--sha256", "L.txt"}), positional, "--sha256",
       "L.txt");
    ok("generate key", Args({"--generate-key", "NAME"}), generate, "", "", "NAME");
    ok("generate key, value after =", Args({"--generate-key=NAME"}), generate, "", "", "NAME");
    ok("generate key, one dash", Args({"-generate-key", "NAME"}), generate, "", "", "NAME");
    ok("hashed list", Args({"--sha256", "F", "L.txt"}), hashed, "F", "L.txt");
    ok("signed list", Args({"--sign", "K", "F", "L.txt"}), signedList, "F", "L.txt", "", "K");
    ok("signed list, double dash before the positionals", Args({"--sign", "K", "--", "F", "L.txt"}),
       signedList, "F", "L.txt", "", "K");
    ok("signed and hashed", Args({"--sha256", "--sign", "K", "F", "L.txt"}), signedList, "F",
       "L.txt", "", "K");
    ok("sequence and expiry",
       Args({"--sign", "K", "--sequence", "5", "--expires-days", "3", "F", "L.txt"}), signedList,
       "F", "L.txt", "", "K", "5", 3);
    ok("options in another order",
       Args({"--expires-days", "3", "--sequence", "5", "--sign", "K", "F", "L.txt"}), signedList,
       "F", "L.txt", "", "K", "5", 3);
    ok("sequence 0", Args({"--sign", "K", "--sequence", "0", "F", "L.txt"}), signedList, "F",
       "L.txt", "", "K", "0");
    ok("largest sequence", Args({"--sign", "K", "--sequence", "9223372036854775807", "F", "L.txt"}),
       signedList, "F", "L.txt", "", "K", "9223372036854775807");
    ok("verify", Args({"--verify", "http://h/list.txt"}), verify, "http://h/list.txt", "");
    ok("verify, value after =", Args({"--verify=http://h/l.txt"}), verify, "http://h/l.txt", "");
    ok("longest expiry", Args({"--sign", "K", "--expires-days", "1000000", "F", "L.txt"}),
       signedList, "F", "L.txt", "", "K", "", 1000000);

    const char *listNeeded = "--sha256 and --sign write a file list: give FOLDER LIST.txt";
    const char *sequenceNeeded = "--sequence needs a whole number from 0 to 9223372036854775807";
    const char *daysNeeded = "--expires-days needs a whole number of days from 1 to 1000000";
    bad("unknown option", Args({"--frobnicate", "F", "L.txt"}), "frobnicate");
    bad("option of ours after the first positional", Args({"http://h/l.txt", "--sha256"}),
        "--sha256 must come before the other arguments");
    bad("option of ours after the two positionals", Args({"URL", "run.exe", "--sign", "K"}),
        "--sign must come before the other arguments");
    bad("sequence without sign", Args({"--sequence", "5", "F", "L.txt"}),
        "--sequence and --expires-days go with --sign");
    bad("expiry without sign", Args({"--sha256", "--expires-days", "5", "F", "L.txt"}),
        "--sequence and --expires-days go with --sign");
    bad("hashed list into an .iss file", Args({"--sha256", "F", "L.iss"}), listNeeded);
    bad("signed list into an .iss file", Args({"--sign", "K", "F", "L.iss"}), listNeeded);
    bad("list name in capitals", Args({"--sha256", "F", "L.TXT"}), listNeeded);
    bad("hashed list without output", Args({"--sha256", "F"}), listNeeded);
    bad("signed list with a third positional", Args({"--sign", "K", "F", "L.txt", "--"}),
        listNeeded);
    bad("generate key with positionals", Args({"--generate-key", "NAME", "F", "L.txt"}),
        "--generate-key NAME takes nothing else");
    bad("generate key with sign", Args({"--generate-key", "NAME", "--sign", "K"}),
        "--generate-key NAME takes nothing else");
    bad("generate key without a name", Args({"--generate-key"}), "generate-key");
    bad("verify with a follow-up", Args({"--verify", "http://h/l.txt", "run.exe"}),
        "--verify URL takes nothing else");
    bad("verify with sign", Args({"--verify", "http://h/l.txt", "--sign", "K"}),
        "--verify URL takes nothing else");
    bad("verify with an empty URL", Args({"--verify="}), "--verify needs the URL of a file list");
    bad("verify given twice", Args({"--verify", "A", "--verify", "B"}),
        "--verify is given more than once");
    bad("generate key with an empty name", Args({"--generate-key="}),
        "--generate-key needs a name");
    bad("sign with an empty key", Args({"--sign=", "F", "L.txt"}), "--sign needs a key file");
    bad("sequence not a number", Args({"--sign", "K", "--sequence", "five", "F", "L.txt"}),
        sequenceNeeded);
    bad("negative sequence", Args({"--sign", "K", "--sequence", "-5", "F", "L.txt"}),
        sequenceNeeded);
    bad("sequence with a sign", Args({"--sign", "K", "--sequence", "+5", "F", "L.txt"}),
        sequenceNeeded);
    bad("sequence of 20 digits",
        Args({"--sign", "K", "--sequence", "18446744073709551615", "F", "L.txt"}), sequenceNeeded);
    bad("sequence beyond signed 64-bit",
        Args({"--sign", "K", "--sequence", "9223372036854775808", "F", "L.txt"}), sequenceNeeded);
    bad("expires in 0 days", Args({"--sign", "K", "--expires-days", "0", "F", "L.txt"}),
        daysNeeded);
    bad("expiry beyond the longest",
        Args({"--sign", "K", "--expires-days", "1000001", "F", "L.txt"}), daysNeeded);
    bad("expiry not a number", Args({"--sign", "K", "--expires-days", "3d", "F", "L.txt"}),
        daysNeeded);
    bad("sign given twice", Args({"--sign", "A", "--sign", "B", "F", "L.txt"}),
        "--sign is given more than once");
    bad("sequence given twice",
        Args({"--sign", "K", "--sequence", "1", "--sequence", "1", "F", "L.txt"}),
        "--sequence is given more than once");
    bad("expiry given twice",
        Args({"--sign", "K", "--expires-days", "1", "--expires-days", "2", "F", "L.txt"}),
        "--expires-days is given more than once");
    bad("generate key given twice", Args({"--generate-key", "A", "--generate-key", "B"}),
        "--generate-key is given more than once");
}

void TestSigning::commandLine()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, kind);
    QFETCH(QString, first);
    QFETCH(QString, second);
    QFETCH(QString, keyName);
    QFETCH(QString, signKey);
    QFETCH(QString, sequence);
    QFETCH(qint64, expiresDays);
    QFETCH(QString, error);

    const CommandLine line = CommandLine::Parse(arguments);
    if (!error.isEmpty()) {
        QVERIFY2(line.error.startsWith(QLatin1String("Invalid command line: ")),
                 qPrintable(line.error));
        QVERIFY2(line.error.contains(error), qPrintable(line.error));
        return;
    }
    QVERIFY2(line.error.isEmpty(), qPrintable(line.error));
    QCOMPARE(int(line.kind), kind);
    QCOMPARE(line.first, first);
    QCOMPARE(line.second, second);
    QCOMPARE(line.keyName, keyName);
    QCOMPARE(line.signKey, signKey);
    QCOMPARE(line.sequence ? QString::number(*line.sequence) : QString(), sequence);
    QCOMPARE(line.expiresDays ? *line.expiresDays : qint64(-1), expiresDays);
}

QTEST_GUILESS_MAIN(TestSigning)
#include "tst_signing.moc"
