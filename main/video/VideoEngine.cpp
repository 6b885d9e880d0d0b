#include "video/VideoEngine.h"
#include "platform/MediaDecoder.h"
#include "platform/ReadFile.h"
#include "platform/SafeWrite.h"
#include "platform/VideoWriter.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPainter>

#include <cstdio>
#include <deque>
#include <thread>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <numbers>

using Aspect = VideoEngine::Look::Aspect;

QString Aspect::rawValue() const
{
    switch (m_value) {
    case portrait: return QStringLiteral("9:16");
    case square: return QStringLiteral("1:1");
    case landscape: return QStringLiteral("16:9");
    }
    return QStringLiteral("9:16");
}

QSizeF Aspect::size() const
{
    switch (m_value) {
    case portrait: return { 1080, 1920 };
    case square: return { 1080, 1080 };
    case landscape: return { 1920, 1080 };
    }
    return { 1080, 1920 };
}

const std::array<Aspect, 3>& Aspect::allCases()
{
    static const std::array<Aspect, 3> cases { Aspect(portrait), Aspect(square), Aspect(landscape) };
    return cases;
}

std::optional<Aspect> Aspect::fromRawValue(const QString& text)
{
    for (const Aspect& a : allCases()) {
        if (a.rawValue() == text)
            return a;
    }
    return std::nullopt;
}

// ---- Failure ----------------------------------------------------------------

VideoEngine::Failure::Failure(Kind kind, QString payload, int code)
    : m_kind(kind), m_payload(std::move(payload)), m_code(code), m_what(description().toUtf8())
{
}

QString VideoEngine::Failure::description() const
{
    switch (m_kind) {
    case unreadable: return "Could not read " + m_payload + ".";
    case notRegular:
        return "Could not read " + m_payload + ": " + ReadFile::describe(ReadFile::Result::Kind::notRegular, 0) + ".";
    case noAudioTrack: return m_payload + " has no audio track.";
    case writerFailed: return "The video could not be written: " + m_payload;
    }
    return {};
}

// ---- Analyser ---------------------------------------------------------------

VideoEngine::Analyser::Analyser(int fftSize, float smoothing)
    : m_size(fftSize), m_smoothing(smoothing), m_fft(fftSize)
{
    if (!m_fft.isValid()) {
        m_size = 0;
        return;
    }
    m_buffers = std::make_unique<Fft::RealFft::Buffers>(fftSize);
    m_window.resize(std::size_t(fftSize));
    const double span = fftSize - 1;
    for (int n = 0; n < fftSize; ++n)
        m_window[std::size_t(n)] = float(0.42 - 0.5 * std::cos(2 * std::numbers::pi * n / span)
                                         + 0.08 * std::cos(4 * std::numbers::pi * n / span));
    m_previous.assign(std::size_t(fftSize / 2), 0.0f);
    m_magnitudes.assign(std::size_t(fftSize / 2), 0.0);
}

std::vector<float> VideoEngine::Analyser::magnitudes(std::span<const float> slice)
{
    const std::size_t half = std::size_t(m_size / 2);
    std::vector<float> levels(half, 0.0f);
    if (m_size == 0)
        return levels;
    double* frame = m_buffers->input();
    const std::size_t used = std::min(slice.size(), std::size_t(m_size));
    for (std::size_t n = 0; n < used; ++n)
        frame[n] = double(slice[n] * m_window[n]);
    std::fill(frame + used, frame + m_size, 0.0);
    m_fft.forward(*m_buffers);
    m_fft.packedMagnitudes(*m_buffers, m_magnitudes.data());
    const double scale = 1.0 / m_size;
    const float s = m_smoothing;
    for (std::size_t k = 0; k < half; ++k) {
        m_previous[k] = s * m_previous[k] + (1.0f - s) * float(m_magnitudes[k] * scale);
        const float db = 20.0f * std::log10(std::max(m_previous[k], 1e-9f));
        levels[k] = std::clamp((db + 100.0f) / 70.0f, 0.0f, 1.0f);
    }
    return levels;
}

