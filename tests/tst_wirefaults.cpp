#include "RecordingProxy.h"
#include "ScriptedServer.h"
#include "TestCa.h"
#include "TestFetch.h"
#include "TestHttpServer.h"

#include "net/CDownloader.h"
#include "net/RetryPolicy.h"
#include "net/TransferSettings.h"
#include "net/UrlText.h"

#include <QFile>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

// What a misbehaving server, proxy or link does to one download: how long a body may be, what
// is tried again, whom a failure names, and where credentials go.

namespace {

using Reply = ScriptedServer::Reply;
using After = ScriptedServer::Reply::After;

constexpr int kShortStallMs = 300;
// A stall that a TLS fault answered at once never reaches.
constexpr int kHandshakeStallMs = 10000;
// Retries wait this many milliseconds per second of the policy: short, but long enough that a
// pause of a busy server is still a pause.
constexpr int kRetryUnitMs = 10;
// Downloads started at once against a busy server.
constexpr int kBusyFiles = 20;
constexpr qint64 kListedSize = 10;

const QByteArray kBody39 = "0123456789012345678901234567890123456ab";

// Answers every connection with a few bytes of plain HTTP at once, whatever it was sent: a
// TLS client reads them as a broken handshake.
class PlainAnswerServer final : public QObject
{
public:
    bool Listen()
    {
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = m_server.nextPendingConnection()) {
                socket->setParent(&m_server);
                socket->write("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
            }
        });
        return m_server.listen(QHostAddress::LocalHost, 0);
    }
    quint16 Port() const { return m_server.serverPort(); }

private:
    QTcpServer m_server;
};

// An HTTP/2 server over TLS that cuts the first request of the connection it serves, with a
// stream reset or a GOAWAY, and answers the next ones with body. Just enough of the protocol
// for one client: no flow control, headers in one frame.
class Http2FaultServer final : public QTcpServer
{
public:
    enum class Cut { StreamReset, GoAway };

    Http2FaultServer(Cut cut, const QByteArray &body) : m_cut(cut), m_body(body) {}

    bool Listen(const QString &certificateFile, const QString &keyFile)
    {
        QFile certificate(certificateFile);
        QFile key(keyFile);
        if (!certificate.open(QIODevice::ReadOnly) || !key.open(QIODevice::ReadOnly))
            return false;
        m_tls.setLocalCertificate(QSslCertificate(&certificate, QSsl::Pem));
        m_tls.setPrivateKey(QSslKey(&key, QSsl::Ec, QSsl::Pem));
        m_tls.setPeerVerifyMode(QSslSocket::VerifyNone);
        m_tls.setAllowedNextProtocols({QByteArrayLiteral("h2")});
        return QSslSocket::supportsSsl() && !m_tls.localCertificate().isNull() &&
               listen(QHostAddress::LocalHost, 0);
    }
    int Requests() const { return m_requests; }

protected:
    void incomingConnection(qintptr descriptor) override
    {
        auto *socket = new QSslSocket(this);
        if (!socket->setSocketDescriptor(descriptor)) {
            delete socket;
            return;
        }
        socket->setSslConfiguration(m_tls);
        connect(socket, &QSslSocket::readyRead, this, [this, socket] { Serve(socket); });
        socket->startServerEncryption();
    }

private:
    enum : char { kData = 0, kHeaders = 1, kResetStream = 3, kSettings = 4, kGoAway = 7 };
    static constexpr int kFrameHead = 9;
    static constexpr quint32 kInternalError = 2;

