// The swap's journal as the next start reads it. Promises: a journal accepted names only
// paths the swap can have written, each once, and digests of 32 bytes (every removal has
// one); written again by the journal's own writer it reads back the same, and a second
// writing gives the same bytes; reading takes heap linear in the file.
#include "fuzz/FuzzCheck.h"
#include "trust/Sha256.h"
#include "upgrade/Journal.h"

#include <QSet>

#include <optional>

namespace {

// The lines split apart, then a string and a set entry per path.
constexpr qint64 kHeapPerInputByte = 64;
constexpr qint64 kHeapSlack = 64 * 1024;

bool SameFiles(const QVector<CJournal::File> &a, const QVector<CJournal::File> &b)
{
    if (a.size() != b.size())
        return false;
    for (int i = 0; i < a.size(); ++i) {
        const CJournal::File &x = a.at(i);
        const CJournal::File &y = b.at(i);
        if (x.path != y.path || x.hadOld != y.hadOld || x.size != y.size || x.sha256 != y.sha256)
            return false;
    }
    return true;
}

bool SameJournal(const CJournal &a, const CJournal &b)
{
    return a.state == b.state && a.folders == b.folders && a.emptied == b.emptied &&
           SameFiles(a.files, b.files) && SameFiles(a.removed, b.removed);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), int(size));
    QString why;
    std::optional<CJournal> journal;
    {
        const Fuzz::MemoryPeak peak;
        journal = CJournal::Parse(bytes, &why);
        FUZZ_CHECK(Fuzz::HeapWithin(peak.Bytes(), qint64(size), kHeapPerInputByte, kHeapSlack));
    }
    FUZZ_CHECK(journal.has_value() == why.isEmpty());
    if (!journal)
        return 0;

    QSet<QString> named;
    for (const QString &folder : journal->folders) {
        FUZZ_CHECK(CJournal::PathProblem(folder).isEmpty());
        FUZZ_CHECK(!named.contains(folder));
        named.insert(folder);
    }
    for (const CJournal::File &file : journal->files) {
        FUZZ_CHECK(CJournal::PathProblem(file.path).isEmpty());
        FUZZ_CHECK(!named.contains(file.path));
        named.insert(file.path);
        FUZZ_CHECK(file.sha256.isEmpty() || file.sha256.size() == CSha256::kSize);
    }
    // A removal always names the very file it removes: its size and digest.
    for (const CJournal::File &file : journal->removed) {
        FUZZ_CHECK(CJournal::PathProblem(file.path).isEmpty());
        FUZZ_CHECK(!named.contains(file.path));
        named.insert(file.path);
        FUZZ_CHECK(file.size >= 0 && file.sha256.size() == CSha256::kSize);
    }
    for (const QString &folder : journal->emptied) {
        FUZZ_CHECK(CJournal::PathProblem(folder).isEmpty());
        FUZZ_CHECK(!named.contains(folder));
        named.insert(folder);
    }

    const QByteArray written = journal->Serialize();
    QString againWhy;
    const std::optional<CJournal> again = CJournal::Parse(written, &againWhy);
    FUZZ_CHECK(again && againWhy.isEmpty());
    FUZZ_CHECK(SameJournal(*journal, *again));
    FUZZ_CHECK(again->Serialize() == written);
    return 0;
}
