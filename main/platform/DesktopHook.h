#pragma once
// The one way the application hands things to the desktop: opening a link in
// the user's browser, showing a file or folder in the file manager, moving
// a file to the trash and showing a notice. Everything goes through the installed hook, so tests
// install a recorder and nothing is opened on the machine running them.
#include <QDBusConnection>
#include <QList>
#include <QString>
#include <QUrl>

#include <memory>
#include <utility>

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

    // Shows a desktop notice through the notification service of the session
    // bus (org.freedesktop.Notifications). When there is none, or it refuses,
    // the application's shown windows ask for the user's attention instead.
    // Main thread (the answer of the bus arrives through its event loop).
    virtual void notify(const QString& title, const QString& body);

    // The hook in use (the desktop's own unless a test installed another).
    static DesktopHook& current();
    // Replaces the hook; an empty pointer restores the desktop's own.
    static void install(std::unique_ptr<DesktopHook> hook);

    // Shortcuts for the current hook.
    static bool open(const QUrl& url) { return current().openUrl(url); }
    static void show(const QUrl& item) { current().reveal({ item }); }
    static bool trash(const QString& path, QString* trashedAs = nullptr) { return current().moveToTrash(path, trashedAs); }
    static void notice(const QString& title, const QString& body) { current().notify(title, body); }

    // The folder opened when the file manager cannot select `item`: the item
    // itself when it is a folder, else the folder holding it.
    static QUrl fallbackFolder(const QUrl& item);

protected:
    // The bus the file manager and the notification service are asked on (the session bus).
    virtual QDBusConnection bus() const;
    // Asks for the user's attention on every shown window of the application
    // (the window system's urgency hint), in place of a notice.
    virtual void requestAttention();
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

    void notify(const QString& title, const QString& body) override { notices.append({ title, body }); }

    QList<QUrl> opened;
    QList<QUrl> revealed;
    QStringList trashed;
    QList<std::pair<QString, QString>> notices; // (title, body)
};
