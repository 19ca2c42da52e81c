#pragma once

#include <QByteArray>
#include <QString>

#include <memory>

// SHA-256 through OpenSSL, fed piece by piece; the digest is 32 raw bytes.
class CSha256 final
{
public:
    CSha256();
    ~CSha256();
    CSha256(const CSha256 &) = delete;
    CSha256 &operator=(const CSha256 &) = delete;

    void Add(const char *data, qint64 size);
    void Add(const QByteArray &data) { Add(data.constData(), data.size()); }
    // The digest of everything added since construction or the last Result; starts anew.
    QByteArray Result();

    static QByteArray Of(const QByteArray &data);

    struct FileDigest
    {
        QByteArray digest; // empty when the file could not be read
        qint64 size = 0;   // the bytes read
        QString error;     // why it could not be read
    };
    // The digest of a file's bytes as they are read now.
    static FileDigest OfFile(const QString &path);

    // 64 lower-case hex digits for a digest, and back; empty for anything else.
    static QString ToHex(const QByteArray &digest);
    static QByteArray FromHex(const QStringRef &hex);
    static QByteArray FromHex(const char *hex, int size);
    // Whether FromHex would give a digest, without making one.
    static bool IsHex(const char *hex, int size);

    // Frees what OpenSSL keeps for the calling thread (its error state); OpenSSL makes it again
    // at the thread's next call. For a pool thread once its work is done: the process may end
    // between the pool's wait and the thread's own exit, and then it is never freed.
    static void EndThread();

    static constexpr int kSize = 32;

private:
    struct Context;
    std::unique_ptr<Context> m_context;
};
