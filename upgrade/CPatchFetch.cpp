#include "upgrade/CPatchFetch.h"

#include "base/FileSystem.h"
#include "net/CDownloader.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <zstd.h>

#include <memory>

#ifdef Q_OS_LINUX
#include <fcntl.h>
#endif

namespace {

// Room for a frame's header and its block headers beyond zstd's own bound.
constexpr qint64 kFrameSlack = 1024;

// Why a patch is not used, after "<path>: patch not used: ".
constexpr auto kEncoded = "it came encoded (%1)";
constexpr auto kCannotRead = "cannot read %1: %2";
constexpr auto kCannotWrite = "cannot write %1: %2";
constexpr auto kEmpty = "the patch is empty";
constexpr auto kNotFile = "the installed file is not a regular file";
constexpr auto kUndecodable = "the patch cannot be decoded: %1";
constexpr auto kWrongSize = "the patch gives %1 bytes, the file list says %2";

QString Native(const QString &path)
{
    return QDir::toNativeSeparators(path);
}

struct ZstdContext
{
    void operator()(ZSTD_DCtx *context) const { ZSTD_freeDCtx(context); }
};

// Space for every byte of the staging file before it is written through a mapping: a full
// disk must fail here with its reason, not later as a fault on a mapped page. On Windows,
// resizing the file allocates it.
QString Allocate(QFile &file, qint64 size)
{
    if (!file.resize(size))
        return file.errorString();
#ifdef Q_OS_LINUX
    const int error = ::posix_fallocate(file.handle(), 0, off_t(size));
    if (error != 0)
        return FileSystem::ReasonOfErrno(error);
#endif
    return {};
}

} // namespace

CPatchFetch::CPatchFetch(CDownloader *downloader, const File &file)
    : m_downloader(downloader), m_file(file)
{
}

CPatchFetch::~CPatchFetch()
{
    if (m_id != 0 && m_downloader != nullptr)
        m_downloader->Abort(m_id);
    if (m_patch) {
        m_patch->close();
        m_patch->remove();
    }
}

qint64 CPatchFetch::MostPatchSize(qint64 size)
{
    return qint64(ZSTD_compressBound(size_t(size))) + kFrameSlack;
}

quint64 CPatchFetch::Start()
{
    const QString why = FileSystem::MakeFolders(QFileInfo(m_file.patchPath).path());
    m_patch = std::make_unique<QFile>(m_file.patchPath);
    if (!why.isEmpty() ||
        !m_patch->open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered)) {
        m_why = QString::fromLatin1(kCannotWrite)
                    .arg(Native(m_file.patchPath), why.isEmpty() ? m_patch->errorString() : why);
        return 0;
    }
    // Bound by the listed size, whatever the server announces: a longer body fails unread.
    m_id = m_downloader->Download(m_file.url, m_patch.get(), MostPatchSize(m_file.size),
                                  CDownloader::Bound::Always);
    return m_id;
}

QString CPatchFetch::Apply(QFile *staging)
{
    m_id = 0;
    QString why;
    if (!m_downloader->Succeeded())
        why = m_downloader->ErrorString();
    else if (!m_downloader->DeliveredEncoding().isEmpty())
        // Stored as sent: a patch that came compressed is not the patch.
        why = QString::fromLatin1(kEncoded).arg(
            QString::fromLatin1(m_downloader->DeliveredEncoding()));
    else if (!m_patch->flush() || (m_patch->close(), m_patch->error() != QFileDevice::NoError))
        why =
            QString::fromLatin1(kCannotWrite).arg(Native(m_file.patchPath), m_patch->errorString());
    m_patch->close();
    if (why.isEmpty()) {
        QFile patch(m_file.patchPath);
        why = patch.open(QIODevice::ReadOnly)
                  ? Decode(staging, patch)
                  : QString::fromLatin1(kCannotRead)
                        .arg(Native(m_file.patchPath), patch.errorString());
    }
    m_patch->remove();
    m_patch.reset();
    return why;
}

QString CPatchFetch::Decode(QFile *staging, QFile &patch)
{
    const qint64 patchSize = patch.size();
    m_fetchedBytes = patchSize;
    if (patchSize <= 0)
        return QLatin1String(kEmpty);
    const uchar *patchBytes = patch.map(0, patchSize);
    if (patchBytes == nullptr)
        return QString::fromLatin1(kCannotRead).arg(Native(m_file.patchPath), patch.errorString());

    // The bytes whose digest named the patch; never a link's target.
    if (FileSystem::Inspect(m_file.installedPath).kind != FileSystem::Entry::Kind::File)
        return QLatin1String(kNotFile);
    QFile installed(FileSystem::OnDisk(m_file.installedPath));
    if (!installed.open(QIODevice::ReadOnly))
        return QString::fromLatin1(kCannotRead)
            .arg(Native(m_file.installedPath), installed.errorString());
    const qint64 installedSize = installed.size();
    const uchar *installedBytes = installedSize > 0 ? installed.map(0, installedSize) : nullptr;
    if (installedSize > 0 && installedBytes == nullptr)
        return QString::fromLatin1(kCannotRead)
            .arg(Native(m_file.installedPath), installed.errorString());

    // The output is the listed size exactly: a patch that would give more stops there.
    const QString notAllocated = Allocate(*staging, m_file.size);
    uchar *out = notAllocated.isEmpty() ? staging->map(0, m_file.size) : nullptr;
    if (out == nullptr)
        return QString::fromLatin1(kCannotWrite)
            .arg(Native(staging->fileName()),
                 notAllocated.isEmpty() ? staging->errorString() : notAllocated);

    const std::unique_ptr<ZSTD_DCtx, ZstdContext> context(ZSTD_createDCtx());
    size_t got = size_t(-1);
    if (context) {
        // Decoded in one pass into the whole output, so the window, however large the frame
        // names it, is the output itself: no buffer of that size is made.
        ZSTD_DCtx_setParameter(context.get(), ZSTD_d_windowLogMax,
                               ZSTD_dParam_getBounds(ZSTD_d_windowLogMax).upperBound);
        got = ZSTD_DCtx_refPrefix(context.get(), installedBytes, size_t(installedSize));
        if (!ZSTD_isError(got))
            got = ZSTD_decompressDCtx(context.get(), out, size_t(m_file.size), patchBytes,
                                      size_t(patchSize));
    }
    staging->unmap(out);
    if (!context)
        return QString::fromLatin1(kUndecodable).arg(QStringLiteral("out of memory"));
    if (ZSTD_isError(got))
        return QString::fromLatin1(kUndecodable).arg(QString::fromLatin1(ZSTD_getErrorName(got)));
    if (qint64(got) != m_file.size)
        return QString::fromLatin1(kWrongSize).arg(qint64(got)).arg(m_file.size);
    return {};
}
