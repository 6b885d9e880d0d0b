#include "ui/AppInfo.h"

#include <QGuiApplication>
#include <QIcon>
#include <QImageReader>
#include <QThread>

#include <algorithm>

#ifndef VELORAN_VERSION
#define VELORAN_VERSION ""
#endif

namespace AppInfo {

QString displayVersion(const QString& shortVersion)
{
    const QString v = shortVersion.trimmed();
    return v.isEmpty() ? QStringLiteral("dev") : QStringLiteral("v") + v;
}

const QString& version()
{
    static const QString v = displayVersion(QString::fromUtf8(VELORAN_VERSION));
    return v;
}

QImage loadLogo(const QString& resource)
{
    QImageReader reader(resource);
    QImage read = reader.read();
    if (!read.isNull())
        return read;
    // The window icon is the GUI thread's to read.
    if (qobject_cast<QGuiApplication*>(QCoreApplication::instance())
        && QThread::currentThread() == QCoreApplication::instance()->thread()) {
        const QIcon icon = QGuiApplication::windowIcon();
        if (!icon.isNull()) {
            const QList<QSize> sizes = icon.availableSizes();
            const QSize best = sizes.isEmpty() ? QSize(512, 512) : sizes.last();
            return icon.pixmap(best).toImage();
        }
    }
    return QImage();
}

const QImage& logo()
{
    static const QImage image = loadLogo(QString::fromLatin1(logoResource));
    return image;
}

const QList<QImage>& iconImages()
{
    static const QList<QImage> images = [] {
        QList<QImage> out;
        const QImage& full = logo();
        if (full.isNull())
            return out;
        for (const int side : { 16, 24, 32, 48, 64, 128, 256 }) {
            if (side > std::max(full.width(), full.height()))
                break;
            out << full.scaled(side, side, Qt::KeepAspectRatio, Qt::SmoothTransformation);
        }
        if (out.isEmpty())
            out << full;
        return out;
    }();
    return images;
}

} // namespace AppInfo
