#include "NginxServer.h"
#include "RecordingProxy.h"
#include "ScriptedServer.h"
#include "TestCa.h"
#include "TestFetch.h"
#include "TestFiles.h"
#include "TestHttpServer.h"

#include "app/CommandLine.h"
#include "net/CDownloader.h"
#include "net/RetryPolicy.h"
#include "net/TransferSettings.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <memory>
#include <thread>

namespace {

using Reply = ScriptedServer::Reply;
using After = ScriptedServer::Reply::After;

constexpr int kShortStallMs = 300;
constexpr int kFileSize = 100000;

QByteArray Content(int size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        bytes[i] = char('a' + (i * 7 + i / 251) % 26);
    return bytes;
}

// A folder holding the CA certificate in pemFile under its hashed name, as `openssl rehash`
// names it, which is how OpenSSL looks a CA up in a folder.
bool WriteHashedFolder(const QString &pemFile, const QString &folder)
{
    const QByteArray pem = ReadFile(pemFile);
    std::unique_ptr<BIO, decltype(&BIO_free)> in(BIO_new_mem_buf(pem.constData(), pem.size()),
                                                 &BIO_free);
    std::unique_ptr<X509, decltype(&X509_free)> certificate(
        PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr), &X509_free);
    if (!certificate)
        return false;
    const QString name = QStringLiteral("%1.0").arg(
        qulonglong(X509_subject_name_hash(certificate.get())), 8, 16, QLatin1Char('0'));
    return WriteFile(folder + QLatin1Char('/') + name, pem);
}

// The lines in which libcurl tells which CA bundle and folder a TLS connection loads
// ("CAfile: …", "CApath: …").
int CaLines(CURL *, curl_infotype type, char *data, size_t size, void *lines)
{
    const QByteArray text(data, int(size));
    if (type == CURLINFO_TEXT && (text.contains("CAfile:") || text.contains("CApath:")))
        static_cast<QList<QByteArray> *>(lines)->append(text.trimmed());
    return 0;
}

} // namespace

class TestTransfers : public QObject
{
    Q_OBJECT

private slots:
    void init();

    void stallMidBody();
    void resetThenSuccess();
    void cutThenContinued_data();
    void cutThenContinued();
    void retryAfter();
    void waits_data();
    void waits();
    void neverRetried_data();
    void neverRetried();
    void retriesUsedUp();
    void endlessBody_data();
    void endlessBody();
    void longerThanContentLength();
    void proxyFromEnvironment_data();
    void proxyFromEnvironment();
    void httpsWithHttp2();
    void httpsThroughProxy();
    void untrustedCertificate();
    void httpsFromOwnServer_data();
    void httpsFromOwnServer();
    void caVariables_data();
    void caVariables();
    void systemStoreSetAside_data();
    void systemStoreSetAside();
    void stallTimeoutOption_data();
    void stallTimeoutOption();
    void askedOnlyIfChanged_data();
    void askedOnlyIfChanged();

private:
    bool StartHttps(NginxServer &nginx, const QString &root);

    std::unique_ptr<QTemporaryDir> m_dir;
};

void TestTransfers::init()
{
    // Retries wait milliseconds instead of seconds.
    CDownloader::SetRetryWaitUnit(1);
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
}

// A server that falls silent mid-body fails the transfer after the stall timeout, with a
// reason that says so, and each try is announced.
void TestTransfers::stallMidBody()
{
    ScriptedServer server;
    QVERIFY(server.Listen());
    const QByteArray body = Content(kFileSize);
    server.Script("/f", {{"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + body.left(500),
                          After::Silent}});
    CDownloader downloader;
    downloader.SetStallTimeout(kShortStallMs);
    QFile file(m_dir->filePath("f"));
    QVERIFY(file.open(QIODevice::ReadWrite));

    const Fetch fetch = Run(downloader, server.Url("/f"), &file);
    QVERIFY(fetch.done);
    QVERIFY(!fetch.succeeded);
    const QString reason = QStringLiteral("no data for 0.3 s");
    QCOMPARE(fetch.error, reason);
    QCOMPARE(fetch.retries.size(), RetryPolicy::kMaxRetries);
    QCOMPARE(fetch.retries.first(), QStringLiteral("1 %1: %2").arg(server.Url("/f"), reason));
    QCOMPARE(server.Requests("/f"), 1 + RetryPolicy::kMaxRetries);
}

// One reset is no reason to give up: the next try fetches the whole file.
void TestTransfers::resetThenSuccess()
{
    ScriptedServer server;
    QVERIFY(server.Listen());
    const QByteArray body = Content(kFileSize);
    server.Script("/f", {{"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + body.left(1000),
                          After::Reset},
                         {ScriptedServer::Whole(body)}});
    CDownloader downloader;
    QFile file(m_dir->filePath("f"));
    QVERIFY(file.open(QIODevice::ReadWrite));

    const Fetch fetch = Run(downloader, server.Url("/f"), &file);
    QVERIFY2(fetch.succeeded, qPrintable(fetch.error));
    QCOMPARE(fetch.retries.size(), 1);
    QVERIFY2(
        fetch.retries.first().startsWith(QStringLiteral("1 %1: connection ").arg(server.Url("/f"))),
        qPrintable(fetch.retries.first()));
    file.close();
    QVERIFY(file.open(QIODevice::ReadOnly));
    QVERIFY(file.readAll() == body);
    // Without a validator nothing can be continued: the second try asks for everything.
    QVERIFY(!server.Heads("/f").last().contains("Range:"));
}

