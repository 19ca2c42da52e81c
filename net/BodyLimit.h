#pragma once

#include <QByteArray>
#include <QString>

// The most bytes a body may bring, derived from what was asked, and the line a transfer stops
// with when a body goes past it. Checked twice: against the length the head announces, before
// any body byte is kept, and against the running count before each piece is kept.
class BodyLimit final
{
public:
    enum class Kind {
        None,        // nothing asked: the protocol's own framing bounds the body
        Unannounced, // the file list's size bounds a body whose length is not announced
        Listed,      // the file list's size bounds every body: its SHA-256 fits no other
        Memory,      // a body held in memory
        Range,       // the bytes a range answer promised
    };

    BodyLimit() = default;
    static BodyLimit Unannounced(qint64 bytes) { return {Kind::Unannounced, bytes}; }
    static BodyLimit Listed(qint64 bytes) { return {Kind::Listed, bytes}; }
    // coding: the Content-Encoding the body is decoded from ("gzip"), when it is; the count is
    // then on decoded bytes.
    static BodyLimit Memory(qint64 bytes, const QByteArray &coding = {})
    {
        return {Kind::Memory, bytes, coding};
    }
    // stored: bytes an earlier try kept, which a continued body's count starts from.
    static BodyLimit Range(qint64 bytes, qint64 stored = 0)
    {
        BodyLimit limit{Kind::Range, stored + bytes};
        limit.m_stored = stored;
        return limit;
    }

    Kind Which() const { return m_kind; }
    qint64 Bytes() const { return m_bytes; }

    // The limit for a body whose length the head did (or did not) announce.
    BodyLimit ForBody(bool announced) const
    {
        return m_kind == Kind::Unannounced && announced ? BodyLimit() : *this;
    }
    // Why a body the head announces as `announced` bytes (-1: not announced) is refused before
    // its first byte; empty when it may begin.
    QString AtHead(qint64 announced) const;
    // Why `more` bytes after `count` are refused; empty when they may be kept.
    QString OnArrival(qint64 count, qint64 more) const;

private:
    BodyLimit(Kind kind, qint64 bytes, const QByteArray &coding = {})
        : m_kind(kind), m_bytes(bytes), m_coding(coding)
    {
    }

    Kind m_kind = Kind::None;
    qint64 m_bytes = -1;
    QByteArray m_coding;
    qint64 m_stored = 0;
};
