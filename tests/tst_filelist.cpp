/*
 * Pins down the release list format from both sides: fixed bytes go through FileList::Read and
 * ParseEntry, and the text made by EntryText, EntryLine and AppendEntryLine is compared byte for
 * byte before it is read back. Expected lines are spelled out rather than computed, so a change
 * made to writer and reader alike still fails here. From the encoded names on, written lines also
 * go through ReadAsOlderReader and ReadAsPreviousUpdater, and in places through
 * CUpgradePlan::Refusal, so a new field must not change what earlier readers take from a line. The
 * test class has no fields, so no test depends on another having run.
 */
#include "ListReaders.h"

#include "listformat/FileList.h"
#include "upgrade/CUpgradePlan.h"

#include <QtTest>

#include <limits>

namespace {

// These three are compared whole with Contents::why, so changing the wording in the reader means
// changing it here too.
constexpr auto kNoHeader = "its first line does not begin with \"Ver=\"";
constexpr auto kNoEntries = "it holds no entries";
constexpr auto kEmpty = "it is empty";

// The list of a release holding bin/app.dll (1200 bytes) and readme.txt (17 bytes).
constexpr auto kExampleList = "Ver=1.1.1\r\n+=bin/app.dll=1200\r\n+=readme.txt=17\r\n";

// SHA-256 of "abc", a well-known digest.
constexpr auto kAbcHex = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// Takes UTF-8 so that rows can spell non-ASCII names as bytes, independent of the encoding the
// compiler assumes for this source.
QStringList Lines(std::initializer_list<const char *> utf8)
{
    QStringList lines;
    for (const char *line : utf8)
        lines.append(QString::fromUtf8(line));
    return lines;
}

// A QByteArray built from a C string stops at the first NUL, so a single literal with a NUL inside
// would lose its tail and the row would prove nothing. Joining the two halves around an appended
// NUL keeps both.
QByteArray WithNul(const char *before, const char *after)
{
    QByteArray bytes(before);
    bytes.append('\0');
    bytes.append(after);
    return bytes;
}

} // namespace

// QtTest runs the private slots as tests in the order declared. A slot named like a test with
// "_data" appended is not a test itself: it is called first and fills the table, and the test then
// runs once for each row. A renamed pair must keep that match, or QFETCH finds no data.
class TestFileList : public QObject
{
    Q_OBJECT

private slots:
    void read_data();
    void read();
    void parseEntry_data();
    void parseEntry();
    void writeExample();
    void writeAndReadBack_data();
    void writeAndReadBack();
    void entryWithDigest_data();
    void entryWithDigest();
    void listable_data();
    void listable();
    void encodedNames_data();
    void encodedNames();
    void malformedEncodings_data();
    void malformedEncodings();
    void executableMark_data();
    void executableMark();
    void compressedAndPatches_data();
    void compressedAndPatches();
    void readPatchSources_data();
    void readPatchSources();
};

void TestFileList::read_data()
{
    // Values streamed into a row must follow the order of the columns and have their exact types.
    // That is why rows spell out QString(), QByteArray(...) and, further down, qint64(...).
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QStringList>("lines");
    QTest::addColumn<bool>("usable");
    QTest::addColumn<QString>("version");
    QTest::addColumn<QString>("why");

    const QStringList two = Lines({"Ver=1.1.1", "+=a.txt=5"});
    const QString v111 = QStringLiteral("1.1.1");

    QTest::newRow("LF line ends") << QByteArray("Ver=1.1.1\n+=a.txt=5\n") << two << true << v111
                                  << QString();
    QTest::newRow("CRLF line ends")
        << QByteArray("Ver=1.1.1\r\n+=a.txt=5\r\n") << two << true << v111 << QString();
    // The CR is dropped without splitting the text, so header and entry run together into one
    // line. Taking "Ver=" out of it leaves "1.1.1+=a.txt=5" as the version, and with no second
    // line the list has no entries.
    QTest::newRow("CR alone is no line end")
        << QByteArray("Ver=1.1.1\r+=a.txt=5\r") << Lines({"Ver=1.1.1+=a.txt=5"}) << false
        << QStringLiteral("1.1.1+=a.txt=5") << QString::fromLatin1(kNoEntries);
    QTest::newRow("leading byte-order mark")
        << QByteArray("\xEF\xBB\xBFVer=1.1.1\r\n+=a.txt=5\r\n") << two << true << v111 << QString();
    // The bytes after the NUL form a well-shaped entry line, so a reader that went on past the NUL
    // would return three lines instead of two.
    QTest::newRow("NUL ends the text") << WithNul("Ver=1.1.1\r\n+=a.txt=5\r\n", "+=evil.txt=1\r\n")
                                       << two << true << v111 << QString();
    // Lines that are empty once blanks are gone are dropped, even ahead of the header. "First
    // line" therefore means the first line with content, not the first in the bytes.
    QTest::newRow("blank-only and empty lines anywhere")
        << QByteArray("\r\n  \nVer=1.1.1\r\n   \r\n\r\n\n+=a.txt=5\r\n \r\n\r\n") << two << true
        << v111 << QString();
    QTest::newRow("blank in the header")
        << QByteArray("Ver= 2.10.3\r\n+=a.txt=5\r\n") << Lines({"Ver=2.10.3", "+=a.txt=5"}) << true
        << QStringLiteral("2.10.3") << QString();
    QTest::newRow("blanks after the version")
        << QByteArray("Ver=1.1.1   \n+=a.txt=5") << two << true << v111 << QString();
    QTest::newRow("upper-case tag is no header")
        << QByteArray("VER=1.1.1\n+=a.txt=5\n") << Lines({"VER=1.1.1", "+=a.txt=5"}) << false
        << QString() << QString::fromLatin1(kNoHeader);
    QTest::newRow("lower-case tag is no header")
        << QByteArray("ver=1.1.1\n+=a.txt=5\n") << Lines({"ver=1.1.1", "+=a.txt=5"}) << false
        << QString() << QString::fromLatin1(kNoHeader);
    // Removal is not limited to the start of the line: "Ver=1.2.3Ver=4" loses both tags and the
    // rest closes up to "1.2.34".
    QTest::newRow("every tag removed from the version")
        << QByteArray("Ver=1.2.3Ver=4\n+=a.txt=5\n") << Lines({"Ver=1.2.3Ver=4", "+=a.txt=5"})
        << true << QStringLiteral("1.2.34") << QString();
    // An empty version does not make the list unusable: a header tag and one entry are enough.
    // Code that needs a version has to check it itself.
    QTest::newRow("version not checked")
        << QByteArray("Ver=\n+=a.txt=5\n") << Lines({"Ver=", "+=a.txt=5"}) << true << QString()
        << QString();
    QTest::newRow("header only") << QByteArray("Ver=1.1.1\r\n") << Lines({"Ver=1.1.1"}) << false
                                 << v111 << QString::fromLatin1(kNoEntries);
    QTest::newRow("empty text") << QByteArray() << QStringList() << false << QString()
                                << QString::fromLatin1(kEmpty);
    // Blanks go before lines are counted, so this text yields no lines and gets the "empty"
    // reason, not the one about the header.
    QTest::newRow("only line ends and blanks") << QByteArray(" \r\n\r\n  \n") << QStringList()
                                               << false << QString() << QString::fromLatin1(kEmpty);
    // Having entries does not help without a header. The version stays empty, since no line was
    // accepted as the header.
    QTest::newRow("entries without header")
        << QByteArray("+=a.txt=5\n+=b.txt=6\n") << Lines({"+=a.txt=5", "+=b.txt=6"}) << false
        << QString() << QString::fromLatin1(kNoHeader);
    // The reader strips blanks from the whole line, so a name written with a bare blank comes back
    // as another name. This is the loss that the encoded form of EntryText avoids.
    QTest::newRow("blank inside a path is removed")
        << QByteArray("Ver=1.1.1\r\n+=my file.txt=17\r\n")
        << Lines({"Ver=1.1.1", "+=myfile.txt=17"}) << true << v111 << QString();
    QTest::newRow("tab is kept") << QByteArray("Ver=1.1.1\n+=a\tb.txt=3\n")
                                 << Lines({"Ver=1.1.1", "+=a\tb.txt=3"}) << true << v111
                                 << QString();
    // The letters b and e are written as \x62\x65 because both are hex digits: a plain "be" after
    // \xBC would be swallowed by that escape. The r is no hex digit and can stand as it is.
    QTest::newRow("UTF-8 path") << QByteArray("Ver=1.1.1\n+=daten/\xC3\xBC\x62\x65r.txt=3\n")
                                << Lines({"Ver=1.1.1", "+=daten/\xC3\xBC\x62\x65r.txt=3"}) << true
                                << v111 << QString();
}

