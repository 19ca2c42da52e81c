#pragma once

// Random releases for the soak: a first release folder of random names and sizes, and each
// next one made from the one before by the edits publishers make (small edits, files mostly
// rewritten, new big files, renames, removals). Everything is drawn from the one generator
// the soak was seeded with; contents stream to the disk, so files of hundreds of MiB cost no
// memory. Trees are compared by size and SHA-256, never by holding their bytes.

#include "trust/Sha256.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QSet>
#include <QStringList>
#include <QVector>

#include <algorithm>
#include <random>

namespace Soak {

using Rng = std::mt19937_64;

constexpr qint64 kMiB = 1024 * 1024;
// The files a list with digests gives a chunk map from.
constexpr qint64 kMapThreshold = 64 * 1024;
// Files of the big releases: the sizes at which a delta fetch has to cut many ranges.
constexpr qint64 kBigMin = 200 * kMiB;
constexpr qint64 kBigMax = 420 * kMiB;
constexpr int kMaxFiles = 14;

inline qint64 Uniform(Rng &rng, qint64 low, qint64 high)
{
    return std::uniform_int_distribution<qint64>(low, high)(rng);
}

inline bool Chance(Rng &rng, double p)
{
    return std::uniform_real_distribution<double>(0, 1)(rng) < p;
}

// A file or a folder ("/" at the end of its key) of a tree, by size and digest.
struct Entry
{
    qint64 size = -1;
    QByteArray digest;
    bool operator==(const Entry &other) const
    {
        return size == other.size && digest == other.digest;
    }
    bool operator!=(const Entry &other) const { return !(*this == other); }
};
using TreeState = QMap<QString, Entry>;

// The updater's own names, wherever they stand (its state, staging, side names of a swap).
constexpr auto kOwnPrefix = ".tarvonix";

inline bool IsOwn(const QString &relative)
{
    return relative.startsWith(QLatin1String(kOwnPrefix)) ||
           relative.contains(QLatin1Char('/') + QLatin1String(kOwnPrefix));
}

// The side names a swap leaves beside its targets until it is done or undone.
inline QStringList Leftovers(const QString &root)
{
    QStringList found;
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString name = it.fileName();
        if (name.startsWith(QLatin1String(".tarvonix-new.")) ||
            name.startsWith(QLatin1String(".tarvonix-old.")))
            found << QDir(root).relativeFilePath(path);
    }
    return found;
}

// Every file and folder below root, hidden ones included, but for the updater's own names and
// the top-level names that start with one of skip.
inline TreeState StateOf(const QString &root, const QStringList &skip = {})
{
    TreeState tree;
    const QDir base(root);
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString relative = base.relativeFilePath(path);
        const QString top = relative.section(QLatin1Char('/'), 0, 0);
        if (IsOwn(relative) || std::any_of(skip.begin(), skip.end(), [&top](const QString &prefix) {
                return top.startsWith(prefix);
            }))
            continue;
        if (it.fileInfo().isDir() && !it.fileInfo().isSymLink()) {
            tree.insert(relative + QLatin1Char('/'), Entry{});
            continue;
        }
        const CSha256::FileDigest digest = CSha256::OfFile(path);
        tree.insert(relative,
                    Entry{it.fileInfo().size(),
                          digest.digest.isEmpty() ? QByteArray("<unreadable>") : digest.digest});
    }
    return tree;
}

// The files a release folder publishes: all but its list, signature and maps.
inline TreeState ReleaseState(const QString &folder)
{
    return StateOf(folder, {QStringLiteral("filelist.txt")});
}

// The files of a tree, without its folders.
inline TreeState FilesOf(const TreeState &tree)
{
    TreeState files;
    for (auto it = tree.cbegin(); it != tree.cend(); ++it) {
        if (!it.key().endsWith(QLatin1Char('/')))
            files.insert(it.key(), it.value());
    }
    return files;
}

inline qint64 BytesOf(const TreeState &tree)
{
    qint64 bytes = 0;
    for (const Entry &entry : tree)
        bytes += qMax<qint64>(0, entry.size);
    return bytes;
}

// The bytes of the regular files below root, read from their sizes alone (polled while a run
// goes on: it must be cheap).
inline qint64 DiskBytes(const QString &root)
{
    qint64 bytes = 0;
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        bytes += it.fileInfo().size();
    }
    return bytes;
}

