#include "base/Log.h"

#include <QtGlobal>

#include <cstring>

namespace Log {

namespace {

// Set while Trace hands its line to the handler, which runs on the same thread within the call:
// the line itself goes with the same context as any other, so every message pattern shows it
// alike.
thread_local bool t_tracing = false;

void AppendEscaped(QString &out, uint value)
{
    constexpr char kHex[] = "0123456789abcdef";
    out += QLatin1String("\\x");
    out += QLatin1Char(kHex[(value >> 4) & 0xf]);
    out += QLatin1Char(kHex[value & 0xf]);
}

// The length of the valid UTF-8 sequence at bytes[i], or 0 when there is none.
int Utf8SequenceAt(const QByteArray &bytes, int i)
{
    const auto byte = [&bytes](int at) { return static_cast<uchar>(bytes.at(at)); };
    const uchar lead = byte(i);
    if (lead < 0x80)
        return 1;
    int size = 0;
    uint min = 0;
    uint value = 0;
    if (lead >= 0xc2 && lead <= 0xdf) {
        size = 2, min = 0x80, value = lead & 0x1f;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        size = 3, min = 0x800, value = lead & 0x0f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        size = 4, min = 0x10000, value = lead & 0x07;
    } else {
        return 0;
    }
    if (i + size > bytes.size())
        return 0;
    for (int k = 1; k < size; ++k) {
        const uchar next = byte(i + k);
        if ((next & 0xc0) != 0x80)
            return 0;
        value = (value << 6) | (next & 0x3f);
    }
    // Overlong forms, surrogates and values beyond Unicode are not UTF-8.
    if (value < min || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff))
        return 0;
    return size;
}

} // namespace

bool IsControl(QChar c)
{
    const ushort code = c.unicode();
    return code < 0x20 || (code >= 0x7f && code <= 0x9f);
}

void Line(const QString &line)
{
    // Goes through the same handler and the same debug-output switch as qDebug().
    qt_message_output(QtDebugMsg, QMessageLogContext(), Printable(line));
}

namespace {

QString QuotedLine(const char *label, const QString &text)
{
    const int labelSize = label ? static_cast<int>(std::strlen(label)) : 0;
    QString line;
    line.reserve(labelSize + text.size() + 3);
    if (labelSize > 0) {
        line += QLatin1String(label, labelSize);
        line += QLatin1Char(' ');
    }
    line += QLatin1Char('"');
    line += text;
    line += QLatin1Char('"');
    return line;
}

} // namespace

void Quoted(const char *label, const QString &text)
{
    Line(QuotedLine(label, text));
}

void Trace(const char *label, const QString &text)
{
    t_tracing = true;
    Line(QuotedLine(label, text));
    t_tracing = false;
}

bool IsTraceLine()
{
    return t_tracing;
}

QString Printable(const QString &text)
{
    const QChar *chars = text.constData();
    int i = 0;
    while (i < text.size() && !IsControl(chars[i]))
        ++i;
    // Ordinary text, the usual case, is returned without a copy.
    if (i == text.size())
        return text;
    QString out = text.left(i);
    for (; i < text.size(); ++i) {
        if (IsControl(chars[i]))
            AppendEscaped(out, chars[i].unicode());
        else
            out += chars[i];
    }
    return out;
}

QString PrintableBytes(const QByteArray &bytes)
{
    QString out;
    int i = 0;
    while (i < bytes.size()) {
        const int size = Utf8SequenceAt(bytes, i);
        if (size == 0) {
            AppendEscaped(out, static_cast<uchar>(bytes.at(i)));
            ++i;
            continue;
        }
        out += Printable(QString::fromUtf8(bytes.constData() + i, size));
        i += size;
    }
    return out;
}

} // namespace Log
