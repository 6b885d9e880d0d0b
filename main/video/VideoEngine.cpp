#include "video/VideoEngine.h"
#include "platform/MediaDecoder.h"
#include "platform/SafeWrite.h"
#include "platform/VideoWriter.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPainter>

#include <condition_variable>
#include <cstdio>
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

VideoEngine::Failure::Failure(Kind kind, QString payload)
    : m_kind(kind), m_payload(std::move(payload)), m_what(description().toUtf8())
{
}

QString VideoEngine::Failure::description() const
{
    switch (m_kind) {
    case unreadable: return "Could not read " + m_payload + ".";
    case noAudioTrack: return m_payload + " has no audio track.";
    case writerFailed: return "The video could not be written: " + m_payload;
    case cancelled: return QStringLiteral("Cancelled.");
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

void VideoEngine::stop() { m_stop.stop(); }

void VideoEngine::reset() { m_stop.reset(); }

bool VideoEngine::isStopping() const { return m_stop.isStopped(); }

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

// The decoded share of the free memory a render may take, as the mastering
// reader allows itself.
constexpr std::uint64_t decodeMemoryShare = 2;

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
    }

    int bandRows() const { return bottom - top; }
    int drawnRows() const { return drawnBottom - drawnTop; }

    // Draws the band of a frame of `backdrop` and bars of `levels` into
    // `band` (drawnRows() high) and converts it into `picture` (bandRows()
    // high).
    void drawBand(int backdrop, std::span<const float> levels, QImage& band, Media::Picture& picture)
    {
        build(backdrop);
        const QImage& still = stillBands[std::size_t(backdrop)];
        std::memcpy(band.bits(), still.constBits(), std::size_t(band.sizeInBytes()));
        {
            QPainter painter(&band);
            painter.translate(0, -drawnTop);
            drawBars(painter, size, levels);
            if (captionInBand)
                drawCaption(painter, size);
        }
        Media::convertToPicture(band.constBits(), band.bytesPerLine(), band.width(), band.height(),
                                picture.planes(), top - drawnTop, bottom - drawnTop);
    }

    // The whole frame: the still picture of `backdrop` around the drawn band.
    void compose(int backdrop, const Media::Picture& band, const Media::PicturePlanes& to) const
    {
        const Media::Picture& still = stills[std::size_t(backdrop)];
        still.copyRows(0, top, to);
        band.copyRows(0, bandRows(), to.from(top));
        still.copyRows(bottom, still.height(), to);
    }

private:
    void build(int backdrop)
    {
        const std::size_t i = std::size_t(backdrop);
        if (!stills[i].isNull())
            return;
        const int w = int(size.width()), h = int(size.height());
        QImage frame(w, h, QImage::Format_RGB32);
        paintBackdrop(frame, size, backdrop);
        {
            QPainter painter(&frame);
            engine->drawStill(painter, size, artwork, title, artist, look);
        }
        stillBands[i] = frame.copy(0, drawnTop, w, drawnRows());
        {
            QPainter painter(&frame);
            drawCaption(painter, size);
        }
        Media::Picture picture(w, h);
        Media::convertToPicture(frame.constBits(), frame.bytesPerLine(), w, h, picture.planes());
        stills[i] = std::move(picture);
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
    std::array<Media::Picture, backdropCount> stills;
    std::array<QImage, backdropCount> stillBands;
};

void VideoEngine::render(const QString& audio, const QString& artwork, const QString& title,
                         const QString& artist, const Look& look, const QString& to)
{
    // Refused before anything is read or written.
    if (look.fps < 1)
        throw Failure(Failure::writerFailed, QStringLiteral("the frame rate must be at least 1"));
    if (look.bars < 0)
        throw Failure(Failure::writerFailed, QStringLiteral("the number of bars must not be negative"));
    if (isStopping())
        throw Failure(Failure::cancelled);

    const QString name = fileNameOf(audio);
    const QSizeF size = look.aspect.size();
    const int w = int(size.width());
    const int h = int(size.height());

    // Written beside `to` under a hidden name, renamed over it when complete;
    // gone on any failure.
    SafeWrite::Temporary file(to, QStringLiteral("video"));
    if (!file.isOpen())
        throw Failure(Failure::writerFailed, file.outcome().error);
    const QString temporary = file.path();
    Media::VideoWriter writer;
    Media::VideoEncoding encoding;
    encoding.width = w;
    encoding.height = h;
    encoding.fps = look.fps;
    encoding.videoBitRate = std::int64_t(double(w) * double(h) * 0.11);
    encoding.keyFrameInterval = 2 * look.fps;
    encoding.preset = m_preset.isEmpty() ? QByteArray(defaultPreset) : m_preset;
    encoding.encoderThreads = m_threads < 0 ? defaultThreads : m_threads;
    encoding.bFrames = 0;
    encoding.lookahead = 0;

    // The track is decoded once, on a thread of its own, and nothing of it is
    // kept whole: the sound goes on to the AAC encoder as it comes (the muxer
    // keeps the few megabytes of AAC until the pictures catch up), and its
    // mono mix (the plain average of the channels, in single precision) goes
    // through the analyser as each frame's window fills; a frame keeps only
    // its bar levels and backdrop. The pictures follow as soon as the writer
    // is open, each frame once its levels are known.
    const std::uint64_t budget = Media::availableMemory() / decodeMemoryShare;
    const std::size_t bars = std::size_t(look.bars);
    std::mutex lock; // everything below to the drawing thread's queue
    std::condition_variable changed;
    struct {
        std::vector<float> levels;           // frames × bars
        std::vector<std::uint8_t> backdrops; // per frame
        std::int64_t ready = 0;   // frames known to be in the video, with their levels
        std::int64_t frames = -1; // all of them, once the track is decoded
        bool opened = false;
        bool ended = false;   // the sound thread is done
        bool abandon = false; // the pictures failed or stopped: the sound gives up
        bool refused = false, stopped = false, overBudget = false;
        Media::DecodeOutcome outcome;
    } track;
    std::thread sound([&] {
        Analyser analyser(1024, 0.8f);
        const std::size_t window = std::size_t(analyser.fftSize());
        std::vector<float> frameLevels(bars);
        std::vector<float> newLevels;
        std::vector<std::uint8_t> newBackdrops;
        std::vector<float> pending; // the mono mix from sample pendingStart on
        std::size_t pendingStart = 0;
        std::size_t count = 0;     // samples decoded
        std::int64_t analysed = 0; // frames
        std::vector<std::vector<float>> run;
        std::vector<const float*> runPlanes;
        int rate = 0;
        auto analyse = [&](std::size_t start, std::size_t end) {
            const std::vector<float> spectrum = analyser.magnitudes(
                std::span<const float>(pending.data() + (start - pendingStart), end - start));
            newBackdrops.push_back(std::uint8_t(backdropIndex(spectrum, backdropCount)));
            barLevels(spectrum, frameLevels);
            newLevels.insert(newLevels.end(), frameLevels.begin(), frameLevels.end());
            ++analysed;
        };
        // Hands the new frames over; `whole` frames are certainly in the video.
        auto publish = [&](std::int64_t whole) {
            {
                const std::lock_guard locker(lock);
                track.levels.insert(track.levels.end(), newLevels.begin(), newLevels.end());
                track.backdrops.insert(track.backdrops.end(), newBackdrops.begin(), newBackdrops.end());
                track.ready = std::min(whole, std::int64_t(track.backdrops.size()));
            }
            newLevels.clear();
            newBackdrops.clear();
            changed.notify_all();
        };
        bool refused = false, stopped = false, overBudget = false;
        const Media::DecodeOutcome outcome = Media::decodeAudioBlocks(
            audio,
            [&](int blockRate, int channels, std::uint64_t declared, const double* const* planes, std::size_t n) {
                if (rate == 0) {
                    const double expected = double(declared) / blockRate * look.fps + 2;
                    if (expected * double(bars * sizeof(float) + 1) > double(budget)) {
                        overBudget = true;
                        return false;
                    }
                    if (!writer.open(temporary, encoding, blockRate, channels)) {
                        refused = true;
                        return false;
                    }
                    rate = blockRate;
                    {
                        const std::lock_guard locker(lock);
                        track.levels.reserve(std::size_t(expected) * bars);
                        track.backdrops.reserve(std::size_t(expected));
                        track.opened = true;
                    }
                    changed.notify_all();
                    run.assign(std::size_t(channels), {});
                    runPlanes.assign(std::size_t(channels), nullptr);
                }
                bool abandon = false;
                {
                    const std::lock_guard locker(lock);
                    abandon = track.abandon;
                }
                if (abandon || isStopping()) {
                    stopped = true;
                    return false;
                }
                if (double(analysed) * double(bars * sizeof(float) + 1) > double(budget)) {
                    overBudget = true;
                    return false;
                }
                const double share = 1.0 / double(channels);
                const std::size_t at = pending.size();
                pending.resize(at + n);
                for (std::size_t i = 0; i < n; ++i) {
                    double sum = 0;
                    for (int c = 0; c < channels; ++c)
                        sum += planes[c][i];
                    pending[at + i] = float(sum * share);
                }
                count += n;
                for (std::size_t start = windowStart(analysed, rate, look.fps); start + window <= count;
                     start = windowStart(analysed, rate, look.fps))
                    analyse(start, start + window);
                if (!newBackdrops.empty())
                    publish(std::int64_t(double(count) / rate * look.fps)); // whole frame periods so far
                // What no window needs any more goes, a block at a time.
                if (const std::size_t needed = windowStart(analysed, rate, look.fps);
                    needed > pendingStart && needed - pendingStart >= (std::size_t(1) << 16)) {
                    const std::size_t drop = std::min(needed - pendingStart, pending.size());
                    pending.erase(pending.begin(), pending.begin() + std::ptrdiff_t(drop));
                    pendingStart += drop;
                }
                for (std::size_t c = 0; c < run.size(); ++c) {
                    run[c].assign(planes[c], planes[c] + n);
                    runPlanes[c] = run[c].data();
                }
                if (!writer.writeAudio(runPlanes.data(), n)) {
                    refused = true;
                    return false;
                }
                return true;
            });
        std::int64_t frames = -1;
        if (outcome.status == Media::DecodeStatus::ok && !refused && !stopped && !overBudget && count > 0) {
            // The last frames' windows run past the end: zero-padded. A
            // window that filled after the last whole frame period is not
            // shown.
            frames = frameCount(count, rate, look.fps);
            for (std::int64_t k = analysed; k < frames; ++k) {
                const std::size_t start = std::min(windowStart(k, rate, look.fps), count);
                analyse(start, std::min(start + window, count));
            }
            publish(frames);
        }
        {
            const std::lock_guard locker(lock);
            if (frames >= 0) {
                track.backdrops.resize(std::size_t(frames));
                track.levels.resize(std::size_t(frames) * bars);
            }
            track.frames = frames;
            track.refused = refused;
            track.stopped = stopped;
            track.overBudget = overBudget;
            track.outcome = outcome;
            track.ended = true;
        }
        changed.notify_all();
    });
    // Whatever way this ends, the sound thread ends first.
    struct SoundJoiner {
        std::thread& thread;
        std::mutex& lock;
        std::condition_variable& changed;
        bool& abandon;
        ~SoundJoiner()
        {
            if (!thread.joinable())
                return;
            {
                const std::lock_guard locker(lock);
                abandon = true;
            }
            changed.notify_all();
            thread.join();
        }
    } soundJoiner{sound, lock, changed, track.abandon};
    // How the sound thread failed, as the render's failure.
    auto soundFailure = [&]() -> Failure {
        if (track.refused)
            return Failure(Failure::writerFailed, writer.failureText());
        if (track.stopped)
            return Failure(Failure::cancelled); // the writer removes its file
        if (track.outcome.status == Media::DecodeStatus::notAudio && Media::hasAudioStream(audio) == false)
            return Failure(Failure::noAudioTrack, name);
        return Failure(Failure::unreadable, name);
    };
    {
        std::unique_lock locker(lock);
        changed.wait(locker, [&] { return track.opened || track.ended; });
        if (!track.opened || (track.ended && track.frames < 0)) {
            locker.unlock();
            sound.join();
            throw soundFailure();
        }
    }

    // Frames only ever show the artwork at one size: it is read at about that
    // size, and the source can go once scaled.
    const int artSide = artworkSide(size);
    QImage art;
    if (!artwork.isEmpty())
        art = readArtwork(artwork, artSide);
    if (!art.isNull()) {
        const QImage scaled = scaledArtwork(art, artSide);
        if (!scaled.isNull())
            art = scaled;
    }
    const QImage* artPointer = art.isNull() ? nullptr : &art;

    // Frames are drawn on a thread of their own, a few ahead of the one being
    // encoded; the caches are only touched there. Only the band of the bars
    // is drawn per frame: the rest is one of the still frames (one per
    // backdrop), each drawn and converted once when first needed.
    Layers layers(size, look, this, artPointer, title, artist);
    constexpr std::int64_t ahead = 3;
    std::vector<QImage> bands(std::size_t(ahead), QImage(w, layers.drawnRows(), QImage::Format_RGB32));
    std::vector<Media::Picture> bandPictures(std::size_t(ahead), Media::Picture(w, layers.bandRows()));
    std::vector<int> slotBackdrops(std::size_t(ahead), 0);
    std::int64_t drawn = 0, encoded = 0;
    bool quit = false;
    // Whether frame k can be drawn, or never will be; under `lock`.
    auto known = [&](std::int64_t k) { return track.ready > k || track.ended; };
    auto exists = [&](std::int64_t k) { return track.ready > k || (track.ended && k < track.frames); };
    std::thread drawing([&] {
        std::vector<float> frameLevels(bars);
        for (std::int64_t k = 0;; ++k) {
            int backdrop = 0;
            {
                std::unique_lock locker(lock);
                changed.wait(locker, [&] { return quit || (drawn - encoded < ahead && known(k)); });
                if (quit || !exists(k))
                    return;
                backdrop = track.backdrops[std::size_t(k)];
                std::copy_n(track.levels.begin() + std::ptrdiff_t(std::size_t(k) * bars), bars, frameLevels.begin());
            }
            const std::size_t slot = std::size_t(k % ahead);
            layers.drawBand(backdrop, frameLevels, bands[slot], bandPictures[slot]);
            slotBackdrops[slot] = backdrop;
            {
                const std::lock_guard locker(lock);
                ++drawn;
            }
            changed.notify_all();
        }
    });
    // Whatever way the loop below ends, the drawing thread ends with it.
    struct Joiner {
        std::thread& thread;
        std::mutex& lock;
        std::condition_variable& changed;
        bool& quit;
        ~Joiner()
        {
            {
                const std::lock_guard locker(lock);
                quit = true;
            }
            changed.notify_all();
            thread.join();
        }
    } joiner{drawing, lock, changed, quit};

    // Progress needs the number of frames, known once the whole track is
    // decoded; what comes due before waits and follows one per frame.
    std::vector<std::int64_t> due;
    std::size_t reported = 0;
    std::int64_t frames = -1;
    auto report = [&](std::size_t most) {
        for (; most > 0 && reported < due.size() && frames > 0 && onProgress; --most)
            onProgress(double(due[reported++]) / double(frames));
    };
    for (std::int64_t k = 0;; ++k) {
        if (isStopping())
            throw Failure(Failure::cancelled);
        {
            std::unique_lock locker(lock);
            changed.wait(locker, [&] { return drawn > k || (track.ended && !exists(k)); });
            if (track.ended)
                frames = track.frames;
            if (drawn <= k) {
                if (frames < 0) {
                    locker.unlock();
                    sound.join();
                    throw soundFailure();
                }
                break;
            }
        }
        const std::size_t slot = std::size_t(k % ahead);
        const bool written = writer.writePicture([&](const Media::PicturePlanes& into) {
            layers.compose(slotBackdrops[slot], bandPictures[slot], into);
        });
        if (!written)
            throw Failure(Failure::writerFailed, writer.failureText());
        {
            const std::lock_guard locker(lock);
            ++encoded;
        }
        changed.notify_all();
        if ((k + 1) % 15 == 0)
            due.push_back(k + 1);
        report(1);
    }
    sound.join();
    if (!writer.ok())
        throw Failure(Failure::writerFailed, writer.failureText());
    report(due.size());
    if (isStopping())
        throw Failure(Failure::cancelled);
    if (!writer.finish())
        throw Failure(Failure::writerFailed, writer.failureText());
    if (const SafeWrite::Outcome placed = file.commit(SafeWrite::Place::replace); !placed.ok())
        throw Failure(Failure::writerFailed, placed.error);
    if (onProgress)
        onProgress(1.0);
}