// A name of the alphabet a file list carries: valid UTF-8 without "\" or line breaks (blanks,
// "=" and tabs are written encoded). Files have an extension (the writers list only such names
// by default, but for programs) and folders none, so a file and a folder never share a name.
// Letters are lower case: on Windows two names that differ in case are one file. Where Windows
// allows them, its reserved characters come in as well.
inline QString RandomName(Rng &rng, bool isFile)
{
    static const QString alphabet = QString::fromUtf8("abcdefghijklmnopqrstuvwxyz0123456789"
                                                      "-_~!$&'()+,;@[]{}%#^`"
                                                      "éñøжλ日本語"
                                                      " ="
#ifndef Q_OS_WIN
                                                      "?\"*<>|:\t"
#endif
    );
    static const QString plain = QStringLiteral("abcdefghijklmnopqrstuvwxyz0123456789");
    QString name;
    const int length = int(Uniform(rng, 1, 12));
    for (int i = 0; i < length; ++i)
        name += alphabet.at(int(Uniform(rng, 0, alphabet.size() - 1)));
    // Not an option to a command, and none of the device names Windows keeps.
    static const QStringList devices = {QStringLiteral("con"), QStringLiteral("prn"),
                                        QStringLiteral("aux"), QStringLiteral("nul"),
                                        QStringLiteral("com"), QStringLiteral("lpt")};
    // Nor a drive ("c:"), which the writers refuse at the start of a path.
    const bool drive = name.size() > 1 && name.at(1) == QLatin1Char(':') && name.at(0).isLetter();
    if (name.startsWith(QLatin1Char('-')) || devices.contains(name.left(3)) || drive)
        name.prepend(QLatin1Char('f'));
#ifdef Q_OS_WIN
    // Windows drops a blank at the end of a name.
    if (name.endsWith(QLatin1Char(' ')))
        name += QLatin1Char('f');
#endif
    if (!isFile)
        return name;
    name += QLatin1Char('.');
    const int extension = int(Uniform(rng, 1, 4));
    for (int i = 0; i < extension; ++i)
        name += plain.at(int(Uniform(rng, 0, plain.size() - 1)));
    return name;
}

// Bytes from the generator, a block at a time.
// cppcheck-suppress constParameter ; each draw moves the generator on
inline QByteArray RandomBytes(Rng &rng, qint64 size)
{
    QByteArray bytes(int(size), Qt::Uninitialized);
    int i = 0;
    for (; i + 8 <= bytes.size(); i += 8) {
        const quint64 word = rng();
        memcpy(bytes.data() + i, &word, 8);
    }
    const quint64 word = rng();
    memcpy(bytes.data() + i, &word, size_t(bytes.size() - i));
    return bytes;
}

// One change of a file: at offset `at` of the old bytes, drop `drop` of them and put `insert`
// random bytes in their place.
struct Splice
{
    qint64 at = 0;
    qint64 drop = 0;
    qint64 insert = 0;
};

// Writes to the old file with the splices applied (sorted, not overlapping), or a new file of
// `insert` bytes when from is empty.
inline bool WriteSpliced(const QString &from, const QString &to, QVector<Splice> splices, Rng &rng)
{
    QDir().mkpath(QFileInfo(to).path());
    QFile out(to);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    QFile in(from);
    if (!from.isEmpty() && !in.open(QIODevice::ReadOnly))
        return false;
    const qint64 size = from.isEmpty() ? 0 : in.size();
    std::sort(splices.begin(), splices.end(),
              [](const Splice &a, const Splice &b) { return a.at < b.at; });
    qint64 position = 0;
    auto copy = [&](qint64 bytes) {
        while (bytes > 0) {
            const QByteArray piece = in.read(qMin(bytes, 4 * kMiB));
            if (piece.isEmpty() || out.write(piece) != piece.size())
                return false;
            bytes -= piece.size();
        }
        return true;
    };
    auto random = [&](qint64 bytes) {
        while (bytes > 0) {
            const QByteArray piece = RandomBytes(rng, qMin(bytes, 4 * kMiB));
            if (out.write(piece) != piece.size())
                return false;
            bytes -= piece.size();
        }
        return true;
    };
    for (const Splice &splice : qAsConst(splices)) {
        const qint64 at = qBound(position, splice.at, size);
        const qint64 drop = qMin(splice.drop, size - at);
        if (!copy(at - position) || (!from.isEmpty() && !in.seek(at + drop)) ||
            !random(splice.insert))
            return false;
        position = at + drop;
    }
    return copy(size - position) && out.flush();
}

