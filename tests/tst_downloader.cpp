#include "net/CDownloader.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QHash>
#include <QNetworkReply>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <algorithm>
#include <functional>
#include <memory>
#include <vector>

namespace {

constexpr int kBigSize = 6 * 1024 * 1024 + 123; // not a multiple of any buffer size
constexpr int kNoLengthSize = 300 * 1024 + 7;
constexpr int kCutDeclaredSize = 4 * 1024 * 1024;
// Longer than the 100 ms by which Qt spaces out its progress reports.
constexpr int kPauseBeforeRestMs = 150;
constexpr int kPlainRepeats = 100000;
constexpr int kTrickleChunk = 64 * 1024;
constexpr int kTrickleChunks = 256;
constexpr int kTrickleIntervalMs = 5;
// qCompress puts the unpacked size before the zlib stream.
constexpr int kQCompressPrefix = 4;
// Every test makes a handful of requests; more means something loops.
constexpr int kMaxRequests = 16;
constexpr int kDeliveryTimeoutMs = 20000;

QByteArray Pattern(int size, quint32 seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    quint32 x = seed;
    for (int i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        bytes[i] = static_cast<char>(x);
    }
    return bytes;
}

const QByteArray &BigBody()
{
    static const QByteArray body = Pattern(kBigSize, 2463534242u);
    return body;
}

const QByteArray &NoLengthBody()
{
    static const QByteArray body = Pattern(kNoLengthSize, 88675123u);
    return body;
}

const QByteArray &CutBody()
{
    static const QByteArray body = Pattern(kCutDeclaredSize, 521288629u);
    return body;
}

const QByteArray &PlainBody()
{
    static const QByteArray body = QByteArray("file list line 1.04\r\n").repeated(kPlainRepeats);
    return body;
}

const QByteArray kSmallBody = "hello";
const QByteArray kMissingBody = "no such file here";
const QByteArray kMovedBody = "moved away";

// How a canned response ends.
enum class Ending {
    KeepAlive,          // Content-Length, connection stays open
    Paused,             // as KeepAlive, with a pause halfway through the body
    CloseWithoutLength, // no Content-Length, the close ends the body
    CutHalfway,         // full Content-Length announced, half the body sent, then closed
    Trickle             // Content-Length, the body sent in small pieces over time
};

struct Route
{
    QByteArray statusLine;
    QByteArray extraHeaders;
    QByteArray body;
    Ending ending = Ending::KeepAlive;
};

// A small HTTP/1.1 server on 127.0.0.1 with one canned response per path.
class HttpServer final : public QObject
{
public:
    ~HttpServer() override
    {
        // The sockets report their end to m_pending, which must still exist then.
        qDeleteAll(m_server.findChildren<QTcpSocket *>());
    }

    bool Start()
    {
        connect(&m_server, &QTcpServer::newConnection, this, &HttpServer::Accept);
        return m_server.listen(QHostAddress::LocalHost, 0);
    }

    QString Base() const
    {
        return QStringLiteral("http://127.0.0.1:%1").arg(m_server.serverPort());
    }
    QString Url(const QByteArray &path) const { return Base() + QString::fromLatin1(path); }

    void Add(const QByteArray &path, const Route &route) { m_routes.insert(path, route); }
    int Requests(const QByteArray &path) const { return m_requests.value(path); }
    int TotalRequests() const { return m_totalRequests; }
    bool TrickleCompleted() const { return m_trickleCompleted; }
    bool TrickleAbandoned() const { return m_trickleAbandoned; }

private:
    void Accept()
    {
        while (QTcpSocket *socket = m_server.nextPendingConnection()) {
            connect(socket, &QTcpSocket::readyRead, this, [this, socket] { Serve(socket); });
            connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            connect(socket, &QObject::destroyed, this,
                    [this, socket] { m_pending.remove(socket); });
        }
    }

    void Serve(QTcpSocket *socket)
    {
        QByteArray &pending = m_pending[socket];
        pending += socket->readAll();
        int end = pending.indexOf("\r\n\r\n");
        while (end >= 0) {
            const QByteArray requestLine = pending.left(pending.indexOf("\r\n"));
            pending.remove(0, end + 4);
            if (++m_totalRequests > kMaxRequests) {
                socket->abort();
                return;
            }
            const QByteArray path = requestLine.split(' ').value(1);
            ++m_requests[path];
            if (!Respond(socket, path))
                return;
            end = pending.indexOf("\r\n\r\n");
        }
    }