void TestTransfers::cutThenContinued_data()
{
    QTest::addColumn<QByteArray>("validatorHeader");
    QTest::addColumn<QByteArray>("ifRange"); // empty: no Range may be asked for
    QTest::addColumn<bool>("serverHonoursRange");

    QTest::newRow("ETag, 206") << QByteArray("ETag: \"v1\"\r\n") << QByteArray("\"v1\"") << true;
    QTest::newRow("Last-Modified, 206")
        << QByteArray("Last-Modified: Wed, 21 Oct 2015 07:28:00 GMT\r\n")
        << QByteArray("Wed, 21 Oct 2015 07:28:00 GMT") << true;
    QTest::newRow("file changed: 200 restarts")
        << QByteArray("ETag: \"v1\"\r\n") << QByteArray("\"v1\"") << false;
    QTest::newRow("weak ETag only: no Range")
        << QByteArray("ETag: W/\"v1\"\r\n") << QByteArray() << false;
}

// A body cut short continues where it stopped, guarded by the first response's validator;
// a server that answers with the whole file instead starts it again.
void TestTransfers::cutThenContinued()
{
    QFETCH(QByteArray, validatorHeader);
    QFETCH(QByteArray, ifRange);
    QFETCH(bool, serverHonoursRange);

    constexpr int kCut = 40000;
    ScriptedServer server;
    QVERIFY(server.Listen());
    const QByteArray body = Content(kFileSize);
    const QByteArray rest = "HTTP/1.1 206 Partial Content\r\n" + validatorHeader +
                            "Content-Range: bytes 40000-99999/100000\r\n"
                            "Content-Length: 60000\r\n\r\n" +
                            body.mid(kCut);
    server.Script("/f",
                  {{"HTTP/1.1 200 OK\r\n" + validatorHeader + "Content-Length: 100000\r\n\r\n" +
                        body.left(kCut),
                    After::Close},
                   {serverHonoursRange ? rest : ScriptedServer::Whole(body, validatorHeader)}});
    CDownloader downloader;
    QFile file(m_dir->filePath("f"));
    QVERIFY(file.open(QIODevice::ReadWrite));

    const Fetch fetch = Run(downloader, server.Url("/f"), &file);
    QVERIFY2(fetch.succeeded, qPrintable(fetch.error));
    QCOMPARE(fetch.retries,
             QStringList{QStringLiteral("1 %1: connection closed after 40000 of 100000 bytes")
                             .arg(server.Url("/f"))});
    file.close();
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.size(), qint64(kFileSize));
    QVERIFY(file.readAll() == body);

    const QByteArray second = server.Heads("/f").value(1);
    if (ifRange.isEmpty()) {
        QVERIFY2(!second.contains("Range:"), second.constData());
    } else {
        QVERIFY2(second.contains("\r\nRange: bytes=40000-\r\n") &&
                     second.contains("\r\nIf-Range: " + ifRange),
                 second.constData());
    }
}

void TestTransfers::retryAfter()
{
    ScriptedServer server;
    QVERIFY(server.Listen());
    server.Script("/f",
                  {{ScriptedServer::Whole("busy", "Retry-After: 2\r\n", "503 Service Unavailable")},
                   {ScriptedServer::Whole("fine")}});
    CDownloader downloader;
    const Fetch fetch = Run(downloader, server.Url("/f"));
    QVERIFY2(fetch.succeeded, qPrintable(fetch.error));
    QCOMPARE(fetch.data, QByteArray("fine"));
    QCOMPARE(
        fetch.retries,
        QStringList{QStringLiteral("1 %1: HTTP 503 Service Unavailable").arg(server.Url("/f"))});
}

void TestTransfers::waits_data()
{
    QTest::addColumn<int>("retry");
    QTest::addColumn<QByteArray>("retryAfter");
    QTest::addColumn<int>("seconds");

    QTest::newRow("first") << 1 << QByteArray() << 1;
    QTest::newRow("second") << 2 << QByteArray() << 2;
    QTest::newRow("third") << 3 << QByteArray() << 4;
    QTest::newRow("fourth") << 4 << QByteArray() << 8;
    QTest::newRow("Retry-After seconds") << 1 << QByteArray("5") << 5;
    QTest::newRow("Retry-After zero") << 3 << QByteArray("0") << 0;
    QTest::newRow("Retry-After capped") << 1 << QByteArray("3600") << 60;
    QTest::newRow("Retry-After huge") << 1 << QByteArray("99999999999999999999999") << 60;
    QTest::newRow("Retry-After date") << 1 << QByteArray("Sun, 06 Nov 1994 08:49:37 GMT") << 23;
    QTest::newRow("Retry-After date passed")
        << 2 << QByteArray("Sun, 06 Nov 1994 08:40:00 GMT") << 0;
    QTest::newRow("Retry-After unreadable") << 2 << QByteArray("soon") << 2;
}

void TestTransfers::waits()
{
    QFETCH(int, retry);
    QFETCH(QByteArray, retryAfter);
    QFETCH(int, seconds);
    const QDateTime now = QDateTime(QDate(1994, 11, 6), QTime(8, 49, 14), Qt::UTC);
    QCOMPARE(RetryPolicy::WaitSeconds(retry, retryAfter, now), seconds);
}

