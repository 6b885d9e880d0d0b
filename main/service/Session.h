#pragma once
// The one application-wide state object and the hub of the shared notices:
// the captured service token, the save folder (and the "Mastered" and
// "Videos" folders under it), the track selected in the files pane, the busy
// flags of the downloader and the pipeline, and the notices the panes post to
// each other (token, save folder, selection, files or output settings changed).
// Beyond the token it is no sign-in session: it is the whole program's state.
#include "platform/FileIdentity.h"
#include "platform/TrackRef.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QUrl>
#include <QVariant>

#include <atomic>
#include <mutex>
#include <optional>

// The element at an index, or nothing when the index lies outside the list.
template <typename T>
std::optional<T> safeAt(const QList<T>& list, qsizetype index)
{
    if (index < 0 || index >= list.size())
        return std::nullopt;
    return list.at(index);
}

class Session : public QObject {
    Q_OBJECT
public:
    static Session& shared();

    // The captured service token; empty means signed out. Workers read it
    // while the main thread writes it, so it sits behind a lock.
    QString token() const;
    void setToken(const QString& token);

    QUrl destination() const { return m_destination; }
    void setDestination(const QUrl& folder);

    std::optional<TrackRef> selection() const { return m_selection; }
    void setSelection(const std::optional<TrackRef>& track);

    std::optional<QUrl> openSunoURL() const { return m_openSunoURL; }
    void setOpenSunoURL(const std::optional<QUrl>& url) { m_openSunoURL = url; }

    // Busy flags of the downloader and the pipeline; read from workers too
    // (the library watcher's check), so atomic.
    bool downloadInProgress() const { return m_downloadInProgress.load(); }
    void setDownloadInProgress(bool on) { m_downloadInProgress.store(on); }
    bool automationInProgress() const { return m_automationInProgress.load(); }
    void setAutomationInProgress(bool on) { m_automationInProgress.store(on); }

    // Recomputed from the destination on every read; neither is created here.
    QUrl masteredFolder() const;
    QUrl videosFolder() const;

    // The user's Downloads folder + "Veloran" (home + "Downloads" when the
    // desktop reports none). Not created here.
    static QUrl defaultDestination();

    // Where the save folder starts: the stored "destinationPath" when it can be
    // created, else the default. Public so tests can exercise the restore rule.
    // A stored path that is not absolute (the file is edited by hand) is
    // taken from the home folder: "Music/x", "./Music/x" and "~/Music/x" are
    // all home + "/Music/x". A stored value that is not a folder path (blank,
    // a list, an address, control characters, another user's "~name") gives
    // the default with a warning in the log; absent or empty, it gives the
    // default silently.
    static QUrl restoredDestination();
    // The absolute, cleaned folder a stored "destinationPath" stands for, or
    // nothing when it is not a folder path (see restoredDestination()).
    static std::optional<QString> folderFromSetting(const QVariant& stored);

    // Components that wrote, moved or removed files in the save folder call
    // this. The selected track follows its files to the names a rename gave
    // them; a track whose audio file is gone is no longer selected
    // (selectionLost, then selectionChanged, before filesChanged).
    void postFilesChanged();
    // The first-run sheet's start button calls this.
    void postOutputSettingsChanged() { Q_EMIT outputSettingsChanged(); }

Q_SIGNALS:
    void tokenChanged();
    void destinationChanged();
    void selectionChanged();
    // The selected track's audio file was moved away or removed; `name` is
    // the track's name as it was selected.
    void selectionLost(const QString& name);
    void filesChanged();
    void outputSettingsChanged();

private:
    Session();

    mutable std::mutex m_tokenLock;
    QString m_token;
    QUrl m_destination;
    std::optional<TrackRef> m_selection;
    // The identities of the selection's audio, artwork and lyrics files.
    std::optional<FileIdentity> m_selectedFiles[3];
    std::optional<QUrl> m_openSunoURL;
    std::atomic<bool> m_downloadInProgress { false };
    std::atomic<bool> m_automationInProgress { false };
};
