#pragma once
// The native video renderer: one audio track into an MPEG-4 spectrum video
// (H.264 pictures drawn frame by frame here, the track re-encoded as AAC), and
// the vocabulary the rest of the application shares with it: the look of a
// render and the three video shapes (the first-run sheet, the settings
// summary, the visualizer style).
//
// Threads: an engine runs one render at a time. render() blocks, so its owner
// calls it on a worker thread and stops it through the StopToken it hands
// to render(). onProgress runs on the thread that called render().
#include "platform/DescribedFailure.h"
#include "platform/Fft.h"
#include "platform/StopToken.h"

#include <QImage>
#include <QPointF>
#include <QRectF>
#include <QSizeF>
#include <QString>

#include <array>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

class QFont;
class QPaintDevice;
class QPainter;
namespace Media {
class VideoWriter;
}

class VideoEngine {
public:
    // The look of a rendered video.
    struct Look {
        // The three frame shapes, in the order of every shape picker.
        class Aspect {
        public:
            enum Value { portrait, square, landscape };
            constexpr Aspect(Value v) : m_value(v) {}
            constexpr operator Value() const { return m_value; }

            // "9:16", "1:1", "16:9".
            QString rawValue() const;
            // The frame in pixels: 1080 × 1920, 1080 × 1080, 1920 × 1080.
            QSizeF size() const;

            static const std::array<Aspect, 3>& allCases();
            // Exactly one of the three raw values, else none.
            static std::optional<Aspect> fromRawValue(const QString& text);

        private:
            Value m_value;
        };

        Aspect aspect = Aspect::portrait;
        std::int32_t fps = 30; // frames per second, at least 1
        int bars = 48;         // spectrum bars, not negative
        bool showArtwork = true;
        bool showWatermark = true;
    };

    // What a failed render throws. The texts are fixed English, never
    // localised. A stopped render throws Stopped (platform/StopToken.h).
    class Failure : public DescribedFailure {
    public:
        // notRegular: the track is a pipe, a socket or a device (refused at
        // once, never waited on).
        enum Kind { unreadable, noAudioTrack, writerFailed, notRegular };
        Failure(Kind kind, QString payload = {}, int code = 0);
        Kind kind() const { return m_kind; }
        // The file name (unreadable, noAudioTrack, notRegular) or the
        // message (writerFailed).
        const QString& payload() const { return m_payload; }
        // writerFailed because the file system refused the video (its
        // temporary, a write, a sync, the rename into place): the errno;
        // 0 for every other failure.
        int code() const { return m_code; }
        // "Could not read x.mp3.", "x.mp3 has no audio track.",
        // "The video could not be written: " + message,
        // "Could not read x.mp3: not a regular file."
        QString description() const override;
        const char* what() const noexcept override { return m_what.constData(); }

    private:
        Kind m_kind;
        QString m_payload;
        int m_code = 0;
        QByteArray m_what;
    };

    // The spectrum of one frame: a symmetric Blackman window, a real FFT, a
    // running average per bin and levels from -100 dB (0) to -30 dB (1).
    // One per render; not shared between threads.
    class Analyser {
    public:
        // `fftSize`: a power of two of at least 2.
        explicit Analyser(int fftSize = 1024, float smoothing = 0.8f);
        int fftSize() const { return m_size; }
        float smoothing() const { return m_smoothing; }
        // fftSize / 2 levels in 0 ... 1 for the samples of `slice` (zero-padded
        // when shorter, only its first fftSize samples when longer); bin 0
        // holds DC and Nyquist together. Updates the running average.
        std::vector<float> magnitudes(std::span<const float> slice);

    private:
        int m_size;
        float m_smoothing;
        Fft::RealFft m_fft;
        std::unique_ptr<Fft::RealFft::Buffers> m_buffers;
        std::vector<float> m_window;
        std::vector<float> m_previous;
        std::vector<double> m_magnitudes;
    };

    VideoEngine();
    ~VideoEngine();
    VideoEngine(const VideoEngine&) = delete;
    VideoEngine& operator=(const VideoEngine&) = delete;