void TestTransfers::neverRetried_data()
{
    QTest::addColumn<QByteArray>("status");
    QTest::addColumn<QString>("error");

    QTest::newRow("301") << QByteArray("301 Moved Permanently")
                         << QStringLiteral("redirect to http://elsewhere.invalid/ not followed");
    QTest::newRow("403") << QByteArray("403 Forbidden") << QStringLiteral("HTTP 403 Forbidden");
    QTest::newRow("404") << QByteArray("404 Not Found") << QStringLiteral("HTTP 404 Not Found");
    QTest::newRow("501") << QByteArray("501 Not Implemented")
                         << QStringLiteral("HTTP 501 Not Implemented");
}

void TestTransfers::neverRetried()
{
    QFETCH(QByteArray, status);
    QFETCH(QString, error);
    ScriptedServer server;
    QVERIFY(server.Listen());
    server.Script("/f", {{ScriptedServer::Whole("no",
                                                "Location: http://elsewhere.invalid/\r\n"
                                                "Retry-After: 0\r\n",
                                                status)},
                         {ScriptedServer::Whole("yes")}});
    CDownloader downloader;
    const Fetch fetch = Run(downloader, server.Url("/f"));
    QCOMPARE(fetch.error, error);
    QVERIFY(fetch.retries.isEmpty());
    QCOMPARE(server.Requests("/f"), 1);
}

// After four retries the last reason is the outcome.
void TestTransfers::retriesUsedUp()
{
    ScriptedServer server;
    QVERIFY(server.Listen());
    server.Script("/f", {{ScriptedServer::Whole("busy", {}, "502 Bad Gateway")}});
    CDownloader downloader;
    const Fetch fetch = Run(downloader, server.Url("/f"));
    QCOMPARE(fetch.error, QStringLiteral("HTTP 502 Bad Gateway"));
    QCOMPARE(fetch.retries.size(), 4);
    QCOMPARE(fetch.retries.last(),
             QStringLiteral("4 %1: HTTP 502 Bad Gateway").arg(server.Url("/f")));
    QCOMPARE(server.Requests("/f"), 5);
}

void TestTransfers::endlessBody_data()
{
    QTest::addColumn<QByteArray>("head");
    QTest::addColumn<QString>("error");

    QTest::newRow("chunked") << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")
                             << QStringLiteral(
                                    "more than 100 bytes received, the file list says 100");
    QTest::newRow("until the close")
        << QByteArray("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n")
        << QStringLiteral("more than 100 bytes received, the file list says 100");
}

// A body of no announced length that grows beyond the listed size stops at once: the disk
// never fills. An announced length bounds a
// body by itself.
void TestTransfers::endlessBody()
{
    QFETCH(QByteArray, head);
    QFETCH(QString, error);
    ScriptedServer server;
    QVERIFY(server.Listen());
    QByteArray raw = head;
    if (head.contains("chunked"))
        raw += "10\r\n0123456789abcdef\r\n";
    else
        raw += "0123456789abcdef";
    server.Script("/f", {{raw, head.contains("chunked") ? After::Endless : After::Silent}});
    if (!head.contains("chunked")) {
        // The body goes on for ever without chunks: write it as plain bytes.
        server.Script("/f", {{raw + QByteArray(4 * 1024 * 1024, 'y'), After::Silent}});
    }
    CDownloader downloader;
    QFile file(m_dir->filePath("f"));
    QVERIFY(file.open(QIODevice::ReadWrite));

    const Fetch fetch = Run(downloader, server.Url("/f"), &file, 100);
    QCOMPARE(fetch.error, error);
    QVERIFY(fetch.retries.isEmpty());
    QVERIFY2(file.size() <= 100, qPrintable(QString::number(file.size())));
    QVERIFY(server.EndlessSent() < ScriptedServer::kEndlessCap);
}

// Bytes after the announced length are no part of the body.
void TestTransfers::longerThanContentLength()
{
    ScriptedServer server;
    QVERIFY(server.Listen());
    server.Script(
        "/f", {{"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello" + QByteArray(1024 * 1024, 'z'),
                After::Silent}});
    CDownloader downloader;
    QFile file(m_dir->filePath("f"));
    QVERIFY(file.open(QIODevice::ReadWrite));
    const Fetch fetch = Run(downloader, server.Url("/f"), &file);
    QVERIFY2(fetch.succeeded, qPrintable(fetch.error));
    QVERIFY(fetch.framed);
    file.close();
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), QByteArray("hello"));
}

void TestTransfers::proxyFromEnvironment_data()
{
    QTest::addColumn<QByteArray>("variable");
    QTest::addColumn<QByteArray>("noProxy");
    QTest::addColumn<bool>("throughProxy");

    QTest::newRow("http_proxy") << QByteArray("http_proxy") << QByteArray() << true;
    QTest::newRow("HTTP_PROXY") << QByteArray("HTTP_PROXY") << QByteArray() << true;
    QTest::newRow("no_proxy names the host")
        << QByteArray("http_proxy") << QByteArray("no_proxy") << false;
    QTest::newRow("NO_PROXY names the host")
        << QByteArray("HTTP_PROXY") << QByteArray("NO_PROXY") << false;
}

