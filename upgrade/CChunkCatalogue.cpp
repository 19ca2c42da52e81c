/*
 * Remembers how the installed files are cut into chunks and groups, so that bytes already on disk
 * can be found by hash or digest. Build looks at the named files first, loads the kept catalogue
 * within a limit worked out from them, reuses the entries whose size and time still match, cuts
 * the other files again and saves the result if it differs. Index then makes the sorted tables
 * that Find and FindGroup search, so both find nothing before a Build has run to its end. A faulty
 * kept entry only costs cutting its file again.
 */
#include "upgrade/CChunkCatalogue.h"

#include "base/FileSystem.h"
#include "base/LittleEndian.h"
#include "listformat/CChunker.h"
#include "listformat/FileList.h"
#include "trust/Sha256.h"
#include "upgrade/FaultPoint.h"
#include "upgrade/InstalledFiles.h"
#include "upgrade/Installer.h"
#include "upgrade/KeptList.h"

#include <QDir>
#include <QFile>
#include <QHash>
#include <QSet>
#include <QtEndian>

#include <algorithm>
#include <iterator>
#include <numeric>
#include <system_error>

#ifdef Q_OS_WIN
#include <fcntl.h>
#include <io.h>
#include <qt_windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace {

// A catalogue of this version holds only files that a list named; one of an older version
// ("TVXCAT02") may hold any file of the folder, and is dropped.
constexpr char kMagic[] = "TVXCAT03";
constexpr char kOlderMagic[] = "TVXCAT02";
constexpr int kMagicSize = 8;
// The magic and the 32-bit count of files: 8 + 4 = 12 bytes.
constexpr qint64 kHeadBytes = kMagicSize + 4;
// Before a file's path: its length; after it: size, time, chunk and group counts.
constexpr qint64 kFileHeadBytes = 4 + 8 + 8 + 4 + 4;
// A path length above this is taken as damage and ends the reading, as missing bytes do.
constexpr int kMaxPathBytes = 64 * 1024;
// So many dropped entries are named in the log; the rest are counted.
constexpr int kMostDroppedNamed = 10;

constexpr auto kNotUsed = "The catalogue of installed chunks is not used: %1";
constexpr auto kOlderDropped = "The catalogue of installed chunks of an older version is removed: "
                               "it may name files that no list names";
constexpr auto kOlderKept = "The catalogue of installed chunks of an older version cannot be "
                            "removed: %1";
constexpr auto kNotACatalogue =
    "The catalogue of installed chunks is not used: it is not one this version writes";
constexpr auto kEndsEarly =
    "The catalogue of installed chunks ends early: the files after its last whole entry are "
    "read again";
constexpr auto kEntryDropped = "The catalogue of installed chunks drops %1: %2";
constexpr auto kMoreDropped = "The catalogue of installed chunks drops %1 more entries";
constexpr auto kWhyCounts = "its chunk and group counts do not fit its size";
constexpr auto kWhyChunkLength = "a chunk's length lies outside the chunker's bounds";
constexpr auto kWhyChunkSum = "its chunks do not add up to its size";
constexpr auto kWhyGroups = "its groups do not cover its chunks";
constexpr auto kWhyGroupSum = "a group's chunks do not add up to the group";
constexpr auto kWhyGroupDigest = "a group's chunks do not match its digest";

// Reads a catalogue written by Save; any fault ends the reading with what was read whole.
class Reader
{
public:
    explicit Reader(const QByteArray &bytes) : m_bytes(bytes) {}

    // The reading methods below do not check for the end themselves: U32 and U64 would read past
    // the buffer, so Has must have covered their bytes first.
    bool Has(qint64 size) const { return m_at + size <= m_bytes.size(); }
    quint32 U32()
    {
        const quint32 value = qFromLittleEndian<quint32>(m_bytes.constData() + m_at);
        m_at += 4;
        return value;
    }
    quint64 U64()
    {
        const quint64 value = qFromLittleEndian<quint64>(m_bytes.constData() + m_at);
        m_at += 8;
        return value;
    }
    QByteArray Bytes(int size)
    {
        const QByteArray value = m_bytes.mid(int(m_at), size);
        m_at += size;
        return value;
    }
    void Skip(qint64 size) { m_at += size; }
    qint64 At() const { return m_at; }

private:
    // A reference, not a copy: the bytes must outlive the reader.
    const QByteArray &m_bytes;
    qint64 m_at = 0;
};