// ---- The engine -------------------------------------------------------------

VideoEngine::VideoEngine() = default;
VideoEngine::~VideoEngine() = default;

std::int64_t VideoEngine::frameCount(std::size_t samples, double rate, int fps)
{
    if (rate <= 0 || fps < 1)
        return 1;
    const double duration = double(samples) / rate;
    return std::max<std::int64_t>(std::int64_t(duration * fps), 1);
}

std::size_t VideoEngine::windowStart(std::int64_t k, double rate, int fps)
{
    return std::size_t(std::llround(double(k) * rate / fps));
}

namespace {

// x264's speed preset and threads, chosen by bench_video. No B-frames and no
// lookahead: x264 then keeps few pictures in memory, and frames that are
// mostly the same still picture gain little from either.
constexpr const char* defaultPreset = "veryfast";
constexpr int defaultThreads = 3;

QString fileNameOf(const QString& path) { return QFileInfo(path).fileName(); }

} // namespace

// The parts of a render's frames that stay: per backdrop, the still frame
// (with its caption) as a picture and its band of the bars as pixels. Built on
// the drawing thread as each backdrop first shows; read by the encoding thread
// only for frames handed over after that.
struct VideoEngine::Layers {
    Layers(QSizeF frameSize, const Look& frameLook, VideoEngine* owner, const QImage* art, const QString& titleText,
           const QString& artistText)
        : size(frameSize), look(frameLook), engine(owner), artwork(art), title(titleText), artist(artistText)
    {
        const int h = int(size.height());
        const QRect bars = barArea(size);
        // Even rows, so the band's chroma rows are its own; drawn with two
        // rows more on each side, which the chroma of its edge rows takes in.
        top = std::clamp(bars.top() - (bars.top() & 1), 0, h);
        bottom = std::clamp(bars.bottom() + 1 + ((bars.bottom() + 1) & 1), top, h);
        drawnTop = std::max(top - 2, 0);
        drawnBottom = std::min(bottom + 2, h);
        const QImage probe(1, 1, QImage::Format_RGB32);
        const QRect caption = captionArea(size, &probe);
        captionInBand = caption.bottom() >= drawnTop && caption.top() < drawnBottom;
        barPainter = std::make_unique<BarPainter>(size, look.bars, drawnTop, drawnRows());
    }

    int bandRows() const { return bottom - top; }
    int drawnRows() const { return drawnBottom - drawnTop; }

    // Draws the band of a frame of `backdrop` and bars of `levels` into
    // `band` (drawnRows() high) and converts it into `picture` (bandRows()
    // high).
    void drawBand(int backdrop, std::span<const float> levels, QImage& band, Media::Picture& picture)
    {
        build(backdrop, band);
        const QImage& still = stillBands[std::size_t(backdrop)];
        std::memcpy(band.bits(), still.constBits(), std::size_t(band.sizeInBytes()));
        barPainter->paint(band, levels);
        if (captionInBand) {
            QPainter painter(&band);
            painter.translate(0, -drawnTop);
            drawCaption(painter, size);
        }
        Media::convertToPicture(band.constBits(), band.bytesPerLine(), band.width(), band.height(),
                                picture.planes(), top - drawnTop, bottom - drawnTop);
    }

