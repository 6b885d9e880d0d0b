#include "platform/RunInputs.h"
#include "platform/FileIdentity.h"
#include "platform/NoReplace.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>

namespace {

// `path` without letter case, with its device: its folder as it is reached
// with no link on the way, and its own name (a link's name, not followed).
// Nothing when the folder is not there.
std::optional<std::pair<quint64, QString>> foldedKey(const QString& path)
{
    const QFileInfo info(path);
    const QString folder = QFileInfo(info.absolutePath()).canonicalFilePath();
    struct stat st{};
    if (folder.isEmpty() || ::stat(QFile::encodeName(folder).constData(), &st) != 0)
        return std::nullopt;
    return std::pair { quint64(st.st_dev), QDir(folder).filePath(info.fileName()).toCaseFolded() };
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
    for (const auto& identity : { FileIdentity::of(file), FileIdentity::followed(file) }) {
        if (identity)
            m_files.insert({ identity->device, identity->inode });
    }
    if (!FileIdentity::of(file))
        return;
    addFolded(file);
    if (const QString target = QFileInfo(file).canonicalFilePath(); !target.isEmpty())
        addFolded(target);
}

void RunInputs::addFolded(const QString& path)
{
    const QFileInfo info(path);
    const QString folder = QFileInfo(info.absolutePath()).canonicalFilePath();
    if (folder.isEmpty() || !foldsCase(folder, info.fileName()))
        return;
    if (const auto key = foldedKey(path))
        m_folded.insert(*key);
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
    const auto key = foldedKey(path);
    return key && m_folded.contains(*key);
}

std::optional<QString> RunInputs::refusal(const QString& output) const
{
    if (!holds(output))
        return std::nullopt;
    return QStringLiteral("it would replace ") + QFileInfo(output).fileName();
}
