#pragma once
// What the files pane does to files on disk, without any widget: the folders
// a working folder is warned about, making a folder, moving a group of files
// into one, and copying dropped files and folders in. Each answers the lines
// to show for what could not be done, one per item, in the items' order:
// "<name> is already in there", "<name> is already here" or
// "<name>: <the system's words>". Main thread or any other; synchronous.
#include <QList>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <optional>

namespace FileOperations {

// The user's home folder, then the first Desktop, Documents, Downloads,
// Movies and Music folders the system reports (one left out when it reports
// none), as clean absolute paths in that order.
QStringList warnedFolders();
// Whether `folder` is exactly one of the warned folders (a folder inside one
// is not).
bool isWarned(const QUrl& folder);

// A typed folder name made fit for the disk (Engine::safeName with nothing as
// the fallback): empty when nothing usable is left.
QString safeFolderName(const QString& typed);

// Makes the folder `parent`/`name`, without making missing parents; an
// existing file or folder of that name makes it fail. The system's words on
// failure, nothing on success.
[[nodiscard]] std::optional<QString> makeFolder(const QString& parent, const QString& name);

// Moves each file into `folder` under its own name. A name already taken
// there leaves the file where it is ("… is already in there"), also when it
// was taken between the check and the move; a failed move leaves it too
// ("<name>: …"). The other files move all the same.
[[nodiscard]] QStringList moveInto(const QList<QUrl>& files, const QString& folder);

// Which dropped URLs the pane takes: local files that name an existing
// folder, or whose name gives a kind of track file; in their order.
QList<QUrl> accepted(const QList<QUrl>& urls);

// Copies each item into `folder` under its own name; a folder with all it
// holds (links inside it are copied as links, never followed; other special
// files are left out). A file is read only as the regular file it is when
// opened, without waiting: a dropped pipe, socket or device gives the line
// "<name>: not a regular file". An item that already lies there is skipped
// without a line; a taken name, a folder that is `folder` or holds it, and a
// failed copy each give a line. A folder holding two names that the drive of
// `folder` takes for one ("a.txt" and "A.txt" where it ignores letter case)
// is not copied: "<name>: two names in it are one name on that drive: a.txt
// and A.txt". Every copy is made under a hidden temporary name in
// `folder` and renamed into place when whole, so a failed copy leaves nothing
// under the item's name and no temporary behind. `inPlace`, when given,
// counts the lines of copies that are whole at their names all the same,
// whose folder could not be synced after (their lines say so).
[[nodiscard]] QStringList copyInto(const QList<QUrl>& items, const QString& folder, int* inPlace = nullptr);

// The user's trash folder: $XDG_DATA_HOME/Trash (~/.local/share/Trash when
// the variable is unset or not absolute), as a clean absolute path.
QString homeTrash();

// Makes sure the user's trash can take files: the trash folder with its
// "files" and "info" folders, made when missing. Answers why it cannot (the
// path that is in the way and the system's words), nothing when it can.
std::optional<QString> trashProblem();

// Moves each file to a trash through the desktop hook: the user's home trash,
// or for a file on another file system (a second disk, a stick) that file
// system's own trash ("<top>/.Trash/<uid>" when "<top>/.Trash" is a real
// folder with the sticky bit, or "<top>/.Trash-<uid>"). Nothing is moved when
// the home trash cannot be used: `unusable` (when given) receives the reason
// (trashProblem). A file the system put anywhere else (Qt falls back on a
// folder of its own choosing when it cannot use a trash) is moved back to
// where it was. Answers one line per file that was not trashed ("A.wav could
// not be moved to the Trash"), in the order of the files; the others are
// trashed all the same.
[[nodiscard]] QStringList moveToTrash(const QList<QUrl>& files, std::optional<QString>* unusable = nullptr);

// The first six lines, one per line.
QString shownLines(const QStringList& problems);

} // namespace FileOperations
