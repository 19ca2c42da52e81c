// The response head's rules and the body limits as plain functions: bytes in, verdicts out,
// without a network or a downloader.
#include "net/BodyLimit.h"
#include "net/ResponseHead.h"

#include <QtTest>

#include <limits>

namespace {

ResponseHead::Fields FieldsOf(const QList<QByteArray> &lines)
{
    ResponseHead::Fields fields;
    for (const QByteArray &line : lines)
        ResponseHead::ReadField(line + "\r\n", &fields);
    return fields;
}

} // namespace

class TestResponseHead : public QObject
{
    Q_OBJECT

private slots:
    void statusLine_data();
    void statusLine();
    void framing_data();
    void framing();
    void contentRange_data();
    void contentRange();
    void judgeRange_data();
    void judgeRange();
    void continues_data();
    void continues();
    void redirect_data();
    void redirect();
    void coding_data();
    void coding();
    void bodyLimit_data();
    void bodyLimit();
    void bodyLimitNoWrap();
};

void TestResponseHead::statusLine_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<bool>("read");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("reason");

    QTest::newRow("HTTP/1.1 with reason") << QByteArray("HTTP/1.1 206 Partial Content\r\n") << true
                                          << 206 << QByteArray("Partial Content");
    QTest::newRow("HTTP/2 without reason")
        << QByteArray("HTTP/2 304\r\n") << true << 304 << QByteArray();
    QTest::newRow("a header line")
        << QByteArray("Content-Length: 5\r\n") << false << 0 << QByteArray();
    QTest::newRow("no status number")
        << QByteArray("HTTP/1.1 abc\r\n") << true << 0 << QByteArray();
}

void TestResponseHead::statusLine()
{
    QFETCH(QByteArray, line);
    QFETCH(bool, read);
    QFETCH(int, status);
    QFETCH(QByteArray, reason);
    const std::optional<ResponseHead::StatusLine> got = ResponseHead::ReadStatusLine(line);
    QCOMPARE(got.has_value(), read);
    if (got) {
        QCOMPARE(got->status, status);
        QCOMPARE(got->reason, reason);
    }
}

void TestResponseHead::framing_data()
{
    QTest::addColumn<QList<QByteArray>>("lines");
    QTest::addColumn<QString>("why");
    QTest::addColumn<bool>("chunked");

    QTest::newRow("one length") << QList<QByteArray>{"Content-Length: 5"} << QString() << false;
    QTest::newRow("same length twice, one line")
        << QList<QByteArray>{"Content-Length: 5, 5"} << QString() << false;
    QTest::newRow("two lengths") << QList<QByteArray>{"Content-Length: 5", "content-length: 6"}
                                 << QStringLiteral(
                                        "malformed response: two different Content-Length values")
                                 << false;
    QTest::newRow("chunked") << QList<QByteArray>{"Transfer-Encoding: Chunked"} << QString()
                             << true;
    QTest::newRow("length with chunked")
        << QList<QByteArray>{"Content-Length: 5", "Transfer-Encoding: chunked"}
        << QStringLiteral("malformed response: Content-Length together with Transfer-Encoding")
        << true;
    QTest::newRow("unknown transfer coding")
        << QList<QByteArray>{"Transfer-Encoding: gzip, chunked"}
        << QStringLiteral("malformed response: unknown transfer coding gzip") << true;
}

void TestResponseHead::framing()
{
    QFETCH(QList<QByteArray>, lines);
    QFETCH(QString, why);
    QFETCH(bool, chunked);
    const ResponseHead::Fields fields = FieldsOf(lines);
    QCOMPARE(ResponseHead::Framing(fields), why);
    QCOMPARE(fields.Chunked(), chunked);
}

