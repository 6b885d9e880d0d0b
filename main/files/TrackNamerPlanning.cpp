#include "files/TrackNamer.h"
#include "files/TrackNamerText.h"

#include "platform/FileIdentity.h"
#include "platform/ReadFile.h"
#include "service/Engine.h"
#include "service/Library.h"
#include "service/PlatformNames.h"

#include <QFile>
#include <QSet>
#include <QStringDecoder>
#include <QVarLengthArray>

#include <algorithm>

#include <dirent.h>

using namespace TrackNamerText;

namespace {

// A sidecar larger than this is not one of ours (lyrics are cut at 100,000
// characters); it is passed over instead of read on the caller's thread.
constexpr qint64 maxSidecarBytes = 4 * 1024 * 1024;

// Code-point order of two texts (UTF-16 order differs from it once
// surrogates meet characters from U+E000 up).
bool codePointLess(const QString& a, const QString& b)
{
    const qsizetype n = std::min(a.size(), b.size());
    for (qsizetype i = 0; i < n; ++i) {
        char16_t x = a.at(i).unicode(), y = b.at(i).unicode();
        if (x == y)
            continue;
        if (x >= 0xD800 && y >= 0xD800) {
            x = x >= 0xE000 ? char16_t(x - 0x800) : char16_t(x + 0x2000);
            y = y >= 0xE000 ? char16_t(y - 0x800) : char16_t(y + 0x2000);
        }
        return x < y;
    }
    return a.size() < b.size();
}

QString fileNameOf(const QUrl& url)
{
    const QString path = url.toLocalFile();
    return path.sliced(path.lastIndexOf(u'/') + 1);
}

// A sidecar's text, or nothing when it cannot be read as UTF-8. Only a
// regular file is read: a pipe or device under a sidecar's name would block
// the caller (ReadFile opens it without waiting, and leaves it alone).
std::optional<QString> readSidecar(const QString& path)
{
    const ReadFile::Result file = ReadFile::regular(path, maxSidecarBytes, ReadFile::Links::follow);
    if (!file.ok())
        return std::nullopt;
    const QByteArray& bytes = file.bytes;
    QStringDecoder decode(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decode(bytes);
    if (decode.hasError())
        return std::nullopt;
    return text;
}

} // namespace

// ---- Planning ---------------------------------------------------------------

QList<TrackNamer::Rename> TrackNamer::plan(const QUrl& folder, const QString& pattern,
                                           const std::optional<QStringList>& invented,
                                           const QHash<QString, QString>& overrides)
{
    return plan(folder.toLocalFile(), pattern, invented, overrides);
}

namespace {

// The stem every file of a track begins with: the shortest of its files'
// own stems (name without extension, a sidecar's without " lyrics"), when
// all of them begin with it; else the track key.
QString sharedStem(const Library::Entry& entry)
{
    QString best;
    bool any = false;
    for (auto it = entry.files.cbegin(); it != entry.files.cend(); ++it)
        for (const QUrl& url : it.value()) {
            const QString name = fileNameOf(url);
            QString own = Library::removeExtension(name);
            if (it.key() == Library::Asset::lyrics && own.size() < name.size() && own.endsWith(QLatin1StringView(" lyrics")))
                own.chop(7);
            if (!any || own.size() < best.size())
                best = own;
            any = true;
        }
    if (!any || best == entry.name || !best.startsWith(entry.name))
        return entry.name;
    for (const QList<QUrl>& urls : entry.files)
        for (const QUrl& url : urls)
            if (!fileNameOf(url).startsWith(best))
                return entry.name;
    return best;
}

// Whether `stem` is `name` numbered as a clash: name + " (n)", n from 2.
bool numberedForm(const QString& stem, const QString& name)
{
    if (!stem.startsWith(name) || stem.size() < name.size() + 4)
        return false;
    const QStringView rest = QStringView(stem).sliced(name.size());
    if (!rest.startsWith(u" (") || !rest.endsWith(u')'))
        return false;
    const QStringView digits = rest.sliced(2, rest.size() - 3);
    if (digits.isEmpty() || digits.front() == u'0')
        return false;
    for (QChar c : digits)
        if (c < u'0' || c > u'9')
            return false;
    return digits.size() > 1 || digits.front() >= u'2';
}

bool mastersOf(const QString& name, const QString& stem)
{
    if (!name.startsWith(stem))
        return false;
    const QStringView rest = QStringView(name).sliced(stem.size());
    if (rest.size() > 1 && rest.front() == u'.' && !rest.sliced(1).contains(u'.'))
        return true;
    QString before;
    return PlatformNames::stripSuffix(Library::removeExtension(name), &before) && before == stem
        && name.size() > Library::removeExtension(name).size();
}

QStringList filesIn(const QString& folder)
{
    QStringList names;
    DIR* dir = ::opendir(QFile::encodeName(folder).constData());
    if (!dir)
        return names;
    while (const dirent* e = ::readdir(dir)) {
        if (e->d_name[0] == '.')
            continue;
        if (e->d_type == DT_DIR)
            continue;
        names << QFile::decodeName(e->d_name);
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end(), [](const QString& a, const QString& b) { return codePointLess(nfc(a), nfc(b)); });
    return names;
}

} // namespace

TrackNamer::Companions::Companions(const QString& folder)
    : m_mastered(pathIn(folder, QStringLiteral("Mastered")))
    , m_videos(pathIn(folder, QStringLiteral("Videos")))
{
    // A "Mastered" or "Videos" that leads back to the folder itself (a link,
    // a bind mount), or to the other one, holds no copies of its own: its
    // files are the tracks' own, which move once, by their own names.
    QList<FileIdentity> seen;
    const auto listed = [&seen](const QString& path) {
        const std::optional<FileIdentity> id = FileIdentity::followed(path);
        if (!id)
            return QStringList();
        for (const FileIdentity& other : std::as_const(seen))
            if (id->isSameFile(other))
                return QStringList();
        seen << *id;
        return filesIn(path);
    };
    if (const std::optional<FileIdentity> own = FileIdentity::followed(folder))
        seen << *own;
    m_masteredNames = listed(m_mastered);
    m_videoNames = listed(m_videos);
}

QList<QUrl> TrackNamer::Companions::of(const QString& stem) const
{
    QList<QUrl> out;
    if (stem.isEmpty())
        return out;
    for (const QString& name : m_masteredNames)
        if (mastersOf(name, stem))
            out << QUrl::fromLocalFile(pathIn(m_mastered, name));
    for (const QString& name : m_videoNames) {
        if (!name.startsWith(stem))
            continue;
        const QStringView rest = QStringView(name).sliced(stem.size());
        if (rest.size() > 1 && rest.front() == u'.' && !rest.sliced(1).contains(u'.'))
            out << QUrl::fromLocalFile(pathIn(m_videos, name));
    }
    return out;
}

namespace {

// A track's sidecar: its text, the title its header gives, and where its
// lyrics begin (-1 for none).
struct SidecarText {
    QString text;
    QString title;
    qsizetype lyricsAt = -1;
};

// The first sidecar of the track by file name; empty when it has none or it
// cannot be read.
SidecarText sidecarOf(const Library::Entry& entry, const QString& from)
{
    SidecarText out;
    QList<QUrl> sidecars = entry.files.value(Library::Asset::lyrics);
    if (sidecars.isEmpty())
        return out;
    if (sidecars.size() > 1)
        std::stable_sort(sidecars.begin(), sidecars.end(), [](const QUrl& a, const QUrl& b) {
            return codePointLess(nfc(fileNameOf(a)), nfc(fileNameOf(b)));
        });
    if (auto text = readSidecar(sidecars.first().toLocalFile())) {
        out.text = std::move(*text);
        out.title = sidecarHeader(out.text, from, &out.lyricsAt).title;
    }
    return out;
}

// The file-safe name for track `i`: a name typed for it, else an invented
// title, else its sidecar's title (or its lyrics, or its stem), each through
// the pattern; "Track n" when nothing file-safe is left.
QString safeNameFor(const Library::Entry& entry, const QString& from, int i, const QString& pattern,
                    const std::optional<QStringList>& invented, const QHash<QString, QString>& overrides)
{
    QString typed;
    if (!overrides.isEmpty()) {
        const auto found = overrides.constFind(from);
        typed = trimWhite(found != overrides.cend() ? *found : overrides.value(entry.name));
    }
    QString chosen;
    if (!typed.isEmpty()) {
        chosen = typed;
    } else if (invented && i < invented->size() && !invented->at(i).isEmpty()) {
        chosen = TrackNamer::apply(pattern, invented->at(i), i);
    } else {
        // The sidecar's header; its lyrics only when the name comes from them.
        const SidecarText sidecar = sidecarOf(entry, from);
        const QStringView lyrics = sidecar.lyricsAt < 0 ? QStringView() : QStringView(sidecar.text).sliced(sidecar.lyricsAt);
        chosen = TrackNamer::apply(pattern, baseOf(sidecar.title, from, lyrics, i), i);
    }
    QString safe = Engine::safeName(chosen, QString());
    if (safe.isEmpty())
        safe = QStringLiteral("Track ") + QString::number(i + 1);
    return safe;
}

// The track's own files that begin with its stem, by composed file name.
QList<QUrl> filesOf(const Library::Entry& entry, const QString& from)
{
    // A track has a handful of files: sorted in place, no buffer. Names are
    // unique in a folder; two forms of one composed name keep no particular
    // order.
    QVarLengthArray<std::pair<QString, QUrl>, 8> files;
    for (auto it = entry.files.cbegin(); it != entry.files.cend(); ++it)
        for (const QUrl& url : it.value()) {
            const QString fileName = fileNameOf(url);
            if (fileName.startsWith(from))
                files.emplace_back(nfc(fileName), url);
        }
    std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return codePointLess(a.first, b.first); });
    QList<QUrl> out;
    out.reserve(qsizetype(files.size()));
    for (const auto& file : files)
        out << file.second;
    return out;
}