inline qint64 DrawSize(Rng &rng)
{
    const int pick = int(Uniform(rng, 0, 99));
    if (pick < 8)
        return 0;
    if (pick < 35)
        return Uniform(rng, 1, 4096);
    if (pick < 60)
        return Uniform(rng, kMapThreshold - 4096, kMapThreshold + 4096);
    if (pick < 92)
        return Uniform(rng, kMapThreshold, kMiB);
    return Uniform(rng, kMiB, 3 * kMiB);
}

// A path for a new file of the release below folder that names no file or folder it has, nor
// one that differs only in case, nor one of installed (which may keep files of older
// releases).
inline QString NewPath(Rng &rng, const QString &folder, const TreeState &installed)
{
    QSet<QString> taken;
    for (const TreeState &tree : {ReleaseState(folder), installed}) {
        for (auto it = tree.cbegin(); it != tree.cend(); ++it)
            taken.insert(it.key().toLower());
    }
    // Existing folders are reused now and then, so that trees grow deep and wide.
    QStringList folders = {QString()};
    for (const QString &path : qAsConst(taken)) {
        // Not the user's own folders, whose names no list can carry.
        if (path.endsWith(QLatin1Char('/')) && !path.contains(QLatin1Char(' ')))
            folders << path;
    }
    for (int attempt = 0; attempt < 100; ++attempt) {
        QString path = folders.at(int(Uniform(rng, 0, folders.size() - 1)));
        const int depth = int(Uniform(rng, 0, 2)) - (path.count(QLatin1Char('/')) > 2 ? 2 : 0);
        for (int i = 0; i < depth; ++i)
            path += RandomName(rng, false) + QLatin1Char('/');
        path += RandomName(rng, true);
        // A folder may not stand where a file is, nor the file where anything is.
        bool clash = taken.contains(path.toLower() + QLatin1Char('/'));
        QString prefix;
        for (const QString &part : path.split(QLatin1Char('/'))) {
            prefix += part;
            clash = clash || taken.contains(prefix.toLower());
            prefix += QLatin1Char('/');
        }
        if (!clash)
            return path;
    }
    return {};
}

// What the generator did to a release, for the report of a seed.
struct Changes
{
    QStringList lines;
    void Add(const QString &what, const QString &path, qint64 size)
    {
        lines << QStringLiteral("%1 %2 (%3 bytes)").arg(what, path).arg(size);
    }
};

inline bool AddNewFile(Rng &rng, const QString &folder, const TreeState &installed, qint64 size,
                       Changes *changes)
{
    const QString path = NewPath(rng, folder, installed);
    if (path.isEmpty())
        return false;
    changes->Add(QStringLiteral("new"), path, size);
    return WriteSpliced({}, folder + QLatin1Char('/') + path, {{0, 0, size}}, rng);
}

// A first release: a few files of every size class, and in a big release one of hundreds of
// MiB.
inline bool MakeFirstRelease(Rng &rng, const QString &folder, bool big, Changes *changes)
{
    QDir().mkpath(folder);
    const int files = int(Uniform(rng, 1, kMaxFiles - 4));
    for (int i = 0; i < files; ++i) {
        if (!AddNewFile(rng, folder, {}, DrawSize(rng), changes))
            return false;
    }
    if (big && Chance(rng, 0.8))
        return AddNewFile(rng, folder, {}, Uniform(rng, kBigMin, kBigMax), changes);
    return true;
}

// Splices that rewrite most of a file: from 60 to 100 % of it, in one to three stretches.
inline QVector<Splice> MostlyChanged(Rng &rng, qint64 size)
{
    QVector<Splice> splices;
    const int stretches = int(Uniform(rng, 1, 3));
    const qint64 share = size * Uniform(rng, 60, 100) / 100 / stretches;
    const qint64 room = size / stretches;
    for (int i = 0; i < stretches; ++i) {
        const qint64 at = i * room + Uniform(rng, 0, qMax<qint64>(0, room - share));
        splices.append({at, share, share + Uniform(rng, -4096, 4096) * (share > 8192 ? 1 : 0)});
    }
    return splices;
}

