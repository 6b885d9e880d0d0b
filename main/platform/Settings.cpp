#include "platform/Settings.h"

#include <QSettings>

#include <atomic>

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
