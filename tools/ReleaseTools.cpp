#include "tools/ReleaseTools.h"

#include "base/FileSystem.h"
#include "base/Log.h"
#include "base/OutputFile.h"
#include "listformat/ChunkMap.h"
#include "listformat/FileList.h"
#include "listformat/ListPointer.h"
#include "listformat/ReleaseObjects.h"
#include "tools/CCompressedFolder.h"
#include "tools/CMapFolder.h"
#include "tools/CPatchWriter.h"
#include "tools/EtagCollisions.h"
#include "tools/ListPatches.h"
#include "trust/Ed25519Key.h"
#include "trust/Sha256.h"
#include "trust/SignatureFile.h"
#include "trust/TrustedKeys.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QtConcurrent>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <numeric>
#include <optional>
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
constexpr auto kAllNames = "*";
constexpr auto kThisFolder = ".";
constexpr auto kParentFolder = "..";
// Lines are gathered and written in chunks of this size.
constexpr int kChunkSize = 64 * 1024;
constexpr int kChunkSlack = 4 * 1024;
constexpr auto kFilesFoundLog = "Files found: ";
constexpr auto kCannotRead = "Cannot read ";
constexpr auto kCannotList = "Cannot list ";
constexpr auto kNotAFolder = "it is not a folder";
constexpr auto kFolderUnreadable = "the folder cannot be read";
constexpr auto kIssQuote = "the name holds a double quote, which an installer line cannot carry";
constexpr auto kIssControl = "the name holds the control character ";
constexpr auto kNotUtf8 = "the name is not valid UTF-8";
constexpr QChar kLineBreak = QLatin1Char('\n');
constexpr auto kLeftOut = "Left out %1: %2";
constexpr auto kLeftOutCount = "Files left out: %1";
constexpr auto kWhyNoDot = "its name has no \".\" (--all-files lists it)";
constexpr auto kWhyHidden = "it is hidden";
constexpr auto kWhyLink = "it is a link";
constexpr auto kWhySpecial = "it is neither a file nor a folder";
constexpr auto kNoKeys = "the installations would trust no key from it: %1";
#ifdef Q_OS_WIN
constexpr Qt::CaseSensitivity kFileNameCase = Qt::CaseInsensitive;
#else
constexpr Qt::CaseSensitivity kFileNameCase = Qt::CaseSensitive;
#endif

constexpr auto kIssSource = "Source: \"";
constexpr auto kIssDestDir = "\"; DestDir: \"{app}";
constexpr auto kIssFlags = "\"; Flags: ignoreversion\r\n";

QString WithSlashes(const QString &path)
{
    return QString(path).replace(QLatin1Char('\\'), QLatin1Char('/'));
}

#ifdef Q_OS_LINUX

// Lists what QDir lists with Files | NoSymLinks | AllDirs | NoDotAndDotDot, sorted by name
// ignoring case, but asks for each entry relative to its open folder: QDir looks up every
// full path again, which made listing a large release much slower than find.
class TreeWalker
{
public:
    TreeWalker(const QString &nameFilter, bool programsToo)
        : m_nameFilter(QRegularExpression::wildcardToRegularExpression(nameFilter),
                       QRegularExpression::CaseInsensitiveOption),
          m_programsToo(programsToo)
    {
    }

    void List(const QString &dirPath, QVector<ListedFile> &out, QStringList *undecodable,
              QVector<LeftOut> *leftOut) const
    {
        const QString prefix =
            dirPath.endsWith(QLatin1Char('/')) ? dirPath : dirPath + QLatin1Char('/');
        m_leftOut = leftOut;
        Walk(QFile::encodeName(prefix), prefix, out, undecodable);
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
        bool executable = false;
        QString unreadable; // why a folder may not be read
        std::optional<LeftOut::Why> leftOut;
    };

