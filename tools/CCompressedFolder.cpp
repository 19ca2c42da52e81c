#include "tools/CCompressedFolder.h"

#include "base/FileSystem.h"
#include "base/Log.h"
#include "listformat/FrameIndex.h"
#include "listformat/ReleaseObjects.h"
#include "tools/ReleaseTools.h"
#include "trust/Sha256.h"

#include <QDir>
#include <QFile>
#include <QFuture>
#include <QMutexLocker>
#include <QSaveFile>
#include <QThread>
#include <QtConcurrent>

#include <zstd.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <memory>

namespace {

constexpr auto kCannotRead = "Cannot read %1: %2";
constexpr auto kChanged = "it changed while it was read";
constexpr auto kNotCompressed = "zstd could not compress it";

QString Shown(const QString &path)
{
    return Log::Printable(QDir::toNativeSeparators(path));
}

struct ContextFree
{
    void operator()(ZSTD_CCtx *context) const { ZSTD_freeCCtx(context); }
};

} // namespace

// One zstd frame of raw's bytes; empty when zstd fails. Each thread keeps its context: a
// context for level 19 holds megabytes of tables, made once rather than per frame.
QByteArray CCompressedFolder::CompressFrame(const QByteArray &raw, int level)
{
    // A context per frame: its tables cost little beside compressing a frame at a high level,
    // and a thread-local one outlived its thread badly with MinGW's threads (the program hung
    // at its end on Windows).
    const std::unique_ptr<ZSTD_CCtx, ContextFree> context(ZSTD_createCCtx());
    if (!context)
        return {};
    // Every frame says its length, so that a decoder's window is never larger than it; the
    // chunk digests (or the file's SHA-256) prove the bytes, so frames carry no checksum.
    ZSTD_CCtx_setParameter(context.get(), ZSTD_c_compressionLevel, level);
    ZSTD_CCtx_setParameter(context.get(), ZSTD_c_checksumFlag, 0);
    ZSTD_CCtx_setParameter(context.get(), ZSTD_c_contentSizeFlag, 1);
    QByteArray packed(int(ZSTD_compressBound(size_t(raw.size()))), Qt::Uninitialized);
    const size_t made = ZSTD_compress2(context.get(), packed.data(), size_t(packed.size()),
                                       raw.constData(), size_t(raw.size()));
    if (ZSTD_isError(made))
        return {};
    packed.truncate(int(made));
    return packed;
}

namespace {

// Whether the form at path is one of this file: its index covers the file, and it is as long
// as the index says. A form once written is never changed, so nothing more is read.
bool IsForm(const QString &path, qint64 fileSize, const std::vector<qint64> &groupBytes,
            qint64 frames)
{
    QFile file(path);
    if (FileSystem::Inspect(path).kind != FileSystem::Entry::Kind::File ||
        !file.open(QIODevice::ReadOnly))
        return false;
    const QByteArray head = file.read(FrameIndex::MostSize(frames));
    const FrameIndex::Index index = FrameIndex::Read(head, fileSize, groupBytes);
    return index.why.isEmpty() && qint64(index.frames.size()) == frames &&
           index.formSize == file.size();
}

} // namespace

CCompressedFolder::CCompressedFolder(const QString &releaseFolder, qint64 releaseBytes)
    // The same folder the list's paths are relative to, however it was spelt.
    : m_path(QDir(FileSystem::OnDisk(ReleaseTools::CanonicalFolder(releaseFolder)))
                 .absoluteFilePath(QLatin1String(ReleaseObjects::kCompressedFolder))),
      m_releaseBytes(releaseBytes)
{
    // With the writer's own thread this is one frame per core.
    m_framePool.setMaxThreadCount(qMax(1, QThread::idealThreadCount() - 1));
}

int CCompressedFolder::LevelFor(qint64 fileSize, qint64 releaseBytes)
{
    return releaseBytes <= kFullLevelBytes || fileSize <= kFullLevelFile ? kFullLevel : kLargeLevel;
}

std::vector<qint64> CCompressedFolder::FramePlan(qint64 fileSize,
                                                 const std::vector<qint64> &groupBytes)
{
    std::vector<qint64> plan;
    if (groupBytes.empty()) {
        for (qint64 at = 0; at < fileSize; at += FrameIndex::kMaxFrameBytes)
            plan.push_back(qMin(FrameIndex::kMaxFrameBytes, fileSize - at));
        return plan;
    }
    qint64 bytes = 0;
    for (const qint64 group : groupBytes) {
        if (!plan.empty() && bytes + group <= kFrameTarget) {
            ++plan.back();
            bytes += group;
        } else {
            plan.push_back(1);
            bytes = group;
        }
    }
    return plan;
}