void TestFileList::read()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QStringList, lines);
    QFETCH(bool, usable);
    QFETCH(QString, version);
    QFETCH(QString, why);

    // ReadLines is checked by itself and through Read, since both must split and strip the bytes
    // in the same way.
    QCOMPARE(FileList::ReadLines(bytes), lines);
    const FileList::Contents contents = FileList::Read(bytes);
    QCOMPARE(contents.lines, lines);
    QCOMPARE(contents.usable, usable);
    QCOMPARE(contents.version, version);
    // The reason is empty exactly in the rows that are usable, so callers can show it as it stands
    // when a list is refused.
    QCOMPARE(contents.why, why);
}

void TestFileList::parseEntry_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<bool>("isEntry");
    QTest::addColumn<QString>("flag");
    QTest::addColumn<QString>("path");
    QTest::addColumn<qint64>("size");
    QTest::addColumn<QByteArray>("sha256"); // hex of the raw digest read; empty for none
    QTest::addColumn<bool>("badSha256");
    QTest::addColumn<QByteArray>("map"); // hex of the chunk map's digest; empty for none

    // The defaults describe an entry with nothing optional in it. Rows for refused lines stop
    // after isEntry, as the test does not look at the other columns for them.
    auto row = [](const char *name, const char *line, bool isEntry, const char *flag = "",
                  const char *path = "", qint64 size = 0, const char *sha256 = "",
                  bool badSha256 = false, const char *map = "") {
        QTest::newRow(name) << QString::fromUtf8(line) << isEntry << QString::fromUtf8(flag)
                            << QString::fromUtf8(path) << size << QByteArray(sha256) << badSha256
                            << QByteArray(map);
    };
    const QByteArray abc(kAbcHex);
    // Puts the text under test straight after a size of 3, so it starts in the fourth field. It
    // may hold separators of its own and so reach into the fifth.
    auto digestRow = [&](const char *name, const QByteArray &fourth, const char *sha256,
                         bool badSha256) {
        const QByteArray line = "+=a.txt=3=" + fourth;
        row(name, line.constData(), true, "+", "a.txt", 3, sha256, badSha256);
    };

    row("plain entry", "+=bin/app.dll=1200", true, "+", "bin/app.dll", 1200);
    // "extra" is not 64 hex digits, so the digest stays empty and badSha256 is set. The entry
    // itself is still returned: callers must look at badSha256 to tell a broken digest from an
    // absent one.
    row("word after a third separator is a bad digest", "+=a.txt=17=extra", true, "+", "a.txt", 17,
        "", true);
    digestRow("lower-case digest", abc, kAbcHex, false);
    digestRow("upper-case digest", abc.toUpper(), kAbcHex, false);
    digestRow("empty fourth field", "", "", false);
    // The digits have to be counted before decoding: QByteArray::fromHex also makes 32 bytes out
    // of 63 digits, and it skips characters that are not hex. A check on the decoded length alone
    // would let this row through.
    digestRow("digest of 63 digits", abc.left(63), "", true);
    digestRow("digest of 65 digits", abc + "0", "", true);
    digestRow("non-hex digit in the digest", abc.left(63) + "g", "", true);
    // "more" is no chunk map, yet nothing is flagged: the digest is kept and the map stays empty.
    // Only the fourth field can set badSha256 in these rows.
    digestRow("fifth field ignored", abc + "=more", kAbcHex, false);
    digestRow("fifth field after an empty fourth", "=more", "", false);
    // "ba78" occurs once, at the start, so the map is still 64 hex digits but differs from the
    // digest. A parser that mixed up the fourth and fifth fields would fail on it.
    const QByteArray map = QByteArray(kAbcHex).replace("ba78", "0000");
    row("chunk map in the fifth field", QByteArray("+=a.bin=3=" + abc + "=" + map).constData(),
        true, "+", "a.bin", 3, kAbcHex, false, map.constData());
    row("chunk map and a sixth field",
        QByteArray("+=a.bin=3=" + abc + "=" + map + "=x").constData(), true, "+", "a.bin", 3,
        kAbcHex, false, map.constData());
    // Without a digest the map is dropped, though it is well formed. badSha256 stays false because
    // an empty fourth field counts as absent, not as broken.
    row("chunk map without a digest", QByteArray("+=a.bin=3==" + map).constData(), true, "+",
        "a.bin", 3);
    // A broken digest takes the map with it, as a missing one does, but here badSha256 is set.
    row("chunk map beside a bad digest", QByteArray("+=a.bin=3=xyz=" + map).constData(), true, "+",
        "a.bin", 3, "", true);
    // Fields keep their places when one is empty: the size reads as 0 and the digest is still
    // found in the fourth field.
    row("digest without a size", QByteArray("+=a.txt==" + abc).constData(), true, "+", "a.txt", 0,
        kAbcHex);
    // A size that reads as 0 means "fetch always"; a real size of any magnitude is compared.
    row("size beyond 32 bits read whole", "+=big.bin=3000000000", true, "+", "big.bin", 3000000000);
    row("largest 32-bit size", "+=max.bin=2147483647", true, "+", "max.bin", 2147483647);
    row("one past the 32-bit range", "+=over.bin=2147483648", true, "+", "over.bin", 2147483648);
    // 9223372036854775807 is 2^63 - 1, the top of qint64. The next row is one higher and must give
    // 0 rather than wrap round to a negative size.
    row("largest 64-bit size", "+=max.bin=9223372036854775807", true, "+", "max.bin",
        std::numeric_limits<qint64>::max());
    row("beyond 64 bits reads as 0", "+=huge.bin=9223372036854775808", true, "+", "huge.bin", 0);
    // The value would be 1, but twenty digits are more than the nineteen of the largest qint64,
    // and such a field reads as 0. Shorter padding is accepted: "0017" below reads as 17.
    row("twenty digits read as 0", "+=huge.bin=00000000000000000001", true, "+", "huge.bin", 0);
    row("leading zeros", "+=a.bin=0017", true, "+", "a.bin", 17);
    // QString::toLongLong would take "+17" and "-17" as numbers, so the parser has to insist on
    // digits alone. A negative size can therefore not come out of these lines.
    row("plus sign reads as 0", "+=a.bin=+17", true, "+", "a.bin", 0);
    row("minus sign reads as 0", "+=a.bin=-17", true, "+", "a.bin", 0);
    // The two bytes are U+0665, a decimal digit of another script. A test with QChar::isDigit
    // would accept it; the size field must not.
    row("digits beyond ASCII read as 0", "+=a.bin=1\xD9\xA5", true, "+", "a.bin", 0);
    row("size with a unit reads as 0", "+=readme.txt=12kb", true, "+", "readme.txt", 0);
    row("empty size", "+=readme.txt=", true, "+", "readme.txt", 0);
    row("no size part", "+=readme.txt", true, "+", "readme.txt", 0);
    // A bare "=" in a name shifts the fields: the path becomes "a", the size is read from "b.txt"
    // and gives 0, and "5" lands in the digest field and is bad.
    row("path ends at the first separator", "+=a=b.txt=5", true, "+", "a", 0, "", true);
    // The parser hands the flag over without judging it, here "-" and in the next row nothing at
    // all. Deciding which flags matter is left to the caller.
    row("other flag", "-=bin/app.dll=1200", true, "-", "bin/app.dll", 1200);
    row("empty flag", "=bin/app.dll=1200", true, "", "bin/app.dll", 1200);
    // Two dots count as the parent folder only when they are a whole path segment. "..data" and
    // "x..y.txt" merely contain them.
    row("dots inside names are fine", "+=..data/x..y.txt=3", true, "+", "..data/x..y.txt", 3);
    row("leading dot folder is fine", "+=./a.txt=3", true, "+", "./a.txt", 3);
    row("UTF-8 path", "+=daten/\xC3\xBC\x62\x65r.txt=3", true, "+", "daten/\xC3\xBC\x62\x65r.txt",
        3);

    row("no separator", "readme.txt", false);
    row("empty path", "+==5", false);
    row("parent folder first", "+=../outside.dll=5", false);
    row("parent folder inside", "+=bin/../../outside.dll=5", false);
    // Backslashes split the path for this check whatever platform the test runs on, so a list is
    // judged alike everywhere.
    row("parent folder with backslashes", "+=bin\\..\\..\\outside.dll=5", false);
    row("parent folder alone", "+=..=5", false);
    row("absolute path", "+=/etc/passwd=5", false);
    row("absolute path with backslash", "+=\\Windows\\win.ini=5", false);
    row("drive letter", "+=C:/Windows/win.ini=5", false);
    // On Windows "c:win.ini" means a file in the current folder of drive C, so it leaves the
    // target folder although no slash follows the colon.
    row("drive-relative path", "+=c:win.ini=5", false);
}

