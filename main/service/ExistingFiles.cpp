#include "service/ExistingFiles.h"

#include "service/Library.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include <algorithm>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <mutex>

namespace ExistingFiles {

QString stripIndexPrefix(const QString& name)
{
    // Unicode classes, so "\\s" and "\\d" mean any white space and any decimal digit.
    static const QRegularExpression prefix(QStringLiteral("^\\s*(?:\\d{1,4}\\s*[-.)]|\\d{5,} -)\\s+"),
                                           QRegularExpression::UseUnicodePropertiesOption);
    const QRegularExpressionMatch match = prefix.match(name);
    if (!match.hasMatch())
        return name;
    return name.sliced(match.capturedEnd());
}

struct Titles::State {
    mutable std::mutex lock;
    QHash<QString, QStringList> stems;   // title → stems on disk, smallest first
    QSet<QString> allStems;              // every stem on disk, lower case
    QHash<int, QString> assigned;        // run index → stem it was given
    QHash<int, QString> assignedTitle;   // run index → the title it was asked for
    QHash<QString, int> handedOut;       // title → how many of its stems are taken
    QSet<QString> freshStems;            // fresh stems given out, lower case
};

Titles::Titles() : d(std::make_unique<State>()) {}
Titles::~Titles() = default;
Titles::Titles(Titles&&) noexcept = default;
Titles& Titles::operator=(Titles&&) noexcept = default;

void Titles::add(const QString& title, const QString& stem)
{
    std::lock_guard locker(d->lock);
    QStringList& list = d->stems[title];
    if (list.contains(stem))
        return;
    // Plain string order of the canonical forms: "001 - Song" before "005 - Song".
    const QString key = stem.normalized(QString::NormalizationForm_C);
    auto at = std::upper_bound(list.begin(), list.end(), key, [](const QString& a, const QString& b) {
        return a < b.normalized(QString::NormalizationForm_C);
    });
    list.insert(at, stem);
    d->allStems.insert(stem.toLower());
}

QStringList Titles::stems(const QString& title) const
{
    std::lock_guard locker(d->lock);
    return d->stems.value(title);
}

QHash<QString, QString> Titles::firstStems() const
{
    std::lock_guard locker(d->lock);
    QHash<QString, QString> out;
    for (auto it = d->stems.cbegin(); it != d->stems.cend(); ++it)
        out.insert(it.key(), it.value().constFirst());
    return out;
}

QStringList Titles::allStems() const
{
    std::lock_guard locker(d->lock);
    QStringList out;
    for (const QStringList& list : std::as_const(d->stems))
        out += list;
    return out;
}

bool Titles::isEmpty() const
{
    std::lock_guard locker(d->lock);
    return d->stems.isEmpty();
}

Titles byTitle(const QUrl& folder)
{
    return byTitle(folder.toLocalFile());
}

Titles byTitle(const QString& folderPath)
{
    Titles titles;
    if (folderPath.isEmpty())
        return titles;
    DIR* dir = ::opendir(QFile::encodeName(folderPath).constData());
    if (!dir)
        return titles;
    while (const dirent* e = ::readdir(dir)) {
        if (e->d_name[0] == '.')
            continue;
        const QString name = QFile::decodeName(e->d_name);
        if (!Library::classifyName(name) || name == QLatin1StringView(Library::trackListName))
            continue;
        // A folder named like a file ("Album.mp3") holds no track of its own.
        if (e->d_type == DT_DIR)
            continue;
        if (e->d_type != DT_REG) {
            struct stat st;
            if (::fstatat(::dirfd(dir), e->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode))
                continue;
        }
        const QString key = Library::trackKey(name);
        const QString title = stripIndexPrefix(key).toLower();
        if (title.isEmpty())
            continue;
        titles.add(title, key);
    }
    ::closedir(dir);
    return titles;
}

QString base(const QString& name, int index, Titles& existing)
{
    Titles::State& s = *existing.d;
    std::lock_guard locker(s.lock);
    const QString title = name.toLower();

    // The same track asked again keeps its answer.
    if (s.assigned.contains(index) && s.assignedTitle.value(index) == title)
        return s.assigned.value(index);

    QString stem;
    const QStringList onDisk = s.stems.value(title);
    int& taken = s.handedOut[title];
    if (taken < onDisk.size()) {
        stem = onDisk.at(taken);
        ++taken;
    } else {
        // A fresh number, the track's position unless that stem is already on
        // disk (a file of a same-titled track from an earlier run) or was just
        // given to another track of this run.
        int number = index + 1;
        for (;;) {
            stem = QString::asprintf("%03d - ", number) + name;
            const QString lower = stem.toLower();
            if (!s.allStems.contains(lower) && !s.freshStems.contains(lower))
                break;
            ++number;
        }
        s.freshStems.insert(stem.toLower());
    }
    s.assigned.insert(index, stem);
    s.assignedTitle.insert(index, title);
    return stem;
}

} // namespace ExistingFiles