// Clash numbering: a track whose stem already is its name, or its name
// numbered " (n)", keeps that stem; the others, in plan order, take their
// name, else the first free " (n)", in any letter case.
void numberClashes(QList<TrackNamer::Rename>& renames, const QStringList& safeNames)
{
    QSet<QString> used;
    used.reserve(renames.size());
    for (qsizetype i = 0; i < renames.size(); ++i) {
        TrackNamer::Rename& rename = renames[i];
        const QString& safe = safeNames.at(i);
        const bool settled = sameText(rename.from, safe) || numberedForm(rename.from, safe);
        if (!settled)
            continue;
        const QString key = nfc(lower(rename.from));
        if (used.contains(key))
            continue;
        used.insert(key);
        rename.to = sameText(rename.from, safe) ? safe : rename.from;
    }
    for (qsizetype i = 0; i < renames.size(); ++i) {
        TrackNamer::Rename& rename = renames[i];
        if (!rename.to.isEmpty())
            continue;
        const QString& safe = safeNames.at(i);
        QString final = safe;
        QString key = nfc(lower(final));
        for (int k = 2; used.contains(key); ++k) {
            final = safe + QStringLiteral(" (") + QString::number(k) + u')';
            key = nfc(lower(final));
        }
        used.insert(key);
        rename.to = final;
    }
}

} // namespace

QList<TrackNamer::Rename> TrackNamer::plan(const QString& folder, const QString& pattern,
                                           const std::optional<QStringList>& invented,
                                           const QHash<QString, QString>& overrides)
{
    if (folder.isEmpty())
        return {};
    // The order the files pane shows (Library::compareNames), so a track's
    // number is its place there.
    const QList<Library::Entry> tracks = Library::read(folder).tracks();

    const Companions companions(folder);
    QList<Rename> out;
    out.reserve(tracks.size());
    QStringList safeNames;
    safeNames.reserve(tracks.size());
    for (qsizetype n = 0; n < tracks.size(); ++n) {
        const Library::Entry& entry = tracks[n];
        const QString from = sharedStem(entry);
        safeNames << safeNameFor(entry, from, int(n), pattern, invented, overrides);
        Rename rename { from, QString(), filesOf(entry, from) };
        rename.files << companions.of(from);
        out << std::move(rename);
    }
    numberClashes(out, safeNames);
    return out;
}
