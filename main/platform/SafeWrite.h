#pragma once
// The one way a whole file reaches the disk. Every writer goes through a
// temporary file beside its target:
//
//   ".veloran-<8 hex digits><their mark>.<purpose>"   (hidden, in the target's folder)
//
// The mark (8 more hex digits) is a hash of the random digits and the
// purpose keyed with a secret the user's settings keep, so the name itself
// shows that this app made the file, across a crash or a kill: a file of
// the user's that only looks like ours is never taken for one.
//
// created exclusively and never through a link, every write checked, synced
// (every sync's answer checked, platform/DiskSync.h: a write-back error is
// told once), then renamed onto the target and the folder synced. On any
// failure before the file has its name, the old target is untouched, the
// temporary is gone and the system's own words ("No space left on device")
// come back. A failed sync of the folder after the rename fails the write
// too (a crash may still lose the new name), but the new file is in place
// then and the old one gone: the text says so after the system's words.
//
//   // whole file
//   if (const SafeWrite::Outcome o = SafeWrite::write(path, bytes); !o.ok())
//       report(o.error);
//
//   // streaming: an encoder writes through our descriptor, then
//   SafeWrite::Temporary temp(target, QStringLiteral("video"));
//   if (!temp.isOpen()) report(temp.outcome().error);
//   encoder.open(temp, ...); ... encoder.finish();
//   const SafeWrite::Outcome o = temp.commit(SafeWrite::Place::replace);
//
// Nothing reopens a temporary by its name: another process that can write in
// the folder may put a different file (a hard link to anything) at that name
// at any moment, so every write goes through fd() (or a duplicate of it).
// commit() renames only while the name still holds our file, and after the
// rename looks again: the target's name must then hold the very file we
// wrote (device and inode of our descriptor). When either look finds another
// file, the write fails with ESTALE and is not told as done. A file the
// write replaces is kept until that second look (swapped with the
// temporary, or given a second hidden name where the file system cannot
// swap) and goes back to its name then; where the name was free, what the
// rename put there goes back to the temporary's name, which is removed as
// any temporary is (a name only: the file itself, not ours, is never
// opened or written).
//
// Names are taken in the target's folder held open from the temporary's
// creation on (openat, renameat), so a folder renamed or replaced above it
// meanwhile changes nothing of where the file goes.
//
// A temporary that will replace a regular file has that file's permission
// bits from its creation on (a private file's replacement is never readable
// by others); one for a new name has the usual bits the umask leaves.
//
// A name at the target that is a symbolic link is replaced as a name (the
// link goes, a regular file takes its place); nothing is ever written into
// what a link points at. With Place::keepExisting nothing at the target is
// ever replaced, not even a link.
//
// A live temporary holds an advisory lock (flock) on its file and is listed
// in this process, so sweep() never takes one a writer still owns. A
// TemporaryFolder (a whole tree made under one hidden name) does the same
// with its folder.
#include <QByteArray>
#include <QString>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace SafeWrite {

enum class Place {
    replace,      // whatever has the target's name is replaced in one step
    keepExisting, // the rename fails with EEXIST when the name is taken
    replaceEmpty, // as keepExisting, except that an empty regular file at
                  // the name (looked at just before the rename) is replaced
};

// When the folder is synced after the rename (the sync that makes the new
// name itself survive a crash; the file's contents are synced before the
// rename either way).
enum class FolderSync {
    now,  // before commit() returns; a failure of that sync is the write's
          // (the file is in place then, see Outcome)
    byCaller, // not here: the writer syncs the folder itself with
              // syncFolder() once after a batch of renames into it, and
              // tells none of them as done before that sync has answered
              // (a failure there fails the batch).
};

