#include "service/Session.h"

#include "platform/Settings.h"
#include "service/Library.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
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
    std::lock_guard lock(m_tokenLock);
    return m_token;
}

void Session::setToken(const QString& token)
{
    {
        std::lock_guard lock(m_tokenLock);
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
    for (auto& identity : m_selectedFiles)
        identity.reset();
    if (track) {
        const std::optional<QUrl>* files[3] = { &track->audio, &track->artwork, &track->lyrics };
        for (int k = 0; k < 3; ++k)
            if (*files[k])
                m_selectedFiles[k] = FileIdentity::of((*files[k])->toLocalFile());
    }
    Q_EMIT selectionChanged();
}

void Session::postFilesChanged()
{
    if (m_selection && m_selection->audio) {
        TrackRef followed = *m_selection;
        std::optional<QUrl>* files[3] = { &followed.audio, &followed.artwork, &followed.lyrics };
        bool lost = false;
        for (int k = 0; k < 3; ++k) {
            if (!*files[k])
                continue;
            const QString path = (*files[k])->toLocalFile();
            std::optional<QString> now;
            if (m_selectedFiles[k])
                now = m_selectedFiles[k]->find(path);
            else if (FileIdentity::of(path))
                now = path;
            if (now && *now != path)
                *files[k] = QUrl::fromLocalFile(*now);
            else if (!now && k == 0)
                lost = true;
            else if (!now)
                files[k]->reset();
        }
        if (lost) {
            const QString name = m_selection->name;
            m_selection.reset();
            for (auto& identity : m_selectedFiles)
                identity.reset();
            Q_EMIT selectionLost(name);
            Q_EMIT selectionChanged();
        } else if (followed != *m_selection) {
            followed.name = Library::trackKey(QFileInfo(followed.audio->toLocalFile()).fileName());
            setSelection(followed);
        } else {
            // Still at their paths; a file rewritten in place has a new
            // identity, which is the one a later rename keeps.
            for (int k = 0; k < 3; ++k)
                m_selectedFiles[k] = *files[k] ? FileIdentity::of((*files[k])->toLocalFile()) : std::nullopt;
        }
    }
    Q_EMIT filesChanged();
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

std::optional<QString> Session::folderFromSetting(const QVariant& stored)
{
    // A list ("a, b" in the file), or anything else that is not one text.
    if (stored.typeId() != QMetaType::QString)
        return std::nullopt;
    // The name as it was stored: a folder "Lib " keeps its space. Only a
    // blank one is none.
    const QString text = stored.toString();
    if (text.trimmed().isEmpty())
        return std::nullopt;
    // Control characters (a tab, a line break escaped in the file) and
    // addresses ("file:///…", "https://…") are not folder names anyone
    // meant.
    for (const QChar c : text)
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            return std::nullopt;
    if (text.contains(QStringLiteral("://")))
        return std::nullopt;
    const QString home = QDir::homePath();
    // "~" and "~/…" are the home folder, as in a shell; another user's
    // ("~name/…") is not taken.
    if (text == QStringLiteral("~") || text.startsWith(QStringLiteral("~/")))
        return QDir::cleanPath(home + text.mid(1));
    if (text.startsWith('~'))
        return std::nullopt;
    // Any other relative path is taken from the home folder, never from the
    // folder the program happened to be started in.
    return QDir::cleanPath(QDir::isAbsolutePath(text) ? text : home + '/' + text);
}

QUrl Session::restoredDestination()
{
    const QVariant stored = Settings::value("destinationPath");
    if (!stored.isValid() || (stored.typeId() == QMetaType::QString && stored.toString().isEmpty()))
        return defaultDestination();
    const std::optional<QString> folder = folderFromSetting(stored);
    if (!folder) {
        qWarning("The save folder in the settings (destinationPath = \"%s\") is not a folder path; saving to %s instead.",
                 qPrintable(stored.toStringList().join(QStringLiteral(", "))),
                 qPrintable(defaultDestination().toLocalFile()));
        return defaultDestination();
    }
    if (QDir().mkpath(*folder))
        return QUrl::fromLocalFile(*folder);
    return defaultDestination();
}
