// Writes the fuzz targets' seed corpus with the program's own writers, beside the malformed
// cases the tests know: make_seeds <folder> fills <folder>/<target>/ for every target.
#include "app/BufferedLog.h"
#include "fuzz/FuzzKey.h"
#include "listformat/ChunkMap.h"
#include "listformat/FileList.h"
#include "listformat/FrameIndex.h"
#include "listformat/ListPatch.h"
#include "listformat/ListPointer.h"
#include "trust/Ed25519Key.h"
#include "trust/InstallState.h"
#include "trust/Sha256.h"
#include "trust/SignatureFile.h"
#include "upgrade/CChunkCatalogue.h"
#include "upgrade/Journal.h"
#include "upgrade/KeptList.h"

#include <QDir>
#include <QFile>
#include <QtEndian>

#include <algorithm>
#include <cstdio>
#include <iterator>

namespace {

QString g_root;

bool Put(const char *target, const char *name, const QByteArray &bytes)
{
    const QString folder = g_root + QLatin1Char('/') + QLatin1String(target);
    QDir().mkpath(folder);
    QFile file(folder + QLatin1Char('/') + QLatin1String(name));
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size()) {
        std::fprintf(stderr, "Cannot write %s\n", qPrintable(file.fileName()));
        return false;
    }
    return true;
}

// Bytes that look random but are the same on every run.
QByteArray Noise(int size, quint32 seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i) {
        seed = seed * 1664525u + 1013904223u;
        bytes[i] = char(seed >> 24);
    }
    return bytes;
}

QString Hex(const QByteArray &bytes)
{
    return CSha256::ToHex(CSha256::Of(bytes));
}

bool FileLists()
{
    QByteArray plain = FileList::HeaderLine(QStringLiteral("2.0"));
    plain += FileList::EntryLine(QStringLiteral("CorvaneAdmin.exe"), 1200);
    plain += FileList::EntryLine(QStringLiteral("App.exe"), 65536);
    plain += FileList::EntryLine(QStringLiteral("data/levels/one.dat"), 0);
    plain += FileList::EntryLine(QString::fromUtf8("daten/\xC3\xBC\x62\x65r.txt"), 3);
    QByteArray digests = FileList::HeaderLine();
    const QByteArray map = ChunkMap::Write(ChunkMap::OfBytes(Noise(80 * 1024, 7)));
    FileList::AppendEntryLine(digests,
                              FileList::EntryText(QStringLiteral("App.exe"), 3, Hex("abc")));
    FileList::AppendEntryLine(digests, FileList::EntryText(QStringLiteral("big.pak"), 81920,
                                                           Hex(Noise(80 * 1024, 7)),
                                                           CSha256::ToHex(ChunkMap::Digest(map))));
    QByteArray marked = FileList::HeaderLine();
    FileList::AppendEntryLine(
        marked, FileList::EntryText(QStringLiteral("bin/run"), 3, QString(), QString(), true));
    FileList::AppendEntryLine(marked, FileList::EntryText(QStringLiteral("docs/read me=1%.txt"), 3,
                                                          Hex("abc"), QString(), true));
    FileList::AppendEntryLine(marked,
                              FileList::EntryText(QStringLiteral("tab\there.txt"), 3, Hex("abc")));
    QByteArray objects = FileList::HeaderLine();
    FileList::AppendEntryLine(objects, FileList::EntryText(QStringLiteral("lib/a.so"), 3,
                                                           Hex("abc"), QString(), true, true,
                                                           {QStringLiteral("0011223344556677"),
                                                            QStringLiteral("8899aabbccddeeff")}));
    FileList::AppendEntryLine(
        objects, FileList::EntryText(QStringLiteral("big.pak"), 81920, Hex(Noise(80 * 1024, 7)),
                                     CSha256::ToHex(ChunkMap::Digest(map)), false, true));
    return Put("filelist", "plain", plain) && Put("filelist", "digests-and-map", digests) &&
           Put("filelist", "compressed-and-patched", objects) &&
           Put("filelist", "encoded-and-marked", marked) &&
           Put("filelist", "lf-bom-blanks", "\xEF\xBB\xBFVer = 1.1.1\n\n+=a b.txt=5\n  \n") &&
           Put("filelist", "nul-ends-text", QByteArray("Ver=1\r\n+=a=1\r\n\0+=evil=1\r\n", 26)) &&
           Put("filelist", "no-header", "+=a.txt=5\r\n") &&
           Put("filelist", "header-only", "Ver=1.1.1\r\n") &&
           Put("filelist", "unsafe-paths",
               "Ver=1\r\n+=/etc/passwd=1\r\n+=../up=1\r\n+=C:x=1\r\n+=a\\..\\b=1\r\n+=\r\n") &&
           Put("filelist", "bad-fields",
               "Ver=Ver=1\r\n+=a=99999999999999999999\r\n+=b=-1=abc\r\n+=c=1=" +
                   Hex("x").toLatin1() + "=zz\r\n-=d=+5\r\n");
}

