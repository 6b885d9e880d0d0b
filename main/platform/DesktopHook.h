#pragma once
// The one way the application hands things to the desktop: opening a link in
// the user's browser, showing a file or folder in the file manager and moving
// a file to the trash. Everything goes through the installed hook, so tests
// install a recorder and nothing is opened on the machine running them.
#include <QDBusConnection>
#include <QList>
#include <QString>
#include <QUrl>

#include <memory>

class DesktopHook {
public:
    virtual ~DesktopHook() = default;

    // Opens `url` with the desktop's handler for its scheme (http, https,
    // mailto and local files only). False when it could not be handed over.
    virtual bool openUrl(const QUrl& url);

    // Shows the given local files or folders selected in a file-manager
    // window: the desktop's FileManager1 service (D-Bus ShowItems) when there
    // is one, else the folder holding the first item is opened.
    virtual void reveal(const QList<QUrl>& items);

    // Moves a local file or folder to the trash. On success `trashedAs`
    // (when given) receives its path inside the trash.
    virtual bool moveToTrash(const QString& path, QString* trashedAs = nullptr);

    // The hook in use (the desktop's own unless a test installed another).
    static DesktopHook& current();
    // Replaces the hook; an empty pointer restores the desktop's own.
    static void install(std::unique_ptr<DesktopHook> hook);

    // Shortcuts for the current hook.
    static bool open(const QUrl& url) { return current().openUrl(url); }
    static void show(const QUrl& item) { current().reveal({ item }); }
    static bool trash(const QString& path, QString* trashedAs = nullptr) { return current().moveToTrash(path, trashedAs); }

    // The folder opened when the file manager cannot select `item`: the item
    // itself when it is a folder, else the folder holding it.
    static QUrl fallbackFolder(const QUrl& item);

protected:
    // The bus the file manager is asked on (the session bus).
    virtual QDBusConnection bus() const;
};

// A hook that records instead of acting (tests).
class RecordingDesktopHook : public DesktopHook {
public:
    bool openUrl(const QUrl& url) override
    {
        opened.append(url);
        return true;
    }
    void reveal(const QList<QUrl>& items) override { revealed.append(items); }
    bool moveToTrash(const QString& path, QString* trashedAs) override
    {
        trashed.append(path);
        if (trashedAs)
            trashedAs->clear();
        return true;
    }

    QList<QUrl> opened;
    QList<QUrl> revealed;
    QStringList trashed;
};