void TestFileList::parseEntry()
{
    QFETCH(QString, line);
    QFETCH(bool, isEntry);
    QFETCH(QString, flag);
    QFETCH(QString, path);
    QFETCH(qint64, size);
    QFETCH(QByteArray, sha256);
    QFETCH(bool, badSha256);
    QFETCH(QByteArray, map);

    const std::optional<FileList::Entry> entry = FileList::ParseEntry(line);
    QCOMPARE(entry.has_value(), isEntry);
    // The optional is empty for these rows, and reading through it would be undefined behaviour.
    if (!isEntry)
        return;
    QCOMPARE(entry->flag, flag);
    QCOMPARE(entry->path, path);
    QCOMPARE(entry->size, size);
    QCOMPARE(entry->sha256, QByteArray::fromHex(sha256));
    // Guards against a digest kept as hex text: 64 digits must have become 32 raw bytes, and no
    // digest means an empty array rather than 32 zero bytes.
    QCOMPARE(entry->sha256.size(), sha256.isEmpty() ? 0 : 32);
    QCOMPARE(entry->badSha256, badSha256);
    QCOMPARE(entry->map, QByteArray::fromHex(map));
}

// Ties three things together: the fixed bytes of kExampleList, the writer that must produce
// exactly them, and the reader that must get the same names and sizes back.
void TestFileList::writeExample()
{
    const QByteArray written = FileList::HeaderLine() +
                               FileList::EntryLine(QStringLiteral("bin/app.dll"), 1200) +
                               FileList::EntryLine(QStringLiteral("readme.txt"), 17);
    QCOMPARE(written, QByteArray(kExampleList));

    const FileList::Contents contents = FileList::Read(written);
    QVERIFY(contents.usable);
    QCOMPARE(contents.version, QStringLiteral("1.1.1"));
    QCOMPARE(contents.lines.size(), 3);
    const std::optional<FileList::Entry> app = FileList::ParseEntry(contents.lines.at(1));
    const std::optional<FileList::Entry> readme = FileList::ParseEntry(contents.lines.at(2));
    QVERIFY(app && readme);
    QCOMPARE(app->flag, QStringLiteral("+"));
    QCOMPARE(app->path, QStringLiteral("bin/app.dll"));
    QCOMPARE(app->size, qint64(1200));
    QCOMPARE(readme->flag, QStringLiteral("+"));
    QCOMPARE(readme->path, QStringLiteral("readme.txt"));
    QCOMPARE(readme->size, qint64(17));
}

