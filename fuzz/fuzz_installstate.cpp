// The state file as the updater reads it. Promises: a file accepted answers each of its "file"
// records (looked up in order, as an upgrade asks, and again out of order) with the digest the
// record gives; remembered again and saved, the state reads back with the same sequence and
// the same answers, and a second save writes the same bytes; reading takes heap linear in the
// file.
#include "fuzz/FuzzCheck.h"
#include "trust/InstallState.h"
#include "trust/Sha256.h"

#include <QHash>
#include <QVector>

namespace {

// The lines' starts and, at the first lookup out of order, an index of every path.
constexpr qint64 kHeapPerInputByte = 48;
constexpr qint64 kHeapSlack = 64 * 1024;

struct Record
{
    QString path;
    qint64 size = 0;
    qint64 mtimeNs = 0;
    QByteArray digest;
};

// The "file" lines of an accepted state, read apart here on their own terms.
QVector<Record> RecordsOf(const QByteArray &bytes)
{
    QVector<Record> records;
    const QList<QByteArray> lines = bytes.split('\n');
    for (const QByteArray &line : lines) {
        if (!line.startsWith("file "))
            continue;
        const QList<QByteArray> fields = line.split(' ');
        FUZZ_CHECK(fields.size() >= 5);
        Record record;
        record.digest = CSha256::FromHex(fields.at(1).constData(), fields.at(1).size());
        bool sizeOk = false;
        bool timeOk = false;
        record.size = fields.at(2).toLongLong(&sizeOk);
        record.mtimeNs = fields.at(3).toLongLong(&timeOk);
        FUZZ_CHECK(record.digest.size() == CSha256::kSize && sizeOk && timeOk);
        const int pathAt =
            5 + fields.at(1).size() + 1 + fields.at(2).size() + 1 + fields.at(3).size() + 1;
        const QByteArray path = line.mid(pathAt);
        record.path = QString::fromUtf8(path.constData(), path.size()); // NULs and all
        records.append(record);
    }
    return records;
}

// Looks every record up whose path no other record shares, in the given order, and remembers
// it; the digests found must be the records' own.
void LookUpAll(CInstallState &state, const QVector<Record> &records, const QVector<int> &order)
{
    QHash<QString, int> count;
    for (const Record &record : records)
        ++count[record.path];
    for (const int i : order) {
        const Record &record = records.at(i);
        if (count.value(record.path) != 1)
            continue;
        FUZZ_CHECK(state.CachedDigest(record.path, record.size, record.mtimeNs) == record.digest);
        FUZZ_CHECK(state.CachedDigest(record.path, record.size ^ 1, record.mtimeNs).isEmpty());
        FUZZ_CHECK(state.CachedDigest(record.path, record.size, record.mtimeNs) == record.digest);
        state.Remember(record.path, record.size, record.mtimeNs, record.digest);
    }
}

QVector<int> Order(int count, bool reversed)
{
    QVector<int> order(count);
    for (int i = 0; i < count; ++i)
        order[i] = reversed ? count - 1 - i : i;
    return order;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), int(size));
    CInstallState state;
    CInstallState::LoadResult result;
    {
        const Fuzz::MemoryPeak peak;
        result = state.Parse(bytes);
        // The first lookup out of order builds the index of paths.
        state.CachedDigest(QStringLiteral("\x01"), 0, 0);
        FUZZ_CHECK(Fuzz::HeapWithin(peak.Bytes(), qint64(size), kHeapPerInputByte, kHeapSlack));
    }
    FUZZ_CHECK(result.ok == result.error.isEmpty());
    if (!result.ok) {
        FUZZ_CHECK(!state.Sequence());
        return 0;
    }

    // Looked up in the list's order, as an upgrade asks, then saved.
    const QVector<Record> records = RecordsOf(bytes);
    LookUpAll(state, records, Order(records.size(), false));
    const QByteArray saved = state.Serialize();

    // Read back and looked up out of order: the same answers, and nothing to save anew.
    CInstallState again;
    FUZZ_CHECK(again.Parse(saved).ok);
    FUZZ_CHECK(again.Sequence() == state.Sequence());
    const QVector<Record> kept = RecordsOf(saved);
    LookUpAll(again, kept, Order(kept.size(), true));
    FUZZ_CHECK(!again.Changed());

    // Saved a second time in order: the same bytes.
    CInstallState third;
    FUZZ_CHECK(third.Parse(saved).ok);
    LookUpAll(third, kept, Order(kept.size(), false));
    FUZZ_CHECK(third.Serialize() == saved);
    return 0;
}
