#include "files/Thumbnailer.h"

#include "platform/PictureFile.h"
#include "platform/VideoPicture.h"

#include <QImageReader>
#include <QMetaObject>
#include <QPointer>
#include <QRunnable>

Thumbnailer::Thumbnailer(QObject* parent) : QObject(parent)
{
    m_pool.setMaxThreadCount(std::max(2, QThread::idealThreadCount() - 1));
    m_pool.setExpiryTimeout(5000);
}

Thumbnailer::~Thumbnailer()
{
    m_pool.clear();
    m_pool.waitForDone();
}

QImage Thumbnailer::make(const QString& path, Kind kind, QSize box, QString* why)
{
    if (box.isEmpty())
        return {};
    if (kind == Kind::video)
        return Media::firstVideoFrame(path, box, why);
    PictureFile file(path);
    if (!file.isOpen()) {
        if (why)
            *why = file.error();
        return {};
    }
    QImageReader& reader = file.reader();
    reader.setAutoTransform(true);
    const QSize full = reader.size();
    if (!full.isValid() || full.isEmpty()) {
        if (why)
            *why = reader.errorString();
        return {}; // a size only a whole decode would tell
    }
    QSize size = full;
    if (size.width() > box.width() || size.height() > box.height())
        size.scale(box, Qt::KeepAspectRatio);
    reader.setScaledSize(size.expandedTo(QSize(1, 1)));
    QImage image = reader.read();
    if (image.isNull() && why)
        *why = reader.errorString();
    return image;
}

void Thumbnailer::ask(const QUrl& source, Kind kind, QSize box)
{
    ++m_outstanding;
    ++m_asked;
    m_lastBox = box;
    const QString path = source.toLocalFile();
    // The pool finishes every started job before this object goes (see the
    // destructor), so the job may post back to it; a posted answer that
    // arrives after it is gone is dropped with it.
    Thumbnailer* self = this;
    m_pool.start(
        [self, source, path, kind, box] {
            QImage image = make(path, kind, box);
            QMetaObject::invokeMethod(
                self, [self, source, image = std::move(image)] { self->answered(source, image); },
                Qt::QueuedConnection);
        },
        kind == Kind::image ? 1 : 0);
}

void Thumbnailer::answered(const QUrl& source, const QImage& image)
{
    --m_outstanding;
    if (!image.isNull())
        Q_EMIT ready(source, image);
    if (m_outstanding == 0)
        Q_EMIT idle();
}
