#include "app/LaunchWarmUp.h"

#include "ui/AppInfo.h"

#include <QDBusConnection>
#include <QThreadPool>

namespace LaunchWarmUp {

void start()
{
    QThreadPool* pool = QThreadPool::globalInstance();
    pool->start([] { QDBusConnection::sessionBus(); });
    pool->start([] { AppInfo::iconImages(); });
}

} // namespace LaunchWarmUp
