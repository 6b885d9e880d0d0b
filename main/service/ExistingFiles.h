#pragma once
// Reusing the names of tracks already in the save folder. Downloaded files
// share one stem, "001 - Title"; when a run meets a title that is already on
// disk (an earlier or interrupted run, files renamed by hand) it must take the
// stem that is there, so it skips what exists instead of writing a second,
// differently numbered copy.
#include <QHash>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <memory>
#include <mutex>

namespace ExistingFiles {

// A leading track number removed: optional white space, one to four digits,
// optional white space, one of "-", "." or ")", then at least one white-space
// character; or a number of five digits or more in the form the program
// writes past track 9999, "12345 - ". "12. Intro" → "Intro", "12345 - X" →
// "X"; "01-Song" and "12345. X" are unchanged.
QString stripIndexPrefix(const QString& name);

// The titles a folder already holds. The service usually makes two variants
// of one prompt with one title, so a title can own several stems; they are
// handed out one per track, in order, and a track that finds none left gets a
// fresh number. Safe to use from several threads; movable, not copyable.
class Titles {
public:
    Titles();
    ~Titles();
    Titles(Titles&&) noexcept;
    Titles& operator=(Titles&&) noexcept;
    Titles(const Titles&) = delete;
    Titles& operator=(const Titles&) = delete;

    // Adds a stem on disk (a track key, with its number and letter case) for
    // a title (lower case, no number). Used by byTitle.
    void add(const QString& title, const QString& stem);

    // Every stem of a title (lower case), smallest first; empty when none.
    QStringList stems(const QString& title) const;
    // The smallest stem of each title.
    QHash<QString, QString> firstStems() const;
    // Every stem on disk, as written there.
    QStringList allStems() const;
    bool isEmpty() const;

private:
    friend QString base(const QString&, int, Titles&);
    struct State;
    std::unique_ptr<State> d;
};

// The titles of a folder: for every file of a known kind directly in it (no
// "Videos"/"Mastered" rules), title = stripIndexPrefix(trackKey(name)) in
// lower case; empty titles are ignored. An unreadable folder gives none.
Titles byTitle(const QUrl& folder);
Titles byTitle(const QString& folderPath);

// The stem for the track at `index` (from 0) of a run, whose safe title is
// `name`. The title's stems on disk are handed out in order, one per track
// index (asking again for the same index answers the same stem); once they run
// out, or when the title is new, "%03d - name" with index + 1 — moved on to
// the next free number if that stem is already on disk for another track.
QString base(const QString& name, int index, Titles& existing);

} // namespace ExistingFiles