void TestFileList::writeAndReadBack_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<qint64>("size");
    QTest::addColumn<QByteArray>("line");
    // What is read back has its own columns beside what is written, so a row could state a
    // difference. In the present rows the two are equal.
    QTest::addColumn<QString>("pathRead");
    QTest::addColumn<qint64>("sizeRead");

    QTest::newRow("empty file") << QStringLiteral("empty.txt") << qint64(0)
                                << QByteArray("+=empty.txt=0\r\n") << QStringLiteral("empty.txt")
                                << qint64(0);
    QTest::newRow("UTF-8 path") << QString::fromUtf8("daten/\xC3\xBC\x62\x65r.txt") << qint64(3)
                                << QByteArray("+=daten/\xC3\xBC\x62\x65r.txt=3\r\n")
                                << QString::fromUtf8("daten/\xC3\xBC\x62\x65r.txt") << qint64(3);
    QTest::newRow("2 GiB or more is written and read in full")
        << QStringLiteral("big.bin") << qint64(3000000000) << QByteArray("+=big.bin=3000000000\r\n")
        << QStringLiteral("big.bin") << qint64(3000000000);
    // Written encoded: the blank would not survive a reader.
    QTest::newRow("blank in the path survives encoded")
        << QStringLiteral("my file.txt") << qint64(17) << QByteArray("+=../my%20file.txt=17\r\n")
        << QStringLiteral("my file.txt") << qint64(17);
}

void TestFileList::writeAndReadBack()
{
    QFETCH(QString, path);
    QFETCH(qint64, size);
    QFETCH(QByteArray, line);
    QFETCH(QString, pathRead);
    QFETCH(qint64, sizeRead);

    // The written line is compared first and the expected bytes are then read back, so a failure
    // tells whether writer or reader is at fault.
    QCOMPARE(FileList::EntryLine(path, size), line);
    const FileList::Contents contents = FileList::Read(FileList::HeaderLine() + line);
    QVERIFY(contents.usable);
    QCOMPARE(contents.lines.size(), 2);
    const std::optional<FileList::Entry> entry = FileList::ParseEntry(contents.lines.at(1));
    QVERIFY(entry);
    QCOMPARE(entry->path, pathRead);
    QCOMPARE(entry->size, sizeRead);
}

void TestFileList::entryWithDigest_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<qint64>("size");
    QTest::addColumn<QString>("sha256Hex");
    QTest::addColumn<QByteArray>("line");

    const QString abc = QString::fromLatin1(kAbcHex);
    // The sum has to begin with a QByteArray: kAbcHex and the literals are plain character
    // pointers, which C++ cannot add to one another.
    QTest::newRow("with a digest") << QStringLiteral("bin/app.dll") << qint64(3) << abc
                                   << QByteArray("+=bin/app.dll=3=") + kAbcHex + "\r\n";
    QTest::newRow("without a digest") << QStringLiteral("bin/app.dll") << qint64(3) << QString()
                                      << QByteArray("+=bin/app.dll=3\r\n");
    QTest::newRow("UTF-8 path with a digest")
        << QString::fromUtf8("daten/\xC3\xBC\x62\x65r.txt") << qint64(0) << abc
        << QByteArray("+=daten/\xC3\xBC\x62\x65r.txt=0=") + kAbcHex + "\r\n";
    QTest::newRow("2 GiB or more with a digest")
        << QStringLiteral("big.bin") << qint64(3000000000) << abc
        << QByteArray("+=big.bin=3000000000=") + kAbcHex + "\r\n";
}

void TestFileList::entryWithDigest()
{
    QFETCH(QString, path);
    QFETCH(qint64, size);
    QFETCH(QString, sha256Hex);
    QFETCH(QByteArray, line);

    const QString text = FileList::EntryText(path, size, sha256Hex);
    // EntryText gives the fields after the flag: no "+=" in front and no line end behind.
    // AppendEntryLine supplies both, as the comparison of the buffer below shows.
    QCOMPARE(QByteArray("+=") + text.toUtf8() + "\r\n", line);
    if (sha256Hex.isEmpty()) {
        // An empty digest must give the same text as leaving the argument out, so a list without
        // digests keeps its short lines with no trailing separators.
        QCOMPARE(text, FileList::EntryText(path, size));
        QCOMPARE(FileList::EntryLine(path, size), line);
    }

    // Lines are appended to what the buffer holds.
    QByteArray out = FileList::HeaderLine();
    FileList::AppendEntryLine(out, text);
    // The second entry shows that appending ends the first line properly. Without its line end the
    // two would merge into one line and the count of three below would fail.
    FileList::AppendEntryLine(out, FileList::EntryText(QStringLiteral("b.txt"), 1));
    QCOMPARE(out, FileList::HeaderLine() + line + "+=b.txt=1\r\n");

    const FileList::Contents contents = FileList::Read(out);
    QVERIFY(contents.usable);
    QCOMPARE(contents.lines.size(), 3);
    const std::optional<FileList::Entry> entry = FileList::ParseEntry(contents.lines.at(1));
    QVERIFY(entry);
    QCOMPARE(entry->path, path);
    // Covers both kinds of row: decoding an empty string gives an empty array, which is what an
    // entry without a digest must hold.
    QCOMPARE(entry->sha256, QByteArray::fromHex(sha256Hex.toLatin1()));
    QVERIFY(!entry->badSha256);
}

