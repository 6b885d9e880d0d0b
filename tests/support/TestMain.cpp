#include "support/TestMain.h"
#include "support/CrashChild.h"

#include <QDir>
#include <QTemporaryDir>

namespace {
QTemporaryDir* g_home = nullptr;
QString g_path;
}

namespace TestEnv {

void isolate()
{
    // A child process started by a test may share its parent's home.
    const QString inherited = qEnvironmentVariable("VELORAN_TEST_HOME");
    if (inherited.isEmpty()) {
        g_home = new QTemporaryDir(QDir::tempPath() + "/veloran-test-XXXXXX");
        g_path = g_home->path();
    } else {
        g_path = inherited;
    }
    const QString root = g_path;
    for (const char* sub : { "config", "data", "cache", "Downloads", "runtime" })
        QDir(root).mkpath(sub);
    QFile::setPermissions(root + "/runtime", QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    qputenv("HOME", root.toUtf8());
    qputenv("XDG_CONFIG_HOME", (root + "/config").toUtf8());
    qputenv("XDG_DATA_HOME", (root + "/data").toUtf8());
    qputenv("XDG_CACHE_HOME", (root + "/cache").toUtf8());
    qputenv("XDG_DOWNLOAD_DIR", (root + "/Downloads").toUtf8());
    qputenv("XDG_RUNTIME_DIR", (root + "/runtime").toUtf8());
    qputenv("XDG_CONFIG_DIRS", (root + "/config").toUtf8());
    qunsetenv("VELORAN_SERVICE_HOME");
    qunsetenv("VELORAN_SERVICE_DOMAIN");
    qunsetenv("VELORAN_MEDIA_DOMAIN");
    qunsetenv("VELORAN_API_BASE");
    qunsetenv("VELORAN_MEDIA_BASE");
    qunsetenv("VELORAN_SITE_ORIGIN");
    // A child started to be killed at a step takes it now.
    CrashChild::runIfChild();
}

QString home() { return g_path; }

} // namespace TestEnv
