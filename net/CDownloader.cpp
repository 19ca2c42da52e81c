#include "net/CDownloader.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>

CDownloader::CDownloader(QObject *parent)
    : QObject(parent), m_manager(new QNetworkAccessManager(this))
{
    connect(m_manager, &QNetworkAccessManager::finished, this, &CDownloader::Read);
}

CDownloader::~CDownloader() = default;

void CDownloader::Download(const QString &url, QIODevice *output)
{
    Q_UNUSED(output)
    m_reply = m_manager->get(QNetworkRequest(QUrl(url, QUrl::TolerantMode)));
    connect(m_reply, &QNetworkReply::downloadProgress, this, &CDownloader::DownloadProgressChanged);
}

void CDownloader::Read(QNetworkReply *reply)
{
    m_data = reply->readAll();
    m_error = reply->error() == QNetworkReply::NoError ? QString() : reply->errorString();
    emit DataReadyRead(&m_data);
    reply->deleteLater();
}

void CDownloader::DownloadProgressChanged(qint64 received, qint64 total)
{
    m_bytesReceived = received;
    m_bytesTotal = total;
    emit ProgressChanged(received, total);
}
