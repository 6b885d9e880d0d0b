#pragma once
// Which clip's files carry which stem in a save folder, kept for good.
//
// A downloaded track's files share one stem ("001 - Title"). Once a clip's
// files are on disk under a stem, that clip keeps the stem on every later
// run, and no stem ever holds files of two clips. The folder keeps a small
// hidden record of it (StemRecord::fileName, JSON: clip identifier → stem),
// rewritten atomically whenever it changes. Every stage that writes or
// renames a track's files (the downloader's run, the automation pipeline's
// download and rename stages) keeps it current through this interface.
//
// StemRecord is the record itself; TrackStems hands out the stems of one
// run. Neither is thread-safe: one run owns them on its worker thread.
#include "platform/Log.h"
#include "service/ExistingFiles.h"

#include <QDateTime>
#include <QHash>
#include <QSet>
#include <QString>
#include <QStringList>

#include <optional>

class StemRecord {
public:
    // The hidden file beside the tracks.
    static inline const QString fileName = QStringLiteral(".veloran-stems.json");

    // Room a stem leaves in a file name for the longest suffix a track's
    // files get beside it (" lyrics.txt"), in bytes.
    static constexpr qsizetype suffixBytes = 11;

    // Reads the folder's record. A missing record reads as empty, and
    // existed() is then false. The record is read only as a regular file,
    // never through a link and never from a pipe or a device: anything else
    // at its name reads as empty too, isReadable() is false and problem()
    // says why; save() puts a record in its place (replacing only that name).
    // A regular file there that cannot be read (no right to, too large) is
    // never written over: save() answers why. A record that is read but is
    // not one (not valid JSON, not of the record's shape) is damaged: it
    // reads as empty, and is set aside under a name the user can find before
    // anything is written in its place (setAside()). A stem loses the
    // characters that are not shown (FileName::withoutControls), as a title
    // from the service does. A stem that is then no plain file name of the
    // folder (FileName::isPlain with room for suffixBytes: "../x", "/tmp/x",
    // ".hidden") is left out, and dropped() tells it.
    explicit StemRecord(const QString& folder);

    // The record's own path in its folder.
    QString path() const;

    QString folder() const { return m_folder; }
    // Whether the folder held a readable record when it was read.
    bool existed() const { return m_existed; }
    bool isEmpty() const { return m_stems.isEmpty(); }
    int size() const { return int(m_stems.size()); }

    // The stem of a clip's files, if recorded.
    std::optional<QString> stem(const QString& clipID) const;
    // The clip whose files carry a stem (letter case ignored), if any.
    std::optional<QString> clip(const QString& stem) const;
    // Records (or moves) a clip's stem. A stem held by another clip is
    // refused: answers false and changes nothing.
    bool set(const QString& clipID, const QString& stem);
    void forget(const QString& clipID);
    QHash<QString, QString> entries() const { return m_stems; }
    // Why a record that is there could not be read ("not a regular file",
    // the system's words, "not valid JSON: …"); empty when it was read or is
    // missing.
    QString problem() const { return m_problem; }
    // False while something at the record's name could not be read at all
    // (problem() says why): what it holds is unknown, so a run that numbers
    // tracks by it must not go on.
    bool isReadable() const { return m_readable; }
    // Whether the record was read but is no record (problem() says how), and
    // has not been set aside yet.
    bool isDamaged() const { return m_damaged; }

    // The name a damaged record is kept under: visible, so the user finds it,
    // and never of the app's hidden forms, so no clean-up takes it
    // ("Track record (damaged 2025-03-01 14-05-09).json"; a number is added
    // when that is taken).
    static QString damagedName(const QDateTime& when, int number = 1);
    // Moves a damaged record out of the way, in its folder, never replacing
    // anything. Answers the name it has now, or the error text when it could
    // not be moved (it then stays damaged, and save() never writes over it).
    // After a move the record is empty and missing, as if there had been none.
    struct SetAside {
        QString name;
        QString error;
    };
    SetAside setAside();
    // Whether save() may write: false while a regular file at the record's
    // name could not be read.
    bool canSave() const { return !m_unreadable; }
    // One line for each stem left out as it was read, for the log.
    QStringList dropped() const { return m_dropped; }

