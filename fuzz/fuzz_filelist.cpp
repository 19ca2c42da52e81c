// The file list as the updater reads it: the reading rules, the refusal of a list that cannot
// be used (plain and signed), and every entry taken apart. Promises: what a list accepted
// holds is safe to act on and fits the input; written again by the writer's own functions it
// reads back the same (three-field entries and those with a digest, a map, the marks and
// patch sources alike, every path encoded where it needs to be); a reader of the three-field
// form reads each written line as the same path and size or as a path with a ".." part, which
// it never fetches; the reading takes heap linear in the input.
#include "fuzz/FuzzCheck.h"
#include "listformat/FileList.h"
#include "trust/Sha256.h"
#include "upgrade/CUpgradePlan.h"

#include <optional>
#include <vector>

namespace {

// A list of n bytes becomes UTF-16 text and one string per line: some 40 bytes a line of one
// character and its line end.
constexpr qint64 kHeapPerInputByte = 48;
constexpr qint64 kHeapSlack = 64 * 1024;

bool SameEntry(const FileList::Entry &a, const FileList::Entry &b)
{
    return a.path == b.path && a.size == b.size && a.sha256 == b.sha256 && a.map == b.map &&
           a.badSha256 == b.badSha256 && a.executable == b.executable &&
           a.compressed == b.compressed && a.patchSources == b.patchSources;
}

QStringList PatchSourcesHex(const FileList::Entry &entry)
{
    QStringList hex;
    for (const QByteArray &prefix : entry.patchSources)
        hex << QString::fromLatin1(prefix.toHex());
    return hex;
}

// The path and size a reader of the three-field form takes from a line (blanks and CR already
// removed): fields split at "=", the size as a 32-bit decimal; false when the path has a ".."
// part ("/" and "\" both separate), which that reader never fetches.
bool OlderReaderFetches(const QString &line, QString *path, qint64 *size)
{
    const QStringList fields = line.split(QLatin1Char('='));
    *path = fields.value(1);
    bool number = false;
    const int value = fields.value(2).toInt(&number);
    *size = number && value >= 0 ? value : 0;
    int start = 0;
    for (int i = 0; i <= path->size(); ++i) {
        if (i < path->size() && path->at(i) != QLatin1Char('/') && path->at(i) != QLatin1Char('\\'))
            continue;
        if (path->midRef(start, i - start) == QLatin1String(".."))
            return false;
        start = i + 1;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), int(size));
    FileList::Contents list;
    std::vector<std::optional<FileList::Entry>> entries;
    QString plainRefusal;
    QString signedRefusal;
    {
        const Fuzz::MemoryPeak peak;
        list = FileList::Read(bytes);
        plainRefusal = CUpgradePlan::Refusal(list, false);
        signedRefusal = CUpgradePlan::Refusal(list, true);
        for (int i = 1; i < list.lines.size(); ++i)
            entries.push_back(FileList::ParseEntry(list.lines.at(i)));
        FUZZ_CHECK(Fuzz::HeapWithin(peak.Bytes(), qint64(size), kHeapPerInputByte, kHeapSlack));
    }

    FUZZ_CHECK(list.usable == list.why.isEmpty());
    FUZZ_CHECK(list.usable == plainRefusal.isEmpty());
    FUZZ_CHECK(plainRefusal.isEmpty() || !signedRefusal.isEmpty());
    qint64 chars = 0;
    for (const QString &line : list.lines) {
        FUZZ_CHECK(!line.isEmpty());
        FUZZ_CHECK(!line.contains(QLatin1Char(' ')) && !line.contains(QLatin1Char('\r')) &&
                   !line.contains(QLatin1Char('\n')) && !line.contains(QChar(0)));
        chars += line.size();
    }
    FUZZ_CHECK(chars <= qint64(size));
    if (!list.usable)
        return 0;

    bool everyEntryHasDigest = true;
    for (const std::optional<FileList::Entry> &entry : entries) {
        if (!entry)
            continue;
        FUZZ_CHECK(FileList::IsSafeRelativePath(entry->path));
        FUZZ_CHECK(entry->size >= 0);
        FUZZ_CHECK(entry->sha256.isEmpty() || entry->sha256.size() == CSha256::kSize);
        FUZZ_CHECK(entry->map.isEmpty() || entry->map.size() == CSha256::kSize);
        FUZZ_CHECK(entry->map.isEmpty() || !entry->sha256.isEmpty());
        FUZZ_CHECK(!entry->badSha256 || entry->sha256.isEmpty());
        // Compressed forms and patches are named by the digest.
        FUZZ_CHECK(!entry->compressed || !entry->sha256.isEmpty());
        FUZZ_CHECK(entry->patchSources.empty() || !entry->sha256.isEmpty());
        FUZZ_CHECK(entry->patchSources.size() <= size_t(FileList::kMaxPatchSources));
        for (const QByteArray &prefix : entry->patchSources)
            FUZZ_CHECK(prefix.size() == FileList::kPatchSourceSize);
        everyEntryHasDigest = everyEntryHasDigest && !entry->sha256.isEmpty();
    }
    // A signed list is refused exactly when one of its entries vouches for no digest.
    FUZZ_CHECK(signedRefusal.isEmpty() == everyEntryHasDigest);

    // Written again as the publisher's writer writes: the header when its version can be
    // written, then every entry whose path a list can carry.
    if (!FileList::WhyNotVersion(list.version).isEmpty())
        return 0;
    QByteArray written = FileList::HeaderLine(list.version);
    std::vector<FileList::Entry> kept;
    for (const std::optional<FileList::Entry> &entry : entries) {
        if (!entry || entry->badSha256 || !FileList::WhyNotListable(entry->path).isEmpty())
            continue;
        FileList::AppendEntryLine(
            written, FileList::EntryText(entry->path, entry->size, CSha256::ToHex(entry->sha256),
                                         CSha256::ToHex(entry->map), entry->executable,
                                         entry->compressed, PatchSourcesHex(*entry)));
        // The encoding names the path it was made from, and nothing else.
        const QString encoded = FileList::EncodePath(entry->path);
        const std::optional<QString> decoded = FileList::DecodePath(QStringRef(&encoded));
        FUZZ_CHECK(decoded && *decoded == entry->path);
        kept.push_back(*entry);
    }
    const FileList::Contents again = FileList::Read(written);
    FUZZ_CHECK(again.version == list.version);
    FUZZ_CHECK(again.usable == !kept.empty());
    FUZZ_CHECK(again.lines.size() == int(kept.size()) + 1);
    for (size_t i = 0; i < kept.size(); ++i) {
        const std::optional<FileList::Entry> entry =
            FileList::ParseEntry(again.lines.at(int(i) + 1));
        FUZZ_CHECK(entry && entry->flag == QLatin1String("+") && SameEntry(*entry, kept[i]));
        // Never another name or size for an older reader.
        QString olderPath;
        qint64 olderSize = 0;
        if (OlderReaderFetches(again.lines.at(int(i) + 1), &olderPath, &olderSize))
            FUZZ_CHECK(olderPath == kept[i].path &&
                       (olderSize == kept[i].size || kept[i].size > 2147483647));
    }
    return 0;
}