struct Outcome {
    int code = 0;  // the errno of the first failure; 0 when all went well
    QString error; // the system's text for it; for a folder sync that
                   // failed once the file had its name, that text and " (the
                   // file is in place, but its folder could not be synced)"
                   // (commitTogether: " (the files are in place, but their
                   // folder could not be synced)")
    bool placed = false; // a failure with the file (or files) in place: only
                         // the folder's sync failed (placedUnsynced)
    bool ok() const { return code == 0; }
    static Outcome failed(int code);
    // What a writer answers once its file (or files, `both`) has its name
    // and the folder's sync then failed with `code`.
    static Outcome placedUnsynced(int code, bool both = false);
};

// Writes `bytes` as the whole file `target`. Any thread.
[[nodiscard]] Outcome write(const QString& target, const QByteArray& bytes, Place place = Place::replace,
              const QString& purpose = QStringLiteral("writing"));

class Temporary {
public:
    // Creates the temporary beside `target`. `purpose` (lower-case letters)
    // ends its name. Check isOpen(); outcome() tells why not.
    explicit Temporary(const QString& target, const QString& purpose = QStringLiteral("writing"));
    // Removes the temporary unless it was committed.
    ~Temporary();
    Temporary(const Temporary&) = delete;
    Temporary& operator=(const Temporary&) = delete;

    bool isOpen() const { return m_fd >= 0; }
    const QString& target() const { return m_target; }
    // The temporary's name, for messages only: never for writing or for
    // reading back (see fd()), since another process may put anything there.
    const QString& path() const { return m_path; }
    // Our descriptor of the temporary, the one way to write into it (writes
    // through it, or through a duplicate, are not checked here).
    int fd() const { return m_fd; }
    // The file's size as our descriptor sees it; -1 when it is not open.
    qint64 size() const;

    // Appends bytes at our descriptor's offset; false after any failure (see outcome()).
    bool write(const char* data, qint64 size);
    bool write(const QByteArray& bytes) { return write(bytes.constData(), bytes.size()); }
    // Records a failure an outside writer (an encoder) met; commit() then discards.
    void fail(int code);

    // Syncs the file, renames it onto the target and syncs the folder. After
    // a failure (its own or an earlier one) the temporary is gone and the
    // target is as it was; when the temporary's name no longer holds our file,
    // or the target's does not after the rename, that failure is ESTALE. A
    // failed folder sync (FolderSync::now) after the rename is a failure
    // too, with the new file in place (see Outcome). With Place::replace a
    // regular file at the target gives the new file its permission bits.
    [[nodiscard]] Outcome commit(Place place = Place::replace, FolderSync folder = FolderSync::now);
    // commit() in its two steps, for a caller that syncs on one thread and
    // renames on another: sync() puts the bytes on disk, place() then gives
    // the file its name. A failure of either discards the temporary.
    [[nodiscard]] Outcome sync(Place place = Place::replace);
    [[nodiscard]] Outcome place(Place place = Place::replace, FolderSync folder = FolderSync::now);
    // Removes the temporary (nothing happens after commit()).
    void discard();

    // The first failure so far (ok while there is none).
    const Outcome& outcome() const { return m_outcome; }

private:
    friend Outcome commitTogether(Temporary& first, Temporary& second);
    void release();
    // Renames our file onto the target in the held folder and checks that
    // the target then holds it: 0 or the errno (ESTALE for another file).
    // `placed` tells whether the file has its name (a failure then is the
    // folder's sync); `keptAs`, the name the old file stays under when it
    // could not be put back after a failure.
    int rename(Place place, FolderSync folder, bool& placed, QString& keptAs);
    // After a failure that could not put the old file back under its name
    // (it stays as `keptAs`): a temporary's name that holds it is not removed.
    void keepOld(const QString& keptAs);

    QString m_target;
    QString m_path;
    QString m_name;
    QByteArray m_localName;   // m_name, and the target's name, as the file system spells them
    QByteArray m_localTarget;
    int m_folder = -1; // the target's folder, held from the creation on
    int m_fd = -1;
    bool m_synced = false;
    Outcome m_outcome;
};

