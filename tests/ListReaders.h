#pragma once

// How earlier readers take a line of the file list: the tests hold every line the writer
// writes against them, so that no reader installs a file under a name or size it was not given.

#include "listformat/FileList.h"

#include <QRegularExpression>
#include <QString>
#include <QStringList>

#include <optional>

// What a reader of the list's first form takes from a line: blanks and CR dropped, fields split
// at "=", the size read as a 32-bit decimal, the text after a third "=" ignored; an entry
// whose path has a ".." part ("/" and "\" both separate) is never fetched.
struct OlderReading
{
    bool fetched = false;
    QString path;
    qint64 size = 0;
};

inline OlderReading ReadAsOlderReader(const QByteArray &line)
{
    QString text = QString::fromUtf8(line);
    text.remove(QLatin1Char(' '));
    text.remove(QLatin1Char('\r'));
    const QStringList lines = text.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    OlderReading reading;
    if (lines.size() != 1)
        return reading; // the line does not stay one line: no entry of ours
    const QStringList fields = lines.first().split(QLatin1Char('='));
    reading.path = fields.value(1);
    bool number = false;
    const int size = fields.value(2).toInt(&number);
    reading.size = number && size >= 0 ? size : 0;
    const QStringList parts = reading.path.split(QRegularExpression(QStringLiteral("[/\\\\]")));
    reading.fetched = !reading.path.isEmpty() && !parts.contains(QStringLiteral(".."));
    return reading;
}

// What the updater took from a line before names were encoded and files marked: "\" read as
// "/", no path with a ".." part, a digest in the fourth field and a map's in the fifth.
inline std::optional<FileList::Entry> ReadAsPreviousUpdater(const QString &line)
{
    const QStringList fields = line.split(QLatin1Char('='));
    if (fields.size() < 2)
        return std::nullopt;
    FileList::Entry entry;
    entry.flag = fields.at(0);
    entry.path = QString(fields.at(1)).replace(QLatin1Char('\\'), QLatin1Char('/'));
    const QString size = fields.value(2);
    entry.size = FileList::ReadSize(QStringRef(&size));
    entry.sha256 = QByteArray::fromHex(fields.value(3).toLatin1());
    if (entry.sha256.size() != 32)
        entry.sha256.clear();
    if (!entry.sha256.isEmpty())
        entry.map = QByteArray::fromHex(fields.value(4).toLatin1());
    if (entry.map.size() != 32)
        entry.map.clear();
    if (!FileList::IsSafeRelativePath(entry.path))
        return std::nullopt;
    return entry;
}
