#pragma once

#include <QString>

// Sizes of installed files, looked up relative to the current directory (the installation).
// An upgrade asks for tens of thousands of them, folder by folder, in list order: on POSIX
// systems the folder of the previous lookup stays open and each name is looked up in it
// alone, instead of walking the whole path again.
class CInstalledFiles final
{
public:
    CInstalledFiles() = default;
    ~CInstalledFiles();
    CInstalledFiles(const CInstalledFiles &) = delete;
    CInstalledFiles &operator=(const CInstalledFiles &) = delete;

    struct Status
    {
        qint64 size = 0;     // in bytes, following links; 0 when there is no such file
        qint64 mtimeNs = 0;  // modification time, nanoseconds since the epoch
        bool exists = false; // an empty file and a missing one both have size 0
    };
    Status Stat(const QString &relativePath);

private:
    void CloseFolder();

    QString m_folder; // the open folder, as the paths name it
    int m_folderFd = -1;
};