void TestFileList::listable_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("why"); // the start of the reason; empty when the name is fine

    // Only the opening words of this reason are fixed here; the test compares with startsWith, so
    // the rest of the message may change freely.
    const QString outside = QStringLiteral("the updater installs no file");
    QTest::newRow("plain") << QStringLiteral("bin/app.dll") << QString();
    QTest::newRow("non-ASCII") << QString::fromUtf8("daten/\xC3\xBC\x62\x65r.txt") << QString();
    QTest::newRow("percent, hash, question mark") << QStringLiteral("100%/a#b?.txt") << QString();
    QTest::newRow("leading dot folder") << QStringLiteral("./app.exe") << QString();
    // The literal is split because the b of "b.txt" is a hex digit and would otherwise be read as
    // part of \xA0. U+00A0 is not an ASCII blank, and the name must read back with it in place.
    QTest::newRow("no-break space is no blank") << QString::fromUtf8("a\xC2\xA0"
                                                                     "b.txt")
                                                << QString();
    // Carried encoded.
    // The updater's records keep one path a line; a "\" separates folders on Windows.
    QTest::newRow("line feed") << QStringLiteral("a\nb.txt")
                               << QStringLiteral("the name holds the line break \\x0a");
    // Line breaks are refused outright, unlike the tab and other control characters below, which
    // are accepted because they can travel as escapes.
    QTest::newRow("carriage return")
        << QStringLiteral("a\rb.txt") << QStringLiteral("the name holds the line break \\x0d");
    QTest::newRow("tab") << QStringLiteral("a\tb.txt") << QString();
    QTest::newRow("escape") << QStringLiteral("a\x1b.txt") << QString();
    QTest::newRow("delete") << QStringLiteral("a\x7f.txt") << QString();
    QTest::newRow("C1 control") << QString::fromUtf8("a\xC2\x85.txt") << QString();
    QTest::newRow("separator in a name") << QStringLiteral("a=b.txt") << QString();
    QTest::newRow("separator in a folder name") << QStringLiteral("v=2/a.txt") << QString();
    QTest::newRow("blank") << QStringLiteral("my file.txt") << QString();
    QTest::newRow("backslash") << QStringLiteral("a\\b.txt")
                               << QStringLiteral("the name holds \"\\\"");
    // There is no backslash here, so the name gets as far as the check for paths that lead outside
    // and is refused there.
    QTest::newRow("drive-like name") << QStringLiteral("c:x.txt") << outside;
    // This name is also an absolute path, yet the expected reason is the backslash, so that check
    // has to come before the one for paths leading outside. The next row fixes the same order for
    // a parent folder.
    QTest::newRow("leading backslash")
        << QStringLiteral("\\a.txt") << QStringLiteral("the name holds \"\\\"");
    QTest::newRow("parent folder between backslashes")
        << QStringLiteral("a\\..\\b.txt") << QStringLiteral("the name holds \"\\\"");
}

// The writers refuse only paths the updater would not install: a name they accept reads back as
// written.
void TestFileList::listable()
{
    QFETCH(QString, path);
    QFETCH(QString, why);

    const QString found = FileList::WhyNotListable(path);
    // The cases need separate branches: every string starts with an empty one, so startsWith alone
    // would pass a name that was wrongly refused.
    if (why.isEmpty()) {
        QCOMPARE(found, QString());
        const FileList::Contents contents =
            FileList::Read(FileList::HeaderLine() + FileList::EntryLine(path, 7));
        QCOMPARE(contents.lines.size(), 2);
        const std::optional<FileList::Entry> entry = FileList::ParseEntry(contents.lines.at(1));
        QVERIFY(entry);
        QCOMPARE(entry->path, path);
        QCOMPARE(entry->size, qint64(7));
    } else {
        QVERIFY2(found.startsWith(why), qPrintable(found));
    }
}

// A name with a blank, a separator or a control character is written behind "../" with those
// characters as %XX; other names stay plain. The prefix works as a marker because ParseEntry
// refuses a plain path that leads to a parent folder.
void TestFileList::encodedNames_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QByteArray>("line"); // as written for 17 bytes, without a digest

    QTest::newRow("plain name as it always was")
        << QStringLiteral("bin/app.dll") << QByteArray("+=bin/app.dll=17\r\n");
    // A percent sign alone does not call for encoding: without the "../" marker nothing is
    // decoded, so "100%" cannot be mistaken for an escape.
    QTest::newRow("percent alone as it always was")
        << QStringLiteral("100%/a.txt") << QByteArray("+=100%/a.txt=17\r\n");
    QTest::newRow("non-ASCII alone as it always was")
        << QString::fromUtf8("\xC3\xBC\x62\x65r.txt")
        << QByteArray("+=\xC3\xBC\x62\x65r.txt=17\r\n");
    QTest::newRow("blank") << QStringLiteral("docs/read me.txt")
                           << QByteArray("+=../docs/read%20me.txt=17\r\n");
    QTest::newRow("blank in a folder name")
        << QStringLiteral("my dir/a.txt") << QByteArray("+=../my%20dir/a.txt=17\r\n");
    // The blank at the end of the name is next to the size separator. As %20 it survives the
    // stripping of blanks, which would otherwise join or shorten the name.
    QTest::newRow("leading and trailing blanks")
        << QStringLiteral(" lead/trail .txt ") << QByteArray("+=../%20lead/trail%20.txt%20=17\r\n");
    QTest::newRow("separator") << QStringLiteral("a=b.txt") << QByteArray("+=../a%3Db.txt=17\r\n");
    // Once a name is encoded, its own percent signs must be escaped too: "50% off.txt" becomes
    // "50%25%20off.txt".
    QTest::newRow("percent beside a blank")
        << QStringLiteral("50% off.txt") << QByteArray("+=../50%25%20off.txt=17\r\n");
    // Decoding must run once. "a%2520b%20c" gives back "a%20b c"; had the percent been left bare,
    // the reader would produce "a b c", a different file.
    QTest::newRow("encoded-looking name beside a blank")
        << QStringLiteral("a%20b c") << QByteArray("+=../a%2520b%20c=17\r\n");
    QTest::newRow("tab") << QStringLiteral("a\tb.txt") << QByteArray("+=../a%09b.txt=17\r\n");
    // Escapes stand for UTF-8 bytes, not characters: U+0085 is C2 85 in UTF-8 and therefore takes
    // two of them.
    QTest::newRow("C1 control") << QString::fromUtf8("a\xC2\x85.txt")
                                << QByteArray("+=../a%C2%85.txt=17\r\n");
    QTest::newRow("non-ASCII beside a blank")
        << QString::fromUtf8("\xC3\xBC\x62\x65r mich.txt")
        << QByteArray("+=../\xC3\xBC\x62\x65r%20mich.txt=17\r\n");
    // This character is a surrogate pair in a QString. An encoder that converted one QChar at a
    // time would break it, so both halves must reach the UTF-8 conversion together.
    QTest::newRow("character beyond 16 bits beside a tab")
        << QString::fromUtf8("\xF0\x9F\x98\x80\t.txt")
        << QByteArray("+=../\xF0\x9F\x98\x80%09.txt=17\r\n");
    // A decoder that takes a leading byte-order mark for a header would lose it.
    QTest::newRow("byte-order mark opening a name beside a blank")
        << QString(QChar(0xFEFF)) + QStringLiteral("a b")
        << QByteArray("+=../\xEF\xBB\xBF"
                      "a%20b=17\r\n");
    // The two dots after the marker belong to the name. Since "..a" is not a whole ".." segment,
    // the decoded path passes the check for parent folders.
    QTest::newRow("name beginning with two dots")
        << QStringLiteral("..a b") << QByteArray("+=../..a%20b=17\r\n");
}