    // The whole frame: the still picture of `backdrop` around the drawn band;
    // only the band when `to` holds a frame of that backdrop already.
    void compose(int backdrop, const Media::Picture& band, const Media::PicturePlanes& to, bool stillKept) const
    {
        const std::size_t i = std::size_t(backdrop);
        if (!stillKept)
            above[i].copyRows(0, top, to);
        band.copyRows(0, bandRows(), to.from(top));
        if (!stillKept)
            below[i].copyRows(0, int(size.height()) - bottom, to.from(bottom));
    }

private:
    // Paints and keeps the still frame of `backdrop`, a strip at a time in
    // `scratch` (the drawer's band image), so no whole frame of pixels is
    // ever held.
    void build(int backdrop, QImage& scratch)
    {
        const std::size_t i = std::size_t(backdrop);
        if (built[i])
            return;
        const int w = int(size.width()), h = int(size.height());
        paintStill(backdrop, scratch, drawnTop, false);
        stillBands[i] = scratch.copy();
        // The rows outside the band, with the caption; converted with two
        // rows of the frame on each side, which the chroma of their edge
        // rows takes in (so they come out as the same rows of the whole).
        above[i] = Media::Picture(w, top);
        below[i] = Media::Picture(w, h - bottom);
        const int stripRows = std::max(2, (scratch.height() - 4) & ~1);
        QImage own;
        QImage& strip = scratch.height() >= std::min(stripRows + 4, h) ? scratch : own;
        if (&strip == &own)
            own = QImage(w, std::min(stripRows + 4, h), QImage::Format_RGB32);
        auto convert = [&](int from, int until, const Media::PicturePlanes& into) {
            for (int row = from; row < until; row += stripRows) {
                const int end = std::min(row + stripRows, until);
                const int first = std::max(row - 2, 0), last = std::min(end + 2, h);
                QImage part(strip.bits(), w, last - first, strip.bytesPerLine(), QImage::Format_RGB32);
                paintStill(backdrop, part, first, true);
                Media::convertToPicture(part.constBits(), part.bytesPerLine(), w, part.height(),
                                        into.from(row - from), row - first, end - first);
            }
        };
        convert(0, top, above[i].planes());
        convert(bottom, h, below[i].planes());
        built[i] = true;
    }

    // Rows [fromRow, fromRow + image height) of the still frame of `backdrop`.
    void paintStill(int backdrop, QImage& image, int fromRow, bool caption)
    {
        paintBackdrop(image, size, backdrop, fromRow);
        QPainter painter(&image);
        painter.translate(0, -fromRow);
        engine->drawStill(painter, size, artwork, title, artist, look);
        if (caption)
            drawCaption(painter, size);
    }

    QSizeF size;
    const Look& look;
    VideoEngine* engine;
    const QImage* artwork;
    const QString& title;
    const QString& artist;
    int top = 0, bottom = 0;           // the rows of the frame the band replaces
    int drawnTop = 0, drawnBottom = 0; // the rows drawn for it
    bool captionInBand = false;
    std::unique_ptr<BarPainter> barPainter;
    // Per backdrop, the still frame's rows above and below the band as
    // pictures, and its band without bars or caption as pixels.
    std::array<Media::Picture, backdropCount> above, below;
    std::array<QImage, backdropCount> stillBands;
    std::array<bool, backdropCount> built {};
};

// The frames on their way from the sound thread, which analyses them, to the
// drawing thread and the encoder: each frame's bar levels and backdrop, and
// the counts the three threads wait on. A frame is held only until it is
// drawn, and the sound keeps at most `lead` frames ahead of the encoder, so
// what is held here (and what the muxer holds of the sound to interleave it)
// stays the same however long the track.
//
// The queue lives under the render's stop token: its state is guarded by the
// token's lock, every change wakes the token's waits, and every wait ends as
// soon as the token is stopped. Apart from a stop, the waits end when the
// encoder is done with the queue (the render's thread leaving, whatever way).
class VideoEngine::FrameQueue {
public:
    FrameQueue(const StopToken& stop, std::size_t bars, std::int64_t lead)
        : m_stop(stop), m_bars(bars), m_lead(lead)
    {
    }

    // ---- The sound thread ----

    // The writer is open; the file declares about `expected` frames (-1: it
    // declares no length).
    void open(std::int64_t expected)
    {
        m_stop.notify([&] {
            m_expected = expected;
            m_opened = true;
        });
    }

    // Waits until the encoder is less than `lead` frames behind the frames
    // handed over; false when the render is stopped or its encoder is done.
    bool waitForRoom()
    {
        bool room = false;
        m_stop.waitFor([&] {
            room = !m_closed && published() - m_encoded < m_lead;
            return room || m_closed;
        });
        return room;
    }

