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

// The settings file's path.
QString fileName();

// Pushes pending writes to disk (tests and the quit path call it).
void sync();

// Sets `key` to `value` (removes it for an invalid value) and writes the
// settings file before it answers, so that the value outlives this process
// however it ends: 0, or the errno of what failed (EACCES, EROFS,
// ENOTDIR... for a settings folder that cannot be written). A value that
// could not be written is still seen by this process and is tried again
// with the next write.
[[nodiscard]] int write(const QString& key, const QVariant& value);
// As write(), and the file and its name in its folder are on the disk
// before it answers, for what must survive a crash of the machine too.
[[nodiscard]] int store(const QString& key, const QVariant& value);

// Rises with every setValue() and remove() of this process, so a reader that
// keeps what it derived from a setting knows when to read it again.
quint64 generation();

} // namespace Settings
