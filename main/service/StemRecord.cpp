#include "service/StemRecord.h"

#include "platform/FileName.h"
#include "platform/NoReplace.h"
#include "platform/ReadFile.h"
#include "platform/SafeWrite.h"
#include "platform/SystemError.h"
#include "service/Library.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QRandomGenerator>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace {

// A record larger than this is not ours (a million tracks fit easily).
constexpr qint64 maxRecordBytes = 256ll * 1024 * 1024;

} // namespace

// ---- StemRecord -------------------------------------------------------------

StemRecord::StemRecord(const QString& folder)
    : m_folder(folder)
{
    if (folder.isEmpty())
        return;
    const ReadFile::Result file = ReadFile::regular(path(), maxRecordBytes);
    if (!file.ok()) {
        if (file.kind != ReadFile::Result::Kind::missing) {
            m_problem = file.error();
            m_readable = false;
        }
        m_unreadable = file.kind == ReadFile::Result::Kind::failed || file.kind == ReadFile::Result::Kind::tooLarge;
        return;
    }
    // Not a record (cut short, written over by something else): its names
    // cannot be used, and are kept aside before a record takes its place.
    const auto damaged = [this](const QString& why) {
        m_damaged = true;
        m_problem = why;
    };
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(file.bytes, &error);
    if (error.error != QJsonParseError::NoError) {
        damaged(QStringLiteral("not valid JSON: %1 at byte %2").arg(error.errorString()).arg(error.offset));
        return;
    }
    const QJsonValue stems = doc.isObject() ? doc.object().value(QStringLiteral("stems")) : QJsonValue();
    if (!stems.isObject()) {
        damaged(QStringLiteral("not a track record"));
        return;
    }
    const QJsonObject object = stems.toObject();
    for (auto it = object.begin(); it != object.end(); ++it) {
        // Cleaned as a title from the service is: no characters that are not
        // shown but change how a name reads ("U+202E gnp.3pm"). The clip then
        // keeps the clean stem, and the next save writes it so.
        const QString raw = it.value().toString();
        const QString stem = FileName::withoutControls(raw);
        if (stem != raw)
            m_dirty = true;
        if (it.key().isEmpty() || stem.isEmpty() || m_holders.contains(stem.toLower()))
            continue;
        // A record copied in or edited by hand may name anything: a stem
        // becomes a path only when it is one plain name in this folder. The
        // clip then gets a fresh stem, and the next save leaves it out.
        if (const FileName::Fault fault = FileName::fault(stem, suffixBytes); fault != FileName::Fault::none) {
            m_dropped << QStringLiteral("Left out of the folder's track record: \"%1\" %2.").arg(stem, FileName::describe(fault));
            m_dirty = true;
            continue;
        }
        m_stems.insert(it.key(), stem);
        m_holders.insert(stem.toLower(), it.key());
    }
    // Moves begun and not known to be over: taken through the same gate.
    const QJsonObject moving = doc.object().value(QStringLiteral("moving")).toObject();
    for (auto it = moving.begin(); it != moving.end(); ++it) {
        const QString to = FileName::withoutControls(it.value().toString());
        if (!m_stems.contains(it.key()) || FileName::fault(to, suffixBytes) != FileName::Fault::none) {
            m_dirty = true;
            continue;
        }
        m_moves.insert(it.key(), to);
    }
    m_existed = true;
}

QString StemRecord::path() const { return QDir(m_folder).filePath(fileName); }

QString StemRecord::damagedName(const QDateTime& when, int number)
{
    QString name = QStringLiteral("Track record (damaged ") + when.toString(QStringLiteral("yyyy-MM-dd HH-mm-ss"));
    if (number > 1)
        name += QLatin1Char(' ') + QString::number(number);
    return name + QStringLiteral(").json");
}

StemRecord::SetAside StemRecord::setAside()
{
    if (!m_damaged)
        return {};
    const QDateTime now = QDateTime::currentDateTime();
    for (int number = 1;; ++number) {
        const QString name = damagedName(now, number);
        const int error = NoReplace::rename(path(), QDir(m_folder).filePath(name));
        if (error == EEXIST && number < 100)
            continue;
        if (error != 0)
            return { {}, SystemError::describe(error) };
        m_damaged = false;
        m_problem.clear();
        return { name, {} };
    }
}

std::optional<QString> StemRecord::stem(const QString& clipID) const
{
    const auto it = m_stems.constFind(clipID);
    if (it == m_stems.cend())
        return std::nullopt;
    return *it;
}

std::optional<QString> StemRecord::clip(const QString& stem) const
{
    const auto it = m_holders.constFind(stem.toLower());
    if (it == m_holders.cend())
        return std::nullopt;
    return *it;
}

bool StemRecord::set(const QString& clipID, const QString& stem)
{
    if (clipID.isEmpty() || stem.isEmpty())
        return false;
    const QString lower = stem.toLower();
    const auto holder = m_holders.constFind(lower);
    if (holder != m_holders.cend()) {
        if (*holder != clipID)
            return false;
        if (m_stems.value(clipID) == stem)
            return true;
    }
    forget(clipID);
    m_stems.insert(clipID, stem);
    m_holders.insert(lower, clipID);
    m_dirty = true;
    return true;
}