    static QByteArray Number(quint32 value, int bytes)
    {
        QByteArray out;
        for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8)
            out += char((value >> shift) & 0xffu);
        return out;
    }
    static QByteArray Frame(char type, char flags, quint32 stream, const QByteArray &payload)
    {
        return Number(quint32(payload.size()), 3) + type + flags + Number(stream, 4) + payload;
    }

    void Serve(QSslSocket *socket)
    {
        static const QByteArray preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
        QByteArray &pending = m_pending[socket];
        pending += socket->readAll();
        if (!m_started.contains(socket)) {
            if (pending.size() < preface.size())
                return;
            pending.remove(0, preface.size());
            m_started.insert(socket);
            socket->write(Frame(kSettings, 0, 0, {}));
        }
        while (pending.size() >= kFrameHead) {
            const quint32 length =
                (quint8(pending[0]) << 16) | (quint8(pending[1]) << 8) | quint8(pending[2]);
            if (pending.size() < kFrameHead + int(length))
                return;
            const char type = pending[3];
            const char flags = pending[4];
            const quint32 stream = ((quint8(pending[5]) & 0x7fu) << 24) |
                                   (quint8(pending[6]) << 16) | (quint8(pending[7]) << 8) |
                                   quint8(pending[8]);
            pending.remove(0, kFrameHead + int(length));
            if (type == kSettings && (flags & 1) == 0)
                socket->write(Frame(kSettings, 1, 0, {}));
            else if (type == kHeaders)
                Answer(socket, stream);
        }
    }

    void Answer(QSslSocket *socket, quint32 stream)
    {
        if (++m_requests == 1) {
            if (m_cut == Cut::StreamReset) {
                socket->write(Frame(kResetStream, 0, stream, Number(kInternalError, 4)));
            } else {
                // Nothing was processed: the last stream id is 0.
                socket->write(Frame(kGoAway, 0, 0, Number(0, 4) + Number(kInternalError, 4)));
                socket->disconnectFromHost();
            }
            return;
        }
        // ":status: 200" from the static table, then content-length as a literal.
        const QByteArray length = QByteArray::number(m_body.size());
        const QByteArray head = QByteArray("\x88\x5c", 2) + char(length.size()) + length;
        constexpr char kEndStream = 0x1;
        constexpr char kEndHeaders = 0x4;
        socket->write(Frame(kHeaders, kEndHeaders, stream, head));
        socket->write(Frame(kData, kEndStream, stream, m_body));
    }

    Cut m_cut;
    QByteArray m_body;
    QSslConfiguration m_tls;
    QHash<QSslSocket *, QByteArray> m_pending;
    QSet<QSslSocket *> m_started;
    int m_requests = 0;
};

// Clears every proxy variable but the ones a test sets afterwards.
struct NoProxyEnvironment
{
    ScopedEnv a{"http_proxy", QByteArray()};
    ScopedEnv b{"HTTP_PROXY", QByteArray()};
    ScopedEnv c{"https_proxy", QByteArray()};
    ScopedEnv d{"HTTPS_PROXY", QByteArray()};
    ScopedEnv e{"all_proxy", QByteArray()};
    ScopedEnv f{"ALL_PROXY", QByteArray()};
    ScopedEnv g{"no_proxy", QByteArray()};
    ScopedEnv h{"NO_PROXY", QByteArray()};
};

} // namespace

class TestWireFaults : public QObject
{
    Q_OBJECT

private slots:
    void init();

    void listedSizeBoundsOnlyUnannounced_data();
    void listedSizeBoundsOnlyUnannounced();
    void busyServerSeesOneRequestPerWait();
    void sporadicBusyAnswer();
    void retryAfterBeyondTheCap();
    void jitter_data();
    void jitter();
    void interimAnswerThenSilence();
    void http2CutRetried_data();
    void http2CutRetried();
    void trickleBelowTheSpeedFloor();
    void proxyRefusals_data();
    void proxyRefusals();
    void credentialsToTheHostOnly_data();
    void credentialsToTheHostOnly();
    void passwordHidden_data();
    void passwordHidden();
    void noProxy_data();
    void noProxy();
    void tlsWords_data();
    void tlsWords();

private:
    std::unique_ptr<QTemporaryDir> m_dir;
};

void TestWireFaults::init()
{
    CDownloader::SetRetryWaitUnit(kRetryUnitMs);
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
}

