#pragma once
// The application's own folder and file panels: never the system's, so they
// look alike everywhere and tests can drive them. Each opens where it is
// asked to, or at the nearest folder of that path that exists, else at home,
// and answers clean absolute paths.
#include <QString>
#include <QStringList>

#include <optional>

class QWidget;

namespace FilePanel {

struct Options {
    QString title;           // the window's title; none when empty
    QString name;            // the panel's object name, so tests can tell panels apart
    QString startIn;         // where it opens (see above)
    QString acceptLabel;     // replaces the accept button's title when not empty
    QStringList nameFilters; // file panels: "Audio (*.wav *.mp3)" and the like
    bool readOnly = false;   // no new folders from the panel
};

// Asks for one folder, application-modal over `parent`'s window. None when
// cancelled.
std::optional<QString> folder(QWidget* parent, const Options& options);
// Asks for one existing file. None when cancelled.
std::optional<QString> file(QWidget* parent, const Options& options);
// Asks for existing files, several at once; empty when cancelled.
QStringList files(QWidget* parent, const Options& options);

// Where a panel asked to open at `path` opens: the folder itself, or its
// nearest existing parent (a save folder that is not made yet would otherwise
// be taken for a file name), else the home folder.
QString existingFolder(const QString& path);

} // namespace FilePanel