    // Hands over new frames (`levels`: bars per frame); `whole` frames are
    // certainly in the video.
    void publish(std::vector<float>& levels, std::vector<std::uint8_t>& backdrops, std::int64_t whole)
    {
        m_stop.notify([&] {
            m_levels.insert(m_levels.end(), levels.begin(), levels.end());
            m_backdrops.insert(m_backdrops.end(), backdrops.begin(), backdrops.end());
            m_ready = std::min(whole, published());
        });
        levels.clear();
        backdrops.clear();
    }

    // The sound is done: the video has `frames` frames, or -1 when the
    // track could not be had.
    void end(std::int64_t frames)
    {
        m_stop.notify([&] {
            if (frames >= 0) {
                const std::size_t kept = std::size_t(std::max<std::int64_t>(frames - m_first, 0));
                m_backdrops.resize(std::min(kept, m_backdrops.size()));
                m_levels.resize(m_backdrops.size() * m_bars);
            }
            m_frames = frames;
            m_ended = true;
        });
    }

    // ---- The render's thread ----

    // Waits until the writer is open or the sound thread ended without
    // opening it; true when frames can come. The sound thread ends on a
    // stop as well (at its next decoded run), so this waits for it alone.
    bool waitOpened()
    {
        bool open = false;
        m_stop.waitFor(
            [&] {
                open = m_opened && !(m_ended && m_frames < 0);
                return m_opened || m_ended;
            },
            false);
        return open;
    }

    struct Next {
        bool drawn = false;        // frame k is drawn
        std::int64_t frames = -1;  // all of them, once the track is decoded
        std::int64_t expected = -1;
    };
    // Waits until frame k is drawn or will never be, or the render is
    // stopped (the caller looks at the token).
    Next waitDrawn(std::int64_t k)
    {
        Next next;
        m_stop.waitFor([&] {
            next = { m_drawn > k, m_ended ? m_frames : -1, m_expected };
            return m_drawn > k || (m_ended && !exists(k));
        });
        return next;
    }

    void encodedOne()
    {
        m_stop.notify([&] { ++m_encoded; });
    }

    // The encoder takes no more frames (the render's thread is leaving):
    // the sound and the drawing end at their next wait. Either may call it.
    void close()
    {
        m_stop.notify([&] { m_closed = true; });
    }

    // ---- The drawing thread ----

    // Waits until frame k (the next one) is known and fewer than `ahead`
    // drawn frames wait for the encoder; takes its levels and backdrop.
    // False when it never comes, or the render is stopped or its encoder done.
    bool take(std::int64_t k, std::int64_t ahead, std::span<float> levels, int& backdrop)
    {
        bool taken = false;
        m_stop.waitFor([&] {
            if (m_closed)
                return true;
            if (m_drawn - m_encoded >= ahead || !known(k))
                return false;
            if (exists(k)) {
                backdrop = m_backdrops.front();
                std::copy_n(m_levels.begin(), m_bars, levels.begin());
                m_backdrops.pop_front();
                m_levels.erase(m_levels.begin(), m_levels.begin() + std::ptrdiff_t(m_bars));
                ++m_first;
                taken = true;
            }
            return true;
        });
        return taken;
    }

    void drawnOne()
    {
        m_stop.notify([&] { ++m_drawn; });
    }

private:
    std::int64_t published() const { return m_first + std::int64_t(m_backdrops.size()); }
    // Whether frame k can be drawn, or never will be.
    bool known(std::int64_t k) const { return m_ready > k || m_ended; }
    bool exists(std::int64_t k) const { return m_ready > k || (m_ended && k < m_frames); }

    const StopToken m_stop; // its lock guards everything below
    const std::size_t m_bars;
    const std::int64_t m_lead;
    std::deque<float> m_levels;            // bars per frame, from frame m_first on
    std::deque<std::uint8_t> m_backdrops; // one per frame, from frame m_first on
    std::int64_t m_first = 0;
    std::int64_t m_ready = 0;     // frames certainly in the video, with their levels
    std::int64_t m_frames = -1;   // all of them, once the track is decoded
    std::int64_t m_expected = -1; // as the file's declared length gives them
    std::int64_t m_drawn = 0, m_encoded = 0;
    bool m_opened = false, m_ended = false;
    bool m_closed = false; // the encoder is done with the queue
};