void TestWireFaults::listedSizeBoundsOnlyUnannounced_data()
{
    QTest::addColumn<QByteArray>("response");
    QTest::addColumn<QString>("error");
    QTest::addColumn<QByteArray>("saved");
    QTest::addColumn<bool>("framed");

    const QString longer = QStringLiteral("more than 10 bytes received, the file list says 10");
    const QByteArray ok = "HTTP/1.1 200 OK\r\n";
    QTest::newRow("announced longer than listed: whole")
        << ScriptedServer::Whole(kBody39) << QString() << kBody39 << true;
    QTest::newRow("announced shorter than listed: whole")
        << ScriptedServer::Whole("abcd") << QString() << QByteArray("abcd") << true;
    QTest::newRow("chunked longer than listed: stopped")
        << ok + "Transfer-Encoding: chunked\r\n\r\n27\r\n" + kBody39 + "\r\n0\r\n\r\n"
        << longer << QByteArray() << true;
    QTest::newRow("chunked shorter than listed: whole")
        << ok + "Transfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n0\r\n\r\n"
        << QString() << QByteArray("abcd") << true;
    QTest::newRow("until the close, longer than listed: stopped")
        << ok + "Connection: close\r\n\r\n" + kBody39 << longer << QByteArray() << false;
    // Whether it was cut is for the owner to judge, with the listed size.
    QTest::newRow("until the close, shorter than listed: delivered unframed")
        << ok + "Connection: close\r\n\r\nabcd" << QString() << QByteArray("abcd") << false;
}

// A "+" entry's size bounds a body only where the protocol announces no length: a body with
// a Content-Length is bounded by it, and the owner warns when it differs from the list.
void TestWireFaults::listedSizeBoundsOnlyUnannounced()
{
    QFETCH(QByteArray, response);
    QFETCH(QString, error);
    QFETCH(QByteArray, saved);
    QFETCH(bool, framed);
    ScriptedServer server;
    QVERIFY(server.Listen());
    server.Script("/f", {{response, After::Close}});
    QFile file(m_dir->filePath("f"));
    QVERIFY(file.open(QIODevice::ReadWrite));

    CDownloader downloader;
    const Fetch fetch = Run(downloader, server.Url("/f"), &file, kListedSize);
    QVERIFY(fetch.done);
    QCOMPARE(fetch.error, error);
    QVERIFY(fetch.retries.isEmpty());
    QCOMPARE(server.Requests("/f"), 1);
    if (error.isEmpty()) {
        QCOMPARE(fetch.framed, framed);
        QVERIFY(file.seek(0));
        QCOMPARE(file.readAll(), saved);
    } else {
        QVERIFY2(file.size() <= kListedSize, qPrintable(QString::number(file.size())));
    }
}

// A server that answers 503 to everything gets one request per wait once it has said so, not
// one per file: the first file's retries go out alone, the others wait for its answer.
void TestWireFaults::busyServerSeesOneRequestPerWait()
{
    ScriptedServer server;
    QVERIFY(server.Listen());
    for (int i = 0; i < kBusyFiles; ++i)
        server.Script("/f" + QByteArray::number(i),
                      {{ScriptedServer::Whole("busy", {}, "503 Service Unavailable")}});
    CDownloader downloader;
    QStringList errors;
    // As the upgrade does: the first failure ends everything.
    connect(&downloader, &CDownloader::DataReadyRead, this, [&] {
        errors << downloader.ErrorString();
        downloader.AbortAll();
    });
    for (int i = 0; i < kBusyFiles; ++i)
        downloader.Download(server.Url("/f" + QByteArray::number(i)));
    QTRY_COMPARE_WITH_TIMEOUT(errors.size(), 1, TestFetch::kDeliveryTimeoutMs);
    QCOMPARE(errors, QStringList{QStringLiteral("HTTP 503 Service Unavailable")});
    int requests = 0;
    for (int i = 0; i < kBusyFiles; ++i)
        requests += server.Requests("/f" + QByteArray::number(i));
    // Without the pause every file would be tried five times.
    QCOMPARE(requests, kBusyFiles + RetryPolicy::kMaxRetries);
}

// One busy answer among many good ones costs that file one retry and holds nobody up.
void TestWireFaults::sporadicBusyAnswer()
{
    ScriptedServer server;
    QVERIFY(server.Listen());
    for (int i = 0; i < kBusyFiles; ++i)
        server.Script("/f" + QByteArray::number(i), {{ScriptedServer::Whole("fine")}});
    server.Script("/f3", {{ScriptedServer::Whole("busy", {}, "503 Service Unavailable")},
                          {ScriptedServer::Whole("fine")}});
    CDownloader downloader;
    int delivered = 0;
    QStringList errors;
    connect(&downloader, &CDownloader::DataReadyRead, this, [&](const QByteArray *data) {
        ++delivered;
        if (!downloader.Succeeded() || *data != "fine")
            errors << downloader.ErrorString();
    });
    for (int i = 0; i < kBusyFiles; ++i)
        downloader.Download(server.Url("/f" + QByteArray::number(i)));
    QTRY_COMPARE_WITH_TIMEOUT(delivered, kBusyFiles, TestFetch::kDeliveryTimeoutMs);
    QCOMPARE(errors, QStringList());
    QCOMPARE(server.Requests("/f3"), 2);
    for (int i = 0; i < kBusyFiles; ++i) {
        if (i != 3)
            QCOMPARE(server.Requests("/f" + QByteArray::number(i)), 1);
    }
}