    // False when the connection ends with this response.
    bool Respond(QTcpSocket *socket, const QByteArray &path)
    {
        const Route route = m_routes.value(path, Route{"404 Not Found", {}, {}, Ending::KeepAlive});
        QByteArray head = "HTTP/1.1 " + route.statusLine + "\r\n" + route.extraHeaders;
        switch (route.ending) {
        case Ending::KeepAlive:
            socket->write(head + "Content-Length: " + QByteArray::number(route.body.size()) +
                          "\r\n\r\n" + route.body);
            return true;
        case Ending::Paused:
        case Ending::CloseWithoutLength: {
            // The pause lets the client report progress while the size is still unknown.
            const bool close = route.ending == Ending::CloseWithoutLength;
            head += close ? QByteArray("Connection: close\r\n")
                          : "Content-Length: " + QByteArray::number(route.body.size()) + "\r\n";
            const int half = route.body.size() / 2;
            socket->write(head + "\r\n" + route.body.left(half));
            const QByteArray rest = route.body.mid(half);
            QTimer::singleShot(kPauseBeforeRestMs, socket, [socket, rest, close] {
                socket->write(rest);
                if (close)
                    socket->disconnectFromHost();
            });
            return !close;
        }
        case Ending::CutHalfway:
            socket->write(head + "Content-Length: " + QByteArray::number(route.body.size()) +
                          "\r\n\r\n" + route.body.left(route.body.size() / 2));
            socket->disconnectFromHost();
            return false;
        case Ending::Trickle:
            socket->write(head + "Content-Length: " +
                          QByteArray::number(kTrickleChunk * kTrickleChunks) + "\r\n\r\n");
            StartTrickle(socket);
            return false;
        }
        return false;
    }

    void StartTrickle(QTcpSocket *socket)
    {
        auto *timer = new QTimer(socket);
        auto sent = std::make_shared<int>(0);
        connect(socket, &QTcpSocket::disconnected, this, [this, sent] {
            if (*sent < kTrickleChunks)
                m_trickleAbandoned = true;
        });
        connect(timer, &QTimer::timeout, socket, [this, socket, timer, sent] {
            if (socket->state() != QAbstractSocket::ConnectedState) {
                timer->stop();
                return;
            }
            socket->write(Pattern(kTrickleChunk, 1u + static_cast<quint32>(*sent)));
            if (++*sent == kTrickleChunks) {
                m_trickleCompleted = true;
                timer->stop();
            }
        });
        timer->start(kTrickleIntervalMs);
    }

    QTcpServer m_server;
    QHash<QByteArray, Route> m_routes;
    QHash<QByteArray, int> m_requests;
    QHash<QTcpSocket *, QByteArray> m_pending;
    int m_totalRequests = 0;
    bool m_trickleCompleted = false;
    bool m_trickleAbandoned = false;
};

// One DataReadyRead as the owner saw it.
struct Delivery
{
    QByteArray data;
    const QByteArray *address = nullptr;
    bool succeeded = false;
    QString error;
    bool insideDownload = false;
};

// Watches a downloader the way its owner would.
class Owner
{
public:
    explicit Owner(CDownloader &downloader) : m_downloader(downloader)
    {
        QObject::connect(&downloader, &CDownloader::DataReadyRead, &downloader,
                         [this](QByteArray *data) {
                             m_deliveries.push_back({*data, data, m_downloader.Succeeded(),
                                                     m_downloader.ErrorString(), m_inDownload});
                             if (m_onDelivery)
                                 m_onDelivery(m_deliveries.size());
                         });
        QObject::connect(&downloader, &CDownloader::ProgressChanged, &downloader,
                         [this](qint64 received, qint64 total) {
                             m_reported.append({received, total});
                             if (m_downloader.BytesReceived() != received ||
                                 m_downloader.BytesTotal() != total)
                                 m_countersLagged = true;
                         });
    }

    // Starts a download and listens to the new reply's own progress reports.
    void Download(const QString &url, QIODevice *output = nullptr)
    {
        const QList<QNetworkReply *> before = m_downloader.findChildren<QNetworkReply *>();
        m_inDownload = true;
        m_downloader.Download(url, output);
        m_inDownload = false;
        for (QNetworkReply *reply : m_downloader.findChildren<QNetworkReply *>()) {
            if (before.contains(reply))
                continue;
            QObject::connect(reply, &QNetworkReply::downloadProgress, &m_downloader,
                             [this](qint64 received, qint64 total) {
                                 m_fromReply.append({received, total});
                             });
        }
    }

    bool WaitFor(int count) const
    {
        return QTest::qWaitFor([&] { return int(m_deliveries.size()) >= count; },
                               kDeliveryTimeoutMs);
    }