// Places two finished temporaries that belong together (a mix and its cue
// sheet) so that both targets change or neither does: both are synced
// first, then `first` takes its name with the file it replaces kept aside,
// then `second` takes its own; when `second` cannot, `first`'s old file (or
// its absence) is put back. Then their folder is synced: a failure there
// fails the call with both new files in place (see Outcome). Either way
// both temporaries are gone after, and the outcome is the first failure.
// Both replace what is at their targets (never a folder).
//
// Where the drive could not keep `first`'s old file (no swap, no second
// name), the old file is gone once the new one has the name: a failure of
// `second` then leaves the new `first` in place, and the outcome's words
// say so after the system's: " (the new <name> is in place: this drive
// could not keep the old one to put back)". An old file that cannot go back
// to its name stays under the name it was kept by, out of sweep()'s reach
// (PendingMoves), and the words say where: " (the new <name> is in place:
// the old one could not be put back and is kept as <hidden name>)". (A
// single write that fails after its rename says " (the old <name> could not
// be put back and is kept as <hidden name>)".)
[[nodiscard]] Outcome commitTogether(Temporary& first, Temporary& second);

// A stage that places finished temporaries while their writer goes on with
// the next file: a few threads of its own sync them side by side (the file
// system commits concurrent syncs together), and each is renamed onto its
// target only after its own sync, in the order handed over. Outcomes come
// back in that order too.
//
//   SafeWrite::Placer placer;
//   for each file: write a Temporary, placer.add(std::move(temp), Place::keepExisting);
//                  while (auto o = placer.next()) report(*o);
//   while (auto o = placer.next(true)) report(*o);
class Placer {
public:
    // Called on a stage thread before a file's sync with the target's path;
    // a non-zero errno fails the file's placement as a failed sync would.
    using BeforeSync = std::function<int(const QString& target)>;

    // At most `depth` files wait to be placed: add() blocks beyond that.
    explicit Placer(int depth = 32, int syncThreads = 8, BeforeSync beforeSync = {});
    // Places everything handed over first.
    ~Placer();
    Placer(const Placer&) = delete;
    Placer& operator=(const Placer&) = delete;

    // Takes over a temporary whose bytes are all written.
    void add(std::unique_ptr<Temporary> temp, Place place = Place::replace, FolderSync folder = FolderSync::now);
    // The outcome of the oldest file not yet answered, once it is placed (or
    // has failed); nothing when there is none or, without `wait`, while it
    // is still under way.
    std::optional<Outcome> next(bool wait = false);
    // Files handed over whose outcome has not been taken.
    int size() const;

private:
    struct Entry;
    void work();
    Entry& at(std::uint64_t ticket);

    const int m_depth;
    const BeforeSync m_beforeSync;
    mutable std::mutex m_lock;
    // Each file handed over wakes one sync thread, and only a placement
    // wakes the writer, so a busy machine runs no thread that finds nothing
    // to do.
    std::condition_variable m_work;   // a file to sync, or stopping
    std::condition_variable m_placedSome;
    std::deque<std::unique_ptr<Entry>> m_entries; // from ticket m_taken on
    std::uint64_t m_taken = 0;   // outcomes answered
    std::uint64_t m_added = 0;   // files handed over
    std::uint64_t m_synced = 0;  // files whose sync has been started
    std::uint64_t m_placed = 0;  // files placed or failed, always in order
    bool m_placing = false;      // one thread renames at a time
    bool m_stopping = false;
    std::vector<std::thread> m_threads;
};

// For a writer that must make the file itself (a web engine's download): a
// fresh temporary path beside `target` (no file made yet), kept from sweep()
// until placed or released.
QString claim(const QString& target, const QString& purpose);
// Syncs the claimed file (opened without following links) and renames it
// onto `target` as Temporary::commit() does (the folder synced before it
// answers); on a failure before the file has its name removes it. Ends the
// claim. What is at the claimed name must be a regular file of one name
// (else ESTALE): never another name of a file that lives elsewhere.
[[nodiscard]] Outcome place(const QString& temporary, const QString& target, Place place = Place::replace);
// Removes the claimed file, if there is one, and ends the claim.
void release(const QString& temporary);
// Ends the claim and leaves whatever has the name.
void endClaim(const QString& temporary);