CCompressedFolder::Written CCompressedFolder::Write(const QString &path, const QByteArray &sha256,
                                                    qint64 size,
                                                    const std::vector<qint64> &groupBytes)
{
    Written out;
    // An empty file has nothing to save.
    if (size <= 0)
        return out;
    {
        QMutexLocker lock(&m_mutex);
        out.error = MakeFolder();
        if (!out.error.isEmpty())
            return out;
    }
    const std::vector<qint64> plan = FramePlan(size, groupBytes);
    const QString target = m_path + QLatin1Char('/') + QString::fromLatin1(sha256.toHex());
    // A release listed again keeps the forms it has: a form once out never changes.
    if (IsForm(target, size, groupBytes, qint64(plan.size()))) {
        out.marked = true;
        return out;
    }

    QFile source(FileSystem::OnDisk(path));
    if (!source.open(QIODevice::ReadOnly)) {
        out.error = QString::fromLatin1(kCannotRead).arg(Shown(path), source.errorString());
        return out;
    }
    QSaveFile form(target);
    form.setDirectWriteFallback(false);
    const qint64 indexSize = FrameIndex::MostSize(qint64(plan.size()));
    // The index comes first, yet its sizes are known only once every frame is made: its room
    // is kept and it is written last.
    const QString notOpened = form.open(QIODevice::WriteOnly)
                                  ? FileSystem::WriteAll(form, QByteArray(int(indexSize), '\0'))
                                  : form.errorString();
    if (!notOpened.isEmpty()) {
        out.error = FileSystem::CannotWrite(target, notOpened);
        return out;
    }
    CSha256 digest;
    std::vector<FrameIndex::Entry> entries;
    entries.reserve(plan.size());
    qint64 formSize = indexSize;
    size_t group = 0;
    const int level = LevelFor(size, m_releaseBytes);
    // The frames of a large file are compressed on every core too, a few at a time, so that
    // one large file takes no longer than the files around it.
    const size_t perRound = size_t(qMax(1, m_framePool.maxThreadCount() + 1) * 2);
    for (size_t first = 0; first < plan.size(); first += perRound) {
        const size_t end = qMin(plan.size(), first + perRound);
        std::vector<QByteArray> raws;
        for (size_t f = first; f < end; ++f) {
            qint64 length = plan[f];
            if (!groupBytes.empty()) {
                length = 0;
                for (qint64 g = 0; g < plan[f]; ++g)
                    length += groupBytes[group++];
            }
            QByteArray raw = source.read(length);
            if (raw.size() != length) {
                const bool failed = source.error() != QFile::NoError;
                out.error =
                    QString::fromLatin1(kCannotRead)
                        .arg(Shown(path), failed ? source.errorString() : QLatin1String(kChanged));
                return out;
            }
            digest.Add(raw);
            raws.push_back(std::move(raw));
        }
        // On a pool of their own: the writer's pool runs this very call, and a wait for its
        // own threads from all of them at once would wait for ever.
        std::vector<QFuture<QByteArray>> pending;
        for (size_t f = 1; f < raws.size(); ++f)
            pending.push_back(QtConcurrent::run(&m_framePool, &CompressFrame, raws[f], level));
        std::vector<QByteArray> frames{CompressFrame(raws.front(), level)};
        std::transform(pending.begin(), pending.end(), std::back_inserter(frames),
                       [](const QFuture<QByteArray> &frame) { return frame.result(); });
        for (size_t f = 0; f < frames.size(); ++f) {
            if (frames[f].isEmpty()) {
                out.error = FileSystem::CannotWrite(target, QLatin1String(kNotCompressed));
                return out;
            }
            const QString why = FileSystem::WriteAll(form, frames[f]);
            if (!why.isEmpty()) {
                out.error = FileSystem::CannotWrite(target, why);
                return out;
            }
            formSize += frames[f].size();
            entries.push_back({frames[f].size(), plan[first + f]});
        }
    }
    // The form is of the bytes the list names, or of none.
    if (!source.read(1).isEmpty() || digest.Result() != sha256) {
        out.error = QString::fromLatin1(kCannotRead).arg(Shown(path), QLatin1String(kChanged));
        return out;
    }
    if (formSize > size - size / kLeastSaving)
        return out; // the unsaved form is dropped with the QSaveFile
    const QByteArray index = FrameIndex::Write(
        size, groupBytes.empty() ? FrameIndex::Unit::Bytes : FrameIndex::Unit::Groups, entries);
    if (!form.seek(0) || !FileSystem::WriteAll(form, index).isEmpty() || !form.commit()) {
        out.error = FileSystem::CannotWrite(target, form.errorString());
        return out;
    }
    QMutexLocker lock(&m_mutex);
    m_made.append(target);
    out.marked = true;
    return out;
}

QString CCompressedFolder::MakeFolder()
{
    // Called with the mutex held.
    if (m_folderMade || !m_folderError.isEmpty())
        return m_folderError;
    // Forms are never written through a link.
    m_folderError = FileSystem::MakeOwnFolder(m_path);
    m_folderMade = m_folderError.isEmpty();
    return m_folderError;
}

QString CCompressedFolder::Sync()
{
    QMutexLocker lock(&m_mutex);
    if (m_made.isEmpty())
        return {};
    // Each form was synced as it was put in place; their names are in the folder once it is.
    FileSystem::SyncFolder(m_path);
    return {};
}
