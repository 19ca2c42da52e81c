#pragma once

#include "trust/Ed25519Key.h"

#include <QByteArray>
#include <QString>

#include <optional>
#include <vector>

class CDownloader;

// The first stage of an upgrade or a check: the file list, and with trusted keys its
// signature, fetched and proved before anything reads the list.
class CListFetch final
{
public:
    CListFetch(CDownloader *downloader, const std::vector<CEd25519Key> &trustedKeys,
               std::optional<quint64> lastSequence);

    void Start(const QString &listUrl);

    enum class Outcome { Pending, Ready, Failed };
    // Takes the body the downloader delivers now (its outcome is the downloader's).
    Outcome Received(const QByteArray &body);

    bool AwaitsSignature() const { return m_awaitsSignature; }
    // Once Ready: the list's bytes, and the sequence of its signature when it was signed.
    const QByteArray &List() const { return m_list; }
    std::optional<quint64> AcceptedSequence() const { return m_acceptedSequence; }
    // Once Failed: why, for the user.
    const QString &Why() const { return m_why; }

private:
    Outcome Failed(const QString &why);

    CDownloader *m_downloader = nullptr;
    const std::vector<CEd25519Key> &m_trustedKeys;
    std::optional<quint64> m_lastSequence;
    QString m_listUrl;
    bool m_awaitsSignature = false;
    QByteArray m_list;
    std::optional<quint64> m_acceptedSequence;
    QString m_why;
};