    void Walk(const QByteArray &nativePrefix, const QString &prefix, QVector<ListedFile> &out,
              QStringList *undecodable) const
    {
        std::vector<Entry> entries = ReadFolder(nativePrefix, prefix, undecodable);
        for (const Entry &entry : entries) {
            const QString path = prefix + entry.name;
            if (entry.leftOut)
                m_leftOut->append({path, *entry.leftOut});
            else if (entry.walk)
                Walk(nativePrefix + entry.nativeName + '/', path + QLatin1Char('/'), out,
                     undecodable);
            else
                out.append({path, entry.size, entry.unreadable, entry.executable});
        }
    }

    // The listed entries of one folder, sorted; the folder is closed again before any
    // sub-folder is opened, so deep trees need one descriptor only.
    std::vector<Entry> ReadFolder(const QByteArray &nativePath, const QString &prefix,
                                  QStringList *undecodable) const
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
            const char *name = item->d_name;
            if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
                continue;
            std::optional<LeftOut::Why> why;
            unsigned char type = item->d_type;
            // Hidden entries begin with a dot.
            if (name[0] == '.') {
                if (!m_leftOut)
                    continue;
                why = LeftOut::Why::Hidden;
            } else {
                if (type == DT_UNKNOWN)
                    type = TypeOf(fd, name);
                if (type == DT_UNKNOWN)
                    continue; // gone meanwhile
                if (type == DT_LNK)
                    why = LeftOut::Why::Link;
                else if (type != DT_DIR && type != DT_REG)
                    why = LeftOut::Why::Special; // devices, pipes and sockets
                if (why && !m_leftOut)
                    continue;
            }
            Entry entry;
            entry.name = QFile::decodeName(name);
            // A name that does not decode cleanly names no file the list could point at.
            if (QFile::encodeName(entry.name) != name) {
                if (why)
                    entry.name = Log::PrintableBytes(QByteArray(name));
                else if (undecodable)
                    undecodable->append(prefix + Log::PrintableBytes(QByteArray(name)));
                if (!why)
                    continue;
            }
            entry.isDir = !why && type == DT_DIR;
            if (!why && !entry.isDir && !m_nameFilter.match(entry.name).hasMatch() &&
                !(m_programsToo && IsProgram(fd, name))) {
                if (!m_leftOut)
                    continue;
                why = LeftOut::Why::NameFilter;
            }
            entry.leftOut = why;
            entry.nativeName = QByteArray(name);
            entry.sortKey = entry.name.toLower();
            entries.push_back(std::move(entry));
        }
        for (Entry &entry : entries) {
            if (entry.leftOut)
                continue;
            const char *name = entry.nativeName.constData();
            entry.walk = entry.isDir && ::faccessat(fd, name, R_OK, 0) == 0;
            if (entry.isDir && !entry.walk)
                entry.unreadable = FileSystem::ReasonOfErrno(errno);
            struct stat status;
            if (!entry.walk && ::fstatat(fd, name, &status, 0) == 0) {
                entry.size = status.st_size;
                entry.executable = S_ISREG(status.st_mode) && (status.st_mode & S_IXUSR) != 0;
            }
        }
        ::closedir(dir);

        std::sort(entries.begin(), entries.end(), [](const Entry &a, const Entry &b) {
            const int byKey = a.sortKey.compare(b.sortKey);
            // Names equal but for letter case: any order is QDir's; this one does not change.
            return byKey != 0 ? byKey < 0 : a.name < b.name;
        });
        return entries;
    }

    // DT_UNKNOWN when the entry is gone; DT_FIFO stands for every kind of special file.
    static unsigned char TypeOf(int dirFd, const char *name)
    {
        struct stat status;
        if (::fstatat(dirFd, name, &status, AT_SYMLINK_NOFOLLOW) != 0)
            return DT_UNKNOWN;
        if (S_ISDIR(status.st_mode))
            return DT_DIR;
        if (S_ISLNK(status.st_mode))
            return DT_LNK;
        return S_ISREG(status.st_mode) ? DT_REG : DT_FIFO;
    }

    // A regular file its owner may run.
    static bool IsProgram(int dirFd, const char *name)
    {
        struct stat status;
        return ::fstatat(dirFd, name, &status, 0) == 0 && S_ISREG(status.st_mode) &&
               (status.st_mode & S_IXUSR) != 0;
    }

    QRegularExpression m_nameFilter;
    bool m_programsToo = false;
    mutable QVector<LeftOut> *m_leftOut = nullptr; // where passed-over entries go, if anywhere
};

