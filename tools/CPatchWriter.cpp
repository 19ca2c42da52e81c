#include "tools/CPatchWriter.h"

#include "base/FileSystem.h"
#include "base/Log.h"
#include "listformat/FileList.h"
#include "listformat/ReleaseObjects.h"
#include "tools/ReleaseTools.h"
#include "trust/Sha256.h"

#include <QDir>
#include <QFile>
#include <QMutexLocker>
#include <QtConcurrent>

#include <zstd.h>

#include <algorithm>
#include <climits>
#include <functional>
#include <memory>

namespace {

constexpr auto kAllNames = "*";
constexpr auto kNoPatchFrom = "No patch from %1: %2";
constexpr auto kPatchesLog = "Patches: %1 written (%2 bytes), %3 already there";
constexpr qint64 kMiB = 1024 * 1024;

QString Shown(const QString &path)
{
    return Log::Printable(QDir::toNativeSeparators(path));
}

struct ZstdContext
{
    void operator()(ZSTD_CCtx *context) const { ZSTD_freeCCtx(context); }
};

// A file's bytes mapped, and their digest as mapped: what the patch is made from is what its
// name says, even when the file changed since it was hashed.
struct Mapped
{
    QFile file;
    const uchar *bytes = nullptr;
    qint64 size = 0;

    explicit Mapped(const QString &path) : file(FileSystem::OnDisk(path)) {}
    bool Map(const QByteArray &sha256)
    {
        if (!file.open(QIODevice::ReadOnly))
            return false;
        size = file.size();
        if (size <= 0)
            return false;
        bytes = file.map(0, size);
        if (bytes == nullptr)
            return false;
        CSha256 hash;
        hash.Add(reinterpret_cast<const char *>(bytes), size);
        return hash.Result() == sha256;
    }
};

} // namespace

CPatchWriter::CPatchWriter(const QString &releaseFolder, const QStringList &previous)
    : m_path(QDir(FileSystem::OnDisk(ReleaseTools::CanonicalFolder(releaseFolder)))
                 .absoluteFilePath(QLatin1String(ReleaseObjects::kPatchFolder))),
      m_previous(previous)
{
}

QString CPatchWriter::ReadPrevious()
{
    m_files.clear();
    for (const QString &folder : qAsConst(m_previous)) {
        // Listed as a release is: links, hidden entries and devices stay out.
        const ReleaseTools::Release release =
            ReleaseTools::ListRelease(folder, QLatin1String(kAllNames));
        if (!release.unreadable.isEmpty())
            return release.unreadable;
        std::map<QString, QString> files;
        for (const ReleaseTools::ListedFile &file : release.files) {
            if (file.unreadable.isEmpty())
                files.emplace(ReleaseTools::RelativePath(file.path, folder), file.path);
        }
        m_files.push_back(std::move(files));
    }
    return {};
}

int CPatchWriter::LevelFor(qint64 totalBytes)
{
    // One core made patches between two builds of a 4.6 MB library at 0.44 MB/s at level 19,
    // 1.3 MB/s at 15, 5 MB/s at 12 and 9 MB/s at 9; level 19's patch was 16 % smaller than
    // level 12's. At those rates each step keeps a release within about four minutes on two
    // cores; files with long unchanged runs go several times faster.
    if (totalBytes <= 64 * kMiB)
        return 19;
    if (totalBytes <= 256 * kMiB)
        return 15;
    if (totalBytes <= 2048 * kMiB)
        return 12;
    return 9;
}

qint64 CPatchWriter::MostPatchSize(qint64 newSize)
{
    return newSize / 2;
}

qint64 CPatchWriter::MostFileSize()
{
    // The window is twice the larger file, as zstd's own patch mode makes it, so that the
    // end of the new file still reaches the start of the old one.
    const int most = ZSTD_cParam_getBounds(ZSTD_c_windowLog).upperBound;
    return qint64(1) << (most - 1);
}

QString CPatchWriter::MakeFolder()
{
    // Patches are never written through a link.
    return FileSystem::MakeOwnFolder(m_path);
}

