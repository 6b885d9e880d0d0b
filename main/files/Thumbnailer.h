#pragma once
// Small pictures of artwork and video files for the files grid, made on a
// pool of worker threads: an image is decoded straight at the reduced size
// (QImageReader::setScaledSize, never the whole picture), a video gives its
// first frame (Media::firstVideoFrame). Answers come back on the thread that
// owns the Thumbnailer, through the event loop. Requests are not merged: two
// asks for one file make it twice.
#include <QImage>
#include <QObject>
#include <QSize>
#include <QThreadPool>
#include <QUrl>

class Thumbnailer : public QObject {
    Q_OBJECT
public:
    enum class Kind { image, video };

    explicit Thumbnailer(QObject* parent = nullptr);
    // Drops the requests not yet started and waits for the running ones (one
    // small decode each); their answers are never delivered.
    ~Thumbnailer() override;

    // Starts making a picture of the local file `source` that fits `box`
    // pixels, aspect kept, never enlarged. Images go ahead of videos in the
    // queue. `ready` follows once, later, when a picture could be made;
    // otherwise nothing does.
    void ask(const QUrl& source, Kind kind, QSize box);
    // Requests asked and not yet answered (with a picture or without).
    int outstanding() const { return m_outstanding; }
    // All requests asked so far.
    int asked() const { return m_asked; }
    // The box of the latest request.
    QSize lastBox() const { return m_lastBox; }

    // The work of one request, on the calling thread: a null image when the
    // file cannot be read, is no picture, or its size is not known before
    // decoding; `why`, when given, then receives the reason. The file is
    // opened without waiting and read only as a regular file (a pipe, a
    // socket or a device: "not a regular file").
    static QImage make(const QString& path, Kind kind, QSize box, QString* why = nullptr);

Q_SIGNALS:
    void ready(const QUrl& source, const QImage& image);
    // Every request has been answered.
    void idle();

private:
    void answered(const QUrl& source, const QImage& image);

    QThreadPool m_pool;
    int m_outstanding = 0;
    int m_asked = 0;
    QSize m_lastBox;
};
