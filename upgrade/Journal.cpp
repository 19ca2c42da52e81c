#include "upgrade/Journal.h"

#include "base/FileSystem.h"
#include "trust/Sha256.h"
#include "upgrade/FaultPoint.h"

#include <QFile>

#include <cstring>

namespace {

constexpr auto kFormatLine = "tarvonix-journal 1";
constexpr auto kStatePrefix = "state ";
constexpr auto kFolderPrefix = "folder ";
constexpr auto kFilePrefix = "file ";
constexpr auto kNewSuffix = ".new";
constexpr auto kNoDigest = "-";

const char *StateName(CJournal::State state)
{
    switch (state) {
    case CJournal::State::Prepare:
        return "prepare";
    case CJournal::State::Swap:
        return "swap";
    case CJournal::State::Done:
        break;
    }
    return "done";
}

QString PathOf(const QString &appDir)
{
    return appDir + QLatin1Char('/') + QLatin1String(CJournal::kFileName);
}

} // namespace

QByteArray CJournal::Serialize() const
{
    QByteArray bytes = QByteArray(kFormatLine) + '\n';
    bytes += QByteArray(kStatePrefix) + StateName(state) + '\n';
    for (const QString &folder : folders)
        bytes += kFolderPrefix + folder.toUtf8() + '\n';
    for (const File &file : files) {
        bytes += kFilePrefix;
        bytes += file.hadOld ? "1 " : "0 ";
        bytes += QByteArray::number(file.size) + ' ';
        bytes += file.sha256.isEmpty() ? QByteArray(kNoDigest) : file.sha256.toHex();
        bytes += ' ' + file.path.toUtf8() + '\n';
    }
    return bytes;
}

std::optional<CJournal> CJournal::Parse(const QByteArray &bytes, QString *why)
{
    const QList<QByteArray> lines = bytes.split('\n');
    // A journal always ends with a line end: a cut one is refused.
    if (lines.size() < 3 || lines.first() != kFormatLine || !lines.last().isEmpty()) {
        *why = QStringLiteral("it is incomplete");
        return std::nullopt;
    }
    CJournal journal;
    const QByteArray state = lines.at(1);
    if (state == QByteArray(kStatePrefix) + "prepare")
        journal.state = State::Prepare;
    else if (state == QByteArray(kStatePrefix) + "swap")
        journal.state = State::Swap;
    else if (state == QByteArray(kStatePrefix) + "done")
        journal.state = State::Done;
    else {
        *why = QStringLiteral("its state line is unknown");
        return std::nullopt;
    }
    for (int i = 2; i < lines.size() - 1; ++i) {
        const QByteArray &line = lines.at(i);
        if (line.startsWith(kFolderPrefix)) {
            journal.folders << QString::fromUtf8(line.mid(int(std::strlen(kFolderPrefix))));
            continue;
        }
        const QList<QByteArray> fields = line.mid(int(std::strlen(kFilePrefix))).split(' ');
        bool sizeOk = false;
        File file;
        if (line.startsWith(kFilePrefix) && fields.size() >= 4) {
            file.hadOld = fields.at(0) == "1";
            file.size = fields.at(1).toLongLong(&sizeOk);
            if (fields.at(2) != kNoDigest)
                file.sha256 = CSha256::FromHex(fields.at(2).constData(), fields.at(2).size());
            // The path is the rest of the line, blanks and all.
            const int pathStart =
                fields.at(0).size() + fields.at(1).size() + fields.at(2).size() + 3;
            file.path = QString::fromUtf8(line.mid(int(std::strlen(kFilePrefix)) + pathStart));
        }
        const bool digestOk = fields.value(2) == kNoDigest || !file.sha256.isEmpty();
        if (!sizeOk || !digestOk || file.path.isEmpty() ||
            (fields.at(0) != "0" && fields.at(0) != "1")) {
            *why = QStringLiteral("line %1 is damaged").arg(i + 1);
            return std::nullopt;
        }
        journal.files << file;
    }
    return journal;
}

QString CJournal::Save(const QString &appDir) const
{
    const QString path = PathOf(appDir);
    const QString fresh = path + QLatin1String(kNewSuffix);
    // Whatever a crash left at the new name goes; it is made anew, never written through.
    QString why = FileSystem::Remove(fresh);
    if (!why.isEmpty())
        return why;
    QFile file(fresh);
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly | QIODevice::Unbuffered))
        return file.errorString();
    const QByteArray bytes = Serialize();
    const int half = bytes.size() / 2;
    why = FileSystem::WriteAll(file, bytes.constData(), half);
    if (why.isEmpty()) {
        FaultPoint::Reach("journal", int(state));
        why = FileSystem::WriteAll(file, bytes.constData() + half, bytes.size() - half);
    }
    file.close();
    if (why.isEmpty())
        why = FileSystem::SyncFile(fresh);
    if (why.isEmpty())
        why = FileSystem::Rename(fresh, path);
    if (!why.isEmpty()) {
        FileSystem::Remove(fresh);
        return why;
    }
    FileSystem::SyncFolder(appDir);
    return {};
}

QString CJournal::Remove(const QString &appDir)
{
    const QString why = FileSystem::Remove(PathOf(appDir));
    FileSystem::Remove(PathOf(appDir) + QLatin1String(kNewSuffix));
    FileSystem::SyncFolder(appDir);
    return why;
}

CJournal::Loaded CJournal::Load(const QString &appDir)
{
    Loaded loaded;
    // A journal cut short while it was written never replaced anything.
    FileSystem::Remove(PathOf(appDir) + QLatin1String(kNewSuffix));
    QFile file(PathOf(appDir));
    if (!FileSystem::Exists(file.fileName()))
        return loaded;
    loaded.found = true;
    if (!file.open(QIODevice::ReadOnly)) {
        loaded.why = file.errorString();
        return loaded;
    }
    loaded.journal = Parse(file.readAll(), &loaded.why);
    return loaded;
}