// A wait the program will not keep to is said at once, not waited out in 60 s steps.
void TestWireFaults::retryAfterBeyondTheCap()
{
    ScriptedServer server;
    QVERIFY(server.Listen());
    server.Script(
        "/f", {{ScriptedServer::Whole("later", "Retry-After: 3600\r\n", "503 Service Unavailable")},
               {ScriptedServer::Whole("fine")}});
    CDownloader downloader;
    const Fetch fetch = Run(downloader, server.Url("/f"));
    QCOMPARE(fetch.error, QStringLiteral("the server asks to retry after 3600 s"));
    QVERIFY(fetch.retries.isEmpty());
    QCOMPARE(server.Requests("/f"), 1);
}

void TestWireFaults::jitter_data()
{
    QTest::addColumn<int>("nominalMs");
    QTest::addColumn<quint32>("random");
    QTest::addColumn<int>("waitMs");

    QTest::newRow("lowest draw: half") << 1000 << 0u << 500;
    QTest::newRow("highest draw: all") << 1000 << 500u << 1000;
    QTest::newRow("draws wrap") << 1000 << 501u << 500;
    QTest::newRow("odd length: never below half") << 3 << 0u << 2;
    QTest::newRow("largest number") << 8000 << 0xffffffffu << 4000 + int(0xffffffffu % 4001u);
    QTest::newRow("no wait") << 0 << 7u << 0;
}

void TestWireFaults::jitter()
{
    QFETCH(int, nominalMs);
    QFETCH(quint32, random);
    QFETCH(int, waitMs);
    const int wait = RetryPolicy::JitteredMs(nominalMs, random);
    QCOMPARE(wait, waitMs);
    QVERIFY(wait <= nominalMs && 2 * wait >= nominalMs);
}

// "100 Continue" and then nothing: the silence is the reason, and it is tried again.
void TestWireFaults::interimAnswerThenSilence()
{
    ScriptedServer server;
    QVERIFY(server.Listen());
    server.Script("/f", {{"HTTP/1.1 100 Continue\r\n\r\n", After::Silent}});
    CDownloader downloader;
    downloader.SetStallTimeout(kShortStallMs);
    const Fetch fetch = Run(downloader, server.Url("/f"));
    QCOMPARE(fetch.error, QStringLiteral("no data for 0.3 s"));
    QCOMPARE(fetch.retries.size(), RetryPolicy::kMaxRetries);
    QCOMPARE(server.Requests("/f"), 1 + RetryPolicy::kMaxRetries);
}

void TestWireFaults::http2CutRetried_data()
{
    QTest::addColumn<int>("cut"); // Http2FaultServer::Cut
    QTest::newRow("stream reset") << int(Http2FaultServer::Cut::StreamReset);
    QTest::newRow("GOAWAY with an error") << int(Http2FaultServer::Cut::GoAway);
}

// An HTTP/2 stream reset or GOAWAY (a server reloading) cuts a transfer as a reset connection
// does over HTTP/1.1: it is tried again, and the next answer is delivered.
void TestWireFaults::http2CutRetried()
{
    QFETCH(int, cut);
    TestCa ca;
    QVERIFY2(ca.Make(m_dir->path()), qPrintable(ca.Error()));
    Http2FaultServer server(Http2FaultServer::Cut(cut), "the file");
    if (!server.Listen(ca.Path("server.pem"), ca.Path("server.key")))
        QSKIP("this Qt cannot serve TLS");
    NoProxyEnvironment clean;
    ScopedEnv bundle("CURL_CA_BUNDLE", ca.Path("ca.pem").toLocal8Bit());

    CDownloader downloader;
    const QString url = QStringLiteral("https://127.0.0.1:%1/f").arg(server.serverPort());
    const Fetch fetch = Run(downloader, url);
    QVERIFY2(fetch.succeeded, qPrintable(fetch.error));
    QCOMPARE(fetch.data, QByteArray("the file"));
    QCOMPARE(fetch.retries.size(), 1);
    QVERIFY2(fetch.retries.first().startsWith("1 " + url + ": HTTP/2 stream reset after 0 bytes: "),
             qPrintable(fetch.retries.first()));
    QCOMPARE(server.Requests(), 2);
}

