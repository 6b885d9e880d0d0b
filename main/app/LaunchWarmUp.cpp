/*
 * Queues AppInfo::iconImages() on Qt's global thread pool, so the calling thread doesn't wait.
 */
#include "app/LaunchWarmUp.h"

#include "ui/AppInfo.h"

#include <QThreadPool>

namespace LaunchWarmUp {

void start()
{
    QThreadPool::globalInstance()->start([] { AppInfo::iconImages(); });
}

} // namespace LaunchWarmUp