// Every name is read back as written; a reader of the list's first form, and the updater before
// names were encoded, either read the same name and size or never fetch the file.
void TestFileList::encodedNames()
{
    QFETCH(QString, path);
    QFETCH(QByteArray, line);

    QCOMPARE(FileList::WhyNotListable(path), QString());
    QCOMPARE(FileList::EntryLine(path, 17), line);
    const QString abc = QString::fromLatin1(kAbcHex);
    QByteArray withDigest;
    // Adds a digest and the executable mark but no map, so the encoded name is also tried in a
    // longer line with more fields after it.
    FileList::AppendEntryLine(withDigest, FileList::EntryText(path, 17, abc, QString(), true));

    // Both forms must survive the round trip. The later comparison with withDigest picks out the
    // one that is also put to CUpgradePlan::Refusal, where an empty string means no objection.
    for (const QByteArray &written : {line, withDigest}) {
        const FileList::Contents contents = FileList::Read(FileList::HeaderLine() + written);
        QCOMPARE(contents.lines.size(), 2);
        const std::optional<FileList::Entry> entry = FileList::ParseEntry(contents.lines.at(1));
        QVERIFY(entry);
        QCOMPARE(entry->path, path);
        QCOMPARE(entry->size, qint64(17));

        const OlderReading older = ReadAsOlderReader(written);
        // Skipping the file is acceptable for an earlier reader, fetching it under a wrong name or
        // size is not. The condition therefore asks for a match only if the line was fetched.
        QVERIFY2(!older.fetched || (older.path == path && older.size == 17),
                 qPrintable(older.path));
        const std::optional<FileList::Entry> previous = ReadAsPreviousUpdater(contents.lines.at(1));
        QVERIFY2(!previous || previous->path == path,
                 qPrintable(previous ? previous->path : QString()));
        // Encoded or not, a signed list with digests is no less acceptable than before.
        if (written == withDigest)
            QCOMPARE(CUpgradePlan::Refusal(contents, true), QString());
    }
    // A name that needs no encoding is one every reader takes as it stands.
    const bool encoded = line.startsWith("+=../");
    QCOMPARE(ReadAsOlderReader(line).fetched, !encoded);
}

void TestFileList::malformedEncodings_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<QString>("path"); // as read; empty when the entry is refused

    // The line is split at "=" before escapes are decoded, so the escape cannot borrow characters
    // from the size: what is decoded here is "a%2", which lacks a digit.
    QTest::newRow("escape cut short") << QStringLiteral("+=../a%2=1") << QString();
    QTest::newRow("escape cut by the field's end") << QStringLiteral("+=../a%=1") << QString();
    QTest::newRow("escape without hex digits") << QStringLiteral("+=../a%zz=1") << QString();
    // An escaped slash would turn one name into a folder and a file, giving a path whose segments
    // are not those seen in the line. It is refused rather than decoded.
    QTest::newRow("escaped slash") << QStringLiteral("+=../a%2Fb=1") << QString();
    QTest::newRow("escaped NUL") << QStringLiteral("+=../a%00b=1") << QString();
    // Inside the encoded form characters that need an escape may not stand bare. The same holds
    // for the tab in the next row, which the writer would have put as %09.
    QTest::newRow("bare backslash") << QStringLiteral("+=../a\\b=1") << QString();
    QTest::newRow("bare tab") << QStringLiteral("+=../a\tb=1") << QString();
    QTest::newRow("bytes that are no UTF-8") << QStringLiteral("+=../%FF.txt=1") << QString();
    // C3 opens a two-byte character, but a dot follows instead of the second byte. Refusing it
    // avoids a name with a replacement character that matches no file in the release.
    QTest::newRow("half a character") << QStringLiteral("+=../%C3.txt=1") << QString();
    // Removing the marker leaves "../x", still a way out of the folder. The path checks must
    // therefore run again on what remains, not just on the line as it came.
    QTest::newRow("decodes to a parent folder") << QStringLiteral("+=../../x=1") << QString();
    // Here the dots appear only after decoding: "%2E%2E/x" becomes "../x". Checking the path
    // before decoding would miss it.
    QTest::newRow("escaped dots make a parent folder")
        << QStringLiteral("+=../%2E%2E/x=1") << QString();
    // Without the marker, "..//etc/x" leaves "/etc/x", which is absolute.
    QTest::newRow("decodes to an absolute path") << QStringLiteral("+=..//etc/x=1") << QString();
    QTest::newRow("decodes to nothing") << QStringLiteral("+=../=1") << QString();
    QTest::newRow("lower-case hex") << QStringLiteral("+=../a%3db=1") << QStringLiteral("a=b");
    // The reader is wider than the writer: %41 is simply "A". Having an escape also sets this row
    // apart from the next one, where "../a.txt" has none and is refused.
    QTest::newRow("escape the writer would not need")
        << QStringLiteral("+=../a%41.txt=1") << QStringLiteral("aA.txt");
    // What it always was: a path leading outside.
    QTest::newRow("nothing escaped") << QStringLiteral("+=../a.txt=1") << QString();
    // Names the writer refuses.
    QTest::newRow("escaped backslash") << QStringLiteral("+=../a%5Cb=1") << QString();
    // Written as escapes, line breaks pass the splitting into lines and appear only on decoding,
    // so the reader has to refuse them again at that point.
    QTest::newRow("escaped line feed") << QStringLiteral("+=../a%0Ab=1") << QString();
    QTest::newRow("escaped carriage return") << QStringLiteral("+=../a%0db=1") << QString();
}