void StemRecord::beginMove(const QString& clipID, const QString& to)
{
    if (!m_stems.contains(clipID) || to.isEmpty() || m_moves.value(clipID) == to)
        return;
    m_moves.insert(clipID, to);
    m_dirty = true;
}

void StemRecord::endMove(const QString& clipID)
{
    if (m_moves.remove(clipID) > 0)
        m_dirty = true;
}

namespace {

// The names directly in a folder (hidden ones left out), by the track key
// each belongs to.
QHash<QString, QStringList> namesByKey(const QString& folder)
{
    QHash<QString, QStringList> out;
    const QStringList names = QDir(folder).entryList(QDir::Files | QDir::System | QDir::NoDotAndDotDot);
    for (const QString& name : names)
        out[Library::trackKey(name)] << name;
    return out;
}

} // namespace

QStringList StemRecord::finishMoves()
{
    QStringList lines;
    if (m_moves.isEmpty())
        return lines;
    QHash<QString, QStringList> byKey = namesByKey(m_folder);
    const QDir dir(m_folder);
    // A clip's files still under its recorded stem go to the noted one, all
    // of them or, while any new name is taken, none yet: the name may be
    // freed by another clip's move (the Namer moved a track only into names
    // left free), so the clips are gone through again as long as any moved.
    // The old stem holds only the clip's own files: the Namer writes the
    // record, without the note, before another track takes that stem.
    QHash<QString, QStringList> failed; // clip → why files could not move
    QStringList pending = m_moves.keys();
    std::sort(pending.begin(), pending.end());
    const auto taken = [&dir](const QString& name) { return QFileInfo(dir.filePath(name)).exists() || QFileInfo(dir.filePath(name)).isSymLink(); };
    for (bool progress = true; progress && !pending.isEmpty();) {
        progress = false;
        QStringList still;
        for (const QString& clipID : std::as_const(pending)) {
            const QString from = m_stems.value(clipID), to = m_moves.value(clipID);
            QList<std::pair<QString, QString>> moves; // old name → new name
            QStringList why;
            // A stem another clip still holds (its own move not over) is
            // waited for, as the Namer waits for it.
            if (const auto holder = clip(to); holder && *holder != clipID)
                why << to + QStringLiteral(": the name is kept for another track of this folder");
            for (const QString& name : why.isEmpty() ? byKey.value(from) : QStringList()) {
                if (!name.startsWith(from))
                    continue;
                const QString newName = to + name.sliced(from.size());
                if (!FileName::isPlain(newName))
                    why << name + QStringLiteral(": \"%1\" is not a file name").arg(newName);
                else if (taken(newName) && !NoReplace::isOnlyTheCase(dir.filePath(name), dir.filePath(newName)))
                    why << newName + QStringLiteral(" already exists");
                else
                    moves.append({ name, newName });
            }
            if (why.isEmpty()) {
                for (const auto& [name, newName] : std::as_const(moves)) {
                    QString error;
                    if (NoReplace::rename(dir.filePath(name), dir.filePath(newName), &error) != 0) {
                        why << name + QStringLiteral(": ") + error;
                        continue;
                    }
                    byKey[from].removeOne(name);
                    byKey[to] << newName;
                    progress = true;
                }
            }
            failed.insert(clipID, why);
            // The clip takes its new stem once no file of it is left under
            // the old one, and once no other clip still holds it.
            const bool left = std::any_of(byKey.value(from).cbegin(), byKey.value(from).cend(),
                                          [&from](const QString& name) { return name.startsWith(from); });
            if (!left && set(clipID, to)) {
                endMove(clipID);
                progress = true;
            } else {
                still << clipID;
            }
        }
        pending = still;
    }
    // What could not be finished stays as it is on disk.
    for (const QString& clipID : std::as_const(pending)) {
        const QString from = m_stems.value(clipID), to = m_moves.value(clipID);
        endMove(clipID);
        const bool audioLeft = byKey.value(from).contains(from + QStringLiteral(".mp3"));
        if (!audioLeft && byKey.value(to).contains(to + QStringLiteral(".mp3")))
            set(clipID, to);
        const QStringList why = failed.value(clipID);
        lines << QStringLiteral("The rename of \"%1\" to \"%2\" could not be finished: %3.").arg(from, to, why.join(QStringLiteral("; ")));
    }
    return lines;
}

void StemRecord::forget(const QString& clipID)
{
    endMove(clipID);
    const auto it = m_stems.find(clipID);
    if (it == m_stems.end())
        return;
    m_holders.remove(it->toLower());
    m_stems.erase(it);
    m_dirty = true;
}