void TestResponseHead::contentRange_data()
{
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<bool>("read");
    QTest::addColumn<qint64>("first");
    QTest::addColumn<qint64>("last");
    QTest::addColumn<qint64>("size");

    QTest::newRow("whole form") << QByteArray("bytes 0-8191/400000000") << true << qint64(0)
                                << qint64(8191) << qint64(400000000);
    QTest::newRow("size unknown") << QByteArray("bytes 10-19/*") << true << qint64(10) << qint64(19)
                                  << qint64(-1);
    QTest::newRow("unit in capitals")
        << QByteArray("Bytes 1-1/2") << true << qint64(1) << qint64(1) << qint64(2);
    QTest::newRow("last before first")
        << QByteArray("bytes 9-1/20") << false << qint64(0) << qint64(0) << qint64(0);
    QTest::newRow("last beyond size")
        << QByteArray("bytes 0-9/5") << false << qint64(0) << qint64(0) << qint64(0);
    QTest::newRow("unsatisfied") << QByteArray("bytes */100") << false << qint64(0) << qint64(0)
                                 << qint64(0);
    QTest::newRow("signed number")
        << QByteArray("bytes -1-9/20") << false << qint64(0) << qint64(0) << qint64(0);
    QTest::newRow("overflow") << QByteArray("bytes 0-99999999999999999999/*") << false << qint64(0)
                              << qint64(0) << qint64(0);
    QTest::newRow("other unit") << QByteArray("items 0-1/2") << false << qint64(0) << qint64(0)
                                << qint64(0);
}

void TestResponseHead::contentRange()
{
    QFETCH(QByteArray, value);
    QFETCH(bool, read);
    QFETCH(qint64, first);
    QFETCH(qint64, last);
    QFETCH(qint64, size);
    const std::optional<ResponseHead::ContentRange> range = ResponseHead::ReadContentRange(value);
    QCOMPARE(range.has_value(), read);
    if (range) {
        QCOMPARE(range->first, first);
        QCOMPARE(range->last, last);
        QCOMPARE(range->size, size);
    }
}

void TestResponseHead::judgeRange_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QList<QByteArray>>("lines");
    QTest::addColumn<qint64>("announced");
    QTest::addColumn<QString>("why");
    QTest::addColumn<qint64>("expected");

    // Every row asks for bytes 100 .. 8291 (8192 bytes).
    const QByteArray exact = "Content-Range: bytes 100-8291/100000";
    QTest::newRow("the range asked for")
        << 206 << QList<QByteArray>{exact} << qint64(8192) << QString() << qint64(8192);
    QTest::newRow("chunked, nothing announced")
        << 206 << QList<QByteArray>{exact} << qint64(-1) << QString() << qint64(8192);
    QTest::newRow("up to the end of a shorter file")
        << 206 << QList<QByteArray>{"Content-Range: bytes 100-4999/5000"} << qint64(4900)
        << QString() << qint64(4900);
    QTest::newRow("announced 300 MiB")
        << 206 << QList<QByteArray>{exact} << qint64(314572800)
        << QStringLiteral("the range answer announces 314572800 bytes, not 8192") << qint64(-1);
    QTest::newRow("announced shorter")
        << 206 << QList<QByteArray>{exact} << qint64(10)
        << QStringLiteral("the range answer announces 10 bytes, not 8192") << qint64(-1);
    QTest::newRow("whole body") << 200 << QList<QByteArray>{} << qint64(100000)
                                << ResponseHead::RangeIgnored() << qint64(-1);
    QTest::newRow("refused") << 416 << QList<QByteArray>{} << qint64(0)
                             << QStringLiteral("HTTP 416 Range Not Satisfiable") << qint64(-1);
    QTest::newRow("multipart")
        << 206 << QList<QByteArray>{"Content-Type: Multipart/ByteRanges; boundary=x"}
        << qint64(9000)
        << QStringLiteral(
               "the server's range answer is multipart/byteranges, not the one range asked for")
        << qint64(-1);
    QTest::newRow("encoded") << 206 << QList<QByteArray>{exact, "Content-Encoding: gzip"}
                             << qint64(100)
                             << QStringLiteral("the server sent the range encoded (gzip)")
                             << qint64(-1);
    QTest::newRow("another range")
        << 206 << QList<QByteArray>{"Content-Range: bytes 0-8191/100000"} << qint64(8192)
        << QStringLiteral("the server's range answer is not the range asked for (bytes "
                          "0-8191/100000)")
        << qint64(-1);
    QTest::newRow("longer than asked")
        << 206 << QList<QByteArray>{"Content-Range: bytes 100-99999/100000"} << qint64(99900)
        << QStringLiteral("the server's range answer is not the range asked for (bytes "
                          "100-99999/100000)")
        << qint64(-1);
}