// The proxy from the environment carries the request, with the credentials of its URL.
void TestTransfers::proxyFromEnvironment()
{
    QFETCH(QByteArray, variable);
    QFETCH(QByteArray, noProxy);
    QFETCH(bool, throughProxy);

    ScriptedServer server;
    QVERIFY(server.Listen());
    server.Script("/f", {{ScriptedServer::Whole("via")}});
    RecordingProxy proxy;
    QVERIFY(proxy.Listen());
    const QByteArray proxyUrl =
        QStringLiteral("http://user:pa%3Ass@127.0.0.1:%1").arg(proxy.Port()).toLatin1();
    // Only the variables of this row count.
#ifdef Q_OS_WIN
    // Windows has one variable for both spellings of a name.
    ScopedEnv proxyVariable(variable.constData(), proxyUrl);
    ScopedEnv all("ALL_PROXY", QByteArray());
    ScopedEnv noProxyVariable("NO_PROXY",
                              noProxy.isEmpty() ? QByteArray() : QByteArray("127.0.0.1"));
#else
    ScopedEnv lower("http_proxy", variable == "http_proxy" ? proxyUrl : QByteArray());
    ScopedEnv upper("HTTP_PROXY", variable == "HTTP_PROXY" ? proxyUrl : QByteArray());
    ScopedEnv all("ALL_PROXY", QByteArray());
    ScopedEnv allLower("all_proxy", QByteArray());
    ScopedEnv noLower("no_proxy",
                      noProxy == "no_proxy" ? QByteArray("localhost,127.0.0.1") : QByteArray());
    ScopedEnv noUpper("NO_PROXY", noProxy == "NO_PROXY" ? QByteArray("127.0.0.1") : QByteArray());
#endif

    CDownloader downloader;
    const Fetch fetch = Run(downloader, server.Url("/f"));
    QVERIFY2(fetch.succeeded, qPrintable(fetch.error));
    QCOMPARE(fetch.data, QByteArray("via"));
    const QByteArray head = server.Heads("/f").value(0);
    if (!throughProxy) {
        QVERIFY(proxy.Heads().isEmpty());
        QVERIFY2(head.startsWith("GET /f HTTP/1.1"), head.constData());
        return;
    }
    QCOMPARE(proxy.Heads().size(), 1);
    const QByteArray relayed = proxy.Heads().first();
    QVERIFY2(relayed.startsWith("GET " + server.Url("/f").toLatin1() + " HTTP/1.1"),
             relayed.constData());
    QVERIFY2(relayed.contains("\r\nProxy-Authorization: Basic " +
                              QByteArray("user:pa:ss").toBase64() + "\r\n") ||
                 relayed.endsWith("\r\nProxy-Authorization: Basic " +
                                  QByteArray("user:pa:ss").toBase64()),
             relayed.constData());
}

bool TestTransfers::StartHttps(NginxServer &nginx, const QString &root)
{
    TestCa ca;
    if (!ca.Make(m_dir->path())) {
        qWarning("%s", qPrintable(ca.Error()));
        return false;
    }
    nginx.SetTls(ca.Path("server.pem"), ca.Path("server.key"));
    if (!nginx.Start(root)) {
        qWarning("%s", qPrintable(nginx.Error()));
        return false;
    }
    return true;
}

// https with the test's own CA: several files over one HTTP/2 connection.
void TestTransfers::httpsWithHttp2()
{
#ifdef Q_OS_WIN
    QSKIP("nginx is a Linux program that Wine cannot run; the Windows check's own upgrade by "
          "the packaged program fetches from nginx over HTTP/2 instead");
#endif
    const QString root = m_dir->filePath("www");
    QVERIFY(QDir().mkpath(root));
    const QByteArray body = Content(kFileSize);
    for (const char *name : {"/a.bin", "/b.bin", "/c.bin"}) {
        QFile file(root + QLatin1String(name));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(body);
    }
    NginxServer nginx;
    QVERIFY(StartHttps(nginx, root));
    ScopedEnv bundle("CURL_CA_BUNDLE", m_dir->filePath("ca.pem").toLocal8Bit());

    CDownloader downloader;
    int delivered = 0;
    QStringList errors;
    connect(&downloader, &CDownloader::DataReadyRead, this, [&](const QByteArray *data) {
        ++delivered;
        if (!downloader.Succeeded() || *data != body)
            errors << downloader.ErrorString();
    });
    for (const char *name : {"/a.bin", "/b.bin", "/c.bin"})
        downloader.Download(nginx.Url(QLatin1String(name)));
    QTRY_COMPARE_WITH_TIMEOUT(delivered, 3, TestFetch::kDeliveryTimeoutMs);
    QCOMPARE(errors, QStringList());
    nginx.Stop();
    QCOMPARE(nginx.RequestProtocols(), (QStringList{"HTTP/2.0", "HTTP/2.0", "HTTP/2.0"}));
}