    // Called with k / frames each time the count k of frames written becomes
    // a multiple of 15, and with exactly 1.0 once the file is complete; on the
    // render's thread. Set it before render(). The number of frames is known
    // once the whole track is decoded, near the end of a render; until then
    // the frames the file's declared length gives stand for it (the reports
    // stay below 1 and never decrease). A file that declares no length has
    // its reports wait for the count, then follow one per frame written.
    std::function<void(double)> onProgress;

    // Renders `audio` into the MPEG-4 file `to`: pictures of look.aspect's
    // size at look.fps, sound as 2-channel AAC at 44100 Hz. `artwork` is an
    // image file, empty or unreadable for none; an empty title or artist is
    // not drawn. The file is written beside `to` under a hidden temporary
    // name and renamed over `to` only when complete, so any failure or stop
    // leaves `to` as it was. Blocking; throws Failure, or Stopped.
    // `stop` is the caller's (a run's) token: once set, the render notices
    // at its next frame or decoded block, well within half a second of work,
    // and ends with Stopped, leaving `to` as it was; a render begun under a
    // set token ends so at once.
    void render(const QString& audio, const QString& artwork, const QString& title, const QString& artist,
                const Look& look, const QString& to, const StopToken& stop);

    // Draws one whole frame of `size` pixels (the painter's device) from the
    // levels of `spectrum`. Uses and refreshes the engine's backdrop and
    // artwork caches.
    void drawFrame(QPainter& painter, QSizeF size, const std::vector<float>& spectrum, const QImage* artwork,
                   const QString& title, const QString& artist, const Look& look);

    // x264's speed preset for the next renders ("veryfast" unless set; the
    // benchmark tries others).
    void setEncoderPreset(const QByteArray& preset) { m_preset = preset; }
    // x264's frame threads for the next renders (3 unless set; 0: x264's own
    // choice, 1.5 per core, at about 20 MB each); the benchmark tries others.
    void setEncoderThreads(int threads) { m_threads = threads; }

    // Pieces of the render, exposed for tests and benchmarks.
    // Frames of a track of `samples` at `rate` Hz: whole frame periods, at least 1.
    static std::int64_t frameCount(std::size_t samples, double rate, int fps);
    // The first sample of frame k's analysis window: round(k · rate / fps).
    static std::size_t windowStart(std::int64_t k, double rate, int fps);
    // The spectrum bin bar i of n shows, out of `levels` bins (log-spaced).
    static int barBin(int i, int n, int levels);
    // Which of `count` backdrops a spectrum picks (by its low-band mean).
    static int backdropIndex(const std::vector<float>& spectrum, int count);
    // `text` shortened to fit `limit` pixels in `font` on `device`: while too
    // wide and at least 5 characters long, the last two characters (whole
    // grapheme clusters) give way to "…".
    static QString fitted(const QString& text, const QFont& font, const QPaintDevice* device, double limit);
    // The font of every text of a frame, at `pixels` pixels on `device`.
    static QFont frameFont(double pixels, int weight, const QPaintDevice* device);

    // Where each part of a frame goes, in the painter's coordinates (y down).
    // Text boxes span the line (ascent to descent) and the glyphs drawn; an
    // empty text has an empty box. No two boxes overlap and all lie inside
    // the frame, in every shape.
    struct FrameLayout {
        QRectF artwork;          // the rounded square, placed even when not shown
        QRectF title, artist;    // the lines as drawn
        QRectF pill;             // the web-address pill; empty when not shown
        QRectF bars;             // the spectrum bars' area
        QRectF caption;          // the product label
        QString titleText, artistText, captionText; // as drawn (fitted)
        QPointF titleOrigin, artistOrigin, captionOrigin; // baseline starts
        double titlePixels = 0, artistPixels = 0, captionPixels = 0, pillPixels = 0;
    };
    static FrameLayout frameLayout(QSizeF size, const QString& title, const QString& artist, const Look& look,
                                   const QPaintDevice* device);

