#pragma once
// Clean titles for tracks, and renaming every file of a track to a naming
// pattern.
//
// TrackNamer holds no state: every operation is a static function. Only
// plan() reads files (the folder listing and each track's lyrics sidecar) and
// only perform() changes them. Everything runs on the calling thread; the
// namer pane calls it on the main thread, the automation pipeline from its
// run.
//
// Text rules throughout:
// - lengths and positions count user-perceived characters (grapheme clusters);
// - a blank is a tab or a space separator (Zs); a line break is U+000A to
//   U+000D, U+0085, U+2028 or U+2029; white space is either;
// - regular expressions take Unicode's meaning of \s and \d;
// - case mapping is Unicode's default, the same in every locale;
// - texts are equal when their composed (NFC) forms are, and a track's
//   files are ordered by the code points of their composed names.
#include "service/Records.h"

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <functional>
#include <optional>

class TrackNamer {
public:
    TrackNamer() = delete;

    // What a track's title is derived from.
    struct Source {
        QString title;    // as the service or the sidecar gave it; may be empty or a placeholder
        QString lyrics;   // lines separated by line feeds; may be empty
        QString tags;     // carried along, never read here
        QString fileStem; // the track key of its files; empty before it has any

        Source() = default;
        Source(QString title_, QString lyrics_, QString tags_, QString fileStem_)
            : title(std::move(title_)), lyrics(std::move(lyrics_)), tags(std::move(tags_)), fileStem(std::move(fileStem_))
        {
        }
        // The clip's title, lyrics and tags; no stem.
        explicit Source(const Clip& clip);

        friend bool operator==(const Source&, const Source&) = default;
    };

    // One planned rename: every file of the track `from` to the stem `to`.
    struct Rename {
        QString from;       // the old stem its files share (the track key but for a platform mark)
        QString to;         // the new stem
        QList<QUrl> files;  // the files to move, by file name

        // Whether the stems differ (composed forms compared).
        bool changes() const;
        friend bool operator==(const Rename&, const Rename&) = default;
    };

    // One naming pattern: `id` is what is passed around and compared
    // (exactly), `label` the English picker text.
    struct Pattern {
        QString id;
        QString label;
    };
    // The 13 patterns in picker order: clean, numbered, dotnumber, extended,
    // club, radio, vip, slowed, spedup, instrumental, acoustic, live, orchestral.
    static const QList<Pattern>& patterns();

    // One thing perform() could not do: what kind of fault it was, for
    // callers to tell apart, and the line that says it.
    struct Problem {
        enum class Code {
            taken,          // "<new name> already exists": a destination is held by another file
            keptForAnother, // "<new stem>: the name is kept for another track of this folder"
            notItsName,     // "<file>: the name does not begin with "<old stem>""
            notAFileName,   // "<file>: "<new name>" is not a file name"
            moveFailed,     // "<file>: <the system's words>"
            moveBackFailed, // "<file>: could not be moved back to "<old name>": <the system's words>"
            recordNotSaved, // "<clip record>: <the system's words>"
            recordEntryDropped, // "Left out of the folder's track record: "<stem>" <why>."
        };
        Code code = Code::moveFailed;
        QString text; // a file name, then what went wrong; shown as it is
        friend bool operator==(const Problem&, const Problem&) = default;
    };

    // What perform() did.
    struct Outcome {
        int renamed = 0;        // files moved (not tracks)
        QList<Problem> problems; // one per fault
        // One per rename, in order: whether the track's files carry its new
        // stem now, exactly (they moved, or none had another name). A track left split
        // by a move back that failed counts where the first of its files to
        // move is.
        QList<bool> moved;
        // The problems' texts, in order.
        QStringList lines() const;
    };

    // The parts of a lyrics sidecar ("Title: …", "Tags: …", an empty line,
    // the lyrics); `fileStem` goes into the result as it is. A CR LF pair
    // counts as one line end.
    static Source source(const QString& sidecar, const QString& fileStem);