std::optional<QString> StemRecord::save()
{
    if (!m_dirty)
        return std::nullopt;
    // A file at the record's name that could not be read is not replaced
    // with what this run knows.
    if (m_unreadable)
        return m_problem;
    // Nor is a damaged one: it goes aside first, with the names it may hold.
    if (m_damaged) {
        if (const SetAside aside = setAside(); !aside.error.isEmpty())
            return QStringLiteral("the damaged record (%1) could not be set aside: %2").arg(m_problem, aside.error);
    }
    QJsonObject stems;
    for (auto it = m_stems.cbegin(); it != m_stems.cend(); ++it)
        stems.insert(it.key(), it.value());
    QJsonObject record { { QStringLiteral("version"), 1 }, { QStringLiteral("stems"), stems } };
    if (!m_moves.isEmpty()) {
        QJsonObject moving;
        for (auto it = m_moves.cbegin(); it != m_moves.cend(); ++it)
            moving.insert(it.key(), it.value());
        record.insert(QStringLiteral("moving"), moving);
    }
    const QByteArray bytes = QJsonDocument(record).toJson(QJsonDocument::Compact);
    // Beside the record under a temporary name, then renamed into place: a
    // failure leaves the last good record. Never written through a link: the
    // rename replaces a link planted at the record's name, not its target.
    if (const SafeWrite::Outcome written = SafeWrite::write(path(), bytes); !written.ok())
        return written.error;
    m_dirty = false;
    return std::nullopt;
}

// ---- TrackStems -------------------------------------------------------------

std::optional<qint64> TrackStems::numberOf(const QString& stem)
{
    static const QRegularExpression prefix(QStringLiteral("^\\s*(\\d{1,15})\\s*[-.)]\\s"));
    const QRegularExpressionMatch match = prefix.match(stem);
    if (!match.hasMatch())
        return std::nullopt;
    return match.captured(1).toLongLong();
}

TrackStems::TrackStems(const QString& folder, LogSink log)
    : m_record(folder)
    , m_log(std::move(log))
    , m_adopting(!m_record.existed())
{
    // A rename cut short (the Namer's, by a crash) is finished before any
    // stem is handed out: the files are where the record says, and none of
    // them is fetched again under the name it left.
    if (m_record.isReadable() && !m_record.isDamaged() && !m_record.moves().isEmpty()) {
        for (const QString& line : m_record.finishMoves())
            if (m_log)
                m_log(line, LogLevel::warning);
        tell(m_record.save());
    }
    m_titles = ExistingFiles::byTitle(folder);
    for (const QString& stem : m_titles.allStems()) {
        m_onDisk.insert(stem.toLower());
        if (const auto number = numberOf(stem))
            m_highest = std::max(m_highest, *number);
    }
    if (!m_record.isReadable()) {
        m_refusal = QStringLiteral("Can't read the folder's track record \"%1\": %2. Nothing is downloaded while it "
                                   "cannot be read, or tracks already here would be fetched again under new numbers.")
                        .arg(m_record.path(), m_record.problem());
    } else if (m_record.isDamaged()) {
        const QString problem = m_record.problem();
        const StemRecord::SetAside aside = m_record.setAside();
        if (!aside.error.isEmpty())
            m_refusal = QStringLiteral("The folder's track record \"%1\" is damaged (%2) and could not be set aside: %3. "
                                       "Nothing is downloaded until it is moved or removed.")
                            .arg(m_record.path(), problem, aside.error);
        else if (m_log)
            m_log(QStringLiteral("The folder's track record was damaged (%1). It is kept as \"%2\", and a new one "
                                 "is started.").arg(problem, aside.name), LogLevel::warning);
    }
    if (m_log) {
        for (const QString& line : m_record.dropped())
            m_log(line, LogLevel::warning);
    }
    const QHash<QString, QString> entries = m_record.entries();
    for (const QString& stem : entries) {
        if (const auto number = numberOf(stem))
            m_highest = std::max(m_highest, *number);
    }
}

QString TrackStems::stemFor(const QString& clipID, const QString& name, int index)
{
    QString stem;
    if (const auto recorded = m_record.stem(clipID)) {
        stem = *recorded;
    } else if (m_adopting) {
        stem = ExistingFiles::base(name, index, m_titles);
    } else {
        // Files of this title on disk that no recorded clip holds.
        for (const QString& candidate : m_titles.stems(name.toLower())) {
            const QString lower = candidate.toLower();
            if (!m_record.clip(candidate) && !m_given.contains(lower)) {
                stem = candidate;
                break;
            }
        }
        if (stem.isEmpty()) {
            for (;;) {
                ++m_highest;
                stem = QString::asprintf("%03lld - ", m_highest) + name;
                const QString lower = stem.toLower();
                if (!m_onDisk.contains(lower) && !m_given.contains(lower) && !m_record.clip(stem))
                    break;
            }
        }
    }
    m_given.insert(stem.toLower());
    if (const auto number = numberOf(stem))
        m_highest = std::max(m_highest, *number);
    return stem;
}

void TrackStems::tell(const std::optional<QString>& failure) const
{
    if (failure && m_log)
        m_log(QStringLiteral("Can't update the folder's track record: %1").arg(*failure), LogLevel::warning);
}

void TrackStems::keep(const QString& clipID, const QString& stem)
{
    // A record that could not be read is not written either: flush() tells
    // that once, not once a track.
    if (!m_record.set(clipID, stem) || !m_record.isDirty() || !m_record.canSave())
        return;
    tell(m_record.save());
}

void TrackStems::flush() { tell(m_record.save()); }
