#pragma once

#include <QtGlobal>

// Cuts a stream of bytes into content-defined chunks: an end falls where a rolling hash of
// the last 64 bytes meets a condition, so an insert or a removal moves only the ends near it
// and every chunk after them is found again. The hash is a gear hash (one shift, one add and
// one table lookup per byte). Below the average size the condition is stricter than above it,
// which keeps sizes close to the average; none is shorter than kMinSize (but the last) nor
// longer than kMaxSize.
class CChunker final
{
public:
    static constexpr qint64 kMinSize = 512;
    static constexpr qint64 kAverageSize = 2048;
    static constexpr qint64 kMaxSize = 8192;

    // Looks for the end of the current chunk within the next bytes of the stream. Returns how
    // many of them belong to the chunk when it ends among them (the next call starts a new
    // chunk with the byte after), or -1 when all of them do and the chunk goes on.
    qint64 FindEnd(const uchar *data, qint64 size);
    // Bytes of the current chunk taken so far; at the stream's end they are its last chunk.
    qint64 Pending() const { return m_length; }
    // Starts anew, as at the beginning of a stream.
    void Reset();

private:
    quint64 m_hash = 0;
    qint64 m_length = 0;
};