    // apply(pattern, base(source, index), index). Not made file-safe and not
    // checked for clashes.
    static QString name(const Source& source, int index, const QString& pattern);
    // The track's title: its title, else its stem without a track number,
    // else a line of its lyrics, else "Track " + (index + 1). Never empty.
    static QString base(const Source& source, int index);
    // The title with the pattern's number in front or suffix behind; an
    // unknown id (compared case-sensitively) leaves it as it is.
    static QString apply(const QString& pattern, const QString& title, int index);

    // One rename per track of `folder`, in the order the files pane lists
    // them (Library::compareNames: "Take 9" before "Take 10", letter case
    // aside), the unchanged ones included. A track's `from` is the stem its files
    // share ("Song (X)" for "Song (X).mp3" and "Song (X) lyrics.txt", whose
    // track key is "Song"); its files are followed by its master copies and
    // videos (Companions). A track whose stem already is its new name, or
    // that name numbered " (n)", keeps it, so planning again after a
    // rename changes nothing. A name typed for a track (`overrides`, old
    // stem → name) wins over the invented one at the track's position, which
    // wins over the track's own base title; every name is made file-safe and
    // numbered " (2)", " (3)"… when an earlier track of the plan took it in
    // any letter case. An unreadable or missing folder gives no renames.
    static QList<Rename> plan(const QString& folder, const QString& pattern,
                              const std::optional<QStringList>& invented = std::nullopt,
                              const QHash<QString, QString>& overrides = {});
    static QList<Rename> plan(const QUrl& folder, const QString& pattern,
                              const std::optional<QStringList>& invented = std::nullopt,
                              const QHash<QString, QString>& overrides = {});

    // A track's master copies and videos, which carry its stem in the save
    // folder's "Mastered" and "Videos" folders and move with its files.
    // Each of the two folders is listed once, when the set is made; one that
    // is the save folder itself, or the other one (a link, a bind mount),
    // gives none.
    class Companions {
    public:
        explicit Companions(const QString& folder);
        // In "Mastered": stem + "." + extension and the mastering pane's
        // stem + " (platform)." + extension; in "Videos": stem + "." +
        // extension. Masters first, each folder in name order.
        QList<QUrl> of(const QString& stem) const;

    private:
        QString m_mastered;
        QString m_videos;
        QStringList m_masteredNames;
        QStringList m_videoNames;
    };

    // Moves the files of every rename that changes something, in order. A
    // track moves whole or not at all: when any of its destinations is taken
    // ("<new name> already exists") none of its files move, and a move that
    // fails midway puts the files already moved back. A track whose name is
    // taken is tried again after the rest of the plan, when other tracks
    // have moved away since. Nothing is ever replaced, and no file leaves
    // its folder. The clip record of a track's own folder (that of its
    // first file) follows every track that moved,
    // and a track never takes a stem the record keeps for another clip; it
    // is written once, after the last move. Each folder is opened and listed
    // once: a destination the listing has under no letter case is not looked
    // up again, and the no-replace rename itself has the last word (a name
    // taken by then is waited for as above).
    static Outcome perform(const QList<Rename>& renames);

    // Whether a title says nothing: empty, "Untitled", "track_07", "New Song
    // 3"…, or a service id or hash (32 or more hexadecimal digits and hyphens).
    static bool isPlaceholder(const QString& title);
    // A title line from the lyrics: the first short repeated line, else the
    // first usable one; one-case lines title-cased. Nothing when no line of
    // at least 6 characters is left.
    static std::optional<QString> hook(const QString& lyrics);
    // White space off both ends, one trailing run of , . ; : ! ? - — off the end.
    static QString trimForTitle(const QString& text);

    // For tests: called before every move (also a move back) with the source
    // and destination paths; an answer is taken as the move's error text and
    // the move is not made. Nothing (the default) lets every move through.
    using MoveFault = std::function<std::optional<QString>(const QString& source, const QString& destination)>;
    static void setMoveFault(MoveFault fault);

    // The number of user-perceived characters of a text.
    static int length(const QString& text);
    static int length(QStringView text);
};