// folder: in canonical form, as every listing's entries begin with it.
void ListInto(const QString &folder, const QString &nameFilter, QVector<ListedFile> &out,
              QStringList *undecodable, QVector<LeftOut> *leftOut, bool programsToo = false)
{
    TreeWalker(nameFilter, programsToo).List(folder, out, undecodable, leftOut);
}

// Empty when the folder can be listed, else the system's reason.
QString WhyUnreadable(const QString &folder)
{
    const int fd =
        ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOTDIR ? QLatin1String(kNotAFolder) : FileSystem::ReasonOfErrno(errno);
    ::close(fd);
    return {};
}

#else

// Hidden entries, links and devices stay out; folders are always walked, whatever their name.
constexpr QDir::Filters kListFilter =
    QDir::Files | QDir::NoSymLinks | QDir::AllDirs | QDir::NoDotAndDotDot;

// Why an entry that the listing's filters passed over was left out.
LeftOut::Why WhyLeftOut(const QFileInfo &entry, const QRegularExpression &nameFilter)
{
    if (entry.isHidden())
        return LeftOut::Why::Hidden;
    if (entry.isSymLink())
        return LeftOut::Why::Link;
    if (entry.isFile() && !nameFilter.match(entry.fileName()).hasMatch())
        return LeftOut::Why::NameFilter;
    return LeftOut::Why::Special;
}