namespace {

// The writer's failure as the render's: the errno with it when the file
// system refused (so a caller can tell a full disk from a broken encoder).
VideoEngine::Failure writerFailure(const Media::VideoWriter& writer)
{
    const Media::EncodeOutcome& outcome = writer.outcome();
    return VideoEngine::Failure(VideoEngine::Failure::writerFailed, writer.failureText(),
                                outcome.status == Media::EncodeStatus::writeFailed ? outcome.systemError : 0);
}

// The progress reports of a render: k / frames each time the count k of
// frames written becomes a multiple of 15. Until the whole track is decoded,
// the frames the file's length declares stand for the count, kept short of
// 1; without a declared length the reports wait for the count and then
// follow one per frame written. The values never decrease.
class ProgressReport {
public:
    explicit ProgressReport(const std::function<void(double)>& sink) : m_sink(sink) {}

    // `written` frames are in the video.
    void written(std::int64_t written, std::int64_t frames, std::int64_t expected)
    {
        if (written % step == 0)
            ++m_due;
        report(frames, expected, 1);
    }

    // All the reports due, once the count is known.
    void flush(std::int64_t frames) { report(frames, -1, m_due); }

private:
    static constexpr std::int64_t step = 15;
    // The most a report may say before the count is known.
    static constexpr double beforeTheEnd = 0.99;

    void report(std::int64_t frames, std::int64_t expected, std::int64_t most)
    {
        const std::int64_t total = frames > 0 ? frames : expected;
        if (!m_sink || total <= 0)
            return;
        for (; most > 0 && m_reported < m_due; --most) {
            double value = double((m_reported + 1) * step) / double(total);
            if (frames <= 0)
                value = std::min(value, beforeTheEnd);
            m_last = std::max(m_last, value);
            ++m_reported;
            m_sink(m_last);
        }
    }

    const std::function<void(double)>& m_sink;
    std::int64_t m_due = 0, m_reported = 0;
    double m_last = 0;
};

Media::VideoEncoding encodingFor(QSizeF size, int fps, const QByteArray& preset, int threads)
{
    Media::VideoEncoding encoding;
    encoding.width = int(size.width());
    encoding.height = int(size.height());
    encoding.fps = fps;
    encoding.videoBitRate = std::int64_t(size.width() * size.height() * 0.11);
    encoding.keyFrameInterval = 2 * fps;
    encoding.preset = preset.isEmpty() ? QByteArray(defaultPreset) : preset;
    encoding.encoderThreads = threads < 0 ? defaultThreads : threads;
    encoding.bFrames = 0;
    encoding.lookahead = 0;
    return encoding;
}

} // namespace

// The sound side of a render, on a thread of its own: the track is decoded
// once and nothing of it is kept whole. The first decoded run opens the
// writer; the sound goes on to the AAC encoder as it comes, and its mono mix
// (the plain average of the channels, in single precision) goes through the
// analyser as each frame's window fills; a frame keeps only its bar levels
// and backdrop, handed to the queue. The sound waits while it is far enough
// ahead of the pictures, and ends at its next decoded run once the render is
// stopped (the queue's waits watch the render's token).
class VideoEngine::SoundFeed {
public:
    SoundFeed(const QString& audio, const Look& look, Media::VideoWriter& writer,
              const SafeWrite::Temporary& temporary, const Media::VideoEncoding& encoding, FrameQueue& queue)
        : m_audio(audio), m_fps(look.fps), m_bars(std::size_t(look.bars)), m_writer(writer),
          m_temporary(temporary), m_encoding(encoding), m_queue(queue), m_frameLevels(m_bars)
    {
        m_thread = std::thread([this] { run(); });
    }

    // Whatever way the render ends, the sound thread ends first.
    ~SoundFeed()
    {
        if (!m_thread.joinable())
            return;
        m_queue.close();
        m_thread.join();
    }