bool Signatures()
{
    QString error;
    const std::unique_ptr<CEd25519Key> key =
        CEd25519Key::FromPrivatePem(QByteArray(FuzzKey::kPrivatePem), &error);
    if (!key)
        return false;
    SignatureFile::Fields fields;
    fields.keyId = key->Id();
    fields.sequence = 7;
    fields.listSha256 = CSha256::Of(QByteArray(FuzzKey::kSignedList));
    const QByteArray lasting = SignatureFile::Write(fields, *key);
    fields.expires = 2000000000;
    const QByteArray expiring = SignatureFile::Write(fields, *key);
    fields.expires = 1000000000;
    const QByteArray expired = SignatureFile::Write(fields, *key);
    fields.expires.reset();
    fields.sequence = 2;
    const QByteArray older = SignatureFile::Write(fields, *key);
    QByteArray otherList = lasting;
    otherList.replace(fields.listSha256.toHex(), Hex("other").toLatin1());
    return Put("signature", "lasting", lasting) && Put("signature", "expiring", expiring) &&
           Put("signature", "expired", expired) && Put("signature", "older", older) &&
           Put("signature", "other-list", otherList) &&
           Put("signature", "no-line-end", lasting.left(lasting.size() - 1)) &&
           Put("signature", "text-after", lasting + "x\n") &&
           // A checkout may give the file CR LF line ends, or some lines of it.
           Put("signature", "crlf", QByteArray(expiring).replace("\n", "\r\n")) &&
           Put("signature", "some-crlf",
               QByteArray(expiring).insert(expiring.indexOf('\n'), '\r')) &&
           Put("signature", "other-format", "tarvonix-signature 2\n");
}

bool ChunkMaps()
{
    const QByteArray small = ChunkMap::Write(ChunkMap::OfBytes(Noise(70 * 1024, 1)));
    const QByteArray large = ChunkMap::Write(ChunkMap::OfBytes(Noise(600 * 1024, 2)));
    // The first byte tells the target whether to seal the group digests itself.
    return Put("chunkmap", "small", '\0' + small) && Put("chunkmap", "large", '\0' + large) &&
           Put("chunkmap", "small-sealed", '\1' + small) &&
           Put("chunkmap", "header-only", '\1' + small.left(ChunkMap::kHeaderSize)) &&
           Put("chunkmap", "index-only",
               '\0' + large.left(int(ChunkMap::IndexSize(large).value_or(0))));
}

bool FrameIndexes()
{
    // Head bytes as the target reads them: a mode byte, then a group count or a file size.
    const QByteArray groups = QByteArray("\1\2\0\0\0", 5);
    const qint64 groupsSize = 512 + (512 + 7919) + (512 + 2 * 7919);
    const QByteArray raw = QByteArray("\0", 1) + QByteArray("\x10\x27\0\0", 4); // 10000 bytes
    return Put("frameindex", "groups",
               groups +
                   FrameIndex::Write(groupsSize, FrameIndex::Unit::Groups, {{300, 2}, {100, 1}}) +
                   QByteArray(400, 'f')) &&
           Put("frameindex", "raw",
               raw + FrameIndex::Write(10000, FrameIndex::Unit::Bytes, {{4000, 10000}})) &&
           Put("frameindex", "cut",
               groups + FrameIndex::Write(groupsSize, FrameIndex::Unit::Groups, {{300, 3}})
                            .left(FrameIndex::kHeaderSize));
}

bool States()
{
    CInstallState state;
    state.SetSequence(12);
    state.Remember(QStringLiteral("App.exe"), 3, 1700000000123456789, CSha256::Of("abc"));
    state.Remember(QStringLiteral("data/a file with blanks.dat"), 0, 0, CSha256::Of(""));
    state.Remember(QString::fromUtf8("daten/\xC3\xBC\x62\x65r.txt"), 65536, 1, CSha256::Of("x"));
    CInstallState unsigned_;
    unsigned_.Remember(QStringLiteral("only.txt"), 1, 2, CSha256::Of("y"));
    return Put("installstate", "signed", state.Serialize()) &&
           Put("installstate", "unsigned", unsigned_.Serialize()) &&
           Put("installstate", "other-format", "tarvonix-state 2\n") &&
           Put("installstate", "damaged-line", "tarvonix-state 1\nsequence x\n");
}