    // Moves of a clip's files to a new stem, noted in the record before the
    // first file moves and forgotten once they are over, so that a crash
    // between the two never leaves a clip recorded under a stem its files
    // have left (its next download would fetch them all again under the old
    // one). A note names the new stem; the recorded one stays the clip's
    // until its files are all under the new one (set()). A note whose clip
    // is not recorded, or whose stem is no plain name, is left out as read.
    void beginMove(const QString& clipID, const QString& to);
    void endMove(const QString& clipID);
    QHash<QString, QString> moves() const { return m_moves; }
    // Finishes the moves a crash cut short, in the folder: every file still
    // under a noted clip's recorded stem goes to the new one, never replacing
    // anything (a name another noted clip still holds is waited for while
    // others free theirs), and the clip then takes the new stem. A clip whose
    // files cannot all go keeps the stem its audio is under (the old one when
    // it has none there), and a line says which files stayed where. Every
    // note is forgotten; the record is then dirty, not written. Lines to tell.
    QStringList finishMoves();

    // Whether there are changes not yet written.
    bool isDirty() const { return m_dirty; }
    // Writes the record (a temporary file beside it, then a rename). Answers
    // the error text, or nothing. Writes nothing when there is no change.
    std::optional<QString> save();

private:
    QString m_folder;
    bool m_existed = false;
    bool m_dirty = false;
    QString m_problem;
    bool m_unreadable = false;
    bool m_readable = true;
    bool m_damaged = false;
    QStringList m_dropped;
    QHash<QString, QString> m_stems;   // clip → stem
    QHash<QString, QString> m_holders; // stem in lower case → clip
    QHash<QString, QString> m_moves;   // clip → the stem its files are moving to
};

// The stems of one run into a save folder, in this order of rules:
//   1. the record answers: a recorded clip keeps its stem, also when its
//      files are all gone (renamed or deleted by hand): it is fetched again
//      under it;
//   2. in a folder that has a record, a clip not in it takes a stem already
//      on disk that no recorded clip holds and that carries its title (files
//      written before the record knew them), else a fresh number above every
//      number in use in the folder ("%03d - name");
//   3. in a folder filled before the record existed (or an empty one), the
//      title rule of ExistingFiles::base, so the first run into an empty
//      folder numbers by feed position, and an older folder is adopted as it
//      is, in feed order.
// keep() records a clip's stem once its files were tried, and the record is
// written then whenever it changed (a track already known writes nothing).
// Before any of that, a rename the record notes as begun and not over (the
// Namer's, cut short by a crash) is finished (StemRecord::finishMoves()), so
// no file on disk is fetched again under the name it left.
//
// What goes wrong with the record (stems left out as it was read, a damaged
// record set aside, a record that cannot be written) is told to `log` as a
// warning: the run goes on, and the files themselves are named all the same.
// A record that cannot be read at all (a pipe at its name, no right to read
// it, too large), or a damaged one that could not be set aside, is another
// matter: without it, tracks already on disk would be fetched again under new
// numbers. refusal() then says why, and the owner downloads nothing.
class TrackStems {
public:
    explicit TrackStems(const QString& folder, LogSink log = {});

    // Why no track may be downloaded into the folder (a line naming the
    // record and what is wrong with it); nothing when the record was read,
    // is missing, or was damaged and has been set aside.
    std::optional<QString> refusal() const { return m_refusal; }

    // The stem for `clip`, whose safe title is `name`, at `index` (from 0) of the run.
    QString stemFor(const QString& clipID, const QString& name, int index);
    // Records that the clip's files are under `stem` and writes the record
    // when that changed it (a failed write is logged; while the record could
    // not be read, nothing is written, and flush() tells why once).
    void keep(const QString& clipID, const QString& stem);
    // Writes whatever is not yet written (after a failed write, or a record
    // that could not be read: its problem()).
    void flush();

    const StemRecord& record() const { return m_record; }

    // The number a stem starts with ("0042 - X", "12. X"), if any.
    static std::optional<qint64> numberOf(const QString& stem);

private:
    void tell(const std::optional<QString>& failure) const;

    StemRecord m_record;
    LogSink m_log;
    std::optional<QString> m_refusal;
    bool m_adopting;                  // the folder had no record: title rule
    ExistingFiles::Titles m_titles;   // what the folder holds, by title
    QSet<QString> m_onDisk;           // every stem on disk, lower case
    QSet<QString> m_given;            // stems handed out in this run, lower case
    qint64 m_highest = 0;             // the highest number in use
};