    CDownloader &m_downloader;
    std::vector<Delivery> m_deliveries;
    QList<QPair<qint64, qint64>> m_reported;
    QList<QPair<qint64, qint64>> m_fromReply;
    bool m_countersLagged = false;
    bool m_inDownload = false;
    std::function<void(std::size_t)> m_onDelivery;
};

QByteArray FileContent(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

} // namespace

class TestDownloader : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void deliversBodyAndOutcome_data();
    void deliversBodyAndOutcome();
    void failsWithoutResponse_data();
    void failsWithoutResponse();
    void downloadFromHandler();
    void outputFailure_data();
    void outputFailure();

private:
    std::unique_ptr<HttpServer> m_server;
    std::unique_ptr<QTemporaryDir> m_dir;
};

void TestDownloader::init()
{
    m_server = std::make_unique<HttpServer>();
    QVERIFY(m_server->Start());
    m_server->Add("/big", {"200 OK", {}, BigBody(), Ending::KeepAlive});
    m_server->Add("/small", {"200 OK", {}, kSmallBody, Ending::KeepAlive});
    m_server->Add("/empty", {"200 OK", {}, {}, Ending::KeepAlive});
    m_server->Add("/missing", {"404 Not Found", {}, kMissingBody, Ending::KeepAlive});
    m_server->Add("/nap", {"503 Service Taking A Nap", {}, kMissingBody, Ending::KeepAlive});
    m_server->Add("/moved", {"301 Moved Permanently",
                             "Location: " + m_server->Url("/big").toLatin1() + "\r\n", kMovedBody,
                             Ending::KeepAlive});
    m_server->Add("/nolength", {"200 OK", {}, NoLengthBody(), Ending::CloseWithoutLength});
    m_server->Add("/cut", {"200 OK", {}, CutBody(), Ending::CutHalfway});
    // Qt asks for compressed bodies on its own and unpacks them; the announced length is then
    // that of the packed bytes.
    m_server->Add("/deflate", {"200 OK", "Content-Encoding: deflate\r\n",
                               qCompress(PlainBody()).mid(kQCompressPrefix), Ending::Paused});
    m_server->Add("/trickle", {"200 OK", {}, {}, Ending::Trickle});
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
}

void TestDownloader::cleanup()
{
    m_server.reset();
    m_dir.reset();
}

void TestDownloader::deliversBodyAndOutcome_data()
{
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<bool>("intoFile");
    QTest::addColumn<QString>("error"); // "$BASE" stands for the server's address
    QTest::addColumn<QByteArray>("delivered");
    QTest::addColumn<QByteArray>("saved");
    QTest::addColumn<bool>("unknownTotal");

    const QString none;
    const QString notFound = QStringLiteral("HTTP 404 Not Found");
    const QString redirect = QStringLiteral("redirect to $BASE/big not followed");
    const QString cut = QStringLiteral("connection closed after %1 of %2 bytes")
                            .arg(kCutDeclaredSize / 2)
                            .arg(kCutDeclaredSize);
    const QByteArray half = CutBody().left(kCutDeclaredSize / 2);

    QTest::newRow("MiBs in memory")
        << QByteArray("/big") << false << none << BigBody() << QByteArray() << false;
    QTest::newRow("MiBs into a file")
        << QByteArray("/big") << true << none << QByteArray() << BigBody() << false;
    // Qt drops the packed length, which the unpacked bytes would not match.
    QTest::newRow("compressed in memory")
        << QByteArray("/deflate") << false << none << PlainBody() << QByteArray() << true;
    QTest::newRow("compressed into a file")
        << QByteArray("/deflate") << true << none << QByteArray() << PlainBody() << true;
    QTest::newRow("empty in memory")
        << QByteArray("/empty") << false << none << QByteArray() << QByteArray() << false;
    QTest::newRow("empty into a file")
        << QByteArray("/empty") << true << none << QByteArray() << QByteArray() << false;
    QTest::newRow("404 in memory")
        << QByteArray("/missing") << false << notFound << kMissingBody << QByteArray() << false;
    QTest::newRow("404 never saved")
        << QByteArray("/missing") << true << notFound << kMissingBody << QByteArray() << false;
    QTest::newRow("server's reason phrase")
        << QByteArray("/nap") << false << QStringLiteral("HTTP 503 Service Taking A Nap")
        << kMissingBody << QByteArray() << false;
    QTest::newRow("301 in memory")
        << QByteArray("/moved") << false << redirect << kMovedBody << QByteArray() << false;
    QTest::newRow("301 never saved")
        << QByteArray("/moved") << true << redirect << kMovedBody << QByteArray() << false;
    QTest::newRow("no length in memory")
        << QByteArray("/nolength") << false << none << NoLengthBody() << QByteArray() << true;
    QTest::newRow("no length into a file")
        << QByteArray("/nolength") << true << none << QByteArray() << NoLengthBody() << true;
    QTest::newRow("cut in memory")
        << QByteArray("/cut") << false << cut << half << QByteArray() << false;
    QTest::newRow("cut into a file")
        << QByteArray("/cut") << true << cut << QByteArray() << half << false;
}