    // The artwork file read at about the size it is shown at: scaled while
    // decoding (so pictures of any size are read without holding their whole
    // decode) to cover `side` × `side`. Null when unreadable.
    static QImage readArtwork(const QString& path, int side);
    // The side of the artwork square of a frame of `size`.
    static int artworkSide(QSizeF size);

    // The bars of `levels` (one each) over a frame of `size`, with QPainter.
    static void drawBars(QPainter& painter, QSizeF size, std::span<const float> levels);

    // The spectrum bars as drawBars() draws them, for frame after frame, over
    // an opaque RGB32 image of the frame's rows [fromRow, fromRow + rows).
    // The antialiased edges of each bar (its rounded ends, its sides) are
    // drawn once, as coverage, for each 1/64 pixel its top may stand at; a
    // bar is then its still picture blended row by row with its gradient
    // colour. Bars too short for their two ends to be apart are drawn with
    // QPainter. The top of a bar stands on the 1/64 pixel grid QPainter
    // rounds its outlines to.
    class BarPainter {
    public:
        BarPainter(QSizeF size, int bars, int fromRow, int rows);
        void paint(QImage& image, std::span<const float> levels) const;

    private:
        struct Bar {
            int left = 0, columns = 0;       // the pixel columns it may touch
            double x = 0;                    // the bar's left edge
            std::vector<std::uint8_t> tops;  // 64 phases × capRows × columns
            std::vector<std::uint8_t> side;  // columns
            std::vector<std::uint8_t> foot;  // footRows × columns
            // The columns `side` covers whole, [fullFrom, fullUntil), and
            // the others it covers in part.
            int fullFrom = 0, fullUntil = 0;
            std::vector<int> edges;
        };
        QSizeF m_size;
        int m_count, m_fromRow, m_rows;
        double m_bottom = 0; // the bars' foot, in the image's rows
        double m_width = 0, m_areaHeight = 0;
        int m_capRows = 0, m_footStart = 0, m_footRows = 0;
        std::vector<Bar> m_bars;
        std::vector<std::uint32_t> m_colours; // the gradient per image row
    };

private:
    static constexpr int backdropCount = 8;
    struct Layers;
    class FrameQueue;
    class SoundFeed;
    class FrameDrawer;

    // The artwork as every frame shows it, scaled once; null for none.
    QImage preparedArtwork(const QString& artwork, QSizeF size);
    // Encodes the frames as they are drawn, reporting progress, until the
    // last; answers how many the video has (-1: the sound failed). Throws
    // on a stop or a writer failure.
    std::int64_t encodeFrames(Media::VideoWriter& writer, FrameQueue& queue, FrameDrawer& drawer,
                              SoundFeed& sound, const StopToken& stop);

    // A frame is its still part (backdrop, artwork, texts, pill), the bars
    // drawn over it, then the caption; the bars and caption cover nothing
    // else of the frame but their areas.
    void drawStill(QPainter& painter, QSizeF size, const QImage* artwork, const QString& title,
                   const QString& artist, const Look& look);
    // The level of each bar (as many as `levels` holds) from a spectrum.
    static void barLevels(const std::vector<float>& spectrum, std::span<float> levels);
    static void drawCaption(QPainter& painter, QSizeF size);
    // The pixels the bars and the caption may touch.
    static QRect barArea(QSizeF size);
    static QRect captionArea(QSizeF size, const QPaintDevice* device);
    // Into `image`, the frame's rows from `fromRow` on.
    static void paintBackdrop(QImage& image, QSizeF size, int index, int fromRow = 0);
    void drawBackdrop(QPainter& painter, QSizeF size, const std::vector<float>& spectrum);
    static void drawWatermark(QPainter& painter, QSizeF size, const QRectF& pill, double pixels);
    const QImage& scaledArtwork(const QImage& source, int side);

    QByteArray m_preset;
    int m_threads = -1;
    QSize m_backdropSize;
    std::vector<QImage> m_backdrops;
    QSize m_artSize;
    qint64 m_artSource = 0; // cacheKey of the source image
    QImage m_artImage;
};