// A byte now and then never falls silent long enough for the stall check; the speed floor
// ends it all the same, as a stall, tried again.
void TestWireFaults::trickleBelowTheSpeedFloor()
{
    ScriptedServer server;
    QVERIFY(server.Listen());
    server.Script("/f", {{"HTTP/1.1 200 OK\r\nContent-Length: 10000000\r\n\r\n", After::Trickle}});
    CDownloader downloader;
    downloader.SetStallTimeout(kShortStallMs);
    QFile file(m_dir->filePath("f"));
    QVERIFY(file.open(QIODevice::ReadWrite));
    const Fetch fetch = Run(downloader, server.Url("/f"), &file);
    QVERIFY(fetch.done);
    QCOMPARE(fetch.error, QStringLiteral("less than 1 KiB/s for 1 s"));
    QCOMPARE(fetch.retries.size(), RetryPolicy::kMaxRetries);
}

void TestWireFaults::proxyRefusals_data()
{
    QTest::addColumn<QByteArray>("scheme");
    QTest::addColumn<QByteArray>("answer"); // the proxy's; empty: nothing listens
    QTest::addColumn<QString>("reason");    // after "proxy 127.0.0.1:<port>: "

    const QByteArray required = ScriptedServer::Whole(
        "no", "Proxy-Authenticate: Basic realm=\"proxy\"\r\n", "407 Proxy Authentication Required");
    QTest::newRow("407 to CONNECT")
        << QByteArray("https") << required << QStringLiteral("Proxy Authentication Required (407)");
    QTest::newRow("403 to CONNECT")
        << QByteArray("https") << ScriptedServer::Whole("no", {}, "403 Forbidden")
        << QStringLiteral("Forbidden (403)");
    QTest::newRow("407 to a plain request")
        << QByteArray("http") << required << QStringLiteral("Proxy Authentication Required (407)");
    QTest::newRow("refused") << QByteArray("http") << QByteArray()
                             << QStringLiteral("connection refused");
}

// A proxy's refusal names the proxy, and its wrong password reaches it once, not five times.
void TestWireFaults::proxyRefusals()
{
    QFETCH(QByteArray, scheme);
    QFETCH(QByteArray, answer);
    QFETCH(QString, reason);

    ScriptedServer proxy;
    QVERIFY(proxy.Listen());
    const quint16 targetPort = TestHttpServer::ClosedPort();
    const QByteArray target = "127.0.0.1:" + QByteArray::number(targetPort);
    // A tunnel's request names host:port, a plain one the path.
    const QByteArray scripted = scheme == "https" ? target : QByteArray("/f");
    proxy.Script(scripted, {{answer}});
    const QString proxyHostPort =
        answer.isEmpty() ? QStringLiteral("127.0.0.1:%1").arg(TestHttpServer::ClosedPort())
                         : proxy.HostPort();
    NoProxyEnvironment clean;
    ScopedEnv variable(scheme == "https" ? "https_proxy" : "http_proxy",
                       "http://user:wrong@" + proxyHostPort.toLatin1());

    CDownloader downloader;
    const Fetch fetch = Run(downloader, QString::fromLatin1(scheme + "://" + target + "/f"));
    QCOMPARE(fetch.error, QStringLiteral("proxy %1: %2").arg(proxyHostPort, reason));
    QVERIFY(fetch.retries.isEmpty());
    if (!answer.isEmpty()) {
        QCOMPARE(proxy.Requests(scripted), 1);
        QVERIFY2(proxy.Heads(scripted).first().contains("Proxy-Authorization: Basic "),
                 proxy.Heads(scripted).first().constData());
    }
}