    void join()
    {
        if (m_thread.joinable())
            m_thread.join();
    }

    // Throws how the sound thread ended early: Stopped, or the render's
    // failure; after join().
    [[noreturn]] void throwFailure() const
    {
        if (m_stopped && !m_refused)
            throw Stopped(); // the writer removes its file
        throw failure();
    }

    // How the sound thread failed, as the render's failure; after join().
    Failure failure() const
    {
        const QString name = fileNameOf(m_audio);
        if (m_refused)
            return writerFailure(m_writer);
        if (m_outcome.status == Media::DecodeStatus::notRegular)
            return Failure(Failure::notRegular, name);
        if (m_outcome.status == Media::DecodeStatus::notAudio && Media::hasAudioStream(m_audio) == false)
            return Failure(Failure::noAudioTrack, name);
        return Failure(Failure::unreadable, name);
    }

private:
    void run()
    {
        m_outcome = Media::decodeAudioBlocks(
            m_audio, [&](int rate, int channels, std::uint64_t declared, const double* const* planes, std::size_t n) {
                return take(rate, channels, declared, planes, n);
            });
        std::int64_t frames = -1;
        if (m_outcome.status == Media::DecodeStatus::ok && !m_refused && !m_stopped && m_count > 0) {
            frames = frameCount(m_count, m_rate, m_fps);
            analyseTail(frames);
        }
        m_queue.end(frames);
    }

    // One decoded run of the track.
    bool take(int rate, int channels, std::uint64_t declared, const double* const* planes, std::size_t n)
    {
        if (m_rate == 0 && !open(rate, channels, declared))
            return false;
        if (!m_queue.waitForRoom()) { // stopped, or the pictures gave up
            m_stopped = true;
            return false;
        }
        mix(planes, channels, n);
        analyseReady();
        dropUsed();
        return encodeSound(planes, n);
    }

    bool open(int rate, int channels, std::uint64_t declared)
    {
        if (!m_writer.open(m_temporary, m_encoding, rate, channels)) {
            m_refused = true;
            return false;
        }
        m_rate = rate;
        m_run.assign(std::size_t(channels), {});
        m_runPlanes.assign(std::size_t(channels), nullptr);
        m_queue.open(declared > 0 ? frameCount(std::size_t(declared), rate, m_fps) : -1);
        return true;
    }

    void mix(const double* const* planes, int channels, std::size_t n)
    {
        const double share = 1.0 / double(channels);
        const std::size_t at = m_pending.size();
        m_pending.resize(at + n);
        for (std::size_t i = 0; i < n; ++i) {
            double sum = 0;
            for (int c = 0; c < channels; ++c)
                sum += planes[c][i];
            m_pending[at + i] = float(sum * share);
        }
        m_count += n;
    }

    std::size_t windowOf(std::int64_t k) const { return windowStart(k, m_rate, m_fps); }

    // Every frame whose window has filled.
    void analyseReady()
    {
        const std::size_t window = std::size_t(m_analyser.fftSize());
        for (std::size_t start = windowOf(m_analysed); start + window <= m_count; start = windowOf(m_analysed))
            analyse(start, start + window);
        if (!m_newBackdrops.empty())
            m_queue.publish(m_newLevels, m_newBackdrops, std::int64_t(double(m_count) / m_rate * m_fps));
    }

    // The last frames, whose windows run past the end: zero-padded. A window
    // that filled after the last whole frame period is not shown.
    void analyseTail(std::int64_t frames)
    {
        const std::size_t window = std::size_t(m_analyser.fftSize());
        for (std::int64_t k = m_analysed; k < frames; ++k) {
            const std::size_t start = std::min(windowOf(k), m_count);
            analyse(start, std::min(start + window, m_count));
        }
        m_queue.publish(m_newLevels, m_newBackdrops, frames);
    }