// A path the writer never writes is no entry: nothing is fetched or installed under it.
void TestFileList::malformedEncodings()
{
    QFETCH(QString, line);
    QFETCH(QString, path);

    const std::optional<FileList::Entry> entry = FileList::ParseEntry(line);
    // An empty path can stand for "refused" because ParseEntry accepts no empty path, so the two
    // meanings cannot collide.
    QCOMPARE(entry.has_value(), !path.isEmpty());
    if (entry)
        QCOMPARE(entry->path, path);
}

void TestFileList::executableMark_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("sha256Hex");
    QTest::addColumn<QString>("mapHex");
    QTest::addColumn<bool>("executable");
    QTest::addColumn<QByteArray>("line");

    const QString abc = QString::fromLatin1(kAbcHex);
    const QString none = QString();
    // Empty fields hold the places of the digest and the map: split at "=", the line gives "+",
    // "bin/run", "12", "", "", "x", with the mark as the sixth. Without the mark the trailing
    // separators are left off.
    QTest::newRow("plain list, executable")
        << QStringLiteral("bin/run") << none << none << true << QByteArray("+=bin/run=12===x\r\n");
    QTest::newRow("plain list, not executable")
        << QStringLiteral("bin/run") << none << none << false << QByteArray("+=bin/run=12\r\n");
    QTest::newRow("with a digest, executable") << QStringLiteral("bin/run") << abc << none << true
                                               << QByteArray("+=bin/run=12=") + kAbcHex + "==x\r\n";
    QTest::newRow("with a digest, not executable")
        << QStringLiteral("bin/run") << abc << none << false
        << QByteArray("+=bin/run=12=") + kAbcHex + "\r\n";
    QTest::newRow("with a digest and a map, executable")
        << QStringLiteral("bin/run") << abc << abc << true
        << QByteArray("+=bin/run=12=") + kAbcHex + "=" + kAbcHex + "=x\r\n";
    QTest::newRow("encoded name, executable") << QStringLiteral("my tool") << none << none << true
                                              << QByteArray("+=../my%20tool=12===x\r\n");
}

// The mark sits in a sixth field: a reader of the first form and the updater before the mark
// read name, size, digest and map as they always did, and a signed list stays acceptable.
void TestFileList::executableMark()
{
    QFETCH(QString, path);
    QFETCH(QString, sha256Hex);
    QFETCH(QString, mapHex);
    QFETCH(bool, executable);
    QFETCH(QByteArray, line);

    QByteArray written;
    FileList::AppendEntryLine(written,
                              FileList::EntryText(path, 12, sha256Hex, mapHex, executable));
    QCOMPARE(written, line);

    const FileList::Contents contents = FileList::Read(FileList::HeaderLine() + line);
    QCOMPARE(contents.lines.size(), 2);
    const std::optional<FileList::Entry> entry = FileList::ParseEntry(contents.lines.at(1));
    QVERIFY(entry);
    QCOMPARE(entry->path, path);
    QCOMPARE(entry->size, qint64(12));
    QCOMPARE(entry->executable, executable);
    QCOMPARE(entry->sha256, QByteArray::fromHex(sha256Hex.toLatin1()));
    QCOMPARE(entry->map, QByteArray::fromHex(mapHex.toLatin1()));
    QVERIFY(!entry->badSha256);
    // The header is cut off with mid(1), leaving the entries. With a single entry in the list, the
    // answer for the whole list must equal the mark of that entry.
    QCOMPARE(FileList::MarksExecutables(contents.lines.mid(1)), executable);

    const OlderReading older = ReadAsOlderReader(line);
    QVERIFY(!older.fetched || (older.path == path && older.size == 12));
    const std::optional<FileList::Entry> previous = ReadAsPreviousUpdater(contents.lines.at(1));
    // An entry the previous updater does not take passes, as with the encoded name. If it takes
    // one, digest and map must match too, so the mark cannot have shifted them.
    QVERIFY(!previous || (previous->path == path && previous->size == 12 &&
                          previous->sha256 == entry->sha256 && previous->map == entry->map));
    if (!sha256Hex.isEmpty())
        QCOMPARE(CUpgradePlan::Refusal(contents, true), QString());
}

void TestFileList::compressedAndPatches_data()
{
    QTest::addColumn<QString>("sha256Hex");
    QTest::addColumn<bool>("executable");
    QTest::addColumn<bool>("compressed");
    QTest::addColumn<QStringList>("sources");
    QTest::addColumn<QByteArray>("line");

    const QString abc = QString::fromLatin1(kAbcHex);
    // Each source is 16 hex digits, so 8 raw bytes once parsed.
    const QStringList two = {QStringLiteral("0011223344556677"),
                             QStringLiteral("8899aabbccddeeff")};
    QTest::newRow("compressed") << abc << false << true << QStringList()
                                << QByteArray("+=a.bin=12=") + kAbcHex + "==z\r\n";
    // Both marks share the sixth field as single letters, with "x" written before "z".
    QTest::newRow("compressed executable")
        << abc << true << true << QStringList() << QByteArray("+=a.bin=12=") + kAbcHex + "==xz\r\n";
    // With neither map nor marks, two empty fields lie between digest and sources, hence the three
    // separators. The comma divides sources because "=" would open another field.
    QTest::newRow("patches only") << abc << false << false << two
                                  << QByteArray("+=a.bin=12=") + kAbcHex +
                                         "===0011223344556677,8899aabbccddeeff\r\n";
    QTest::newRow("everything") << abc << true << true << QStringList(two.mid(1))
                                << QByteArray("+=a.bin=12=") + kAbcHex +
                                       "==xz=8899aabbccddeeff\r\n";
    // Both are named by the digest: a list without one cannot offer them.
    QTest::newRow("no digest") << QString() << false << true << two << QByteArray("+=a.bin=12\r\n");
    // Dropping compression and sources must not take the executable mark along, as that does not
    // depend on a digest.
    QTest::newRow("no digest, executable")
        << QString() << true << true << two << QByteArray("+=a.bin=12===x\r\n");
}