void TestDownloader::deliversBodyAndOutcome()
{
    QFETCH(QByteArray, path);
    QFETCH(bool, intoFile);
    QFETCH(QString, error);
    QFETCH(QByteArray, delivered);
    QFETCH(QByteArray, saved);
    QFETCH(bool, unknownTotal);
    error.replace(QLatin1String("$BASE"), m_server->Base());

    CDownloader downloader;
    Owner owner(downloader);
    QFile file(m_dir->filePath(QStringLiteral("out.bin")));
    if (intoFile)
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));

    owner.Download(m_server->Url(path), intoFile ? &file : nullptr);
    QVERIFY(owner.WaitFor(1));
    file.close();

    QCOMPARE(owner.m_deliveries.size(), std::size_t(1));
    const Delivery &delivery = owner.m_deliveries.front();
    QVERIFY(!delivery.insideDownload);
    QCOMPARE(delivery.error, error);
    QCOMPARE(delivery.succeeded, error.isEmpty());
    QVERIFY(delivery.data == delivered);

    if (intoFile)
        QVERIFY(FileContent(file.fileName()) == saved);

    // Redirects are not followed: the server saw this one request only.
    QCOMPARE(m_server->TotalRequests(), 1);
    QCOMPARE(m_server->Requests(path), 1);

    // Progress goes on to the owner as the reply gave it, counters first.
    QVERIFY(!owner.m_countersLagged);
    QCOMPARE(owner.m_reported, owner.m_fromReply);
    const bool sawUnknownTotal =
        std::any_of(owner.m_reported.cbegin(), owner.m_reported.cend(),
                    [](const auto &report) { return report.second == -1; });
    QCOMPARE(sawUnknownTotal, unknownTotal);
}

void TestDownloader::failsWithoutResponse_data()
{
    QTest::addColumn<QString>("url"); // "$CLOSED" stands for a port nobody listens on
    QTest::addColumn<bool>("intoFile");
    QTest::addColumn<QString>("error");

    const QString refused = QStringLiteral("connection refused");
    QTest::newRow("unknown scheme") << QStringLiteral("gopherx://127.0.0.1/file.bin") << false
                                    << QStringLiteral("unsupported URL scheme \"gopherx\"");
    QTest::newRow("no scheme") << QStringLiteral("file.bin") << false
                               << QStringLiteral("the URL names no scheme");
    QTest::newRow("closed port") << QStringLiteral("http://127.0.0.1:$CLOSED/file.bin") << false
                                 << refused;
    QTest::newRow("closed port into a file")
        << QStringLiteral("http://127.0.0.1:$CLOSED/file.bin") << true << refused;
}

void TestDownloader::failsWithoutResponse()
{
    QFETCH(QString, url);
    QFETCH(bool, intoFile);
    QFETCH(QString, error);

    quint16 closedPort = 0;
    {
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
        closedPort = probe.serverPort();
    }
    url.replace(QLatin1String("$CLOSED"), QString::number(closedPort));

    CDownloader downloader;
    Owner owner(downloader);
    QFile file(m_dir->filePath(QStringLiteral("out.bin")));
    if (intoFile)
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));

    owner.Download(url, intoFile ? &file : nullptr);
    QVERIFY(owner.m_deliveries.empty());
    QVERIFY(owner.WaitFor(1));
    file.close();

    QCOMPARE(owner.m_deliveries.size(), std::size_t(1));
    const Delivery &delivery = owner.m_deliveries.front();
    QVERIFY(!delivery.insideDownload);
    QVERIFY(!delivery.succeeded);
    QCOMPARE(delivery.error, error);
    QVERIFY(delivery.data.isEmpty());
    if (intoFile)
        QCOMPARE(QFileInfo(file.fileName()).size(), qint64(0));
}