bool Journals()
{
    CJournal journal;
    journal.state = CJournal::State::Swap;
    journal.folders << QStringLiteral("data") << QStringLiteral("data/levels");
    journal.files.append({QStringLiteral("App.exe"), true, 3, CSha256::Of("abc")});
    journal.files.append({QStringLiteral("data/levels/a b.dat"), false, 0, QByteArray()});
    journal.removed.append({QStringLiteral("old/gone.txt"), false, 4, CSha256::Of("gone")});
    journal.emptied << QStringLiteral("old");
    CJournal done;
    done.state = CJournal::State::Done;
    done.files.append({QStringLiteral("lib.dll"), true, 10, QByteArray()});
    const QByteArray swap = journal.Serialize();
    return Put("journal", "swap", swap) && Put("journal", "done", done.Serialize()) &&
           Put("journal", "prepare-empty", CJournal().Serialize()) &&
           Put("journal", "cut-short", swap.left(swap.size() - 1)) &&
           Put("journal", "bad-paths",
               "tarvonix-journal 1\nstate swap\nfolder ../x\nfile 1 3 - /abs\nfile 0 1 - "
               "a\\b\nfile 0 1 - C:x\nfile 0 1 - .tarvonix-state\n");
}

bool KeptLists()
{
    KeptList::Copy plain;
    plain.url = KeptList::Key(QStringLiteral("http://user:secret@example.com/app/list.txt#top"));
    plain.list = FileList::HeaderLine() + FileList::EntryLine(QStringLiteral("a.txt"), 1);
    plain.listValidators = {"\"65a1-5f3\"", "Sun, 06 Nov 1994 08:49:37 GMT"};
    KeptList::Copy signedCopy = plain;
    signedCopy.isSigned = true;
    signedCopy.signature = "tarvonix-signature 1\n";
    signedCopy.signatureValidators = {"W/\"1\"", QByteArray()};
    const QByteArray bytes = KeptList::Serialize(plain);
    return Put("keptlist", "plain", bytes) &&
           Put("keptlist", "signed", KeptList::Serialize(signedCopy)) &&
           Put("keptlist", "byte-too-many", bytes + 'x') &&
           Put("keptlist", "line-twice",
               QByteArray(bytes).replace("list-etag", "url x\nlist-etag"));
}

bool ListPointers()
{
    ListPointer::Pointer pointer;
    pointer.sha256 = CSha256::Of("new list");
    pointer.size = 105012;
    const QByteArray noPatch = ListPointer::Serialize(pointer);
    pointer.patches.push_back({CSha256::Of("older list a"), 2210});
    pointer.patches.push_back({CSha256::Of("older list b"), 4420});
    const QByteArray two = ListPointer::Serialize(pointer);
    const QByteArray lineA = two.mid(two.indexOf('\n', noPatch.size() - 1) + 1);
    return Put("listpointer", "two-patches", two) && Put("listpointer", "no-patch", noPatch) &&
           Put("listpointer", "crlf", QByteArray(two).replace("\n", "\r\n")) &&
           Put("listpointer", "twice", noPatch + lineA.left(lineA.indexOf('\n') + 1).repeated(2)) &&
           Put("listpointer", "no-end", noPatch.chopped(1));
}

// The kept list fuzz_listpatch applies its patches to, as that target makes it.
QByteArray PatchedList()
{
    QByteArray list = "Ver=1.1.1\r\n";
    for (int i = 0; i < 64; ++i)
        list += "+=data/file" + QByteArray::number(i) + ".txt=" + QByteArray::number(i * 37) + "=" +
                CSha256::Of(QByteArray::number(i)).toHex() + "\r\n";
    return list;
}

// Two bytes of the list's size in fours, then the patch.
QByteArray PatchInput(const QByteArray &list, const QByteArray &patch)
{
    const int fours = int(list.size() / 4);
    return QByteArray(1, char(fours >> 8)) + char(fours & 0xff) + patch;
}

bool ListPatches()
{
    const QByteArray kept = PatchedList();
    QByteArray newer = kept;
    newer.replace("file7.txt", "file8.txt");
    newer.chop(newer.size() % 4);
    QString why;
    const QByteArray patch = ListPatch::Make(kept, newer, &why);
    QByteArray grown = newer + newer.left(64);
    const QByteArray longer = ListPatch::Make(kept, grown, &why);
    return Put("listpatch", "intact", PatchInput(newer, patch)) &&
           Put("listpatch", "makes-more", PatchInput(newer, longer)) &&
           Put("listpatch", "cut", PatchInput(newer, patch.chopped(3)));
}

