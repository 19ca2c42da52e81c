#include "trust/TrustedKeys.h"

#include "base/FileSystem.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#ifdef Q_OS_WIN
#include <qt_windows.h>

#include <vector>
#endif

namespace TrustedKeys {

namespace {

constexpr auto kFallbackName = "Tarvonix";
constexpr auto kBadTrustedKeys = "the trusted keys in %1 cannot be used: %2";
constexpr auto kNoProgramFile = "the trusted keys cannot be looked for: %1";
constexpr auto kFoundKeys = "Trusted keys: %1 (%2 %3)";
constexpr auto kNoKeys = "No trusted keys (%1)";
constexpr auto kNotFound = "%1 not found";
constexpr auto kUnusableKeys = "No usable trusted keys: %1";
constexpr auto kWritableByAll = "it can be written by every user";

// Beside the program, named after its file up to the first ".".
QString KeyFileFor(const QString &programFile)
{
    const QFileInfo program(programFile);
    QString name = program.fileName().section(QLatin1Char('.'), 0, 0);
    if (name.isEmpty())
        name = QLatin1String(kFallbackName);
    return program.absolutePath() + QLatin1Char('/') + name +
           QLatin1String(CEd25519Key::kPublicFileSuffix);
}

} // namespace

QString ProgramFile(QString *error)
{
#if defined(Q_OS_WIN)
    // The file the system loaded, whatever the command line said.
    std::vector<wchar_t> buffer(MAX_PATH);
    for (;;) {
        const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), DWORD(buffer.size()));
        if (length == 0) {
            *error = QStringLiteral("the system does not name the program's file (error %1)")
                         .arg(GetLastError());
            return {};
        }
        if (length < buffer.size()) {
            const QString path =
                QDir::fromNativeSeparators(QString::fromWCharArray(buffer.data(), int(length)));
            const QString canonical = QFileInfo(path).canonicalFilePath();
            return canonical.isEmpty() ? path : canonical;
        }
        buffer.resize(buffer.size() * 2);
    }
#elif defined(Q_OS_LINUX)
    // The kernel's link to the running file, resolved: argv[0] and links to the program do not
    // enter into it.
    const QString self = QStringLiteral("/proc/self/exe");
    const QString path = QFileInfo(self).canonicalFilePath();
    if (path.isEmpty())
        *error = QStringLiteral("%1 does not lead to the program's file").arg(self);
    return path;
#else
    const QString path = QFileInfo(QCoreApplication::applicationFilePath()).canonicalFilePath();
    if (path.isEmpty())
        *error = QStringLiteral("the program's own file cannot be found");
    return path;
#endif
}

namespace {

// The keys of the file at path, or why it cannot be used; a file that is there but unusable
// must never turn the checks off.
void ReadKeys(const QString &path, bool installation, Found *found)
{
    found->path = QDir::toNativeSeparators(path);
    found->exists = true;
    QByteArray bytes;
    // Neither a link nor anything but a plain file: the key file is read where it stands.
    QString why = FileSystem::ReadRegularFile(path, kMaxFileBytes, &bytes);
#ifndef Q_OS_WIN
    // Anyone could put keys of their own in it.
    if (why.isEmpty() && installation && (QFile::permissions(path) & QFileDevice::WriteOther) != 0)
        why = QLatin1String(kWritableByAll);
#else
    Q_UNUSED(installation)
#endif
    if (why.isEmpty())
        found->keys = CEd25519Key::PublicKeysFromPem(bytes, &why);
    if (found->keys.empty())
        found->why = QString::fromLatin1(kBadTrustedKeys).arg(found->path, why);
}

} // namespace

bool IsInstallationFile(const QString &relativePath)
{
#ifdef Q_OS_WIN
    const Qt::CaseSensitivity letterCase = Qt::CaseInsensitive; // as Windows finds names
#else
    const Qt::CaseSensitivity letterCase = Qt::CaseSensitive;
#endif
    return relativePath.compare(QLatin1String(kInstallationFile), letterCase) == 0;
}

Found Load(const QString &commandLine, const QString &appDir)
{
    Found found;
    // Named by the application: it is the one, there or not. A link given here is the
    // caller's choice and is followed.
    if (!commandLine.isEmpty()) {
        const QFileInfo given(commandLine);
        QString path = given.canonicalFilePath();
        // One that is not there is named in its folder's canonical form, as the others are.
        const QString folder = QFileInfo(given.absolutePath()).canonicalFilePath();
        if (path.isEmpty())
            path = folder.isEmpty() ? given.absoluteFilePath()
                                    : folder + QLatin1Char('/') + given.fileName();
        ReadKeys(path, false, &found);
        return found;
    }
    const QString installed =
        QDir(appDir).absolutePath() + QLatin1Char('/') + QLatin1String(kInstallationFile);
    if (FileSystem::Exists(installed)) {
        ReadKeys(installed, true, &found);
        return found;
    }
    found.lookedFor << QDir::toNativeSeparators(installed);

    QString error;
    const QString program = ProgramFile(&error);
    // Without the program's file, "no keys" could only be a guess: it must not turn the
    // checks off.
    if (program.isEmpty()) {
        found.why = QString::fromLatin1(kNoProgramFile).arg(error);
        return found;
    }
    const QString path = KeyFileFor(program);
    QFile keys(path);
    if (!keys.exists() && !QFileInfo(path).isSymLink()) {
        found.lookedFor << QDir::toNativeSeparators(path);
        return found;
    }
    found.path = QDir::toNativeSeparators(path);
    found.exists = true;
    if (!keys.open(QIODevice::ReadOnly)) {
        found.why = QString::fromLatin1(kBadTrustedKeys).arg(found.path, keys.errorString());
        return found;
    }
    QString why = QStringLiteral("it is larger than %1 bytes").arg(kMaxFileBytes);
    if (keys.size() <= kMaxFileBytes)
        found.keys = CEd25519Key::PublicKeysFromPem(keys.readAll(), &why);
    if (found.keys.empty())
        found.why = QString::fromLatin1(kBadTrustedKeys).arg(found.path, why);
    return found;
}

QString NotFound(const Found &found)
{
    return QString::fromLatin1(kNotFound).arg(found.lookedFor.join(QLatin1String(" and ")));
}

QString Describe(const Found &found)
{
    if (!found.why.isEmpty())
        return QString::fromLatin1(kUnusableKeys).arg(found.why);
    if (!found.exists)
        return QString::fromLatin1(kNoKeys).arg(NotFound(found));
    const int count = int(found.keys.size());
    return QString::fromLatin1(kFoundKeys)
        .arg(found.path)
        .arg(count)
        .arg(QLatin1String(count == 1 ? "key" : "keys"));
}

} // namespace TrustedKeys
