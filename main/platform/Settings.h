#pragma once
// The application's stored settings: flat keys in one INI file under
// $XDG_CONFIG_HOME/Veloran/. Every getter supplies its own default.
// Safe to call from any thread (each call uses its own QSettings handle).
#include <QString>
#include <QVariant>

namespace Settings {

QVariant value(const QString& key, const QVariant& fallback = {});
void setValue(const QString& key, const QVariant& value);
void remove(const QString& key);
bool contains(const QString& key);

// Typed reads that answer the fallback when the key is absent or holds another type.
QString string(const QString& key, const QString& fallback = {});
bool boolean(const QString& key, bool fallback);
int integer(const QString& key, int fallback);
double number(const QString& key, double fallback);

// Pushes pending writes to disk (tests and the quit path call it).
void sync();

// Rises with every setValue() and remove() of this process, so a reader that
// keeps what it derived from a setting knows when to read it again.
quint64 generation();

} // namespace Settings