    void analyse(std::size_t start, std::size_t end)
    {
        const std::vector<float> spectrum = m_analyser.magnitudes(
            std::span<const float>(m_pending.data() + (start - m_pendingStart), end - start));
        m_newBackdrops.push_back(std::uint8_t(backdropIndex(spectrum, backdropCount)));
        barLevels(spectrum, m_frameLevels);
        m_newLevels.insert(m_newLevels.end(), m_frameLevels.begin(), m_frameLevels.end());
        ++m_analysed;
    }

    // What no window needs any more goes, a block at a time.
    void dropUsed()
    {
        const std::size_t needed = windowOf(m_analysed);
        if (needed <= m_pendingStart || needed - m_pendingStart < (std::size_t(1) << 16))
            return;
        const std::size_t drop = std::min(needed - m_pendingStart, m_pending.size());
        m_pending.erase(m_pending.begin(), m_pending.begin() + std::ptrdiff_t(drop));
        m_pendingStart += drop;
    }

    bool encodeSound(const double* const* planes, std::size_t n)
    {
        for (std::size_t c = 0; c < m_run.size(); ++c) {
            m_run[c].assign(planes[c], planes[c] + n);
            m_runPlanes[c] = m_run[c].data();
        }
        if (!m_writer.writeAudio(m_runPlanes.data(), n)) {
            m_refused = true;
            return false;
        }
        return true;
    }

    const QString m_audio;
    const int m_fps;
    const std::size_t m_bars;
    Media::VideoWriter& m_writer;
    const SafeWrite::Temporary& m_temporary;
    const Media::VideoEncoding m_encoding;
    FrameQueue& m_queue;

    Analyser m_analyser { 1024, 0.8f };
    std::vector<float> m_frameLevels;
    std::vector<float> m_newLevels;             // analysed, not yet handed over
    std::vector<std::uint8_t> m_newBackdrops;
    std::vector<float> m_pending; // the mono mix from sample m_pendingStart on
    std::size_t m_pendingStart = 0;
    std::size_t m_count = 0;     // samples decoded
    std::int64_t m_analysed = 0; // frames
    std::vector<std::vector<float>> m_run; // the sound in single precision, per channel
    std::vector<const float*> m_runPlanes;
    int m_rate = 0;
    bool m_refused = false, m_stopped = false;
    Media::DecodeOutcome m_outcome;
    std::thread m_thread; // last: it runs on everything above
};

// The pictures, drawn on a thread of their own a few frames ahead of the one
// being encoded; the engine's caches are only touched there. Only the band of
// the bars is drawn per frame: the rest is one of the still frames (one per
// backdrop), each drawn and converted once when first needed.
class VideoEngine::FrameDrawer {
public:
    static constexpr std::int64_t ahead = 3;

    FrameDrawer(Layers& layers, int width, FrameQueue& queue, std::size_t bars)
        : m_layers(layers), m_queue(queue), m_bars(bars), m_band(width, layers.drawnRows(), QImage::Format_RGB32)
    {
        for (Slot& slot : m_slots)
            slot.picture = Media::Picture(width, layers.bandRows());
        m_thread = std::thread([this] { run(); });
    }

    // Whatever way the render ends, the drawing ends with it.
    ~FrameDrawer()
    {
        m_queue.close();
        m_thread.join();
    }

    // The whole of frame k, once drawn, into the encoder's planes; `kept`:
    // they hold the frame composed last. On the encoding thread.
    void compose(std::int64_t k, const Media::PicturePlanes& into, bool kept)
    {
        const Slot& slot = m_slots[std::size_t(k % ahead)];
        m_layers.compose(slot.backdrop, slot.picture, into, kept && m_composed == slot.backdrop);
        m_composed = slot.backdrop;
    }

private:
    // A drawn frame's band, converted, until it is encoded. The pixels it
    // is drawn in are needed only while it is drawn: one for all.
    struct Slot {
        Media::Picture picture;
        int backdrop = 0;
    };

