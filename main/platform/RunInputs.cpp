#include "platform/RunInputs.h"
#include "platform/FileIdentity.h"
#include "platform/NoReplace.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>

namespace {

// Where `path` is: the device and the folder as it is reached with no link
// on the way, and its own name (a link's name, not followed). Nothing when
// the folder is not there.
struct Place {
    quint64 device = 0;
    QString folder;
    QString name;
    // The path without letter case, with its device.
    std::pair<quint64, QString> folded() const { return { device, QDir(folder).filePath(name).toCaseFolded() }; }
};

std::optional<Place> placeOf(const QString& path)
{
    const QFileInfo info(path);
    const QString folder = QFileInfo(info.absolutePath()).canonicalFilePath();
    struct stat st{};
    if (folder.isEmpty() || ::stat(QFile::encodeName(folder).constData(), &st) != 0)
        return std::nullopt;
    return Place { quint64(st.st_dev), folder, info.fileName() };
}

} // namespace

RunInputs::RunInputs(const QStringList& files)
{
    m_files.reserve(files.size() * 2);
    for (const QString& file : files)
        add(file);
}

void RunInputs::add(const QString& file)
{
    const std::optional<FileIdentity> own = FileIdentity::of(file);
    for (const auto& identity : { own, FileIdentity::followed(file) }) {
        if (identity)
            m_files.insert({ identity->device, identity->inode });
    }
    if (!own)
        return;
    addFolded(file);
    if (const QString target = QFileInfo(file).canonicalFilePath(); !target.isEmpty())
        addFolded(target);
}

void RunInputs::addFolded(const QString& path)
{
    if (const std::optional<Place> place = placeOf(path); place && foldsCase(place->folder, place->name))
        m_folded.insert(place->folded());
}

bool RunInputs::foldsCase(const QString& folder, const QString& name)
{
    if (const auto known = m_foldingFolders.constFind(folder); known != m_foldingFolders.cend())
        return *known;
    // The name in other letters; a name without letters of two cases cannot ask.
    QString other = name.toUpper();
    if (other == name)
        other = name.toLower();
    if (other == name)
        return false;
    const bool folds = NoReplace::isOnlyTheCase(QDir(folder).filePath(name), QDir(folder).filePath(other));
    m_foldingFolders.insert(folder, folds);
    return folds;
}

bool RunInputs::holds(const QString& path) const
{
    const std::optional<FileIdentity> there = FileIdentity::of(path);
    if (!there)
        return false;
    if (m_files.contains({ there->device, there->inode }))
        return true;
    if (m_folded.isEmpty())
        return false;
    const std::optional<Place> place = placeOf(path);
    return place && m_folded.contains(place->folded());
}

std::optional<QString> RunInputs::refusal(const QString& output) const
{
    if (!holds(output))
        return std::nullopt;
    return QStringLiteral("it would replace ") + QFileInfo(output).fileName();
}
