// The whole analysis of a track (dj/Analyse.h): the decoded runs stream into
// a Listener; the tempo, the grid, the key and the energy come from what it
// heard.
#include "dj/Analyse.h"

#include "dj/AnalyseListener.h"
#include "audio/AudioFile.h"
#include "platform/MediaDecoder.h"

#include <algorithm>
#include <cstdint>

namespace DJ {

using namespace Hearing;

namespace {

// The file name without its last extension ("a.b.mp3" gives "a.b"; a name
// that only starts with a dot keeps it).
QString stem(const QString& fileName)
{
    const qsizetype dot = fileName.lastIndexOf(QLatin1Char('.'));
    return dot > 0 ? fileName.left(dot) : fileName;
}

QString lastPathComponent(const QUrl& file)
{
    const QString path = file.isLocalFile() ? file.toLocalFile() : file.path();
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    return slash >= 0 ? path.mid(slash + 1) : path;
}

Analysis analyseHeard(Listener& heard, const QUrl& file, const std::optional<QString>& title, double rate,
                      const StopToken* stop)
{
    if (heard.frames() == 0)
        throw Failure::unreadable(lastPathComponent(file));
    heard.finish();
    checkStop(stop);

    const Onsets& bands = heard.onsets();
    const double bpm0 = tempo(bands, stop);
    const Master::Channel change = harmonyChange(heard.chroma(), bands.size());
    Grid found = grid(bands, bpm0, change, stop);
    // A tempo at the edge of the range may refine past it: the grid is then
    // placed at the octave inside.
    if (found.bpm < slowest && bpm0 * 2 <= fastest)
        found = grid(bands, bpm0 * 2, change, stop);
    else if (found.bpm > fastest && bpm0 / 2 >= slowest)
        found = grid(bands, bpm0 / 2, change, stop);

    Analysis a;
    a.url = file;
    a.title = title ? *title : stem(lastPathComponent(file));
    a.bpm = found.bpm;
    a.key = keyOfProfile(heard.bass(), heard.harmony());
    a.energy = energyOfMeanSquare(heard.meanSquare());
    a.duration = double(heard.frames()) / rate;
    a.grid = found;
    a.playedBPM = 0;
    return a;
}

constexpr int everyPart = Listener::onsetPart | Listener::changePart | Listener::keyPart;

} // namespace

double envelopeRate() { return double(analysisRate) / fluxHop; }

// ---- The whole analysis ---------------------------------------------------------

Analysis analyse(const QUrl& file, const std::optional<QString>& title, const StopToken* stop)
{
    const QString path = file.isLocalFile() ? file.toLocalFile() : file.toString();
    std::optional<Listener> heard;
    double rate = 0;
    // Single precision, as most decoders give it: the mono mix is made in
    // double from the very same values.
    const Media::DecodeOutcome outcome = Media::decodeAudioBlocks(
        path,
        Media::FloatAudioBlockTaker(
            [&](int blockRate, int channels, std::uint64_t declared, const float* const* planes, std::size_t frames) {
                if (!heard) {
                    rate = blockRate;
                    heard.emplace(rate, everyPart, stop);
                    heard->expect(declared, rate);
                }
                heard->push(planes[0], channels > 1 ? planes[1] : static_cast<const float*>(nullptr), frames);
                return true;
            }),
        nullptr, stop);
    if (outcome.status == Media::DecodeStatus::stopped)
        throw Stopped();
    if (outcome.status != Media::DecodeStatus::ok || !heard || !heard->isUsable()) {
        // The reader words every failure of a file (and throws it); a file it
        // takes after all holds no samples.
        Master::Audio audio = Master::read(path);
        return analyse(std::move(audio.channels), audio.rate, file, title, stop);
    }
    return analyseHeard(*heard, file, title, rate, stop);
}

Analysis analyse(Master::Channels channels, double rate, const QUrl& file, const std::optional<QString>& title,
                 const StopToken* stop)
{
    if (channels.empty() || channels[0].empty())
        throw Failure::unreadable(lastPathComponent(file));
    Listener heard(rate, everyPart, stop);
    heard.expect(channels[0].size(), rate);
    if (!heard.isUsable()) {
        // No rate to hear it at: the fallbacks of a signal without rhythm or key.
        Analysis a;
        a.url = file;
        a.title = title ? *title : stem(lastPathComponent(file));
        a.bpm = 120;
        a.key = Key { 0, false };
        a.energy = energyOfMeanSquare(0);
        a.duration = 0;
        return a;
    }
    const Master::Channel& left = channels[0];
    const Master::Channel* right = channels.size() > 1 ? &channels[1] : nullptr;
    const std::size_t n = right ? std::min(left.size(), right->size()) : left.size();
    constexpr std::size_t block = 1 << 16;
    for (std::size_t at = 0; at < n; at += block) {
        checkStop(stop);
        const std::size_t take = std::min(block, n - at);
        heard.push(left.data() + at, right ? right->data() + at : nullptr, take);
    }
    Master::Channels().swap(channels);
    return analyseHeard(heard, file, title, rate, stop);
}

Master::Channel analysisSignal(const Master::Channel& mono, double rate)
{
    Listener heard(rate, Listener::signalPart, nullptr);
    if (!heard.isUsable())
        return {};
    heard.push(mono.data(), static_cast<const double*>(nullptr), mono.size());
    heard.finish();
    return std::move(heard.signal());
}

} // namespace DJ