    void run()
    {
        std::vector<float> levels(m_bars);
        for (std::int64_t k = 0;; ++k) {
            int backdrop = 0;
            if (!m_queue.take(k, ahead, levels, backdrop))
                return;
            Slot& slot = m_slots[std::size_t(k % ahead)];
            m_layers.drawBand(backdrop, levels, m_band, slot.picture);
            slot.backdrop = backdrop;
            m_queue.drawnOne();
        }
    }

    Layers& m_layers;
    FrameQueue& m_queue;
    const std::size_t m_bars;
    QImage m_band;
    std::array<Slot, std::size_t(ahead)> m_slots;
    int m_composed = -1; // the backdrop of the frame composed last
    std::thread m_thread; // last: it runs on everything above
};

QImage VideoEngine::preparedArtwork(const QString& artwork, QSizeF size)
{
    // Frames only ever show the artwork at one size: it is read at about that
    // size, and the source can go once scaled.
    if (artwork.isEmpty())
        return {};
    const int side = artworkSide(size);
    QImage art = readArtwork(artwork, side);
    if (!art.isNull()) {
        const QImage scaled = scaledArtwork(art, side);
        if (!scaled.isNull())
            art = scaled;
    }
    return art;
}

void VideoEngine::render(const QString& audio, const QString& artwork, const QString& title,
                         const QString& artist, const Look& look, const QString& to, const StopToken& stop)
{
    // Refused before anything is read or written.
    if (look.fps < 1)
        throw Failure(Failure::writerFailed, QStringLiteral("the frame rate must be at least 1"));
    if (look.bars < 0)
        throw Failure(Failure::writerFailed, QStringLiteral("the number of bars must not be negative"));
    if (stop.isStopped())
        throw Stopped();

    // Written beside `to` under a hidden name, renamed over it when complete;
    // gone on any failure.
    SafeWrite::Temporary file(to, QStringLiteral("video"));
    if (!file.isOpen())
        throw Failure(Failure::writerFailed, file.outcome().error, file.outcome().code);
    const QSizeF size = look.aspect.size();
    Media::VideoWriter writer;
    FrameQueue queue(stop, std::size_t(look.bars), std::max<std::int64_t>(2 * look.fps, 2 * FrameDrawer::ahead));
    SoundFeed sound(audio, look, writer, file, encodingFor(size, look.fps, m_preset, m_threads),
                    queue);
    if (!queue.waitOpened()) {
        sound.join();
        sound.throwFailure();
    }

    const QImage art = preparedArtwork(artwork, size);
    Layers layers(size, look, this, art.isNull() ? nullptr : &art, title, artist);
    FrameDrawer drawer(layers, int(size.width()), queue, std::size_t(look.bars));
    if (encodeFrames(writer, queue, drawer, sound, stop) < 0)
        sound.throwFailure();
    if (!writer.ok())
        throw writerFailure(writer);
    if (stop.isStopped())
        throw Stopped();
    if (!writer.finish())
        throw writerFailure(writer);
    if (stop.isStopped())
        throw Stopped(); // the last look before `to` is replaced
    if (const SafeWrite::Outcome placed = file.commit(SafeWrite::Place::replace); !placed.ok())
        throw Failure(Failure::writerFailed, placed.error, placed.code);
    if (onProgress)
        onProgress(1.0);
}

std::int64_t VideoEngine::encodeFrames(Media::VideoWriter& writer, FrameQueue& queue, FrameDrawer& drawer,
                                       SoundFeed& sound, const StopToken& stop)
{
    ProgressReport progress(onProgress);
    for (std::int64_t k = 0;; ++k) {
        if (stop.isStopped())
            throw Stopped();
        const FrameQueue::Next next = queue.waitDrawn(k);
        if (stop.isStopped())
            throw Stopped();
        if (!next.drawn) {
            sound.join();
            if (next.frames >= 0 && writer.ok())
                progress.flush(next.frames);
            return next.frames;
        }
        const bool written = writer.writePictureOver(
            [&](const Media::PicturePlanes& into, bool kept) { drawer.compose(k, into, kept); });
        if (!written)
            throw writerFailure(writer);
        queue.encodedOne();
        progress.written(k + 1, next.frames, next.expected);
    }
}
