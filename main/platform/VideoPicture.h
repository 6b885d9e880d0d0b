#pragma once
// One picture of a video file, for thumbnails: the first frame of its best
// video stream, decoded and scaled down to fit a box. Blocking; any thread,
// several at once (each call has its own contexts).
#include <QImage>
#include <QSize>
#include <QString>

namespace Media {

// The first frame of `path`'s video (a cover picture stored as a video
// stream counts), scaled to fit inside `box` with its aspect kept (never
// enlarged), as an RGB32 image. A null image when the file cannot be read,
// holds no video, or no frame decodes. `error`, when given, receives why.
QImage firstVideoFrame(const QString& path, QSize box, QString* error = nullptr);

} // namespace Media
