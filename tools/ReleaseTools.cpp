#include "tools/ReleaseTools.h"

#include "upgrade/FileList.h"
#include "upgrade/Log.h"
#include "upgrade/Sha256.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSaveFile>
#include <QtConcurrent>

#include <algorithm>
#include <vector>

#ifdef Q_OS_LINUX
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace ReleaseTools {

namespace {

constexpr auto kNameFilter = "*.*";
// Lines are gathered and written in chunks of this size.
constexpr int kChunkSize = 64 * 1024;
constexpr int kChunkSlack = 4 * 1024;
constexpr auto kFilesFoundLog = "Files found: %1";
constexpr auto kCannotWrite = "Cannot write %1: %2";
constexpr auto kCannotRead = "Cannot read %1: %2";
constexpr auto kReadOnly = "the file is read-only";

constexpr auto kIssSource = "Source: \"";
constexpr auto kIssDestDir = "\"; DestDir: \"{app}";
constexpr auto kIssFlags = "\"; Flags: ignoreversion\r\n";

QString WithSlashes(const QString &path)
{
    return QString(path).replace(QLatin1Char('\\'), QLatin1Char('/'));
}

#ifdef Q_OS_LINUX

// The folder as QDir keeps it: one trailing "/" dropped, "." for an empty text.
QString DirPath(const QString &folder)
{
    QString path = WithSlashes(folder);
    if (path.isEmpty())
        return QStringLiteral(".");
    if (path.size() > 1 && path.endsWith(QLatin1Char('/')))
        path.chop(1);
    return path;
}

// Lists what QDir lists with Files | NoSymLinks | AllDirs | NoDotAndDotDot, sorted by name
// ignoring case, but asks for each entry relative to its open folder: QDir looks up every
// full path again, which made listing a large release much slower than find.
class TreeWalker
{
public:
    explicit TreeWalker(const QString &nameFilter)
        : m_nameFilter(QRegularExpression::wildcardToRegularExpression(nameFilter),
                       QRegularExpression::CaseInsensitiveOption)
    {
    }

    void List(const QString &dirPath, QVector<ListedFile> &out) const
    {
        const QString prefix =
            dirPath.endsWith(QLatin1Char('/')) ? dirPath : dirPath + QLatin1Char('/');
        Walk(QFile::encodeName(prefix), prefix, out);
    }

private:
    struct Entry
    {
        QString name;
        QString sortKey;
        QByteArray nativeName;
        bool isDir = false;
        bool walk = false; // a folder that may be read
        qint64 size = 0;
    };

    void Walk(const QByteArray &nativePrefix, const QString &prefix, QVector<ListedFile> &out) const
    {
        std::vector<Entry> entries = ReadFolder(nativePrefix);
        for (const Entry &entry : entries) {
            const QString path = prefix + entry.name;
            if (entry.walk)
                Walk(nativePrefix + entry.nativeName + '/', path + QLatin1Char('/'), out);
            else
                out.append({path, entry.size});
        }
    }

    // The listed entries of one folder, sorted; the folder is closed again before any
    // sub-folder is opened, so deep trees need one descriptor only.
    std::vector<Entry> ReadFolder(const QByteArray &nativePath) const
    {
        std::vector<Entry> entries;
        const int fd = ::open(nativePath.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0)
            return entries;
        DIR *dir = ::fdopendir(fd);
        if (!dir) {
            ::close(fd);
            return entries;
        }
        while (const dirent *item = ::readdir(dir)) {
            // Hidden entries begin with a dot, and so do "." and "..".
            if (item->d_name[0] == '.')
                continue;
            unsigned char type = item->d_type;
            if (type == DT_UNKNOWN)
                type = TypeOf(fd, item->d_name);
            if (type != DT_DIR && type != DT_REG)
                continue; // links, devices, pipes and sockets
            Entry entry;
            entry.name = QFile::decodeName(item->d_name);
            // A name that does not decode cleanly names no file the list could point at.
            if (QFile::encodeName(entry.name) != item->d_name)
                continue;
            entry.isDir = type == DT_DIR;
            if (!entry.isDir && !m_nameFilter.match(entry.name).hasMatch())
                continue;
            entry.nativeName = QByteArray(item->d_name);
            entry.sortKey = entry.name.toLower();
            entries.push_back(std::move(entry));
        }
        for (Entry &entry : entries) {
            const char *name = entry.nativeName.constData();
            entry.walk = entry.isDir && ::faccessat(fd, name, R_OK, 0) == 0;
            struct stat status;
            if (!entry.walk && ::fstatat(fd, name, &status, 0) == 0)
                entry.size = status.st_size;
        }
        ::closedir(dir);

        std::sort(entries.begin(), entries.end(), [](const Entry &a, const Entry &b) {
            const int byKey = a.sortKey.compare(b.sortKey);
            // Names equal but for letter case: any order is QDir's; this one does not change.
            return byKey != 0 ? byKey < 0 : a.name < b.name;
        });
        return entries;
    }

    static unsigned char TypeOf(int dirFd, const char *name)
    {
        struct stat status;
        if (::fstatat(dirFd, name, &status, AT_SYMLINK_NOFOLLOW) != 0)
            return DT_UNKNOWN;
        if (S_ISDIR(status.st_mode))
            return DT_DIR;
        return S_ISREG(status.st_mode) ? DT_REG : DT_UNKNOWN;
    }

    QRegularExpression m_nameFilter;
};

void ListInto(const QString &folder, const QString &nameFilter, QVector<ListedFile> &out)
{
    TreeWalker(nameFilter).List(DirPath(folder), out);
}

#else

// Hidden entries, links and devices stay out; folders are always walked, whatever their name.
constexpr QDir::Filters kListFilter =
    QDir::Files | QDir::NoSymLinks | QDir::AllDirs | QDir::NoDotAndDotDot;

void ListDir(const QString &dirPath, const QStringList &nameFilters, QVector<ListedFile> &out)
{
    QDir dir(dirPath); // keeps its default sorting: by name, ignoring case
    dir.setFilter(kListFilter);
    const QFileInfoList entries = dir.entryInfoList(nameFilters);
    for (const QFileInfo &entry : entries) {
        if (entry.isDir() && entry.isReadable())
            ListDir(entry.filePath(), nameFilters, out);
        else
            out.append({entry.filePath(), entry.size()});
    }
}

void ListInto(const QString &folder, const QString &nameFilter, QVector<ListedFile> &out)
{
    ListDir(WithSlashes(folder), QStringList(nameFilter), out);
}

#endif

// Same outcome as walking the list once and moving every match to the front, without moving
// the whole list for every match when the folder itself carries a sibling's name.
template <typename List, typename PathOf> List SiblingsFirst(const List &entries, PathOf pathOf)
{
    std::vector<int> siblings;
    for (int i = 0; i < entries.size(); ++i) {
        if (FileList::NamesSiblingProgram(pathOf(entries.at(i))))
            siblings.push_back(i);
    }
    if (siblings.empty())
        return entries;
    List result;
    result.reserve(entries.size());
    for (auto it = siblings.crbegin(); it != siblings.crend(); ++it)
        result.append(entries.at(*it));
    auto next = siblings.cbegin();
    for (int i = 0; i < entries.size(); ++i) {
        if (next != siblings.cend() && *next == i)
            ++next;
        else
            result.append(entries.at(i));
    }
    return result;
}

QString CutBase(const QString &entry, const QString &base)
{
    QString relative = entry.startsWith(base, Qt::CaseSensitive) ? entry.mid(base.size()) : entry;
    if (relative.startsWith(QLatin1Char('/')))
        relative.remove(0, 1);
    return relative;
}

WriteResult Failed(const QString &error)
{
    WriteResult result;
    result.ok = false;
    result.error = error;
    return result;
}

// A save file, so that a failed run leaves an older output as it was, never half written.
WriteResult OpenOutput(QSaveFile &file)
{
    const QFileInfo existing(file.fileName());
    if (existing.exists() && !existing.isDir() && !existing.isWritable())
        return Failed(CannotWrite(file.fileName(), QLatin1String(kReadOnly)));
    if (!file.open(QIODevice::WriteOnly))
        return Failed(CannotWrite(file.fileName(), file.errorString()));
    return {};
}

WriteResult Commit(QSaveFile &file, int count)
{
    if (!file.commit())
        return Failed(CannotWrite(file.fileName(), file.errorString()));
    Log::Quoted(nullptr, QString::fromLatin1(kFilesFoundLog).arg(count));
    return {};
}

CSha256::FileDigest DigestOf(const ListedFile &file)
{
    return CSha256::OfFile(file.path);
}

// Writes what is gathered and keeps the digest of everything written.
void WriteChunk(QSaveFile &output, CSha256 &written, QByteArray &chunk)
{
    output.write(chunk);
    written.Add(chunk);
    chunk.resize(0); // keeps the reserved room
}

} // namespace

QString CannotWrite(const QString &path, const QString &reason)
{
    return QString::fromLatin1(kCannotWrite)
        .arg(QDir::toNativeSeparators(QFileInfo(path).absoluteFilePath()), reason);
}

QVector<ListedFile> ListFilesWithSizes(const QString &folder, const QString &nameFilter)
{
    QVector<ListedFile> files;
    ListInto(folder, nameFilter, files);
    return files;
}

QStringList ListFiles(const QString &folder, const QString &nameFilter)
{
    const QVector<ListedFile> files = ListFilesWithSizes(folder, nameFilter);
    QStringList paths;
    paths.reserve(files.size());
    for (const ListedFile &file : files)
        paths.append(file.path);
    return paths;
}

QStringList SiblingProgramsFirst(const QStringList &entries)
{
    return SiblingsFirst(entries, [](const QString &path) -> const QString & { return path; });
}

QString RelativePath(const QString &entry, const QString &folder)
{
    return CutBase(entry, WithSlashes(folder));
}

QString IssDestination(const QString &entry, const QString &currentDir)
{
    QString relative = CutBase(entry, currentDir);
    // A folder outside the current directory keeps its path below {app}, without the drive or
    // share it is on: "C:/rel/data/x.dll" and "//host/share/rel/data/x.dll" go to "\rel\data".
    if (relative.size() >= 2 && relative.at(1) == QLatin1Char(':') && relative.at(0).isLetter()) {
        relative.remove(0, 2);
    } else if (entry.startsWith(QLatin1String("//")) && relative == entry.mid(1)) {
        const int host = relative.indexOf(QLatin1Char('/'), 1);
        const int share = host < 0 ? -1 : relative.indexOf(QLatin1Char('/'), host + 1);
        relative = share < 0 ? QString() : relative.mid(share);
    }
    while (relative.startsWith(QLatin1Char('/')))
        relative.remove(0, 1);
    const int lastSlash = relative.lastIndexOf(QLatin1Char('/'));
    if (lastSlash < 0)
        return {};
    // "data/levels/one.map" goes to "\data\levels".
    QString destination = QLatin1Char('/') + relative.left(lastSlash);
    return destination.replace(QLatin1Char('/'), QLatin1Char('\\'));
}

WriteResult WriteListFile(const QString &folder, const QString &outputPath, bool sha256)
{
    const QVector<ListedFile> files =
        SiblingsFirst(ListFilesWithSizes(folder, QLatin1String(kNameFilter)),
                      [](const ListedFile &file) -> const QString & { return file.path; });

    QSaveFile output(outputPath);
    WriteResult opened = OpenOutput(output);
    if (!opened.ok)
        return opened;

    QByteArray chunk;
    chunk.reserve(kChunkSize + kChunkSlack);
    chunk += FileList::HeaderLine();
    // Reading and hashing a large release is the slow part: it runs on every core.
    QVector<CSha256::FileDigest> digests;
    if (sha256) {
        digests = QtConcurrent::blockingMapped<QVector<CSha256::FileDigest>>(files, DigestOf);
    }

    CSha256 written;
    const QString base = WithSlashes(folder);
    for (int i = 0; i < files.size(); ++i) {
        const ListedFile &file = files.at(i);
        QString text;
        if (sha256) {
            // The size is that of the bytes hashed, so that the entry holds together even
            // when the file changed since it was listed.
            const CSha256::FileDigest &digest = digests.at(i);
            if (digest.digest.isEmpty()) {
                output.cancelWriting();
                return Failed(QString::fromLatin1(kCannotRead)
                                  .arg(QDir::toNativeSeparators(file.path), digest.error));
            }
            text = FileList::EntryText(CutBase(file.path, base), digest.size,
                                       CSha256::ToHex(digest.digest));
        } else {
            text = FileList::EntryText(CutBase(file.path, base), file.size);
        }
        FileList::AppendEntryLine(chunk, text);
        Log::Quoted(nullptr, text);
        if (chunk.size() >= kChunkSize)
            WriteChunk(output, written, chunk);
    }
    WriteChunk(output, written, chunk);
    WriteResult result = Commit(output, files.size());
    if (result.ok)
        result.sha256 = written.Result();
    return result;
}

WriteResult WriteIssFile(const QString &folder, const QString &outputPath)
{
    const QStringList entries = ListFiles(folder, QLatin1String(kNameFilter));

    QSaveFile output(outputPath);
    WriteResult opened = OpenOutput(output);
    if (!opened.ok)
        return opened;

    for (const QString &entry : entries) {
        // The destination is taken relative to wherever the process stands at this entry.
        const QString destination = IssDestination(entry, QDir::currentPath());
        QByteArray line(kIssSource);
        line += entry.toUtf8();
        line += kIssDestDir;
        line += destination.toUtf8();
        line += kIssFlags;
        output.write(line);
        Log::Quoted(nullptr, entry);
    }
    return Commit(output, entries.size());
}

} // namespace ReleaseTools