void TestResponseHead::judgeRange()
{
    QFETCH(int, status);
    QFETCH(QList<QByteArray>, lines);
    QFETCH(qint64, announced);
    QFETCH(QString, why);
    QFETCH(qint64, expected);
    const QByteArray reason = status == 416 ? "Range Not Satisfiable" : "";
    const ResponseHead::RangeVerdict verdict =
        ResponseHead::JudgeRange(status, reason, FieldsOf(lines), announced, 100, 8291);
    QCOMPARE(verdict.why, why);
    if (why.isEmpty())
        QCOMPARE(verdict.expected, expected);
}

void TestResponseHead::continues_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("contentRange");
    QTest::addColumn<bool>("continues");

    QTest::newRow("at the stored end") << 206 << QByteArray("bytes 500-999/1000") << true;
    QTest::newRow("elsewhere") << 206 << QByteArray("bytes 0-999/1000") << false;
    QTest::newRow("a prefix of another number")
        << 206 << QByteArray("bytes 5000-5999/6000") << false;
    QTest::newRow("whole body") << 200 << QByteArray() << false;
    // Only its start right: the rest must make a Content-Range too.
    QTest::newRow("last beyond the size") << 206 << QByteArray("bytes 500-99999/1000") << false;
    QTest::newRow("last before first") << 206 << QByteArray("bytes 500-400/1000") << false;
    QTest::newRow("no last") << 206 << QByteArray("bytes 500-/1000") << false;
    QTest::newRow("size unknown") << 206 << QByteArray("bytes 500-999/*") << true;
}

void TestResponseHead::continues()
{
    QFETCH(int, status);
    QFETCH(QByteArray, contentRange);
    QFETCH(bool, continues);
    QCOMPARE(ResponseHead::Continues(status, contentRange, 500), continues);
}

void TestResponseHead::redirect_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("reason");
    QTest::addColumn<QByteArray>("location");
    QTest::addColumn<bool>("askedIfChanged");
    QTest::addColumn<QString>("why");

    QTest::newRow("304 unasked")
        << 304 << QByteArray("Not Modified") << QByteArray() << false
        << QStringLiteral("HTTP 304 Not Modified to a request that named no copy of its own");
    QTest::newRow("302 with a place")
        << 302 << QByteArray("Found") << QByteArray("http://u:secret@elsewhere/x") << false
        << QStringLiteral("redirect to http://u:***@elsewhere/x not followed");
    QTest::newRow("301 without one")
        << 301 << QByteArray("Moved Permanently") << QByteArray() << false
        << QStringLiteral("HTTP 301 Moved Permanently without a location");
}

void TestResponseHead::redirect()
{
    QFETCH(int, status);
    QFETCH(QByteArray, reason);
    QFETCH(QByteArray, location);
    QFETCH(bool, askedIfChanged);
    QFETCH(QString, why);
    QCOMPARE(ResponseHead::Redirect(status, reason, location, askedIfChanged), why);
}

void TestResponseHead::coding_data()
{
    QTest::addColumn<QByteArray>("contentEncoding");
    QTest::addColumn<QByteArray>("coding");
    QTest::newRow("none") << QByteArray() << QByteArray();
    QTest::newRow("identity") << QByteArray(" Identity ") << QByteArray();
    QTest::newRow("gzip") << QByteArray("GZIP") << QByteArray("gzip");
    QTest::newRow("two") << QByteArray("gzip,  br") << QByteArray("gzip, br");
}

