#pragma once

#include "listformat/ListPointer.h"
#include "trust/Ed25519Key.h"
#include "upgrade/KeptList.h"

#include <QByteArray>
#include <QString>

#include <optional>
#include <vector>

class CDownloader;

// The first stage of an upgrade or a check: the file list, and with trusted keys its
// signature, fetched and proved before anything reads the list. Beside a kept list of the same
// URL, the list's pointer (ListPointer) is asked first: it may say that the list is the kept
// one, or name a patch from it, so that the list costs what changed. A server that answered
// that it has none is not asked again while the kept list is current, so that its no-change
// checks cost what they did before pointers. Whatever the pointer or
// a patch say is used only once the bytes match the pointer's SHA-256 (and the signature);
// anything else falls back to fetching the list itself.
class CListFetch final
{
public:
    CListFetch(CDownloader *downloader, const std::vector<CEd25519Key> &trustedKeys,
               std::optional<quint64> lastSequence);

    // A list is held whole and then read line by line: counted after decoding, so that a few
    // megabytes of gzip cannot unpack into gigabytes. Far above any real release's list.
    static constexpr qint64 kMaxListBytes = 64 * 1024 * 1024;

    // Asks the server for the list only when it changed since the copy kept in appDir, and
    // reuses that copy when it did not. Before Start.
    void KeepIn(const QString &appDir) { m_appDir = appDir; }
    // Once the upgrade of the Ready list is in place: keeps it (and its signature) with the
    // server's validators for the next check, unless the kept copy is that list already.
    void KeepAccepted();
    void Start(const QString &listUrl);

    enum class Outcome { Pending, Ready, Failed };
    // Takes the body the downloader delivers now (its outcome is the downloader's).
    Outcome Received(const QByteArray &body);

    // The copy kept in appDir for this URL when Start read it, whatever the server then said or
    // whether it was dropped: the list the installation last accepted (not yet proved by its
    // signature). Empty bytes when there was none.
    const KeptList::Copy &Previous() const { return m_previous; }
    // The same, where the copy was of another URL: its files are not the release's to remove.
    const KeptList::Copy &PreviousOfAnotherUrl() const { return m_previousOfAnotherUrl; }

    bool AwaitsSignature() const { return m_stage == Stage::Signature; }
    // Once Ready: the list's bytes, and the sequence of its signature when it was signed.
    const QByteArray &List() const { return m_list; }
    std::optional<quint64> AcceptedSequence() const { return m_acceptedSequence; }
    // Once Failed: why, for the user.
    const QString &Why() const { return m_why; }

private:
    enum class Stage { Pointer, Patch, List, Signature };

    Outcome Failed(const QString &why);
    Outcome PointerReceived(const QByteArray &body);
    Outcome PatchReceived(const QByteArray &body);
    // The list's bytes are known: its signature next, when keys are trusted.
    Outcome ListKnown();
    // What the pointer gave cannot be used: one line, and the list is fetched itself.
    Outcome FallBack(const QString &why);
    // The list, and with trusted keys its signature, as the server or the kept copy gave them.
    Outcome Accept(const QByteArray &signature);
    void LoadKept();
    // The kept copy cannot be used: it goes, and the list is asked for again, unconditionally.
    void DropKept(const QString &why);
    // A copy that the server's answer made useless.
    void DropQuietly();
    void AskForPointer();
    void AskForPatch(const ListPointer::Patch &patch);
    void AskForList();
    void AskForSignature();
    // A conditional request where validators are given and hold any, else a plain one.
    void Ask(const QString &url, const KeptList::Validators *validators);

    QString m_appDir;
    bool m_keptFound = false;
    bool m_keptUsable = false;
    KeptList::Copy m_kept;
    KeptList::Copy m_previous;
    KeptList::Copy m_previousOfAnotherUrl;
    bool m_listReused = false;
    bool m_keepPending = false;
    QByteArray m_signature;
    bool m_signatureReused = false;
    KeptList::Validators m_listValidators;
    KeptList::Validators m_signatureValidators;

    // The pointer as this run read it (200), or answered 304 to the kept copy's validators.
    bool m_pointerRead = false;
    bool m_pointerReused = false;
    bool m_pointerAbsent = false; // answered 404: a server without patches
    ListPointer::Pointer m_pointer;
    KeptList::Validators m_pointerValidators;
    QByteArray m_previousSha256;
    // The list was taken from the kept bytes or a patch of them on the pointer's word.
    bool m_listFromPointer = false;
    QString m_fromPointerLine; // logged once the list is accepted

    CDownloader *m_downloader = nullptr;
    const std::vector<CEd25519Key> &m_trustedKeys;
    std::optional<quint64> m_lastSequence;
    QString m_listUrl;
    Stage m_stage = Stage::List;
    QByteArray m_list;
    std::optional<quint64> m_acceptedSequence;
    QString m_why;
};
