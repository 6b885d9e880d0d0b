#include "platform/PendingMoves.h"
#include "platform/NoReplace.h"
#include "platform/Settings.h"
#include "platform/SystemError.h"

#include <QFile>
#include <QUuid>

#include <cerrno>
#include <mutex>
#include <sys/stat.h>

namespace PendingMoves {

namespace {

const QString key = QStringLiteral("pendingMoves");
constexpr QChar separator(0x1f); // never in a path the app makes

std::mutex& lock()
{
    static std::mutex m;
    return m;
}

QStringList notes() { return Settings::value(key).toStringList(); }

void store(const QStringList& list)
{
    if (list.isEmpty())
        Settings::remove(key);
    else
        Settings::setValue(key, list);
    Settings::sync();
}

bool present(const QString& path)
{
    struct stat st{};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0;
}

} // namespace

QString begin(const QString& hidden, const QString& to, const QString& from)
{
    const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    std::lock_guard guard(lock());
    QStringList list = notes();
    list << QStringList { id, hidden, to, from }.join(separator);
    store(list);
    return id;
}

void done(const QString& id)
{
    std::lock_guard guard(lock());
    QStringList list = notes();
    const qsizetype before = list.size();
    list.removeIf([&](const QString& note) { return note.section(separator, 0, 0) == id; });
    if (list.size() != before)
        store(list);
}

QStringList recover()
{
    std::lock_guard guard(lock());
    QStringList lines, kept;
    const QStringList list = notes();
    for (const QString& note : list) {
        const QStringList parts = note.split(separator);
        if (parts.size() != 4)
            continue; // not a note of ours: forgotten
        const QString &hidden = parts[1], &to = parts[2], &from = parts[3];
        if (!present(hidden))
            continue; // finished, or undone, before the crash could matter
        int error = NoReplace::rename(hidden, to);
        if (error != 0 && from != to)
            error = NoReplace::rename(hidden, from);
        if (error == 0)
            continue;
        lines << QStringLiteral("%1 could not be put back as %2: %3").arg(hidden, to, SystemError::describe(error));
        kept << note;
    }
    if (kept != list)
        store(kept);
    return lines;
}

} // namespace PendingMoves