// The mark and the seventh field leave what every earlier reader takes from the line alone,
// and "z" is no executable mark to any of them.
void TestFileList::compressedAndPatches()
{
    QFETCH(QString, sha256Hex);
    QFETCH(bool, executable);
    QFETCH(bool, compressed);
    QFETCH(QStringList, sources);
    QFETCH(QByteArray, line);

    QByteArray written;
    FileList::AppendEntryLine(written,
                              FileList::EntryText(QStringLiteral("a.bin"), 12, sha256Hex, QString(),
                                                  executable, compressed, sources));
    QCOMPARE(written, line);

    const FileList::Contents contents = FileList::Read(FileList::HeaderLine() + line);
    const std::optional<FileList::Entry> entry = FileList::ParseEntry(contents.lines.at(1));
    QVERIFY(entry);
    QCOMPARE(entry->executable, executable);
    const bool hasDigest = !sha256Hex.isEmpty();
    // The row states what was asked of the writer; the reader can return it only where a digest
    // was present, so both conditions go into the expected value.
    QCOMPARE(entry->compressed, compressed && hasDigest);
    QStringList prefixes;
    // The parsed prefixes are raw bytes and are turned back into lower-case hex to compare with
    // the strings in the table.
    for (const QByteArray &prefix : entry->patchSources)
        prefixes << QString::fromLatin1(prefix.toHex());
    QCOMPARE(prefixes, hasDigest ? sources : QStringList());

    const OlderReading older = ReadAsOlderReader(line);
    // Stricter than in the earlier tests: "a.bin" needs no encoding, so an older reader has no
    // ground to skip it and must fetch it with the right size.
    QVERIFY(older.fetched && older.path == QLatin1String("a.bin") && older.size == 12);
    const std::optional<FileList::Entry> previous = ReadAsPreviousUpdater(contents.lines.at(1));
    QVERIFY(previous && previous->sha256 == entry->sha256 && previous->map == entry->map);
    // The updater before these fields took an "x" anywhere in the sixth field for the mark.
    QCOMPARE(line.split('=').value(5).contains('x'), executable);
    if (hasDigest)
        QCOMPARE(CUpgradePlan::Refusal(contents, true), QString());
}

void TestFileList::readPatchSources_data()
{
    QTest::addColumn<QString>("field");
    QTest::addColumn<QStringList>("sources");

    const QString a = QStringLiteral("0011223344556677");
    const QString b = QStringLiteral("8899AABBCCDDEEFF");
    QTest::newRow("one") << a << QStringList{a};
    // The expected value is lower case because the test prints the raw bytes with toHex; the case
    // used in the line is lost in parsing and carries no meaning.
    QTest::newRow("upper case") << b << QStringList{b.toLower()};
    QTest::newRow("empty items") << QStringLiteral(",") + a + QStringLiteral(",,")
                                 << QStringList{a};
    // Fifteen digits do not make a prefix, and that item alone is dropped. An odd count must not
    // be padded into 8 bytes, which would name a different source.
    QTest::newRow("too short") << a.left(15) + QStringLiteral(",") + b << QStringList{b.toLower()};
    // Seventeen digits are not cut back to sixteen, and the whole digest below is not shortened
    // either: an item has the exact length or is ignored.
    QTest::newRow("too long") << a + QStringLiteral("0") << QStringList();
    QTest::newRow("no hex") << QStringLiteral("00112233445566zz,") + a << QStringList{a};
    QTest::newRow("a whole digest") << QString::fromLatin1(kAbcHex) << QStringList();
    QStringList many;
    // Makes twenty distinct prefixes by padding the counter to 16 hex digits, from
    // 0000000000000000 to 0000000000000013. Being distinct, they show which ones are kept.
    for (int i = 0; i < 20; ++i)
        many << QStringLiteral("%1").arg(i, 16, 16, QLatin1Char('0'));
    // The first kMaxPatchSources are kept, in the order of the line. The row tests the limit only
    // while that constant is below 20; raise the count above if it grows.
    QTest::newRow("more than kept")
        << many.join(QLatin1Char(',')) << QStringList(many.mid(0, FileList::kMaxPatchSources));
}

// Sources are read one by one: one that is no prefix costs its patch only.
void TestFileList::readPatchSources()
{
    QFETCH(QString, field);
    QFETCH(QStringList, sources);

    // The three separators after the digest leave the map and the marks empty, so the field under
    // test is the seventh.
    const QString line = QStringLiteral("+=a.bin=12=") + QString::fromLatin1(kAbcHex) +
                         QStringLiteral("===") + field;
    const std::optional<FileList::Entry> entry = FileList::ParseEntry(line);
    QVERIFY(entry);
    QStringList prefixes;
    for (const QByteArray &prefix : entry->patchSources)
        prefixes << QString::fromLatin1(prefix.toHex());
    QCOMPARE(prefixes, sources);
    // With the sixth field empty neither mark may be set, whatever letters the seventh contains;
    // the row without hex even has a "z" in it.
    QVERIFY(!entry->compressed);
    QVERIFY(!entry->executable);
}

// Builds a main without a QCoreApplication, so a test added here that needs an event loop or
// application paths calls for another macro. The .moc include must stay, as the class with
// Q_OBJECT is declared in this source and not in a header.
QTEST_APPLESS_MAIN(TestFileList)
#include "tst_filelist.moc"