// https through a proxy goes through a CONNECT tunnel, and the certificate is still checked
// against the server's name.
void TestTransfers::httpsThroughProxy()
{
#ifdef Q_OS_WIN
    QSKIP("nginx is a Linux program that Wine cannot run; httpsFromOwnServer covers this here");
#endif
    const QString root = m_dir->filePath("www");
    QVERIFY(WriteFile(root + QLatin1String("/a.bin"), "tunnelled"));
    NginxServer nginx;
    QVERIFY(StartHttps(nginx, root));
    RecordingProxy proxy;
    QVERIFY(proxy.Listen());
    ScopedEnv bundle("CURL_CA_BUNDLE", m_dir->filePath("ca.pem").toLocal8Bit());
    ScopedEnv lower("https_proxy", proxy.Url().toLatin1());
    ScopedEnv upper("HTTPS_PROXY", QByteArray());
    ScopedEnv noLower("no_proxy", QByteArray());
    ScopedEnv noUpper("NO_PROXY", QByteArray());

    CDownloader downloader;
    const QString url = nginx.Url(QStringLiteral("/a.bin"));
    const Fetch fetch = Run(downloader, url);
    QVERIFY2(fetch.succeeded, qPrintable(fetch.error));
    QCOMPARE(fetch.data, QByteArray("tunnelled"));
    QCOMPARE(proxy.Heads().size(), 1);
    const QByteArray hostPort = QUrl(url).authority().toLatin1();
    QVERIFY2(proxy.Heads().first().startsWith("CONNECT " + hostPort + " HTTP/1.1"),
             proxy.Heads().first().constData());
}

// Without the test's CA the server's certificate is not trusted, and that is said.
void TestTransfers::untrustedCertificate()
{
#ifdef Q_OS_WIN
    QSKIP("nginx is a Linux program that Wine cannot run; httpsFromOwnServer covers this here");
#endif
    const QString root = m_dir->filePath("www");
    QVERIFY(WriteFile(root + QLatin1String("/a.bin"), "secret"));
    NginxServer nginx;
    QVERIFY(StartHttps(nginx, root));
    ScopedEnv bundle("CURL_CA_BUNDLE", QByteArray());
    ScopedEnv certFile("SSL_CERT_FILE", QByteArray());

    CDownloader downloader;
    QFile output(m_dir->filePath("out"));
    QVERIFY(output.open(QIODevice::ReadWrite));
    const QString url = nginx.Url(QStringLiteral("/a.bin"));
    const Fetch fetch = Run(downloader, url, &output);
    QVERIFY(!fetch.succeeded);
    QVERIFY2(fetch.error.startsWith(QLatin1String("certificate not trusted: ")),
             qPrintable(fetch.error));
    QVERIFY(fetch.retries.isEmpty());
    QCOMPARE(output.size(), qint64(0));
    nginx.Stop();
    QCOMPARE(nginx.RequestProtocols(), QStringList());
}

void TestTransfers::httpsFromOwnServer_data()
{
    QTest::addColumn<bool>("trustCa");
    QTest::addColumn<bool>("throughProxy");
    QTest::addColumn<QString>("error"); // empty for a success

    const QString untrusted = QStringLiteral(
        "certificate not trusted: SSL certificate problem: unable to get local issuer certificate");
    QTest::newRow("trusted certificate") << true << false << QString();
    QTest::newRow("trusted certificate, through a proxy") << true << true << QString();
    QTest::newRow("untrusted certificate") << false << false << untrusted;
    QTest::newRow("untrusted certificate, through a proxy") << false << true << untrusted;
}

// https with the tests' own server, which runs wherever the tests do (nginx cannot run under
// Wine): the certificate is checked against the given CA bundle, or else against the system's
// store, which does not hold the test's CA.
void TestTransfers::httpsFromOwnServer()
{
    QFETCH(bool, trustCa);
    QFETCH(bool, throughProxy);
    QFETCH(QString, error);

    TestCa ca;
    QVERIFY2(ca.Make(m_dir->path()), qPrintable(ca.Error()));
    TestHttpServer server;
    if (!server.UseTls(ca.Path("server.pem"), ca.Path("server.key")))
        QSKIP("this Qt cannot serve TLS");
    QVERIFY(server.Listen());
    const QByteArray body = Content(kFileSize);
    server.SetBody("/a.bin", body);
    RecordingProxy proxy;
    QVERIFY(proxy.Listen());
    ScopedEnv bundle("CURL_CA_BUNDLE",
                     trustCa ? QDir::toNativeSeparators(ca.Path("ca.pem")).toLocal8Bit()
                             : QByteArray());
    ScopedEnv certFile("SSL_CERT_FILE", QByteArray());
    // Both spellings alike: on Windows they name one variable.
    const QByteArray proxyUrl = throughProxy ? proxy.Url().toLatin1() : QByteArray();
    ScopedEnv lower("https_proxy", proxyUrl);
    ScopedEnv upper("HTTPS_PROXY", proxyUrl);
    ScopedEnv noLower("no_proxy", QByteArray());
    ScopedEnv noUpper("NO_PROXY", QByteArray());

    CDownloader downloader;
    QFile output(m_dir->filePath("out"));
    QVERIFY(output.open(QIODevice::ReadWrite));
    const QString url = server.Url(QStringLiteral("/a.bin"));
    const Fetch fetch = Run(downloader, url, &output);
    QVERIFY(fetch.done);
    if (error.isEmpty()) {
        QVERIFY2(fetch.succeeded, qPrintable(fetch.error));
        QCOMPARE(output.size(), qint64(body.size()));
        QVERIFY(output.seek(0));
        QVERIFY(output.readAll() == body);
        QCOMPARE(server.Requests("/a.bin"), 1);
    } else {
        QVERIFY(!fetch.succeeded);
        QCOMPARE(fetch.error, error);
        QVERIFY(fetch.retries.isEmpty());
        QCOMPARE(output.size(), qint64(0));
        QCOMPARE(server.Requests("/a.bin"), 0);
    }
    if (throughProxy) {
        QCOMPARE(proxy.Heads().size(), 1);
        const QByteArray hostPort = QUrl(url).authority().toLatin1();
        QVERIFY2(proxy.Heads().first().startsWith("CONNECT " + hostPort + " HTTP/1.1"),
                 proxy.Heads().first().constData());
    }
}

