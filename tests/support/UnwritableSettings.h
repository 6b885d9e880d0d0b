#pragma once
// While an UnwritableSettings lives, the application's settings cannot be
// written: the folder they are kept in is a file (`blocker`), so every
// write fails with ENOTDIR, as a settings folder the user cannot write to
// fails. What was read before is still seen.
#include <QFile>
#include <QSettings>
#include <QString>
#include <QTemporaryDir>

struct UnwritableSettings {
    QTemporaryDir dir;
    QString blocker = dir.filePath("not a folder");

    UnwritableSettings()
    {
        QFile file(blocker);
        if (file.open(QIODevice::WriteOnly))
            file.write("a file, not a folder");
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, blocker);
    }
    ~UnwritableSettings()
    {
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, qEnvironmentVariable("XDG_CONFIG_HOME"));
    }
    UnwritableSettings(const UnwritableSettings&) = delete;
    UnwritableSettings& operator=(const UnwritableSettings&) = delete;
};