void TestWireFaults::credentialsToTheHostOnly_data()
{
    QTest::addColumn<QByteArray>("challenge");
    QTest::addColumn<QByteArray>("authorization"); // how the answer to it begins
    QTest::addColumn<bool>("throughProxy");

    const QByteArray basic = "WWW-Authenticate: Basic realm=\"release\"\r\n";
    const QByteArray basicAnswer = "Authorization: Basic " + QByteArray("us er:pa:ss").toBase64();
    QTest::newRow("Basic") << basic << basicAnswer << false;
    QTest::newRow("Basic through a proxy") << basic << basicAnswer << true;
    QTest::newRow("Digest")
        << QByteArray("WWW-Authenticate: Digest realm=\"release\", nonce=\"n0\", qop=\"auth\"\r\n")
        << QByteArray("Authorization: Digest username=\"us er\"") << false;
}

// The user part of the URL answers the server's challenge, on that server only: a proxy on
// the way never gets it as its own credentials, and no retry line shows the password.
void TestWireFaults::credentialsToTheHostOnly()
{
    QFETCH(QByteArray, challenge);
    QFETCH(QByteArray, authorization);
    QFETCH(bool, throughProxy);

    ScriptedServer server;
    QVERIFY(server.Listen());
    server.Script("/l", {{ScriptedServer::Whole("busy", {}, "503 Service Unavailable")},
                         {ScriptedServer::Whole("who?", challenge, "401 Unauthorized")},
                         {ScriptedServer::Whole("list")}});
    RecordingProxy proxy;
    QVERIFY(proxy.Listen());
    NoProxyEnvironment clean;
    ScopedEnv variable("http_proxy", throughProxy ? proxy.Url().toLatin1() : QByteArray());

    const QString url = QStringLiteral("http://us%20er:pa%3Ass@%1/l").arg(server.HostPort());
    CDownloader downloader;
    const Fetch fetch = Run(downloader, url);
    QVERIFY2(fetch.succeeded, qPrintable(fetch.error));
    QCOMPARE(fetch.data, QByteArray("list"));
    QCOMPARE(fetch.retries,
             QStringList{QStringLiteral("1 http://us%20er:***@%1/l: HTTP 503 Service Unavailable")
                             .arg(server.HostPort())});
    const QList<QByteArray> heads = server.Heads("/l");
    QCOMPARE(heads.size(), 3);
    // Sent only once asked for.
    QVERIFY2(!heads.at(0).contains("Authorization:"), heads.at(0).constData());
    QVERIFY2(!heads.at(1).contains("Authorization:"), heads.at(1).constData());
    QVERIFY2(heads.at(2).contains("\r\n" + authorization), heads.at(2).constData());
    for (const QByteArray &head : proxy.Heads())
        QVERIFY2(!head.contains("Proxy-Authorization:"), head.constData());
    QCOMPARE(proxy.Heads().isEmpty(), !throughProxy);
}

void TestWireFaults::passwordHidden_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("shown");

    QTest::newRow("user and password")
        << QStringLiteral("http://u:secret@h/l.txt") << QStringLiteral("http://u:***@h/l.txt");
    QTest::newRow("user only") << QStringLiteral("http://u@h/l.txt")
                               << QStringLiteral("http://u@h/l.txt");
    QTest::newRow("empty password")
        << QStringLiteral("https://u:@h:8443/") << QStringLiteral("https://u:***@h:8443/");
    QTest::newRow("port, no user")
        << QStringLiteral("http://h:8080/a:b@c") << QStringLiteral("http://h:8080/a:b@c");
    QTest::newRow("@ in the query") << QStringLiteral("http://h/l.txt?mail=a:b@c")
                                    << QStringLiteral("http://h/l.txt?mail=a:b@c");
    QTest::newRow("unencoded @ in the password")
        << QStringLiteral("http://u:p@ss@h/l.txt") << QStringLiteral("http://u:***@h/l.txt");
    QTest::newRow("no scheme") << QStringLiteral("u:p@h/l.txt") << QStringLiteral("u:p@h/l.txt");
}

void TestWireFaults::passwordHidden()
{
    QFETCH(QString, url);
    QFETCH(QString, shown);
    QCOMPARE(UrlText::WithoutPassword(url), shown);
}