void TestTransfers::caVariables_data()
{
    // What each variable names: "ca" the server's CA, "other" another CA, "dir" a hashed folder
    // of the server's CA, "missing" a folder that is not there; empty: unset.
    QTest::addColumn<QString>("bundle");   // CURL_CA_BUNDLE
    QTest::addColumn<QString>("certFile"); // SSL_CERT_FILE
    QTest::addColumn<QString>("certDir");  // SSL_CERT_DIR
    QTest::addColumn<QString>("error");    // empty for a success

    const QString untrusted = QStringLiteral(
        "certificate not trusted: SSL certificate problem: unable to get local issuer certificate");
    QTest::newRow("CURL_CA_BUNDLE") << "ca"
                                    << ""
                                    << "" << QString();
    QTest::newRow("SSL_CERT_FILE") << ""
                                   << "ca"
                                   << "" << QString();
    QTest::newRow("SSL_CERT_DIR") << ""
                                  << ""
                                  << "dir" << QString();
    QTest::newRow("SSL_CERT_FILE and SSL_CERT_DIR together") << ""
                                                             << "other"
                                                             << "dir" << QString();
    QTest::newRow("SSL_CERT_FILE of another CA") << ""
                                                 << "other"
                                                 << "" << untrusted;
    QTest::newRow("SSL_CERT_DIR of another CA") << ""
                                                << ""
                                                << "otherdir" << untrusted;
    QTest::newRow("CURL_CA_BUNDLE before SSL_CERT_FILE") << "other"
                                                         << "ca"
                                                         << "" << untrusted;
    QTest::newRow("CURL_CA_BUNDLE before SSL_CERT_DIR") << "other"
                                                        << ""
                                                        << "dir" << untrusted;
    QTest::newRow("none: the system's store") << ""
                                              << ""
                                              << "" << untrusted;
    QTest::newRow("SSL_CERT_DIR not there") << ""
                                            << ""
                                            << "missing"
                                            << "cannot read the CA folder";
}

// Each variable trusts what it names, in curl's order, and nothing else.
void TestTransfers::caVariables()
{
    QFETCH(QString, bundle);
    QFETCH(QString, certFile);
    QFETCH(QString, certDir);
    QFETCH(QString, error);

    TestCa ca;
    QVERIFY2(ca.Make(m_dir->path()), qPrintable(ca.Error()));
    const QString otherFolder = m_dir->filePath("other");
    QVERIFY(QDir().mkpath(otherFolder));
    TestCa other;
    QVERIFY2(other.Make(otherFolder, "Tarvonix other test CA"), qPrintable(other.Error()));
    QVERIFY(WriteHashedFolder(ca.Path("ca.pem"), m_dir->filePath("dir")));
    QVERIFY(WriteHashedFolder(other.Path("ca.pem"), m_dir->filePath("otherdir")));
    const auto named = [&](const QString &what) {
        QString path;
        if (what == QLatin1String("ca"))
            path = ca.Path("ca.pem");
        else if (what == QLatin1String("other"))
            path = other.Path("ca.pem");
        else if (!what.isEmpty())
            path = m_dir->filePath(what);
        return QDir::toNativeSeparators(path).toLocal8Bit();
    };
    ScopedEnv bundleVariable("CURL_CA_BUNDLE", named(bundle));
    ScopedEnv fileVariable("SSL_CERT_FILE", named(certFile));
    ScopedEnv dirVariable("SSL_CERT_DIR", named(certDir));
    ScopedEnv lower("https_proxy", QByteArray());
    ScopedEnv upper("HTTPS_PROXY", QByteArray());

    TestHttpServer server;
    if (!server.UseTls(ca.Path("server.pem"), ca.Path("server.key")))
        QSKIP("this Qt cannot serve TLS");
    QVERIFY(server.Listen());
    server.SetBody("/a.bin", "trusted");
    CDownloader downloader;
    const Fetch fetch = Run(downloader, server.Url(QStringLiteral("/a.bin")));
    QVERIFY(fetch.done);
    if (error.isEmpty()) {
        QVERIFY2(fetch.succeeded, qPrintable(fetch.error));
        QCOMPARE(fetch.data, QByteArray("trusted"));
        return;
    }
    QVERIFY(!fetch.succeeded);
    QVERIFY2(fetch.error.startsWith(error), qPrintable(fetch.error));
    QVERIFY(fetch.retries.isEmpty());
    QCOMPARE(server.Requests("/a.bin"), 0);
}