void TestDownloader::downloadFromHandler()
{
    CDownloader downloader;
    Owner owner(downloader);
    bool inHandler = false;
    bool nestedDelivery = false;
    qint64 receivedBeforeSecond = -1;
    qint64 receivedAfterSecond = -2;
    owner.m_onDelivery = [&](std::size_t count) {
        if (inHandler)
            nestedDelivery = true;
        if (count != 1)
            return;
        inHandler = true;
        receivedBeforeSecond = downloader.BytesReceived();
        owner.Download(m_server->Url("/nolength"));
        receivedAfterSecond = downloader.BytesReceived();
        inHandler = false;
    };

    owner.Download(m_server->Url("/small"));
    QVERIFY(owner.WaitFor(2));

    QVERIFY(!nestedDelivery);
    QCOMPARE(owner.m_deliveries.size(), std::size_t(2));
    const Delivery &first = owner.m_deliveries[0];
    const Delivery &second = owner.m_deliveries[1];
    QVERIFY(first.succeeded);
    QCOMPARE(first.data, kSmallBody);
    QVERIFY(second.succeeded);
    QVERIFY(second.data == NoLengthBody());
    // The counters keep the last transfer's values until the new reply reports.
    QCOMPARE(receivedBeforeSecond, qint64(kSmallBody.size()));
    QCOMPARE(receivedAfterSecond, receivedBeforeSecond);
    // The same buffer is handed over each time, and the first body is gone from it.
    QCOMPARE(first.address, second.address);
    QVERIFY(*second.address == NoLengthBody());
    QCOMPARE(m_server->Requests("/small"), 1);
    QCOMPARE(m_server->Requests("/nolength"), 1);
}

void TestDownloader::outputFailure_data()
{
    QTest::addColumn<QString>("device");
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<bool>("stopsTransfer");

    QTest::newRow("read-only file")
        << QStringLiteral("read-only") << QByteArray("/trickle") << true;
    QTest::newRow("full device") << QStringLiteral("/dev/full") << QByteArray("/trickle") << true;
    QTest::newRow("full device, last bytes buffered")
        << QStringLiteral("/dev/full buffered") << QByteArray("/small") << false;
    QTest::newRow("closed buffer")
        << QStringLiteral("closed buffer") << QByteArray("/trickle") << true;
}

void TestDownloader::outputFailure()
{
    QFETCH(QString, device);
    QFETCH(QByteArray, path);
    QFETCH(bool, stopsTransfer);

    std::unique_ptr<QIODevice> output;
    QString expectedPrefix;
    if (device == QLatin1String("read-only")) {
        const QString name = m_dir->filePath(QStringLiteral("read-only.bin"));
        QVERIFY(QFile(name).open(QIODevice::WriteOnly));
        auto file = std::make_unique<QFile>(name);
        QVERIFY(file->open(QIODevice::ReadOnly));
        output = std::move(file);
        expectedPrefix = QStringLiteral("cannot write %1: ").arg(QDir::toNativeSeparators(name));
    } else if (device.startsWith(QLatin1String("/dev/full"))) {
        if (!QFile::exists(QStringLiteral("/dev/full")))
            QSKIP("this system has no /dev/full");
        auto file = std::make_unique<QFile>(QStringLiteral("/dev/full"));
        const QIODevice::OpenMode buffering =
            device.endsWith(QLatin1String("buffered")) ? QIODevice::NotOpen : QIODevice::Unbuffered;
        QVERIFY(file->open(QIODevice::WriteOnly | buffering));
        output = std::move(file);
        expectedPrefix = QStringLiteral("cannot write /dev/full: ");
    } else {
        output = std::make_unique<QBuffer>();
        expectedPrefix = QStringLiteral("cannot write the QBuffer output: ");
    }

    CDownloader downloader;
    Owner owner(downloader);
    owner.Download(m_server->Url(path), output.get());
    QVERIFY(owner.WaitFor(1));

    QCOMPARE(owner.m_deliveries.size(), std::size_t(1));
    const Delivery &delivery = owner.m_deliveries.front();
    QVERIFY(!delivery.succeeded);
    QVERIFY2(delivery.error.startsWith(expectedPrefix), qPrintable(delivery.error));
    QVERIFY2(delivery.error.size() > expectedPrefix.size(), "the reason is missing");
    QVERIFY(delivery.data.isEmpty());
    if (device == QLatin1String("read-only"))
        QCOMPARE(QFileInfo(m_dir->filePath(QStringLiteral("read-only.bin"))).size(), qint64(0));
    if (stopsTransfer) {
        // The client hung up instead of taking the rest of the body.
        QTRY_VERIFY_WITH_TIMEOUT(m_server->TrickleAbandoned(), kDeliveryTimeoutMs);
        QVERIFY(!m_server->TrickleCompleted());
    }
    QCOMPARE(m_server->TotalRequests(), 1);
}

QTEST_MAIN(TestDownloader)
#include "tst_downloader.moc"