void ListDir(const QString &dirPath, const QStringList &nameFilters, QVector<ListedFile> &out,
             QVector<LeftOut> *leftOut)
{
    QDir dir(dirPath); // keeps its default sorting: by name, ignoring case
    dir.setFilter(kListFilter);
    const QFileInfoList entries = dir.entryInfoList(nameFilters);
    QFileInfoList everything;
    if (leftOut) {
        // Sorted alike, so the passed-over entries take their place among the listed ones.
        dir.setFilter(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
        everything = dir.entryInfoList();
    }
    const QRegularExpression nameFilter(
        QRegularExpression::wildcardToRegularExpression(nameFilters.value(0)),
        QRegularExpression::CaseInsensitiveOption);
    auto next = everything.cbegin();
    for (const QFileInfo &entry : entries) {
        for (; next != everything.cend() && next->filePath() != entry.filePath(); ++next)
            leftOut->append({next->filePath(), WhyLeftOut(*next, nameFilter)});
        if (next != everything.cend())
            ++next;
        if (entry.isDir() && entry.isReadable())
            ListDir(entry.filePath(), nameFilters, out, leftOut);
        else
            out.append({entry.filePath(), entry.size(),
                        entry.isDir() ? QLatin1String(kFolderUnreadable) : QString()});
    }
    for (; next != everything.cend(); ++next)
        leftOut->append({next->filePath(), WhyLeftOut(*next, nameFilter)});
}

// File names are UTF-16 here: every name decodes.
void ListInto(const QString &folder, const QString &nameFilter, QVector<ListedFile> &out,
              QStringList *, QVector<LeftOut> *leftOut, bool = false)
{
    ListDir(folder, QStringList(nameFilter), out, leftOut);
}

QString WhyUnreadable(const QString &folder)
{
    const QFileInfo info(folder);
    if (!info.exists())
        return FileSystem::ReasonOfErrno(ENOENT);
    if (!info.isDir())
        return QLatin1String(kNotAFolder);
    if (!info.isReadable())
        return QLatin1String(kFolderUnreadable);
    return {};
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

// A path as the user reads it; a name's control characters must not break the line.
QString Shown(const QString &path)
{
    return Log::Printable(QDir::toNativeSeparators(path));
}

// "Cannot list <path>: <why>" for every file that a reader would not take back as written,
// LF between the lines; empty when there is none. The folder's own path plays no part.
template <typename WhyNot>
QString RefusedNames(const Release &release, const QString &folder, WhyNot whyNot)
{
    QStringList lines;
    const QString &base = folder;
    for (const ListedFile &file : release.files) {
        // A folder whose files cannot be listed would be published as a file.
        if (!file.unreadable.isEmpty()) {
            lines << QLatin1String(kCannotRead) + Shown(file.path) + QLatin1String(": ") +
                         file.unreadable;
            continue;
        }
        const QString why = whyNot(CutBase(file.path, base));
        if (!why.isEmpty())
            lines << QLatin1String(kCannotList) + Shown(file.path) + QLatin1String(": ") + why;
    }
    for (const QString &path : release.undecodable)
        lines << QLatin1String(kCannotList) + Shown(path) + QLatin1String(": ") +
                     QLatin1String(kNotUtf8);
    return lines.join(kLineBreak);
}

// What an installer line cannot carry: it ends at a line break, and its path at a double quote.
QString WhyNotInIss(const QString &relativePath)
{
    for (const QChar c : relativePath) {
        if (Log::IsControl(c))
            return QLatin1String(kIssControl) + Log::Printable(QString(c));
        if (c == QLatin1Char('"'))
            return QLatin1String(kIssQuote);
    }
    return {};
}

QString WhyText(LeftOut::Why why)
{
    switch (why) {
    case LeftOut::Why::NameFilter:
        return QLatin1String(kWhyNoDot);
    case LeftOut::Why::Hidden:
        return QLatin1String(kWhyHidden);
    case LeftOut::Why::Link:
        return QLatin1String(kWhyLink);
    case LeftOut::Why::Special:
        break;
    }
    return QLatin1String(kWhySpecial);
}

// One line per entry passed over, then their count: a Linux program has no "." in its name,
// and a release without it must not pass unnoticed.
QStringList ReportLeftOut(const QVector<LeftOut> &leftOut)
{
    QStringList lines;
    for (const LeftOut &entry : leftOut)
        lines << QString::fromLatin1(kLeftOut).arg(Shown(entry.path), WhyText(entry.why));
    for (const QString &line : qAsConst(lines))
        Log::Line(line);
    if (!lines.isEmpty())
        Log::Line(QString::fromLatin1(kLeftOutCount).arg(lines.size()));
    return lines;
}

// Puts the output (and its companion, as a pair) in place, then reports.
WriteResult Commit(COutputFile &output, COutputFile *companion, int count,
                   const QVector<LeftOut> &leftOut, const QStringList &warnings = QStringList())
{
    if (companion) {
        const QString error = COutputFile::CommitPair(output, *companion);
        if (!error.isEmpty())
            return Failed(error);
    } else if (!output.Commit()) {
        return Failed(output.Error());
    }
    Log::Quoted(nullptr, QLatin1String(kFilesFoundLog) + QString::number(count));
    WriteResult result;
    result.leftOut = ReportLeftOut(leftOut);
    for (const QString &line : warnings)
        Log::Line(line);
    result.warnings = warnings;
    return result;
}

Release ListForWriter(const QString &folder, const QString &outputPath, const WriteOptions &options)
{
    Release release = ListRelease(folder, QLatin1String(options.allFiles ? kAllNames : kNameFilter),
                                  !options.allFiles);
    release.files = WithoutOutput(release.files, outputPath);
    // The maps, patches and compressed forms that the list writer itself made are no news to
    // the publisher.
    const QString &base = folder;
    release.leftOut.erase(
        std::remove_if(release.leftOut.begin(), release.leftOut.end(),
                       [&](const LeftOut &entry) {
                           const QString relative = CutBase(entry.path, base);
                           return entry.why == LeftOut::Why::Hidden &&
                                  (relative == QLatin1String(ChunkMap::kFolder) ||
                                   relative == QLatin1String(ReleaseObjects::kPatchFolder) ||
                                   relative == QLatin1String(ReleaseObjects::kCompressedFolder));
                       }),
        release.leftOut.end());
    // The one hidden file a release carries: the application's keys, at the top, a plain file.
    const QString keys = FileSystem::Join(folder, QLatin1String(TrustedKeys::kInstallationFile));
    const FileSystem::Entry keysEntry = FileSystem::Inspect(keys);
    const auto isKeys = [&](const QString &path) {
        return TrustedKeys::IsInstallationFile(CutBase(path, base));
    };
    if (keysEntry.kind == FileSystem::Entry::Kind::File &&
        std::none_of(release.files.cbegin(), release.files.cend(),
                     [&](const ListedFile &file) { return isKeys(file.path); })) {
        release.leftOut.erase(
            std::remove_if(release.leftOut.begin(), release.leftOut.end(),
                           [&](const LeftOut &entry) { return isKeys(entry.path); }),
            release.leftOut.end());
        release.files.prepend({keys, keysEntry.size, QString()});
    }
    // Installed, it is all the installations trust from then on: one that holds no key would
    // stop every later upgrade.
    for (ListedFile &file : release.files) {
        if (!isKeys(file.path) || !file.unreadable.isEmpty())
            continue;
        QByteArray bytes;
        QString why = FileSystem::ReadRegularFile(file.path, TrustedKeys::kMaxFileBytes, &bytes);
        if (why.isEmpty() && CEd25519Key::PublicKeysFromPem(bytes, &why).empty())
            why = QString::fromLatin1(kNoKeys).arg(why);
        file.unreadable = why;
    }
    return release;
}

} // namespace

QString CanonicalFolder(const QString &folder)
{
    const QString path = WithSlashes(folder);
    const QChar slash = QLatin1Char('/');
    QString root;
    int start = 0;
#ifdef Q_OS_WIN
    const int hostEnd = path.indexOf(slash, 2);
    const QString host = path.mid(2, hostEnd < 0 ? -1 : hostEnd - 2);
    if (path.startsWith(QLatin1String("//")) && !host.isEmpty() &&
        host != QLatin1String(kThisFolder) && host != QLatin1String(kParentFolder)) {
        // A share's host is part of the root: no ".." takes it away.
        root = QStringLiteral("//") + host + slash;
        start = 2 + host.size();
    } else if (path.size() >= 2 && path.at(1) == QLatin1Char(':') && path.at(0).isLetter()) {
        root = path.left(2); // a drive
        start = 2;
    }
#endif
    if (!root.endsWith(slash) && start < path.size() && path.at(start) == slash)
        root += slash;
    const bool absolute = root.endsWith(slash);
    QStringList parts;
    const QVector<QStringRef> given = path.midRef(start).split(slash, Qt::SkipEmptyParts);
    for (const QStringRef &part : given) {
        if (part == QLatin1String(kThisFolder))
            continue;
        if (part == QLatin1String(kParentFolder)) {
            if (!parts.isEmpty() && parts.constLast() != QLatin1String(kParentFolder))
                parts.removeLast();
            else if (!absolute)
                parts.append(part.toString()); // above where the text begins: kept
            continue;                          // above the root: the root itself
        }
        parts.append(part.toString());
    }
    QString canonical = root + parts.join(slash);
    if (parts.isEmpty() && root.startsWith(QLatin1String("//")))
        canonical.chop(1); // a share's host alone: "//host"
    return canonical.isEmpty() ? QLatin1String(kThisFolder) : canonical;
}

QVector<ListedFile> ListFilesWithSizes(const QString &folderText, const QString &nameFilter)
{
    QVector<ListedFile> files;
    ListInto(CanonicalFolder(folderText), nameFilter, files, nullptr, nullptr);
    return files;
}

Release ListRelease(const QString &folderText, const QString &nameFilter, bool programsToo)
{
    const QString folder = CanonicalFolder(folderText);
    Release release;
    const QString why = WhyUnreadable(folder);
    if (!why.isEmpty()) {
        const QString shown = QFileInfo(FileSystem::OnDisk(folder)).absoluteFilePath();
        release.unreadable = QLatin1String(kCannotRead) + Shown(shown) + QLatin1String(": ") + why;
        return release;
    }
    ListInto(folder, nameFilter, release.files, &release.undecodable, &release.leftOut,
             programsToo);
    return release;
}

QVector<ListedFile> WithoutOutput(const QVector<ListedFile> &files, const QString &outputPath)
{
    const QFileInfo output(FileSystem::OnDisk(outputPath));
    const QString folder = output.absoluteDir().canonicalPath();
    if (folder.isEmpty())
        return files; // no folder, so no older output either
    const QString names[] = {output.fileName(),
                             output.fileName() + QLatin1String(SignatureFile::kFileSuffix),
                             output.fileName() + QLatin1String(ListPointer::kFileSuffix)};
    QVector<ListedFile> kept;
    kept.reserve(files.size());
    for (const ListedFile &file : files) {
        const QString name = file.path.mid(file.path.lastIndexOf(QLatin1Char('/')) + 1);
        // The cheap test first: a large release holds few files of that name.
        const bool sameName =
            std::any_of(std::begin(names), std::end(names),
                        [&](const QString &own) { return name.compare(own, kFileNameCase) == 0; });
        if (sameName && QFileInfo(FileSystem::OnDisk(file.path))
                                .absoluteDir()
                                .canonicalPath()
                                .compare(folder, kFileNameCase) == 0)
            continue;
        kept.append(file);
    }
    return kept;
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
    return CutBase(entry, CanonicalFolder(folder));
}

QString IssDestination(const QString &entryText, const QString &currentDir)
{
    // A relative entry is where it lies from the current directory: "./x.dll" is in it, and
    // "../rel/x.dll" outside it unless that is the current directory itself.
    const bool drive =
        entryText.size() >= 2 && entryText.at(1) == QLatin1Char(':') && entryText.at(0).isLetter();
    const QString entry = entryText.startsWith(QLatin1Char('/')) || drive
                              ? entryText
                              : CanonicalFolder(currentDir + QLatin1Char('/') + entryText);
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

WriteResult WriteListFile(const QString &folderText, const QString &outputPath, bool sha256,
                          const WriteOptions &options, const Companion *companion)
{
    // Every path is cut by the same text the listing began with, however the folder was spelt.
    const QString folder = CanonicalFolder(folderText);
    const Release release = ListForWriter(folder, outputPath, options);
    if (!release.unreadable.isEmpty())
        return Failed(release.unreadable);
    const QString refused = RefusedNames(release, folder, FileList::WhyNotListable);
    if (!refused.isEmpty())
        return Failed(refused);
    const QVector<ListedFile> files = SiblingsFirst(
        release.files, [](const ListedFile &file) -> const QString & { return file.path; });

    // The older releases are read before the long part: one the publisher named but that
    // cannot be read fails the list.
    CPatchWriter patches(folder, options.previous);
    if (sha256 && !options.previous.isEmpty()) {
        const QString why = patches.ReadPrevious();
        if (!why.isEmpty())
            return Failed(why);
    }

    COutputFile output(outputPath);
    if (!output.Open())
        return Failed(output.Error());
    // Opened now, before the long part: neither is replaced unless both can be.
    std::unique_ptr<COutputFile> beside;
    if (companion) {
        beside = std::make_unique<COutputFile>(companion->path);
        if (!beside->Open()) {
            output.Cancel();
            return Failed(beside->Error());
        }
    }
    // The list's patches from the older releases' lists, and the pointer that names them; it
    // is opened now too, so that a pointer that cannot be written fails before the long part.
    const QString pointerPath = outputPath + QLatin1String(ListPointer::kFileSuffix);
    const bool listPatches = sha256 && !options.previous.isEmpty();
    std::unique_ptr<COutputFile> pointer;
    if (listPatches) {
        pointer = std::make_unique<COutputFile>(pointerPath);
        if (!pointer->Open()) {
            output.Cancel();
            if (beside)
                beside->Cancel();
            return Failed(pointer->Error());
        }
    }
    QByteArray whole; // the list's bytes, for its patches

    QByteArray chunk;
    chunk.reserve(kChunkSize + kChunkSlack);
    chunk += FileList::HeaderLine(options.releaseVersion);
    // Reading and hashing a large release is the slow part: it runs on every core. Each large
    // file's chunk map is made in the same read, and each file's compressed form right after.
    QVector<CMapFolder::Digested> digests;
    CMapFolder maps(folder);
    const qint64 releaseBytes =
        std::accumulate(files.cbegin(), files.cend(), qint64(0),
                        [](qint64 sum, const ListedFile &file) { return sum + file.size; });
    CCompressedFolder forms(folder, releaseBytes);
    if (sha256) {
        const std::function<CMapFolder::Digested(const ListedFile &)> digest =
            [&maps, &forms](const ListedFile &file) {
                CMapFolder::Digested digested = maps.Digest(file.path, file.size);
                if (digested.error.isEmpty()) {
                    const CCompressedFolder::Written form =
                        forms.Write(file.path, digested.sha256, digested.size, digested.groupBytes);
                    digested.error = form.error;
                    digested.compressed = form.marked;
                }
                // Nothing of OpenSSL's outlives the item on the pool's thread.
                CSha256::EndThread();
                return digested;
            };
        digests = QtConcurrent::blockingMapped<QVector<CMapFolder::Digested>>(files, digest);
    }
    // The patches from the older releases' files of the same paths, once every file is hashed.
    QVector<QStringList> patchSources(files.size());
    const bool allHashed =
        std::all_of(digests.cbegin(), digests.cend(),
                    [](const CMapFolder::Digested &digest) { return digest.error.isEmpty(); });
    if (sha256 && !options.previous.isEmpty() && allHashed) {
        QVector<CPatchWriter::Target> targets;
        targets.reserve(files.size());
        for (int i = 0; i < files.size(); ++i) {
            const CMapFolder::Digested &digest = digests.at(i);
            targets.append(
                {CutBase(files.at(i).path, folder), files.at(i).path, digest.sha256, digest.size});
        }
        QString why;
        patchSources = patches.Write(targets, &why);
        if (!why.isEmpty()) {
            output.Cancel();
            return Failed(why);
        }
    }

    CSha256 written;
    const QString &base = folder;
    QVector<EtagCollisions::Listed> listed;
    for (int i = 0; i < files.size(); ++i) {
        const ListedFile &file = files.at(i);
        QString text;
        if (sha256) {
            // The size is that of the bytes hashed, so that the entry holds together even
            // when the file changed since it was listed.
            const CMapFolder::Digested &digest = digests.at(i);
            if (!digest.error.isEmpty()) {
                output.Cancel();
                return Failed(digest.error);
            }
            text = FileList::EntryText(
                CutBase(file.path, base), digest.size, CSha256::ToHex(digest.sha256),
                digest.map.isEmpty() ? QString() : CSha256::ToHex(digest.map), file.executable,
                digest.compressed, patchSources.at(i));
            listed.append({file.path, CutBase(file.path, base), digest.size, digest.sha256});
        } else {
            text = FileList::EntryText(CutBase(file.path, base), file.size, QString(), QString(),
                                       file.executable);
        }
        FileList::AppendEntryLine(chunk, text);
        Log::Quoted(nullptr, text);
        if (chunk.size() >= kChunkSize) {
            if (!output.Write(chunk))
                return Failed(output.Error());
            written.Add(chunk);
            if (listPatches)
                whole += chunk;
            chunk.resize(0); // keeps the reserved room
        }
    }
    if (!output.Write(chunk))
        return Failed(output.Error());
    written.Add(chunk);
    if (listPatches)
        whole += chunk;
    const QByteArray listSha256 = written.Result();
    QString mapsUnsynced = maps.Sync();
    if (mapsUnsynced.isEmpty())
        mapsUnsynced = patches.Sync();
    if (mapsUnsynced.isEmpty())
        mapsUnsynced = forms.Sync();
    if (!mapsUnsynced.isEmpty()) {
        output.Cancel();
        return Failed(mapsUnsynced);
    }
    if (companion) {
        QString why;
        const QByteArray bytes = companion->bytesFor(listSha256, &why);
        if (bytes.isEmpty()) {
            output.Cancel();
            return Failed(FileSystem::CannotWrite(companion->path, why));
        }
        if (!beside->Write(bytes)) {
            output.Cancel();
            return Failed(beside->Error());
        }
    }
    QByteArray pointerBytes;
    if (listPatches) {
        const ListPatches::Written made = ListPatches::Write(
            folder, QFileInfo(outputPath).fileName(), whole, listSha256, options.previous);
        if (!made.error.isEmpty()) {
            output.Cancel();
            return Failed(made.error);
        }
        pointerBytes = ListPointer::Serialize(made.pointer);
    }
    // A pointer of an older list must never stand beside this one: it would name the older
    // list as current. It goes first; until the new one is in place, an updater fetches the
    // whole list.
    const QString stale =
        FileSystem::Exists(pointerPath) ? FileSystem::Remove(pointerPath) : QString();
    if (!stale.isEmpty()) {
        output.Cancel();
        return Failed(FileSystem::CannotWrite(pointerPath, stale));
    }
    // Read before the list it replaces is gone.
    const QStringList warnings =
        sha256 ? EtagCollisions::Find(listed, options.previous, outputPath) : QStringList();
    WriteResult result = Commit(output, beside.get(), files.size(), release.leftOut, warnings);
    if (!result.ok)
        return result;
    // Last, once the list (and its signature) are in place: it names that list.
    if (pointer && (!pointer->Write(pointerBytes) || !pointer->Commit()))
        return Failed(pointer->Error());
    result.sha256 = listSha256;
    return result;
}

WriteResult WriteIssFile(const QString &folderText, const QString &outputPath,
                         const WriteOptions &options)
{
    const QString folder = CanonicalFolder(folderText);
    const Release release = ListForWriter(folder, outputPath, options);
    if (!release.unreadable.isEmpty())
        return Failed(release.unreadable);
    const QString refused = RefusedNames(release, folder, WhyNotInIss);
    if (!refused.isEmpty())
        return Failed(refused);

    COutputFile output(outputPath);
    if (!output.Open())
        return Failed(output.Error());

    QByteArray chunk;
    for (const ListedFile &file : release.files) {
        const QString &entry = file.path;
        // The destination is taken relative to wherever the process stands at this entry.
        const QString destination = IssDestination(entry, QDir::currentPath());
        chunk += kIssSource;
        chunk += entry.toUtf8();
        chunk += kIssDestDir;
        chunk += destination.toUtf8();
        chunk += kIssFlags;
        Log::Quoted(nullptr, entry);
        if (chunk.size() >= kChunkSize) {
            if (!output.Write(chunk))
                return Failed(output.Error());
            chunk.resize(0);
        }
    }
    if (!output.Write(chunk))
        return Failed(output.Error());
    return Commit(output, nullptr, release.files.size(), release.leftOut);
}

} // namespace ReleaseTools