void TestTransfers::systemStoreSetAside_data()
{
    QTest::addColumn<QByteArray>("variable"); // names the test's CA (or its folder); empty: none
    QTest::addColumn<QList<QByteArray>>("loaded");

    QTest::newRow("none: the system's bundle and folder")
        << QByteArray()
        << QList<QByteArray>{"CAfile: /etc/ssl/certs/ca-certificates.crt",
                             "CApath: /etc/ssl/certs"};
    QTest::newRow("CURL_CA_BUNDLE")
        << QByteArray("CURL_CA_BUNDLE") << QList<QByteArray>{"CAfile: $CA", "CApath: none"};
    QTest::newRow("SSL_CERT_FILE")
        << QByteArray("SSL_CERT_FILE") << QList<QByteArray>{"CAfile: $CA", "CApath: none"};
    QTest::newRow("SSL_CERT_DIR") << QByteArray("SSL_CERT_DIR")
                                  << QList<QByteArray>{"CAfile: none", "CApath: $DIR"};
}

// A variable that names a CA replaces the system's store whole: neither the system's bundle
// nor its folder (Debian's libcurl has both built in) is loaded then, so a bundle of one CA
// trusts that CA alone. libcurl names what it loads as it connects.
void TestTransfers::systemStoreSetAside()
{
    QFETCH(QByteArray, variable);
    QFETCH(QList<QByteArray>, loaded);
#ifdef Q_OS_WIN
    QSKIP("Windows' store is the system's own, not a bundle libcurl loads");
#else
    if (!QFileInfo::exists(QStringLiteral("/etc/ssl/certs/ca-certificates.crt")))
        QSKIP("no system CA bundle at /etc/ssl/certs/ca-certificates.crt");
    const curl_version_info_data *curl = curl_version_info(CURLVERSION_NOW);
    if (QByteArray(curl->ssl_version).startsWith("OpenSSL") == false)
        QSKIP("libcurl names its CA bundle and folder so only with OpenSSL");
    TestCa ca;
    QVERIFY2(ca.Make(m_dir->path()), qPrintable(ca.Error()));
    QVERIFY(WriteHashedFolder(ca.Path("ca.pem"), m_dir->filePath("dir")));
    const QByteArray caPath = ca.Path("ca.pem").toLocal8Bit();
    const QByteArray dirPath = m_dir->filePath("dir").toLocal8Bit();
    const QByteArray value = variable == "SSL_CERT_DIR" ? dirPath : caPath;
    ScopedEnv bundle("CURL_CA_BUNDLE", variable == "CURL_CA_BUNDLE" ? value : QByteArray());
    ScopedEnv certFile("SSL_CERT_FILE", variable == "SSL_CERT_FILE" ? value : QByteArray());
    ScopedEnv certDir("SSL_CERT_DIR", variable == "SSL_CERT_DIR" ? value : QByteArray());
    ScopedEnv lower("https_proxy", QByteArray());
    ScopedEnv upper("HTTPS_PROXY", QByteArray());
    for (QByteArray &line : loaded)
        line.replace("$CA", caPath).replace("$DIR", dirPath);

    TestHttpServer server;
    if (!server.UseTls(ca.Path("server.pem"), ca.Path("server.key")))
        QSKIP("this Qt cannot serve TLS");
    QVERIFY(server.Listen());
    const QString url = server.Url(QStringLiteral("/"));
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), &curl_easy_cleanup);
    QVERIFY(easy);
    curl_easy_setopt(easy.get(), CURLOPT_URL, url.toLatin1().constData());
    // The handshake, checked against the store, and no request.
    curl_easy_setopt(easy.get(), CURLOPT_CONNECT_ONLY, 1L);
    curl_easy_setopt(easy.get(), CURLOPT_TIMEOUT_MS, 20000L);
    QList<QByteArray> lines;
    curl_easy_setopt(easy.get(), CURLOPT_VERBOSE, 1L);
    curl_easy_setopt(easy.get(), CURLOPT_DEBUGFUNCTION, &CaLines);
    curl_easy_setopt(easy.get(), CURLOPT_DEBUGDATA, &lines);
    TransferSettings::Apply(easy.get(), QUrl(url));
    // The test's server answers from this thread's event loop.
    std::atomic<bool> done{false};
    CURLcode code = CURLE_OK;
    std::thread handshake([&] {
        code = curl_easy_perform(easy.get());
        done = true;
    });
    QTRY_VERIFY_WITH_TIMEOUT(done, 30000);
    handshake.join();
    QCOMPARE(lines, loaded);
    // Trusted through the variable; the system's store does not hold the test's CA.
    QCOMPARE(code, variable.isEmpty() ? CURLE_PEER_FAILED_VERIFICATION : CURLE_OK);
#endif
}

void TestTransfers::stallTimeoutOption_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("seconds"); // 0: not given
    QTest::addColumn<QString>("error");

    const QString needs =
        QStringLiteral("--stall-timeout needs a whole number of seconds from 1 to 86400");
    QTest::newRow("not given") << QStringList{"T", "http://h/l.txt", "App"} << 0 << QString();
    QTest::newRow("before the arguments")
        << QStringList{"T", "--stall-timeout", "5", "http://h/l.txt", "App"} << 5 << QString();
    QTest::newRow("after the arguments: refused, not passed on")
        << QStringList{"T", "http://h/l.txt", "App", "--stall-timeout", "5"} << 0
        << QStringLiteral("--stall-timeout must come before the other arguments");
    QTest::newRow("zero") << QStringList{"T", "--stall-timeout", "0", "http://h/l.txt"} << 0
                          << needs;
    QTest::newRow("not a number") << QStringList{"T", "--stall-timeout", "5s", "http://h/l.txt"}
                                  << 0 << needs;
    QTest::newRow("too long") << QStringList{"T", "--stall-timeout", "86401", "http://h/l.txt"} << 0
                              << needs;
    QTest::newRow("with a writer option")
        << QStringList{"T", "--stall-timeout", "5", "--sha256", "F", "L.txt"} << 0
        << QStringLiteral("--stall-timeout goes with an upgrade");
}