// Opens a new file at path that only its owner may read or write, from its first moment on:
// 0600 on Linux; on Windows a protected list of who may open it that names the user alone.
QString CreateOwnerOnly(const QString &path, QFile *file)
{
#ifdef Q_OS_WIN
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        return FileSystem::ReasonOf(std::error_code(int(GetLastError()), std::system_category()));
    DWORD size = 0;
    // Called without a buffer, this only tells the size needed; the second call fills the buffer.
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<char> user(size);
    const bool known = GetTokenInformation(token, TokenUser, user.data(), size, &size);
    CloseHandle(token);
    if (!known)
        return FileSystem::ReasonOf(std::error_code(int(GetLastError()), std::system_category()));
    const PSID sid = reinterpret_cast<TOKEN_USER *>(user.data())->User.Sid;
    // Room for the one entry. ACCESS_ALLOWED_ACE already counts the first four bytes of the SID,
    // so the sum is slightly more than needed, never less.
    std::vector<char> acl(sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + GetLengthSid(sid));
    SECURITY_DESCRIPTOR descriptor;
    // The descriptor keeps a pointer to acl, not a copy, so acl must live until CreateFileW has
    // returned. The protected flag keeps the folder's inheritable entries from being added to the
    // user's own.
    if (!InitializeAcl(reinterpret_cast<PACL>(acl.data()), DWORD(acl.size()), ACL_REVISION) ||
        !AddAccessAllowedAce(reinterpret_cast<PACL>(acl.data()), ACL_REVISION, GENERIC_ALL, sid) ||
        !InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorDacl(&descriptor, TRUE, reinterpret_cast<PACL>(acl.data()), FALSE) ||
        !SetSecurityDescriptorControl(&descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED))
        return FileSystem::ReasonOf(std::error_code(int(GetLastError()), std::system_category()));
    SECURITY_ATTRIBUTES attributes{sizeof attributes, &descriptor, FALSE};
    // CREATE_NEW fails if the name exists; an existing file would keep its own access list. Share
    // mode 0 lets nobody else open the file while this handle is open.
    const HANDLE handle =
        CreateFileW(reinterpret_cast<const wchar_t *>(QDir::toNativeSeparators(path).utf16()),
                    GENERIC_WRITE, 0, &attributes, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return FileSystem::ReasonOf(std::error_code(int(GetLastError()), std::system_category()));
    // On success the descriptor owns the handle and closes it; only after a failure must the
    // handle be closed here.
    const int fd = _open_osfhandle(intptr_t(handle), _O_WRONLY | _O_BINARY);
    if (fd < 0) {
        CloseHandle(handle);
        return QStringLiteral("cannot open it");
    }
#else
    // O_EXCL fails if anything stands at the name, even a dangling link, so the mode 0600 is given
    // to a file made by this very call. The umask can only take bits away from it.
    const int fd = ::open(QFile::encodeName(path).constData(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return FileSystem::ReasonOfErrno(errno);
#endif
    // With AutoCloseHandle the QFile closes fd from here on; if it cannot open it, fd is closed
    // below. Unbuffered means a failed write shows at the write itself, not at the close.
    if (!file->open(fd, QIODevice::WriteOnly | QIODevice::Unbuffered,
                    QFileDevice::AutoCloseHandle)) {
#ifdef Q_OS_WIN
        _close(fd);
#else
        ::close(fd);
#endif
        return file->errorString();
    }
    return {};
}

// Replaces the file at path with bytes through a new owner-only file beside it, renamed over
// it; no sync: a catalogue lost in a power cut is made again.
QString WriteOwnerOnly(const QString &path, const QByteArray &bytes)
{
    // In the same folder, so the rename stays within one file system and replaces the old
    // catalogue in one step; until then the old one stays as it was.
    const QString fresh = path + QLatin1String(".new");
    // Whatever a crash left at the new name goes; it is made anew, never written through.
    QString why = FileSystem::Remove(fresh);
    if (!why.isEmpty())
        return why;
    QFile file;
    why = CreateOwnerOnly(fresh, &file);
    if (!why.isEmpty())
        return why;
    why = FileSystem::WriteAll(file, bytes);
    // Closed before the rename, because Windows refuses to rename a file held open without
    // sharing.
    file.close();
    if (why.isEmpty())
        why = FileSystem::Rename(fresh, path);
    // After a failed write or rename the new file is cleared away. The result of that removal is
    // ignored, so the caller gets the first reason.
    if (!why.isEmpty())
        FileSystem::Remove(fresh);
    return why;
}

} // namespace

// Reads nothing yet: the catalogue is empty until Build.
CChunkCatalogue::CChunkCatalogue(const QString &appDir) : m_appDir(appDir) {}

QStringList CChunkCatalogue::ListedNames(const QStringList &entryLines, const QString &appDir)
{
    // Paths in the order they are first met, each once: those of the given lines, then those that
    // only the kept list names.
    QStringList names;
    QSet<QString> seen;
    // Lines that do not parse as entries are passed over. first is the index to begin at: the
    // given lines start at 0, the kept list's at 1, past its first line.
    const auto add = [&names, &seen](const QStringList &lines, int first) {
        for (int i = first; i < lines.size(); ++i) {
            const std::optional<FileList::Entry> entry = FileList::ParseEntry(lines.at(i));
            if (entry && !seen.contains(entry->path)) {
                seen.insert(entry->path);
                names.append(entry->path);
            }
        }
    };
    add(entryLines, 0);
    // The last accepted list, as intact as its own digests say: a file it named and the new
    // one does not (moved, renamed) still lends its chunks.
    const KeptList::Loaded kept = KeptList::Load(appDir);
    // Without an intact kept list the names are simply those of the given lines; this is not an
    // error.
    if (kept.found && kept.why.isEmpty()) {
        const FileList::Contents previous = FileList::Read(kept.copy.list);
        if (previous.usable)
            add(previous.lines, 1);
    }
    return names;
}

// Returns a line for the log both when the older catalogue was removed and when it could not be,
// so a text here does not mean failure. Empty means that nothing was tried: no plain file there,
// not readable, or another magic.
QString CChunkCatalogue::DropOlder(const QString &appDir)
{
    const QString path = FileSystem::Join(appDir, QLatin1String(kFileName));
    if (FileSystem::Inspect(path).kind != FileSystem::Entry::Kind::File)
        return {};
    QFile file(FileSystem::OnDisk(path));
    if (!file.open(QIODevice::ReadOnly) ||
        file.read(kMagicSize) != QByteArray(kOlderMagic, kMagicSize))
        return {};
    // Closed first, since Windows does not remove a file that is still open here.
    file.close();
    const QString why = FileSystem::Remove(path);
    return why.isEmpty() ? QLatin1String(kOlderDropped) : QString::fromLatin1(kOlderKept).arg(why);
}

// Returns why the catalogue could not be saved, or an empty text; the lookups work in both cases.
// Entries are appended to m_files, so the object must start without any. stop may be null; once it
// is set, the loops end early and Build leaves no files, saves nothing and returns an empty text.
QString CChunkCatalogue::Build(const QStringList &names, const std::atomic<bool> *stop)
{
    FaultPoint::Reach("catalogue");
    const auto stopped = [stop] { return stop != nullptr && *stop; };
    struct Found
    {
        QString path;
        CInstalledFiles::Status status;
    };
    // The files come first: what they could need bounds what the kept catalogue may hold.
    std::vector<Found> found;
    // Becomes the size of the largest catalogue these files could need: the head, then
    // MostEntryBytes for each file kept in found.
    qint64 most = kHeadBytes;
    CInstalledFiles installed;
    for (const QString &path : names) {
        if (stopped())
            break;
        if (Installer::IsOwnName(path))
            continue;
        const QString onDisk = FileSystem::Join(m_appDir, path);
        // The entry itself, never what a link at its name points at.
        const FileSystem::Entry entry = FileSystem::Inspect(onDisk);
        // Files under the least size get no entry, and Parse refuses an entry that claims such a
        // size.
        if (entry.kind != FileSystem::Entry::Kind::File || entry.size < ChunkMap::kMinFileSize)
            continue;
        found.push_back({path, installed.Stat(onDisk)});
        // The file may change between Inspect and Stat; taking the larger size keeps the limit
        // from coming out too low.
        most += MostEntryBytes(path.toUtf8().size(), qMax(entry.size, found.back().status.size));
    }

    bool shared = false;
    Parsed kept = Load(qMin(most, kMaxBytes), &shared);
    m_dropped = std::move(kept.dropped);
    // Maps a path to its index in kept.files. If the kept catalogue names a path twice, the later
    // entry wins.
    QHash<QString, size_t> keptAt;
    for (size_t i = 0; i < kept.files.size(); ++i)
        keptAt.insert(kept.files[i].path, i);

    // A catalogue that others could open, or that lost anything in reading, is written again even
    // when no installed file has changed.
    bool changed = shared || !m_dropped.isEmpty();
    for (const Found &file : found) {
        if (stopped())
            break;
        const auto known = keptAt.constFind(file.path);
        // Both size and time must match, the time to the nanosecond. A file that passes is not cut
        // again, which is what the catalogue saves.
        if (known != keptAt.constEnd() && kept.files[*known].size == file.status.size &&
            kept.files[*known].mtimeNs == file.status.mtimeNs) {
            // The entry is moved out and left hollow, so its key is erased too: should names hold
            // the path twice, the second finds no kept entry and is cut anew.
            m_files.push_back(std::move(kept.files[*known]));
            keptAt.erase(known);
            continue;
        }
        ChunkMap::Chunks chunks = ChunkMap::OfFile(FileSystem::Join(m_appDir, file.path),
                                                   ChunkMap::FileDigest::Skip, stop);
        changed = true;
        // A file that cannot be cut is left out and does not fail the Build: it just lends no
        // chunks this time.
        if (!chunks.error.isEmpty())
            continue;
        File cut;
        cut.path = file.path;
        cut.size = chunks.size;
        // The time read before the cut, not after it: a file written to meanwhile shows another
        // time at the next Build and is cut again.
        cut.mtimeNs = file.status.mtimeNs;
        cut.chunks = std::move(chunks.chunks);
        cut.groups = std::move(chunks.groups);
        m_files.push_back(std::move(cut));
    }
    // The loops may have ended halfway. Saving now would lose the kept entries of the files not
    // reached, so the partial work is thrown away and the catalogue on disk stays.
    if (stopped()) {
        m_files.clear();
        m_dropped.clear();
        return {};
    }
    QString notKept;
    // The counts differ when the kept catalogue names files that are gone: with five entries kept
    // and four reused, changed is still false, yet the fifth must leave the file.
    if (changed || m_files.size() != kept.files.size())
        notKept = Save();
    // Last, because the tables hold indexes into m_files; done even if saving failed, as the
    // lookups need only memory.
    Index();
    return notKept;
}

// Binary search by hash, then length. A match rests on these two alone; the file is not read here.
// If the chunk occurs in several places, one of them is returned, and which one is not fixed.
std::optional<DeltaPlan::Source> CChunkCatalogue::Find(const ChunkMap::Chunk &chunk) const
{
    // This must be the same order as the sort in Index, or chunks that are present would be
    // missed.
    const auto at = std::lower_bound(m_chunks.begin(), m_chunks.end(), chunk,
                                     [](const ChunkAt &known, const ChunkMap::Chunk &wanted) {
                                         return known.hash != wanted.hash
                                                    ? known.hash < wanted.hash
                                                    : known.length < wanted.length;
                                     });
    if (at == m_chunks.end() || at->hash != chunk.hash || at->length != chunk.length)
        return std::nullopt;
    return DeltaPlan::Source{at->file, at->offset};
}

// file is the index that Find put into its Source; at() throws for one out of range.
QString CChunkCatalogue::Path(int file) const
{
    return FileSystem::Join(m_appDir, m_files.at(size_t(file)).path);
}

// The reference is into m_files and holds only until that vector changes.
const QString &CChunkCatalogue::Name(int file) const
{
    return m_files.at(size_t(file)).path;
}

// Returns a copy of the group's chunks, cut out of its file's list: a group with firstChunk 3 and
// 2 chunks gives those at indexes 3 and 4. Empty when no installed file has a group of this
// digest.
std::vector<ChunkMap::Chunk> CChunkCatalogue::FindGroup(const QByteArray &digest) const
{
    const auto at = std::lower_bound(
        m_groups.begin(), m_groups.end(), digest,
        [](const GroupAt &known, const QByteArray &wanted) { return known.digest < wanted; });
    if (at == m_groups.end() || at->digest != digest)
        return {};
    const std::vector<ChunkMap::Chunk> &chunks = m_files[size_t(at->file)].chunks;
    return {chunks.begin() + at->firstChunk, chunks.begin() + at->firstChunk + at->chunks};
}

// An upper bound for one file's entry, used for the limit in Build. The division counts the whole
// chunks of least size and the 1 a shorter last one: a file of two and a half times kMinSize gives
// 2 + 1 = 3.
qint64 CChunkCatalogue::MostEntryBytes(qint64 pathBytes, qint64 size)
{
    // Every chunk of the least size, each its own group.
    const qint64 chunks = size / CChunker::kMinSize + 1;
    return kFileHeadBytes + pathBytes +
           chunks * (ChunkMap::kChunkEntrySize + ChunkMap::kIndexEntrySize);
}

// Tells two kinds of fault apart. Where the bytes run out, the next entry cannot be found and the
// reading ends with the files read so far. Where an entry contradicts itself, only that entry is
// dropped, since its counts still lead to the next one; for this the reader must always have
// passed the whole entry before the loop goes on.
CChunkCatalogue::Parsed CChunkCatalogue::Parse(const QByteArray &bytes)
{
    Parsed parsed;
    Reader reader(bytes);
    if (!bytes.startsWith(QByteArray(kMagic, kMagicSize)) || !reader.Has(kHeadBytes)) {
        parsed.dropped.append(QLatin1String(kNotACatalogue));
        return parsed;
    }
    reader.Bytes(kMagicSize);
    // Only bounds the loop; no memory is reserved from it. A count that is too high ends in the
    // early-end line.
    const quint32 count = reader.U32();
    int droppedEntries = 0;
    const auto drop = [&parsed, &droppedEntries](const QString &path, const char *why) {
        if (++droppedEntries <= kMostDroppedNamed)
            parsed.dropped.append(QString::fromLatin1(kEntryDropped).arg(path, QLatin1String(why)));
    };
    for (quint32 i = 0; i < count; ++i) {
        if (!reader.Has(kFileHeadBytes)) {
            parsed.dropped.append(QLatin1String(kEndsEarly));
            break;
        }
        // The path's length is the first 4 of the 28 head bytes, so 24 of them must still follow
        // the path. The limit also keeps the length within int for Bytes.
        const quint32 pathBytes = reader.U32();
        if (pathBytes > quint32(kMaxPathBytes) ||
            !reader.Has(qint64(pathBytes) + kFileHeadBytes - 4)) {
            parsed.dropped.append(QLatin1String(kEndsEarly));
            break;
        }
        File file;
        file.path = QString::fromUtf8(reader.Bytes(int(pathBytes)));
        // A stored value beyond the signed range turns negative here and fails the least-size test
        // below.
        file.size = qint64(reader.U64());
        file.mtimeNs = qint64(reader.U64());
        const quint32 chunkCount = reader.U32();
        const quint32 groupCount = reader.U32();
        // Widened before multiplying: a 32-bit count times the entry size could overflow 32 bits,
        // and the check after it would then pass wrongly.
        const qint64 entriesSize = qint64(chunkCount) * ChunkMap::kChunkEntrySize +
                                   qint64(groupCount) * ChunkMap::kIndexEntrySize;
        if (!reader.Has(entriesSize)) {
            parsed.dropped.append(QLatin1String(kEndsEarly));
            break;
        }
        // Where the chunk entries begin; the group digests below are taken over these raw bytes.
        const qint64 entriesAt = reader.At();
        // The counts must fit the size before anything is made of them: a few bytes of
        // header must not claim millions of chunks.
        if (file.size < ChunkMap::kMinFileSize ||
            qint64(chunkCount) > file.size / CChunker::kMinSize + 1 ||
            qint64(chunkCount) * CChunker::kMaxSize < file.size || groupCount == 0 ||
            groupCount > chunkCount) {
            // Nothing of the entries has been read yet, so they are skipped whole to reach the
            // next file's head.
            reader.Skip(entriesSize);
            drop(file.path, kWhyCounts);
            continue;
        }
        file.chunks.reserve(chunkCount);
        qint64 chunkBytes = 0;
        const char *why = nullptr;
        // Reads on after a fault, as the group loop does too: leaving early would make the next
        // file's head start in the middle of this entry.
        for (quint32 c = 0; c < chunkCount; ++c) {
            const quint32 length = reader.U32();
            file.chunks.push_back({length, reader.U64()});
            chunkBytes += length;
            // None is shorter than the chunker's least but the file's last, none longer than
            // its most.
            if (length == 0 || length > CChunker::kMaxSize ||
                (length < CChunker::kMinSize && c + 1 < chunkCount))
                why = kWhyChunkLength;
        }
        if (why == nullptr && chunkBytes != file.size)
            why = kWhyChunkSum;
        file.groups.reserve(why == nullptr ? groupCount : 0);
        // The catalogue does not store where a group starts; it follows from the groups before it.
        // Groups of 3 and 2 chunks start at chunks 0 and 3, and offset sums their bytes in the
        // same way.
        qint64 firstChunk = 0;
        qint64 offset = 0;
        for (quint32 g = 0; g < groupCount; ++g) {
            ChunkMap::Group group;
            group.chunks = reader.U32();
            group.bytes = reader.U32();
            group.digest = reader.Bytes(ChunkMap::kGroupDigestSize);
            if (why != nullptr)
                continue;
            group.firstChunk = firstChunk;
            group.offset = offset;
            // Must come before the sum below, which would otherwise run past the end of
            // file.chunks.
            if (group.chunks == 0 || firstChunk + group.chunks > qint64(chunkCount)) {
                why = kWhyGroups;
                continue;
            }
            const auto first = file.chunks.begin() + firstChunk;
            const qint64 groupBytes = std::accumulate(
                first, first + group.chunks, qint64(0),
                [](qint64 sum, const ChunkMap::Chunk &chunk) { return sum + chunk.length; });
            // A group found here stands in for the map's group of the same digest.
            const QByteArray entries = QByteArray::fromRawData(
                bytes.constData() + entriesAt + firstChunk * ChunkMap::kChunkEntrySize,
                int(group.chunks * ChunkMap::kChunkEntrySize));
            // The digest is taken over the chunk entries as stored, 12 bytes each (length and
            // hash), and cut to kGroupDigestSize. For 2 chunks from chunk 3 on, that is 24 bytes
            // starting 36 after entriesAt.
            if (groupBytes != group.bytes)
                why = kWhyGroupSum;
            else if (CSha256::Of(entries).left(ChunkMap::kGroupDigestSize) != group.digest)
                why = kWhyGroupDigest;
            firstChunk += group.chunks;
            offset += group.bytes;
            file.groups.push_back(group);
        }
        // No group reaches past the chunks, as tested above; this finds groups that stop short.
        // With 5 chunks and groups of 3 and 1, firstChunk ends at 4 and the entry is dropped.
        if (why == nullptr && (firstChunk != qint64(chunkCount) || offset != file.size))
            why = kWhyGroups;
        if (why != nullptr) {
            drop(file.path, why);
            continue;
        }
        parsed.files.push_back(std::move(file));
    }
    // With 13 entries dropped, ten have lines of their own and this one says 3 more.
    if (droppedEntries > kMostDroppedNamed)
        parsed.dropped.append(
            QString::fromLatin1(kMoreDropped).arg(droppedEntries - kMostDroppedNamed));
    return parsed;
}

// No catalogue gives an empty result without a line for the log; one that cannot be read gives a
// line and no files. Either way Build cuts the files itself. *shared stays false on Windows.
CChunkCatalogue::Parsed CChunkCatalogue::Load(qint64 limit, bool *shared) const
{
    const QString path = FileSystem::Join(m_appDir, QLatin1String(kFileName));
    *shared = false;
    if (!FileSystem::Exists(path))
        return {};
    QByteArray bytes;
    // Neither a link nor a FIFO is followed, and a catalogue larger than the installation
    // could need is not read at all.
    const QString why = FileSystem::ReadRegularFile(path, limit, &bytes);
    if (!why.isEmpty()) {
        Parsed parsed;
        parsed.dropped.append(QString::fromLatin1(kNotUsed).arg(why));
        return parsed;
    }
#ifndef Q_OS_WIN
    // One written before it was made owner-only is written again.
    *shared = (QFile::permissions(path) & (QFileDevice::ReadGroup | QFileDevice::ReadOther |
                                           QFileDevice::WriteGroup | QFileDevice::WriteOther)) != 0;
#endif
    return Parse(bytes);
}

// Writes the very layout that Parse reads, field for field. Parse takes whatever bears this magic
// to be in this layout, so the two must change together.
QByteArray CChunkCatalogue::Serialize(const std::vector<File> &files)
{
    QByteArray out(kMagic, kMagicSize);
    LittleEndian::AppendU32(out, quint32(files.size()));
    for (const File &file : files) {
        // The length stored is that of the UTF-8 bytes, not of the QString: "ü.txt" has 5
        // characters but 6 bytes.
        const QByteArray path = file.path.toUtf8();
        LittleEndian::AppendU32(out, quint32(path.size()));
        out += path;
        LittleEndian::AppendU64(out, quint64(file.size));
        LittleEndian::AppendU64(out, quint64(file.mtimeNs));
        LittleEndian::AppendU32(out, quint32(file.chunks.size()));
        LittleEndian::AppendU32(out, quint32(file.groups.size()));
        for (const ChunkMap::Chunk &chunk : file.chunks) {
            LittleEndian::AppendU32(out, chunk.length);
            LittleEndian::AppendU64(out, chunk.hash);
        }
        // firstChunk and offset are left out; Parse sums them up again from the order of the
        // groups.
        for (const ChunkMap::Group &group : file.groups) {
            LittleEndian::AppendU32(out, group.chunks);
            LittleEndian::AppendU32(out, group.bytes);
            out += group.digest;
        }
    }
    return out;
}

QString CChunkCatalogue::Save() const
{
    // Only a hint: lost in a crash, it is made again.
    return WriteOwnerOnly(FileSystem::Join(m_appDir, QLatin1String(kFileName)), Serialize(m_files));
}

// Builds both tables afresh from m_files. A chunk's offset is the sum of the lengths before it:
// chunks of 3000, 5000 and 2000 bytes start at 0, 3000 and 8000. Equal chunks from different
// places all stay in the table.
void CChunkCatalogue::Index()
{
    m_chunks.clear();
    m_groups.clear();
    for (size_t f = 0; f < m_files.size(); ++f) {
        const File &file = m_files[f];
        qint64 offset = 0;
        for (const ChunkMap::Chunk &chunk : file.chunks) {
            m_chunks.push_back({chunk.hash, chunk.length, int(f), offset});
            offset += chunk.length;
        }
        std::transform(file.groups.begin(), file.groups.end(), std::back_inserter(m_groups),
                       [f](const ChunkMap::Group &group) {
                           return GroupAt{group.digest, int(f), group.firstChunk, group.chunks};
                       });
    }
    std::sort(m_chunks.begin(), m_chunks.end(), [](const ChunkAt &a, const ChunkAt &b) {
        return a.hash != b.hash ? a.hash < b.hash : a.length < b.length;
    });
    // FindGroup searches by this order.
    std::sort(m_groups.begin(), m_groups.end(),
              [](const GroupAt &a, const GroupAt &b) { return a.digest < b.digest; });
}