void TestWireFaults::noProxy_data()
{
    QTest::addColumn<QByteArray>("noProxy");
    QTest::addColumn<QString>("host");
    QTest::addColumn<bool>("direct");

    QTest::newRow("empty") << QByteArray() << QStringLiteral("h.example.com") << false;
    QTest::newRow("star") << QByteArray("*") << QStringLiteral("h.example.com") << true;
    QTest::newRow("same name, other case")
        << QByteArray("H.Example.com") << QStringLiteral("h.example.com") << true;
    QTest::newRow("domain suffix")
        << QByteArray("example.com") << QStringLiteral("h.example.com") << true;
    QTest::newRow("leading dot") << QByteArray(".example.com") << QStringLiteral("example.com")
                                 << true;
    QTest::newRow("suffix within a label")
        << QByteArray("ample.com") << QStringLiteral("h.example.com") << false;
    QTest::newRow("list with blanks")
        << QByteArray("localhost, 127.0.0.1") << QStringLiteral("127.0.0.1") << true;
    QTest::newRow("address block")
        << QByteArray("10.0.0.0/8") << QStringLiteral("10.1.2.3") << true;
    QTest::newRow("outside the block")
        << QByteArray("10.0.0.0/8") << QStringLiteral("11.1.2.3") << false;
    QTest::newRow("IPv6") << QByteArray("::1") << QStringLiteral("[::1]") << true;
    QTest::newRow("address is no name suffix")
        << QByteArray("0.0.1") << QStringLiteral("10.0.0.1") << false;
}

void TestWireFaults::noProxy()
{
    QFETCH(QByteArray, noProxy);
    QFETCH(QString, host);
    QFETCH(bool, direct);
    QCOMPARE(TransferSettings::GoesDirect(noProxy, host), direct);
}

void TestWireFaults::tlsWords_data()
{
    QTest::addColumn<QString>("server"); // "plain" answers at once, "silent" never
    QTest::addColumn<QByteArray>("caBundle");
    QTest::addColumn<QString>("error"); // a final "*" for any text

    QTest::newRow("handshake answered by plain HTTP")
        << QStringLiteral("plain") << QByteArray()
        << QStringLiteral("TLS handshake failed: OpenSSL/*");
    QTest::newRow("handshake never finished")
        << QStringLiteral("silent") << QByteArray()
        << QStringLiteral("TLS handshake not finished within 0.3 s");
    QTest::newRow("CA bundle missing")
        << QStringLiteral("plain")
        << QByteArray("$DIR/missing.pem")
        // The system's own reason follows: Windows words it otherwise.
        << QStringLiteral("cannot read the CA bundle $NATIVE: *");
}

// TLS faults say which one, in the TLS library's own words, and are not tried again.
void TestWireFaults::tlsWords()
{
    QFETCH(QString, server);
    QFETCH(QByteArray, caBundle);
    QFETCH(QString, error);
    const QString dir = QDir::toNativeSeparators(m_dir->path());
    caBundle.replace("$DIR", dir.toLocal8Bit());
    error.replace(QLatin1String("$NATIVE"), QDir::toNativeSeparators(dir + "/missing.pem"));
    error.replace(QLatin1String("$DIR"), dir);

    PlainAnswerServer plain;
    QVERIFY(plain.Listen());
    // Waits for a request head, which a TLS client never sends.
    ScriptedServer silent;
    QVERIFY(silent.Listen());
    const QString hostPort = server == QLatin1String("plain")
                                 ? QStringLiteral("127.0.0.1:%1").arg(plain.Port())
                                 : silent.HostPort();
    NoProxyEnvironment clean;
    ScopedEnv bundle("CURL_CA_BUNDLE", caBundle);
    ScopedEnv certFile("SSL_CERT_FILE", QByteArray());

    CDownloader downloader;
    // Only the silent server is timed out: the first handshake of a process loads the system's
    // CA store, which may take longer than the short stall on a busy or sanitized build.
    downloader.SetStallTimeout(server == QLatin1String("silent") ? kShortStallMs
                                                                 : kHandshakeStallMs);
    const Fetch fetch = Run(downloader, QStringLiteral("https://%1/f").arg(hostPort));
    QVERIFY(fetch.done);
    if (error.endsWith(QLatin1Char('*')))
        QVERIFY2(fetch.error.startsWith(error.chopped(1)), qPrintable(fetch.error));
    else
        QCOMPARE(fetch.error, error);
    QVERIFY(fetch.retries.isEmpty());
    QCOMPARE(silent.Connections(), server == QLatin1String("silent") ? 1 : 0);
}

QTEST_MAIN(TestWireFaults)
#include "tst_wirefaults.moc"