void TestTransfers::stallTimeoutOption()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, seconds);
    QFETCH(QString, error);
    const CommandLine line = CommandLine::Parse(arguments);
    if (!error.isEmpty()) {
        QCOMPARE(line.error, QStringLiteral("Invalid command line: ") + error);
        return;
    }
    QVERIFY2(line.error.isEmpty(), qPrintable(line.error));
    QCOMPARE(line.stallSeconds.value_or(0), seconds);
}

void TestTransfers::askedOnlyIfChanged_data()
{
    QTest::addColumn<QByteArray>("etag");
    QTest::addColumn<QByteArray>("lastModified");
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<QStringList>("sent"); // the conditional lines of the request's head
    QTest::addColumn<QString>("error");
    QTest::addColumn<bool>("notModified");

    const QByteArray date = "Tue, 16 Dec 2025 10:00:00 GMT";
    const QByteArray notModified = "HTTP/1.1 304 Not Modified\r\nETag: \"v1\"\r\n\r\n";
    QTest::newRow("unchanged: 304")
        << QByteArray("\"v1\"") << date << notModified
        << QStringList{"If-None-Match: \"v1\"", "If-Modified-Since: " + date} << QString() << true;
    QTest::newRow("weak ETag alone, sent as it came")
        << QByteArray("W/\"v1\"") << QByteArray() << notModified
        << QStringList{"If-None-Match: W/\"v1\""} << QString() << true;
    QTest::newRow("changed: the new body and its validators")
        << QByteArray("\"v1\"") << date
        << ScriptedServer::Whole("Ver=1.1.1\r\n",
                                 "ETag: W/\"v2\"\r\nLast-Modified: Wed, 17 Dec 2025 GMT\r\n")
        << QStringList{"If-None-Match: \"v1\"", "If-Modified-Since: " + date} << QString() << false;
    // A 304 is an answer only to a request that named a copy.
    QTest::newRow("304 to a plain request")
        << QByteArray() << QByteArray() << notModified << QStringList{}
        << QStringLiteral("HTTP 304 Not Modified to a request that named no copy of its own")
        << false;
    QTest::newRow("a validator that would break the head is not sent")
        << QByteArray("\"v1\"\r\nX-Injected: 1") << QByteArray() << notModified << QStringList{}
        << QStringLiteral("HTTP 304 Not Modified to a request that named no copy of its own")
        << false;
}

// The list is asked for only when it is no longer the copy the validators name; the answer
// says which, and a changed body brings the validators of its own.
void TestTransfers::askedOnlyIfChanged()
{
    QFETCH(QByteArray, etag);
    QFETCH(QByteArray, lastModified);
    QFETCH(QByteArray, reply);
    QFETCH(QStringList, sent);
    QFETCH(QString, error);
    QFETCH(bool, notModified);

    ScriptedServer server;
    QVERIFY(server.Listen());
    server.Script("/list.txt", {{reply}});
    CDownloader downloader;
    bool done = false;
    bool delivered304 = !notModified;
    QString outcome;
    QByteArray body;
    QByteArray deliveredEtag;
    QByteArray deliveredLastModified;
    QObject context;
    QObject::connect(&downloader, &CDownloader::DataReadyRead, &context,
                     [&](const QByteArray *data) {
                         done = true;
                         outcome = downloader.ErrorString();
                         delivered304 = downloader.DeliveredNotModified();
                         body = *data;
                         deliveredEtag = downloader.DeliveredETag();
                         deliveredLastModified = downloader.DeliveredLastModified();
                     });
    downloader.DownloadIfChanged(server.Url("/list.txt"), etag, lastModified);
    QVERIFY(QTest::qWaitFor([&] { return done; }, TestFetch::kDeliveryTimeoutMs));

    QCOMPARE(outcome, error);
    QCOMPARE(delivered304, notModified);
    QCOMPARE(server.Requests("/list.txt"), 1);
    QStringList conditional;
    for (const QByteArray &line : server.Heads("/list.txt").first().split('\n')) {
        const QByteArray trimmed = line.trimmed();
        if (trimmed.startsWith("If-") || trimmed.startsWith("X-"))
            conditional << QString::fromLatin1(trimmed);
    }
    QCOMPARE(conditional, sent);
    if (reply.startsWith("HTTP/1.1 200")) {
        QCOMPARE(body, QByteArray("Ver=1.1.1\r\n"));
        QCOMPARE(deliveredEtag, QByteArray("W/\"v2\""));
        QCOMPARE(deliveredLastModified, QByteArray("Wed, 17 Dec 2025 GMT"));
    } else {
        QVERIFY(body.isEmpty());
    }
}

QTEST_MAIN(TestTransfers)
#include "tst_transfers.moc"
