#pragma once

#include <QBuffer>

// A buffer in memory that takes no more than the bytes asked for: a write beyond them fails,
// and the transfer writing into it stops there, whatever length the server announced or
// sent. The bytes it may hold are reserved at once, so that it never grows past them.
class CBoundedBuffer final : public QBuffer
{
public:
    explicit CBoundedBuffer(qint64 most);

    qint64 Most() const { return m_most; }
    // A write went beyond the bytes asked for.
    bool Overflowed() const { return m_overflowed; }

protected:
    qint64 writeData(const char *data, qint64 length) override;

private:
    qint64 m_most = 0;
    bool m_overflowed = false;
};
