#include "platform/RunInputs.h"
#include "platform/FileIdentity.h"

#include <QFileInfo>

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
}

bool RunInputs::holds(const QString& path) const
{
    const std::optional<FileIdentity> there = FileIdentity::of(path);
    return there && m_files.contains({ there->device, there->inode });
}

std::optional<QString> RunInputs::refusal(const QString& output) const
{
    if (!holds(output))
        return std::nullopt;
    return QStringLiteral("it would replace ") + QFileInfo(output).fileName();
}
