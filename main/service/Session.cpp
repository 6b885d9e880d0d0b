#include "service/Session.h"

#include "platform/Settings.h"

#include <QDir>
#include <QStandardPaths>

Session& Session::shared()
{
    static Session* instance = new Session; // lives for the whole process
    return *instance;
}

Session::Session()
    : m_destination(restoredDestination())
{
}

QString Session::token() const
{
    QMutexLocker lock(&m_tokenLock);
    return m_token;
}

void Session::setToken(const QString& token)
{
    {
        QMutexLocker lock(&m_tokenLock);
        m_token = token;
    }
    Q_EMIT tokenChanged();
}

void Session::setDestination(const QUrl& folder)
{
    m_destination = folder;
    Settings::setValue("destinationPath", folder.toLocalFile());
    Q_EMIT destinationChanged();
}

void Session::setSelection(const std::optional<TrackRef>& track)
{
    m_selection = track;
    Q_EMIT selectionChanged();
}

static QUrl appending(const QUrl& folder, const QString& component)
{
    return QUrl::fromLocalFile(QDir(folder.toLocalFile()).filePath(component));
}

QUrl Session::masteredFolder() const { return appending(m_destination, "Mastered"); }
QUrl Session::videosFolder() const { return appending(m_destination, "Videos"); }

QUrl Session::defaultDestination()
{
    QString downloads = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    if (downloads.isEmpty())
        downloads = QDir::home().filePath("Downloads");
    return QUrl::fromLocalFile(QDir(downloads).filePath("Veloran"));
}

QUrl Session::restoredDestination()
{
    const QString stored = Settings::string("destinationPath");
    if (!stored.isEmpty() && QDir().mkpath(stored))
        return QUrl::fromLocalFile(QDir::cleanPath(stored));
    return defaultDestination();
}
