#include "platform/Settings.h"
#include "platform/DiskSync.h"

#include <QFile>
#include <QFileInfo>
#include <QSettings>

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace {
QSettings open() { return QSettings(QSettings::IniFormat, QSettings::UserScope, "Veloran", "Veloran"); }
std::atomic<quint64> changes { 1 };
}

namespace Settings {

QVariant value(const QString& key, const QVariant& fallback) { return open().value(key, fallback); }
void setValue(const QString& key, const QVariant& value)
{
    open().setValue(key, value);
    changes.fetch_add(1, std::memory_order_acq_rel);
}
void remove(const QString& key)
{
    open().remove(key);
    changes.fetch_add(1, std::memory_order_acq_rel);
}
quint64 generation() { return changes.load(std::memory_order_acquire); }
bool contains(const QString& key) { return open().contains(key); }
void sync() { open().sync(); }
QString fileName() { return open().fileName(); }

namespace {

// Why QSettings could not write `file` (it tells no errno): the folder or
// the file refused this user, else an I/O error.
int refusalOf(const QString& file)
{
    const QByteArray folder = QFile::encodeName(QFileInfo(file).absolutePath());
    if (::faccessat(AT_FDCWD, folder.constData(), W_OK | X_OK, AT_EACCESS) != 0)
        return errno;
    const QByteArray name = QFile::encodeName(file);
    if (::faccessat(AT_FDCWD, name.constData(), F_OK, AT_EACCESS) == 0
        && ::faccessat(AT_FDCWD, name.constData(), W_OK, AT_EACCESS) != 0)
        return errno;
    return EIO;
}

} // namespace

int write(const QString& key, const QVariant& value)
{
    QSettings settings = open();
    if (value.isValid())
        settings.setValue(key, value);
    else
        settings.remove(key);
    changes.fetch_add(1, std::memory_order_acq_rel);
    settings.sync();
    return settings.status() == QSettings::NoError ? 0 : refusalOf(settings.fileName());
}

int store(const QString& key, const QVariant& value)
{
    if (const int error = write(key, value))
        return error;
    const QString file = fileName();
    // QSettings syncs the file it writes but drops that answer, and never
    // syncs the folder that holds the file's new name.
    const int fd = ::open(QFile::encodeName(file).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    int error = DiskSync::file(fd);
    ::close(fd);
    if (error == 0)
        error = DiskSync::folder(QFile::encodeName(QFileInfo(file).absolutePath()).constData());
    return error;
}

QString string(const QString& key, const QString& fallback)
{
    const QVariant v = value(key);
    if (!v.isValid() || v.typeId() != QMetaType::QString)
        return fallback;
    return v.toString();
}

// INI files keep no types: a stored bool or number comes back as a string, so
// these parse the text strictly and fall back on anything else.
bool boolean(const QString& key, bool fallback)
{
    const QVariant v = value(key);
    if (!v.isValid())
        return fallback;
    if (v.typeId() == QMetaType::Bool)
        return v.toBool();
    const QString s = v.toString().trimmed().toLower();
    if (s == "true" || s == "1")
        return true;
    if (s == "false" || s == "0")
        return false;
    return fallback;
}

int integer(const QString& key, int fallback)
{
    const QVariant v = value(key);
    if (!v.isValid())
        return fallback;
    bool ok = false;
    const int n = v.toString().trimmed().toInt(&ok);
    return ok ? n : fallback;
}

double number(const QString& key, double fallback)
{
    const QVariant v = value(key);
    if (!v.isValid())
        return fallback;
    bool ok = false;
    const double n = v.toString().trimmed().toDouble(&ok);
    return ok ? n : fallback;
}

} // namespace Settings