// Syncs the entries of `folder` (the new names of files placed with
// FolderSync::byCaller), with the system's answer. Any thread.
[[nodiscard]] Outcome syncFolder(const QString& folder);

// A hidden folder beside `target` for a writer that makes a whole tree
// before it takes its name (a dropped folder's copy), named by the same
// pattern as a temporary file. Made exclusively with its owner's rights
// only, held open, locked (flock on the folder) and listed in this process
// from its making until it is placed or removed, so sweep() never takes one
// a writer still fills. Main thread or any other; one thread at a time.
class TemporaryFolder {
public:
    explicit TemporaryFolder(const QString& target, const QString& purpose);
    // Removes the folder with all it holds unless it was placed.
    ~TemporaryFolder();
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;

    bool isOpen() const { return m_fd >= 0; }
    // Why it could not be made: the errno (0 while it is open).
    int code() const { return m_code; }
    // Its name, for messages only: the tree is made through fd(), never by
    // this path, since another process that can write in the folder may put
    // anything (a link to elsewhere) at that name at any moment.
    const QString& path() const { return m_path; }
    // The folder held open, for making the tree in it with the *at calls.
    int fd() const { return m_fd; }
    // Renames it onto the target, never replacing (NoReplace): 0 or the
    // errno (EEXIST when the name is taken). It is renamed only while its
    // hidden name still holds the folder made, and the target must hold that
    // folder after (else ESTALE, and what the rename put there is taken off
    // the target again). After a failure it is still there, to be discarded.
    [[nodiscard]] int place();
    // Removes it with all it holds (nothing happens after place()): links in
    // it go as names and are never followed, nothing outside it is entered,
    // and its own subfolders get their owner's rights back first, so a
    // read-only one can be emptied.
    void discard();

private:
    void release();

    QString m_path;
    QByteArray m_localName;
    QByteArray m_localTarget;
    int m_folder = -1; // the target's folder, held from the making on
    int m_fd = -1;     // the temporary folder itself, locked
    int m_code = 0;
};

// True for a file name of our one temporary pattern that carries our mark.
bool isTemporaryName(const QString& fileName);
// The keyed mark of `text` (a keyed hash, 32 hex digits, of the same secret
// our temporaries' names are marked with): what the app writes for itself
// (a recovery note) carries it, so a text planted in its place is known as
// not the app's own.
[[nodiscard]] QString keyedMark(const QString& text);
// Puts the key our temporaries' names are marked with on the disk, where it
// is not yet (a settings folder that could not be written when it was
// made): 0 or the errno. What must find a temporary again after a crash (a
// move noted by PendingMoves) starts only once it is there.
[[nodiscard]] int storeMarkKey();

// Removes the leftover temporaries of interrupted writes from `folder`: only
// regular files and real folders (never a link) named by our pattern with
// our mark, never one a live writer owns (listed in this process, or locked
// by a writer of another), and never the hidden step of a rename or an old
// file kept when it could not be put back (they hold the only name of a
// user's file; see NoReplace and PendingMoves). A folder goes with all it
// holds, as TemporaryFolder::discard() removes it, without ever crossing a
// mount point (another file system, or a folder of the same disk mounted in
// it); one whose lock cannot be asked for at all (a file system without
// locks on folders) is left, as a writer may be filling it. Answers how
// many went. Called where a run starts.
int sweep(const QString& folder);

// For tests: called with the path of every Temporary (and TemporaryFolder)
// right after it is made, on the thread that made it, before any byte is written (an empty
// function removes it). Lets a test act as another process would.
void setCreatedHook(std::function<void(const QString& path)> hook);
// For tests: called with a temporary's (or a TemporaryFolder's) path right
// before it is renamed onto its target, after its name was found holding our file (an empty function
// removes it). Lets a test swap the name in that moment as a racer would.
void setRenamingHook(std::function<void(const QString& path)> hook);
} // namespace SafeWrite