bool Urls()
{
    return Put("urltext", "password", "https://user:p%40ss@example.com:8443/a/list.txt?x=1#f") &&
           Put("urltext", "sloppy-at", "http://u:p@ss@host/list.txt") &&
           Put("urltext", "no-password", "http://user@host/list.txt") &&
           Put("urltext", "ipv6", "http://[::1]:8080/list.txt") &&
           Put("urltext", "no-scheme", "host/list.txt");
}

bool RetryAfters()
{
    return Put("retryafter", "seconds", "120") &&
           Put("retryafter", "date", "Sun, 06 Nov 1994 08:49:37 GMT") &&
           Put("retryafter", "future-date", "Fri, 01 Mar 2030 00:00:00 GMT") &&
           Put("retryafter", "huge", "99999999999999999999999") &&
           Put("retryafter", "negative", " -5 ");
}

CChunkCatalogue::File CatalogueFile(const QString &path, int size, quint32 seed)
{
    ChunkMap::Chunks chunks = ChunkMap::OfBytes(Noise(size, seed));
    CChunkCatalogue::File file;
    file.path = path;
    file.size = chunks.size;
    file.mtimeNs = 1700000000123456789;
    file.chunks = std::move(chunks.chunks);
    file.groups = std::move(chunks.groups);
    return file;
}

bool Catalogues()
{
    const std::vector<CChunkCatalogue::File> files = {
        CatalogueFile(QStringLiteral("App.exe"), 70 * 1024, 3),
        CatalogueFile(QString::fromUtf8("daten/\xC3\xBC\x62\x65r.pak"), 900 * 1024, 4)};
    const QByteArray two = CChunkCatalogue::Serialize(files);
    std::vector<CChunkCatalogue::File> faulty(1, files.front());
    faulty.front().size = 1; // counts beyond the size
    std::vector<CChunkCatalogue::File> many(12, faulty.front());
    std::vector<CChunkCatalogue::File> zero(1, files.front());
    zero.front().chunks.front().length = 0;
    std::vector<CChunkCatalogue::File> edited(1, files.front());
    edited.front().chunks.front().hash ^= 1; // under the group's old digest
    std::vector<CChunkCatalogue::File> uneven(1, files.front());
    uneven.front().groups.front().bytes += 1;
    // One entry of 20 GB claiming 40 M chunks, with none of their bytes there.
    QByteArray claims = CChunkCatalogue::Serialize({});
    char head[4 + 1 + 8 + 8 + 4 + 4];
    qToLittleEndian(quint32(1), claims.data() + 8);
    qToLittleEndian(quint32(1), head);
    head[4] = 'a';
    qToLittleEndian(quint64(20) << 30, head + 5);
    qToLittleEndian(quint64(0), head + 13);
    qToLittleEndian(quint32(40000000), head + 21);
    qToLittleEndian(quint32(1), head + 25);
    claims.append(head, int(sizeof head));
    return Put("catalogue", "two-files", two) &&
           Put("catalogue", "empty", CChunkCatalogue::Serialize({})) &&
           Put("catalogue", "truncated", two.left(two.size() - 5)) &&
           Put("catalogue", "other-format", QByteArray("TVXCAT02\0\0\0\0", 12)) &&
           Put("catalogue", "counts-beyond-size", CChunkCatalogue::Serialize(faulty)) &&
           Put("catalogue", "many-dropped", CChunkCatalogue::Serialize(many)) &&
           Put("catalogue", "zero-chunk", CChunkCatalogue::Serialize(zero)) &&
           Put("catalogue", "edited-under-digest", CChunkCatalogue::Serialize(edited)) &&
           Put("catalogue", "group-sums-wrong", CChunkCatalogue::Serialize(uneven)) &&
           Put("catalogue", "claims-many-chunks", claims);
}

// The request's side first (range asked, where a continued body starts, the limit, a count
// and a piece, little-endian), then the head as the server sends it.
QByteArray Head(quint32 first, quint32 span, quint32 from, quint32 limit, const QByteArray &text)
{
    char request[32] = {};
    qToLittleEndian(first, request);
    qToLittleEndian(span, request + 4);
    qToLittleEndian(from, request + 8);
    qToLittleEndian(limit, request + 12);
    qToLittleEndian(quint64(4096), request + 16);
    qToLittleEndian(quint64(4096), request + 24);
    return QByteArray(request, 32) + text;
}

