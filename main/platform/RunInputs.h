#pragma once
// The files a run reads, taken by identity (device and inode) when the run
// starts, and the one rule every output of a run is held to, whichever pane
// or stage writes it: it never replaces one of them. The mastering pane's
// batch, the pipeline's master and video stages and the DJ mix all ask
// refusal() before each write.
//
// An input is taken as its name (a link itself) and as what a link there
// leads to. An output is taken as the file a write to its path would
// replace: the folders on the way followed, whether they are links or bind
// mounts, and a link at the output's own name taken as the link (a write
// replaces the link, not what it leads to). So a "Mastered" folder that is a
// link or a bind mount back to the sources' folder, or a source that is a
// link leading to the output's name, are refused however the paths are
// spelt.
//
// Where a folder ignores letter case (exFAT, FAT, many shares), "a.wav" and
// "A.WAV" are one file, and through FUSE each spelling has an inode of its
// own, so identity alone cannot tell: an input in such a folder is taken by
// its path without case too (on its device, its folder's path as it is with
// no link on the way), and an output whose path is that one in other letters
// is one of the inputs. Whether a folder ignores case is asked of it once,
// by looking an input's name up in other letters.
//
// Any thread; not changed once the run has started.
#include <QHash>
#include <QSet>
#include <QString>
#include <QStringList>

#include <optional>
#include <utility>

class RunInputs {
public:
    RunInputs() = default;
    // add() of each file.
    explicit RunInputs(const QStringList& files);

    // Takes `file` as it is on disk now (its name and, for a link, what it
    // leads to); nothing when nothing is there.
    void add(const QString& file);

    // Whether what is at `path` (a link at its name not followed) is one of
    // the inputs, or would be where its folder ignores letter case.
    bool holds(const QString& path) const;

    // Nothing when a write to `output` replaces none of the inputs; else the
    // reason, "it would replace " + the output's file name (fixed English).
    std::optional<QString> refusal(const QString& output) const;

private:
    // Takes `path`'s name in its folder without letter case when that
    // folder ignores case.
    void addFolded(const QString& path);
    // Whether `folder` ignores letter case, asked with the name `name` in it.
    bool foldsCase(const QString& folder, const QString& name);

    QSet<std::pair<quint64, quint64>> m_files; // device and inode of each
    QSet<std::pair<quint64, QString>> m_folded; // device and case-folded path, in folders that ignore case
    QHash<QString, bool> m_foldingFolders;      // the folders asked so far
};
