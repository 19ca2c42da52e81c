#pragma once

#include <QByteArray>
#include <QString>

// A zstd patch of a file list: one frame whose window begins with the older list's bytes, so
// that what the two share is sent as references into it. Made by the publisher for each older
// list, applied by an updater that keeps that list.
namespace ListPatch {

// The patch that turns from into to; empty, with why set, when zstd cannot make it.
QByteArray Make(const QByteArray &from, const QByteArray &to, QString *why);

// The bytes the patch turns from into, when they are exactly size bytes: no more than size
// bytes are ever made (the output buffer is that large and no larger). Empty, or why not
// ("it is damaged (…)", "it makes more than N bytes", …).
QString Apply(const QByteArray &from, const QByteArray &patch, qint64 size, QByteArray *to);

} // namespace ListPatch