bool ResponseHeads()
{
    return Put("responsehead", "range",
               Head(100, 8191, 0, 0x00200004,
                    "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 100-8291/20000\r\n"
                    "Content-Length: 8192\r\n\r\n")) &&
           Put("responsehead", "range-to-the-end",
               Head(100, 8191, 0, 0x00200004,
                    "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 100-4999/5000\r\n"
                    "Content-Length: 4900\r\n\r\n")) &&
           Put("responsehead", "continued",
               Head(0, 0, 500, 0x00100002,
                    "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 206 Partial Content\r\n"
                    "content-range: bytes 500-999/1000\r\nETag: \"x\"\r\n\r\n")) &&
           Put("responsehead", "range-ignored",
               Head(100, 100, 0, 0x00000103,
                    "HTTP/1.1 200 OK\r\nContent-Length: 5000\r\nContent-Encoding: gzip\r\n"
                    "Last-Modified: Sun, 06 Nov 1994 08:49:37 GMT\r\n\r\n")) &&
           Put("responsehead", "two-lengths",
               Head(0, 0, 0, 0x00001002,
                    "HTTP/1.1 200 OK\r\nContent-Length: 5, 6\r\nContent-Length: 5\r\n"
                    "Transfer-Encoding: gzip, chunked\r\n\r\n")) &&
           Put("responsehead", "multipart",
               Head(0, 10, 0, 0x00000b04,
                    "HTTP/1.1 206 Partial Content\r\nContent-Type: multipart/byteranges; "
                    "boundary=x\r\n\r\n")) &&
           Put("responsehead", "lying-range",
               Head(0, 10, 0, 0x00000b04,
                    "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-99999/10\r\n\r\n")) &&
           Put("responsehead", "redirect",
               Head(0, 0, 0, 0x80000001,
                    "HTTP/1.1 302 Found\r\nLocation: http://u:secret@elsewhere/x\r\n"
                    "Retry-After: 120\r\n\r\n")) &&
           Put("responsehead", "not-modified",
               Head(0, 0, 0, 0, "HTTP/1.1 304 Not Modified\r\n\r\n"));
}

bool CanonicalFolders()
{
    // The first byte says how the rest is coded: 0 for UTF-8.
    const char *spellings[][2] = {{"plain", "dist/MyApp-2.0"},
                                  {"doubled", "dist//MyApp-2.0//"},
                                  {"dots", "./dist/x/../MyApp-2.0/."},
                                  {"backslashes", "dist\\MyApp-2.0\\"},
                                  {"above", "../../a/../rel/"},
                                  {"root", "/../srv/./rel"},
                                  {"drive", "C:\\dist\\..\\.."},
                                  {"share", "\\\\host\\share\\..\\..\\rel"},
                                  {"empty", ""}};
    const bool written =
        std::all_of(std::begin(spellings), std::end(spellings), [](const auto &spelling) {
            return Put("canonicalfolder", spelling[0], QByteArray(1, '\0') + spelling[1]);
        });
    const QString wide = QStringLiteral("rel/\u00fcber/../x");
    return written &&
           Put("canonicalfolder", "utf16",
               QByteArray(1, '\1') +
                   QByteArray(reinterpret_cast<const char *>(wide.utf16()), wide.size() * 2));
}

bool LogRuns()
{
    // As the program heads a run, and as it marks a run cut to the limit; the first byte says
    // whether the text begins the file.
    const QByteArray header = "2026-12-18T07:21:22Z Tarvonix 1.04: Tarvonix http://h/list.txt\n";
    const QByteArray run = header + "upgradeVersion: \"2.0\"\nDownload: a.dll\n";
    return Put("logruns", "whole-runs", '\1' + run + run) &&
           Put("logruns", "cut-run", '\0' + run.mid(7) + run) &&
           Put("logruns", "dropped-lines",
               '\1' + header + BufferedLog::DroppedLine(12) + "Download: a.dll\n");
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_seeds FOLDER\n");
        return 2;
    }
    g_root = QString::fromLocal8Bit(argv[1]);
    const bool ok = FileLists() && Signatures() && ChunkMaps() && States() && Journals() &&
                    KeptLists() && ListPointers() && ListPatches() && Urls() && RetryAfters() &&
                    Catalogues() && ResponseHeads() && CanonicalFolders() && LogRuns() &&
                    FrameIndexes();
    return ok ? 0 : 1;
}