QVector<QStringList> CPatchWriter::Write(const QVector<Target> &targets, QString *error)
{
    QVector<QStringList> sources(targets.size());
    std::vector<Job> jobs;
    for (int t = 0; t < targets.size(); ++t) {
        const Target &target = targets.at(t);
        if (target.size <= 0 || target.size > MostFileSize())
            continue;
        for (size_t r = 0; r < m_files.size(); ++r) {
            const auto it = m_files[r].find(target.relative);
            if (it != m_files[r].end())
                jobs.push_back({t, int(r), it->second, QByteArray()});
        }
    }
    // The older files are hashed on every core first: most of them are unchanged.
    const std::function<void(Job &)> hash = [](Job &job) {
        const CSha256::FileDigest digest = CSha256::OfFile(job.oldPath);
        if (digest.digest.isEmpty())
            Log::Line(QString::fromLatin1(kNoPatchFrom).arg(Shown(job.oldPath), digest.error));
        else if (digest.size > 0 && digest.size <= MostFileSize())
            job.oldSha256 = digest.digest;
        CSha256::EndThread();
    };
    QtConcurrent::blockingMap(jobs, hash);

    // Each changed pair once: two older releases that hold the same file, or two files of the
    // same bytes, share a patch. pairs: "<old><new>" -> a patch is there or being made.
    std::vector<Job> toMake;
    std::vector<std::vector<QByteArray>> found(size_t(targets.size()));
    std::map<QByteArray, size_t> pairs; // -> index into toMake; kKept for one already there
    constexpr size_t kKept = size_t(-1);
    qint64 totalBytes = 0;
    int kept = 0;
    for (const Job &job : jobs) {
        std::vector<QByteArray> &from = found[size_t(job.target)];
        const Target &target = targets.at(job.target);
        if (job.oldSha256.isEmpty() || job.oldSha256 == target.sha256 ||
            std::find(from.cbegin(), from.cend(), job.oldSha256) != from.cend() ||
            int(from.size()) >= FileList::kMaxPatchSources)
            continue;
        from.push_back(job.oldSha256);
        const QByteArray pair = job.oldSha256 + target.sha256;
        if (pairs.count(pair) > 0)
            continue;
        const QString path = FileSystem::Join(
            QFileInfo(m_path).path(), ReleaseObjects::PatchPath(job.oldSha256, target.sha256));
        // Named by what it holds: a patch once out never changes.
        if (FileSystem::Inspect(path).kind == FileSystem::Entry::Kind::File) {
            pairs.emplace(pair, kKept);
            ++kept;
            continue;
        }
        pairs.emplace(pair, toMake.size());
        toMake.push_back(job);
        totalBytes += target.size;
    }
    if (!toMake.empty()) {
        const QString why = MakeFolder();
        if (!why.isEmpty()) {
            *error = why;
            return QVector<QStringList>(targets.size());
        }
    }
    const int level = LevelFor(totalBytes);
    const std::function<Done(const Job &)> make = [this, &targets, level](const Job &job) {
        Done done = Make(job, targets.at(job.target), level);
        CSha256::EndThread();
        return done;
    };
    const std::vector<Done> made = QtConcurrent::blockingMapped<std::vector<Done>>(toMake, make);
    const auto failed = std::find_if(made.cbegin(), made.cend(),
                                     [](const Done &done) { return !done.error.isEmpty(); });
    if (failed != made.cend()) {
        *error = failed->error;
        return QVector<QStringList>(targets.size());
    }
    for (int t = 0; t < targets.size(); ++t) {
        for (const QByteArray &old : found[size_t(t)]) {
            const size_t index = pairs.at(old + targets.at(t).sha256);
            // A pair that gave no patch worth its bytes is no source.
            if (index == kKept || !made[index].oldSha256.isEmpty())
                sources[t].append(
                    QString::fromLatin1(old.left(FileList::kPatchSourceSize).toHex()));
        }
    }
    qint64 bytes = 0;
    for (const QString &path : qAsConst(m_made))
        bytes += QFileInfo(path).size();
    if (!jobs.empty())
        Log::Line(QString::fromLatin1(kPatchesLog).arg(m_made.size()).arg(bytes).arg(kept));
    return sources;
}

CPatchWriter::Done CPatchWriter::Make(const Job &job, const Target &target, int level)
{
    Done done;
    Mapped oldFile(job.oldPath);
    Mapped newFile(target.path);
    // Either file changed since it was hashed: no patch rather than one its name belies.
    if (!oldFile.Map(job.oldSha256) || !newFile.Map(target.sha256))
        return done;
    const std::unique_ptr<ZSTD_CCtx, ZstdContext> context(ZSTD_createCCtx());
    if (!context)
        return done;
    int windowLog = ZSTD_cParam_getBounds(ZSTD_c_windowLog).lowerBound;
    while ((qint64(1) << windowLog) < qMax(oldFile.size, newFile.size))
        ++windowLog;
    ZSTD_CCtx_setParameter(context.get(), ZSTD_c_compressionLevel, level);
    ZSTD_CCtx_setParameter(context.get(), ZSTD_c_enableLongDistanceMatching, 1);
    ZSTD_CCtx_setParameter(context.get(), ZSTD_c_windowLog, windowLog + 1);
    ZSTD_CCtx_setParameter(context.get(), ZSTD_c_checksumFlag, 0);
    if (ZSTD_isError(ZSTD_CCtx_refPrefix(context.get(), oldFile.bytes, size_t(oldFile.size))))
        return done;
    // Room for the largest patch worth writing only: one that would not fit is not written.
    QByteArray patch(int(qMin<qint64>(MostPatchSize(newFile.size), INT_MAX - 1)),
                     Qt::Uninitialized);
    const size_t size = ZSTD_compress2(context.get(), patch.data(), size_t(patch.size()),
                                       newFile.bytes, size_t(newFile.size));
    if (ZSTD_isError(size))
        return done;
    patch.resize(int(size));
    const QString path = FileSystem::Join(QFileInfo(m_path).path(),
                                          ReleaseObjects::PatchPath(job.oldSha256, target.sha256));
    const QString why = FileSystem::WriteFileWhole(path, patch);
    if (!why.isEmpty()) {
        done.error = FileSystem::CannotWrite(path, why);
        return done;
    }
    QMutexLocker lock(&m_mutex);
    m_made.append(path);
    done.oldSha256 = job.oldSha256;
    return done;
}

QString CPatchWriter::Sync()
{
    return FileSystem::SyncWritten(m_path, m_made);
}