// Splices of small edits: bytes overwritten, put in or taken out at a few places.
inline QVector<Splice> SmallEdits(Rng &rng, qint64 size)
{
    QVector<Splice> splices;
    const int edits = int(Uniform(rng, 1, 6));
    QVector<qint64> places;
    for (int i = 0; i < edits; ++i)
        places << Uniform(rng, 0, size);
    std::sort(places.begin(), places.end());
    qint64 free = 0;
    for (const qint64 at : qAsConst(places)) {
        if (at < free)
            continue;
        const qint64 drop = qMin(Uniform(rng, 0, 300), size - at);
        const qint64 insert = Chance(rng, 0.5) ? drop : Uniform(rng, 0, 300);
        splices.append({at, drop, insert});
        free = at + drop + 1;
    }
    return splices;
}

// The next release, made from prior: each file kept, edited a little, mostly rewritten,
// resized, renamed or left out; new files besides, big ones in a big release.
inline bool MakeNextRelease(Rng &rng, const QString &prior, const QString &folder, bool big,
                            const TreeState &installed, Changes *changes)
{
    QDir().mkpath(folder);
    const TreeState files = FilesOf(ReleaseState(prior));
    QStringList renamed;
    for (auto it = files.cbegin(); it != files.cend(); ++it) {
        const QString from = prior + QLatin1Char('/') + it.key();
        const QString to = folder + QLatin1Char('/') + it.key();
        const qint64 size = it.value().size;
        const int pick = int(Uniform(rng, 0, 99));
        QVector<Splice> splices;
        QString what;
        if (pick < 40) {
            what = QStringLiteral("kept");
        } else if (pick < 62) {
            what = QStringLiteral("small edits");
            splices = SmallEdits(rng, size);
        } else if (pick < 74) {
            what = QStringLiteral("mostly changed");
            splices = MostlyChanged(rng, size);
        } else if (pick < 82) {
            what = QStringLiteral("resized");
            const qint64 cut = Uniform(rng, 0, size);
            splices = {{cut, size - cut, Uniform(rng, 0, qMin<qint64>(size + 1, kMiB))}};
        } else if (pick < 90) {
            renamed << it.key();
            continue;
        } else {
            changes->Add(QStringLiteral("left out"), it.key(), size);
            continue;
        }
        if (!WriteSpliced(from, to, splices, rng))
            return false;
        changes->Add(what, it.key(), QFileInfo(to).size());
    }
    // A file moved to a new name, as it was or with small edits: its chunks are still in the
    // installation under the old one.
    for (const QString &old : qAsConst(renamed)) {
        const QString path = NewPath(rng, folder, installed);
        const QString from = prior + QLatin1Char('/') + old;
        const QVector<Splice> splices =
            Chance(rng, 0.5) ? SmallEdits(rng, QFileInfo(from).size()) : QVector<Splice>();
        if (path.isEmpty() || !WriteSpliced(from, folder + QLatin1Char('/') + path, splices, rng))
            return false;
        changes->Add(QStringLiteral("renamed from ") + old + QStringLiteral(" to"), path,
                     QFileInfo(folder + QLatin1Char('/') + path).size());
    }
    const int added = int(Uniform(rng, 0, 3));
    for (int i = 0; i < added && FilesOf(ReleaseState(folder)).size() < kMaxFiles; ++i) {
        if (!AddNewFile(rng, folder, installed, DrawSize(rng), changes))
            return false;
    }
    if (big && Chance(rng, 0.4))
        return AddNewFile(rng, folder, installed, Uniform(rng, kBigMin, kBigMax), changes);
    return true;
}

// A list without digests tells files apart by size alone: a file of the release whose size is
// that of a different installed file at its path grows by a byte, so that it is fetched.
inline bool SizesApart(Rng &rng, const QString &folder, const TreeState &installed)
{
    const TreeState files = FilesOf(ReleaseState(folder));
    for (auto it = files.cbegin(); it != files.cend(); ++it) {
        const auto there = installed.constFind(it.key());
        if (there == installed.cend() || there->size != it->size || there->digest == it->digest)
            continue;
        QFile file(folder + QLatin1Char('/') + it.key());
        if (!file.open(QIODevice::Append) || file.write(RandomBytes(rng, 1)) != 1)
            return false;
    }
    return true;
}

} // namespace Soak
