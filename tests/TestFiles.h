#pragma once

// File-system fixtures shared by the tests.

#include <QByteArray>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QRandomGenerator>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

#ifdef Q_OS_UNIX
#include <unistd.h>
#endif
#ifdef Q_OS_WIN
#include <qt_windows.h>
#endif

// Relative path -> content; a path ending in "/" is a folder.
using Tree = QMap<QString, QByteArray>;

// Every entry below root, hidden ones included, with its kind and content; but for the
// updater's log, which every upgrade and check append to (its own tests read it).
inline Tree Snapshot(const QString &root)
{
    Tree tree;
    const QDir base(root);
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString relative = base.relativeFilePath(path);
        if (relative == QLatin1String(".tarvonix-log"))
            continue;
        if (it.fileInfo().isDir() && !it.fileInfo().isSymLink()) {
            tree.insert(relative + QLatin1Char('/'), QByteArray());
            continue;
        }
        QFile file(path);
        tree.insert(relative,
                    file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>"));
    }
    return tree;
}

// The installation as its user sees it: a stopped upgrade may keep its staging folder for the
// next run of the same list to continue.
inline Tree Installed(const QString &root)
{
    Tree tree = Snapshot(root);
    for (auto it = tree.begin(); it != tree.end();) {
        if (it.key().startsWith(QLatin1String(".tarvonix-staging/")))
            it = tree.erase(it);
        else
            ++it;
    }
    return tree;
}

// A fresh temporary folder for one test with the folders inside made; null where it or any of
// them cannot be made.
inline std::unique_ptr<QTemporaryDir> TestFolder(const QStringList &inside)
{
    auto dir = std::make_unique<QTemporaryDir>();
    if (!dir->isValid())
        return nullptr;
    for (const QString &relative : inside) {
        if (!QDir().mkpath(dir->filePath(relative)))
            return nullptr;
    }
    return dir;
}

// The same size bytes for the same seed, which no compressor or chunker finds a pattern in.
inline QByteArray RandomBytes(qint64 size, quint32 seed)
{
    QRandomGenerator generator(seed);
    QByteArray bytes(int(size), Qt::Uninitialized);
    generator.fillRange(reinterpret_cast<quint32 *>(bytes.data()), int(size / 4));
    return bytes;
}

// Changes the current directory for one test and puts it back afterwards.
class CurrentDir
{
public:
    explicit CurrentDir(const QString &dir) : m_saved(QDir::currentPath())
    {
        m_ok = QDir::setCurrent(dir);
    }
    ~CurrentDir() { QDir::setCurrent(m_saved); }
    CurrentDir(const CurrentDir &) = delete;
    CurrentDir &operator=(const CurrentDir &) = delete;
    bool ok() const { return m_ok; }

private:
    QString m_saved;
    bool m_ok = false;
};

// Writes bytes to path, creating its folders.
inline bool WriteFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           file.write(bytes) == bytes.size();
}

inline QByteArray ReadFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// The Windows check runs the suites under Wine, which is not Windows: a test that fails there
// for a reason of Wine's own skips there, and still runs on Windows.
inline bool RunningUnderWine()
{
#ifdef Q_OS_WIN
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
    return false;
#endif
}

// Permissions do not stop root: tests of unreadable or read-only files skip as root.
inline bool RunningAsRoot()
{
#ifdef Q_OS_UNIX
    return ::geteuid() == 0;
#else
    return false;
#endif
}

// The variables the system's temporary folder comes from: TMPDIR on Unix; TMP, then TEMP, on
// Windows, which ignores TMPDIR.
inline QList<QByteArray> TempFolderVariables()
{
#ifdef Q_OS_WIN
    return {"TMP", "TEMP"};
#else
    return {"TMPDIR"};
#endif
}

// Points the temporary folder of this process (and the processes it starts) at path, and puts
// the variables back as they were when it goes.
class TempFolderOverride
{
public:
    explicit TempFolderOverride(const QString &path,
                                const QList<QByteArray> &names = TempFolderVariables())
    {
        for (const QByteArray &name : TempFolderVariables()) {
            m_saved.append(
                {name, qEnvironmentVariableIsSet(name.constData()), qgetenv(name.constData())});
            if (names.contains(name))
                qputenv(name.constData(), QFile::encodeName(QDir::toNativeSeparators(path)));
            else
                qunsetenv(name.constData());
        }
    }
    ~TempFolderOverride()
    {
        for (const Saved &saved : qAsConst(m_saved)) {
            if (saved.set)
                qputenv(saved.name.constData(), saved.value);
            else
                qunsetenv(saved.name.constData());
        }
    }
    Q_DISABLE_COPY(TempFolderOverride)

private:
    struct Saved
    {
        QByteArray name;
        bool set;
        QByteArray value;
    };
    QList<Saved> m_saved;
};

#ifdef Q_OS_WIN
// Holds a file open as a running program or a virus scanner would: while it does, Windows lets
// nobody rename or remove the file, nor read it unless othersMayRead.
class FileInUse
{
public:
    explicit FileInUse(const QString &path, bool othersMayRead = true)
        : m_handle(
              CreateFileW(reinterpret_cast<const wchar_t *>(QDir::toNativeSeparators(path).utf16()),
                          GENERIC_READ, othersMayRead ? FILE_SHARE_READ : 0, nullptr, OPEN_EXISTING,
                          FILE_ATTRIBUTE_NORMAL, nullptr))
    {
    }
    ~FileInUse() { Release(); }
    Q_DISABLE_COPY(FileInUse)

    bool Held() const { return m_handle != INVALID_HANDLE_VALUE; }
    void Release()
    {
        if (Held())
            CloseHandle(m_handle);
        m_handle = INVALID_HANDLE_VALUE;
    }

private:
    HANDLE m_handle;
};
#endif