void TestResponseHead::coding()
{
    QFETCH(QByteArray, contentEncoding);
    QFETCH(QByteArray, coding);
    QCOMPARE(ResponseHead::Coding(contentEncoding), coding);
}

void TestResponseHead::bodyLimit_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<qint64>("bytes");
    QTest::addColumn<bool>("announced");
    QTest::addColumn<qint64>("length"); // announced, or the running count before one more byte
    QTest::addColumn<QString>("why");

    const QString cannotMatch =
        QStringLiteral(": a longer body cannot match its SHA-256, so fetching it again is "
                       "pointless");
    QTest::newRow("listed: announced one byte over")
        << "listed" << qint64(10) << true << qint64(11)
        << QStringLiteral("the server announces 11 bytes, the file list says 10") + cannotMatch;
    QTest::newRow("listed: announced exactly")
        << "listed" << qint64(10) << true << qint64(10) << QString();
    QTest::newRow("listed 0: one byte arrives")
        << "listed" << qint64(0) << false << qint64(0)
        << QStringLiteral("more than 0 bytes received, the file list says 0") + cannotMatch;
    QTest::newRow("listed: the last byte arrives")
        << "listed" << qint64(10) << false << qint64(9) << QString();
    QTest::newRow("unannounced: announced longer is not its business")
        << "unannounced" << qint64(10) << true << qint64(11) << QString();
    QTest::newRow("unannounced: one byte past, unannounced")
        << "unannounced" << qint64(10) << false << qint64(10)
        << QStringLiteral("more than 10 bytes received, the file list says 10");
    QTest::newRow("memory: announced over")
        << "memory" << qint64(100) << true << qint64(101)
        << QStringLiteral("the server announces 101 bytes, more than 100 held in memory");
    QTest::newRow("memory: one byte past")
        << "memory" << qint64(100) << false << qint64(100)
        << QStringLiteral("body of more than 100 bytes is too large to hold in memory");
    QTest::newRow("range: announced over")
        << "range" << qint64(8192) << true << qint64(8193)
        << QStringLiteral("the range answer announces 8193 bytes, not 8192");
    QTest::newRow("range: one byte past")
        << "range" << qint64(8192) << false << qint64(8192)
        << QStringLiteral("the range answer holds more than 8192 bytes");
}

// The line is the one the user sees; a body stops one byte past its bound, never later.
void TestResponseHead::bodyLimit()
{
    QFETCH(QString, kind);
    QFETCH(qint64, bytes);
    QFETCH(bool, announced);
    QFETCH(qint64, length);
    QFETCH(QString, why);
    BodyLimit asked;
    if (kind == QLatin1String("listed"))
        asked = BodyLimit::Listed(bytes);
    else if (kind == QLatin1String("unannounced"))
        asked = BodyLimit::Unannounced(bytes);
    else if (kind == QLatin1String("memory"))
        asked = BodyLimit::Memory(bytes);
    else
        asked = BodyLimit::Range(bytes);
    const BodyLimit limit = asked.ForBody(announced);
    if (announced) {
        QCOMPARE(limit.AtHead(length), why);
    } else {
        QCOMPARE(limit.AtHead(-1), QString());
        QCOMPARE(limit.OnArrival(length, 1), why);
        QCOMPARE(limit.OnArrival(length, 0), QString());
    }
}

// A count and a piece whose sum passes the largest number are still past the bound.
void TestResponseHead::bodyLimitNoWrap()
{
    const qint64 most = std::numeric_limits<qint64>::max();
    QCOMPARE(BodyLimit::Range(8192).OnArrival(8000, most),
             QStringLiteral("the range answer holds more than 8192 bytes"));
    QCOMPARE(BodyLimit::Memory(100).OnArrival(most, most),
             QStringLiteral("body of more than 100 bytes is too large to hold in memory"));
    QCOMPARE(BodyLimit::Listed(most).OnArrival(most - 1, 1), QString());
}

QTEST_APPLESS_MAIN(TestResponseHead)
#include "tst_responsehead.moc"
