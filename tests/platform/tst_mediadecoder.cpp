// Decoding whole files into planar doubles and floats: every sample format a
// decoder hands out converts to the very values the ffmpeg command line gives
// for the same file (its own converter, bit for bit), channel by channel and
// at the full length; a stream whose rate changes part way keeps one rate.
// Decoded on two threads, in runs side by side, an MP3 file gives the very
// samples of one decoder, damaged packets and a change of bit rate
// included, and a stop still ends it. Long tracks (whose buffers are mapped
// ahead of the decoder) decode whole
// when their length is declared right and when it is declared far too short,
// and a stop or a spent budget ends them with nothing kept. A rate
// conversion fed in runs of any size gives the whole conversion's samples.
#include "support/TestMain.h"

#include "audio/AudioFileCheck.h"

#include "platform/MediaDecoder.h"

#include <QDir>
#include <QTemporaryDir>

#include <cmath>
#include <cstring>
#include <random>
#include <type_traits>
#include <vector>

using namespace AudioCheck;

namespace {

// Interleaved samples of `Sample` as the ffmpeg command line writes them
// for the first audio stream: raw little-endian doubles or floats.
template <typename Sample>
std::vector<Sample> ffmpegSamples(const QString& path)
{
    const bool doubles = sizeof(Sample) == sizeof(double);
    const Run r = run("ffmpeg", {"-v", "error", "-i", path, "-map", "0:a:0", "-f", doubles ? "f64le" : "f32le",
                                 "-acodec", doubles ? "pcm_f64le" : "pcm_f32le", "-"});
    std::vector<Sample> samples;
    if (r.exitCode != 0)
        return samples;
    samples.resize(std::size_t(r.out.size()) / sizeof(Sample));
    std::memcpy(samples.data(), r.out.constData(), samples.size() * sizeof(Sample));
    return samples;
}

// The first place where our planar channels and ffmpeg's interleaved
// samples differ in any bit, or an empty text when they are the same.
template <typename Sample>
QString firstDifference(const std::vector<std::vector<Sample>>& ours, const std::vector<Sample>& theirs)
{
    const std::size_t channels = ours.size();
    if (channels == 0 || theirs.size() % channels != 0)
        return QString("%1 channels, %2 samples from ffmpeg").arg(channels).arg(theirs.size());
    const std::size_t frames = theirs.size() / channels;
    for (std::size_t c = 0; c < channels; ++c)
        if (ours[c].size() != frames)
            return QString("channel %1 holds %2 frames, ffmpeg gives %3").arg(c).arg(ours[c].size()).arg(frames);
    for (std::size_t i = 0; i < frames; ++i)
        for (std::size_t c = 0; c < channels; ++c) {
            const Sample a = ours[c][i], b = theirs[i * channels + c];
            if (std::memcmp(&a, &b, sizeof(Sample)) != 0)
                return QString("frame %1 channel %2: %3, ffmpeg %4")
                    .arg(i)
                    .arg(c)
                    .arg(double(a), 0, 'g', 17)
                    .arg(double(b), 0, 'g', 17);
        }
    return QString();
}

// One lavfi expression per channel: each channel different (so a swap of
// channels shows), swinging close to full scale both ways and carrying noise
// so every step of the sample word is used.
QString source(int channels, int rate)
{
    QStringList exprs;
    for (int c = 0; c < channels; ++c)
        exprs << QString("0.6*sin(2*PI*%1*t)+0.39*(2*random(%2)-1)").arg(220 + 110 * c).arg(c);
    return QString("aevalsrc=exprs=%1:s=%2").arg(exprs.join('|')).arg(rate);
}

double rms(const std::vector<double>& x, std::size_t from, std::size_t to)
{
    double sum = 0;
    for (std::size_t i = from; i < to; ++i)
        sum += x[i] * x[i];
    return std::sqrt(sum / double(std::max<std::size_t>(to - from, 1)));
}

} // namespace

class TestMediaDecoder : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void convertsLikeFFmpeg_data();
    void convertsLikeFFmpeg();
    void rateChangePartWay();
    void longTrackDecodesWhole_data();
    void longTrackDecodesWhole();
    void longTrackStopsOrRunsOutOfBudget_data();
    void longTrackStopsOrRunsOutOfBudget();
    void rateStreamMatchesWholeConversion_data();
    void rateStreamMatchesWholeConversion();
    void twoThreadsGiveTheSameSamples_data();
    void twoThreadsGiveTheSameSamples();

private:
    // Half a minute of stereo at 44.1 kHz whose header says how long it is.
    QString wavHalfMinute();
    // Twenty seconds of MP3 at 320 kbit/s and then a minute at 32 kbit/s in
    // one file: its length is guessed from the first bit rate, about a third
    // of the truth (but long enough to be mapped ahead of the decoder).
    QString mp3DeclaredShort();

    QTemporaryDir m_long;
};

QString TestMediaDecoder::wavHalfMinute()
{
    const QString path = m_long.filePath("half-minute.wav");
    if (!QFile::exists(path) && !make(path, source(2, 44100), {"-c:a", "pcm_s16le"}, 30))
        return QString();
    return path;
}

QString TestMediaDecoder::mp3DeclaredShort()
{
    const QString path = m_long.filePath("short-declared.mp3");
    if (QFile::exists(path))
        return path;
    const QString first = m_long.filePath("part1.mp3"), second = m_long.filePath("part2.mp3");
    if (!make(first, source(2, 44100), {"-c:a", "libmp3lame", "-b:a", "320k"}, 20)
        || !make(second, source(2, 44100), {"-c:a", "libmp3lame", "-b:a", "32k"}, 60))
        return QString();
    QFile joined(path);
    if (!joined.open(QIODevice::WriteOnly))
        return QString();
    for (const QString& part : {first, second}) {
        QFile f(part);
        if (!f.open(QIODevice::ReadOnly))
            return QString();
        joined.write(f.readAll());
    }
    return path;
}

void TestMediaDecoder::convertsLikeFFmpeg_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QStringList>("codecArgs");
    QTest::addColumn<QString>("sampleFormat"); // what the decoder hands out, as ffprobe names it
    QTest::addColumn<int>("channels");
    QTest::addColumn<int>("rate");

    QTest::newRow("u8 wav") << "u8.wav" << QStringList{"-c:a", "pcm_u8"} << "u8" << 2 << 44100;
    QTest::newRow("s16 wav") << "s16.wav" << QStringList{"-c:a", "pcm_s16le"} << "s16" << 2 << 44100;
    QTest::newRow("s16 wav mono") << "mono.wav" << QStringList{"-c:a", "pcm_s16le"} << "s16" << 1 << 22050;
    QTest::newRow("s16 au, layout not stated") << "a.au" << QStringList{"-c:a", "pcm_s16be"} << "s16" << 2 << 44100;
    QTest::newRow("s16p alac") << "s16p.m4a" << QStringList{"-c:a", "alac", "-sample_fmt", "s16p"} << "s16p" << 2
                               << 44100;
    QTest::newRow("s32 wav 24-bit 96k") << "s24.wav" << QStringList{"-c:a", "pcm_s24le"} << "s32" << 2 << 96000;
    QTest::newRow("s32 wav 32-bit") << "s32.wav" << QStringList{"-c:a", "pcm_s32le"} << "s32" << 2 << 48000;
    QTest::newRow("s32 flac 24-bit 5.1") << "six.flac" << QStringList{"-c:a", "flac", "-sample_fmt", "s32"} << "s32"
                                         << 6 << 48000;
    QTest::newRow("s32p alac 24-bit") << "s32p.m4a" << QStringList{"-c:a", "alac", "-sample_fmt", "s32p"} << "s32p"
                                      << 2 << 44100;
    QTest::newRow("flt wav") << "flt.wav" << QStringList{"-c:a", "pcm_f32le"} << "flt" << 2 << 44100;
    QTest::newRow("flt wav 3 channels") << "three.wav" << QStringList{"-c:a", "pcm_f32le"} << "flt" << 3 << 48000;
    QTest::newRow("fltp mp3") << "a.mp3" << QStringList{"-c:a", "libmp3lame", "-b:a", "320k"} << "fltp" << 2
                              << 44100;
    QTest::newRow("fltp aac") << "a.m4a" << QStringList{"-c:a", "aac", "-b:a", "192k"} << "fltp" << 2 << 48000;
    QTest::newRow("dbl wav") << "dbl.wav" << QStringList{"-c:a", "pcm_f64le"} << "dbl" << 2 << 44100;
    QTest::newRow("s64 wav") << "s64.wav" << QStringList{"-c:a", "pcm_s64le"} << "s64" << 2 << 44100;
}

void TestMediaDecoder::convertsLikeFFmpeg()
{
    QFETCH(QString, name);
    QFETCH(QStringList, codecArgs);
    QFETCH(QString, sampleFormat);
    QFETCH(int, channels);
    QFETCH(int, rate);
    QTemporaryDir dir;
    const QString path = dir.filePath(name);
    if (!make(path, source(channels, rate), codecArgs, 1.5))
        QSKIP("this ffmpeg cannot make the input");
    // The premise: the decoder really hands out this format.
    const QJsonObject stream = probe(path).value("stream").toObject();
    QCOMPARE(stream.value("sample_fmt").toString(), sampleFormat);

    Media::DecodedAudio doubles;
    const Media::DecodeOutcome d = Media::decodeAudio(path, doubles, 1ull << 30);
    QCOMPARE(int(d.status), int(Media::DecodeStatus::ok));
    QCOMPARE(doubles.rate, double(rate));
    QCOMPARE(int(doubles.channels.size()), channels);
    QVERIFY(doubles.channels[0].size() > std::size_t(rate)); // more than a second
    const QString doubleDifference = firstDifference(doubles.channels, ffmpegSamples<double>(path));
    QVERIFY2(doubleDifference.isEmpty(), qPrintable(doubleDifference));

    Media::FloatDecodedAudio floats;
    const Media::DecodeOutcome f = Media::decodeAudio(path, floats, 1ull << 30);
    QCOMPARE(int(f.status), int(Media::DecodeStatus::ok));
    QCOMPARE(floats.rate, double(rate));
    const QString floatDifference = firstDifference(floats.channels, ffmpegSamples<float>(path));
    QVERIFY2(floatDifference.isEmpty(), qPrintable(floatDifference));

    // Handed on in runs, the same values (a decoder's own planes where they
    // already are what is asked for).
    const auto runs = [&](auto sample) {
        using Sample = decltype(sample);
        std::vector<std::vector<Sample>> kept;
        const Media::BasicAudioBlockTaker<Sample> take =
            [&](int, int count, std::uint64_t, const Sample* const* planes, std::size_t frames) {
                kept.resize(std::size_t(count));
                for (int c = 0; c < count; ++c)
                    kept[std::size_t(c)].insert(kept[std::size_t(c)].end(), planes[c], planes[c] + frames);
                return true;
            };
        Media::DecodeOutcome outcome;
        if constexpr (std::is_same_v<Sample, float>)
            outcome = Media::decodeAudioBlocks(path, take, nullptr);
        else
            outcome = Media::decodeAudioBlocks(path, take);
        return outcome.status == Media::DecodeStatus::ok ? firstDifference(kept, ffmpegSamples<Sample>(path))
                                                         : QString("not decoded: %1").arg(outcome.detail);
    };
    const QString doubleRuns = runs(0.0);
    QVERIFY2(doubleRuns.isEmpty(), qPrintable(doubleRuns));
    const QString floatRuns = runs(0.0f);
    QVERIFY2(floatRuns.isEmpty(), qPrintable(floatRuns));
}

// Two MP3s joined end to end, the second at another rate: the whole comes
// out at the first one's rate, the second part converted, nothing lost at the
// joint and nothing added.
void TestMediaDecoder::rateChangePartWay()
{
    QTemporaryDir dir;
    const QString first = dir.filePath("first.mp3"), second = dir.filePath("second.mp3");
    const QStringList mp3{"-c:a", "libmp3lame", "-b:a", "192k"};
    QVERIFY(make(first, "aevalsrc=exprs=0.5*sin(2*PI*440*t)|0.5*sin(2*PI*440*t):s=44100", mp3, 2.0));
    QVERIFY(make(second, "aevalsrc=exprs=0.25*sin(2*PI*440*t)|0.25*sin(2*PI*440*t):s=48000", mp3, 2.0));
    QFile joined(dir.filePath("joined.mp3"));
    QVERIFY(joined.open(QIODevice::WriteOnly));
    for (const QString& part : {first, second}) {
        QFile f(part);
        QVERIFY(f.open(QIODevice::ReadOnly));
        joined.write(f.readAll());
    }
    joined.close();

    Media::DecodedAudio audio;
    QCOMPARE(int(Media::decodeAudio(joined.fileName(), audio, 1ull << 30).status), int(Media::DecodeStatus::ok));
    QCOMPARE(audio.rate, 44100.0);
    QCOMPARE(audio.channels.size(), std::size_t(2));
    // Four seconds at 44.1 kHz, give or take the encoders' padding (a few
    // MP3 frames); the second part left at 48 kHz would make it 4.18 s.
    const double seconds = double(audio.channels[0].size()) / audio.rate;
    QVERIFY2(std::abs(seconds - 4.0) < 0.08, qPrintable(QString::number(seconds)));
    // Each part keeps its level: a sine of amplitude 0.5, then 0.25.
    const auto& left = audio.channels[0];
    const double firstLevel = rms(left, 22050, 66150);
    const double secondLevel = rms(left, left.size() - 66150, left.size() - 22050);
    QVERIFY2(std::abs(firstLevel - 0.5 / std::sqrt(2.0)) < 0.02, qPrintable(QString::number(firstLevel)));
    QVERIFY2(std::abs(secondLevel - 0.25 / std::sqrt(2.0)) < 0.02, qPrintable(QString::number(secondLevel)));
    // The second part is still a 440 Hz tone at the output's rate: about
    // 2 × 440 zero crossings a second.
    std::size_t crossings = 0;
    const std::size_t from = left.size() - 66150, to = left.size() - 22050;
    for (std::size_t i = from + 1; i < to; ++i)
        crossings += (left[i - 1] < 0) != (left[i] < 0);
    const double hz = double(crossings) / 2 / (double(to - from) / audio.rate);
    QVERIFY2(std::abs(hz - 440) < 5, qPrintable(QString::number(hz)));
}

void TestMediaDecoder::longTrackDecodesWhole_data()
{
    QTest::addColumn<bool>("declaredShort");
    QTest::newRow("length declared") << false;
    QTest::newRow("length declared far too short") << true;
}

void TestMediaDecoder::longTrackDecodesWhole()
{
    QFETCH(bool, declaredShort);
    const QString path = declaredShort ? mp3DeclaredShort() : wavHalfMinute();
    QVERIFY(!path.isEmpty());
    if (declaredShort) {
        // The premise: the file claims well under half its length.
        const double claimed = probe(path).value("format").toObject().value("duration").toString().toDouble();
        QVERIFY2(claimed > 25 && claimed < 40, qPrintable(QString::number(claimed)));
    }
    Media::DecodedAudio doubles;
    QCOMPARE(int(Media::decodeAudio(path, doubles, 1ull << 31).status), int(Media::DecodeStatus::ok));
    QVERIFY(doubles.channels[0].size() >= std::size_t(30 * 44100));
    const QString difference = firstDifference(doubles.channels, ffmpegSamples<double>(path));
    QVERIFY2(difference.isEmpty(), qPrintable(difference));

    Media::FloatDecodedAudio floats;
    QCOMPARE(int(Media::decodeAudio(path, floats, 1ull << 31).status), int(Media::DecodeStatus::ok));
    const QString floatDifference = firstDifference(floats.channels, ffmpegSamples<float>(path));
    QVERIFY2(floatDifference.isEmpty(), qPrintable(floatDifference));
}

void TestMediaDecoder::longTrackStopsOrRunsOutOfBudget_data()
{
    QTest::addColumn<bool>("declaredShort");
    QTest::addColumn<bool>("stopped");
    QTest::addColumn<int>("expected");
    QTest::newRow("stop, length declared") << false << true << int(Media::DecodeStatus::stopped);
    QTest::newRow("stop, length declared far too short") << true << true << int(Media::DecodeStatus::stopped);
    // 50 s of doubles: more than the file claims, less than it holds.
    QTest::newRow("budget spent part way") << true << false << int(Media::DecodeStatus::tooLarge);
}

void TestMediaDecoder::longTrackStopsOrRunsOutOfBudget()
{
    QFETCH(bool, declaredShort);
    QFETCH(bool, stopped);
    QFETCH(int, expected);
    const QString path = declaredShort ? mp3DeclaredShort() : wavHalfMinute();
    QVERIFY(!path.isEmpty());
    StopToken stop;
    if (stopped)
        stop.stop();
    const std::uint64_t budget = stopped ? (1ull << 31) : 50ull * 44100 * 2 * sizeof(double);
    Media::DecodedAudio audio;
    const Media::DecodeOutcome outcome = Media::decodeAudio(path, audio, budget, &stop);
    QCOMPARE(int(outcome.status), expected);
    QVERIFY(audio.channels.empty());
    if (!stopped)
        QVERIFY(outcome.neededBytes > budget);
}

void TestMediaDecoder::rateStreamMatchesWholeConversion_data()
{
    QTest::addColumn<int>("from");
    QTest::addColumn<int>("to");
    QTest::addColumn<int>("run");
    QTest::addColumn<bool>("single"); // floats, as a master holds its track
    for (const bool single : {false, true})
        for (const auto& [from, to] : {std::pair{12000, 11025}, {44100, 48000}, {96000, 44100}})
            for (int run : {1, 1151, 100000})
                QTest::addRow("%d to %d, runs of %d%s", from, to, run, single ? ", floats" : "")
                    << from << to << run << single;
}

namespace {

// Converts the signal whole and in runs of `run` samples; the first sample
// where the two differ, or none.
template <typename Sample>
QString streamedAgainstWhole(const std::vector<Sample>& signal, int from, int to, int run)
{
    std::vector<std::vector<Sample>> whole{signal};
    if (!Media::convertRate(whole, from, to))
        return "the whole conversion failed";
    Media::RateStream stream(from, to, std::is_same_v<Sample, float>);
    if (!stream.isValid())
        return "no stream";
    std::vector<Sample> streamed;
    for (std::size_t at = 0; at < signal.size(); at += std::size_t(run))
        if (!stream.push(signal.data() + at, std::min(std::size_t(run), signal.size() - at), streamed))
            return "a run failed";
    std::size_t length = 0;
    if (!stream.finish(streamed, &length))
        return "the end failed";
    if (length != whole[0].size())
        return QString("length %1, whole %2").arg(length).arg(whole[0].size());
    streamed.resize(length, Sample(0));
    for (std::size_t i = 0; i < length; ++i)
        if (std::memcmp(&streamed[i], &whole[0][i], sizeof(Sample)) != 0)
            return QString("sample %1: %2, whole %3").arg(i).arg(double(streamed[i]), 0, 'g', 17).arg(double(whole[0][i]), 0, 'g', 17);
    return {};
}

} // namespace

void TestMediaDecoder::rateStreamMatchesWholeConversion()
{
    QFETCH(int, from);
    QFETCH(int, to);
    QFETCH(int, run);
    QFETCH(bool, single);
    // Three seconds of a tone over noise, so every sample matters.
    std::vector<double> signal(std::size_t(3 * from) + 17);
    std::mt19937 random(7);
    std::uniform_real_distribution<double> noise(-0.3, 0.3);
    for (std::size_t i = 0; i < signal.size(); ++i)
        signal[i] = 0.5 * std::sin(2 * M_PI * 997 * double(i) / from) + noise(random);
    const QString difference = single ? streamedAgainstWhole(std::vector<float>(signal.begin(), signal.end()), from, to, run)
                                      : streamedAgainstWhole(signal, from, to, run);
    QVERIFY2(difference.isEmpty(), qPrintable(difference));
}


namespace {

// Threads of this process now.
int threadCount()
{
    return int(QDir("/proc/self/task").entryList(QDir::Dirs | QDir::NoDotAndDotDot).size());
}

} // namespace

void TestMediaDecoder::twoThreadsGiveTheSameSamples_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QStringList>("codecArgs");
    QTest::addColumn<int>("channels");
    QTest::addColumn<int>("rate");
    QTest::addColumn<bool>("damaged");

    const QStringList lame { "-c:a", "libmp3lame" };
    QTest::newRow("mp3 128k") << "a.mp3" << (lame + QStringList { "-b:a", "128k" }) << 2 << 44100 << false;
    QTest::newRow("mp3 320k 48 kHz") << "b.mp3" << (lame + QStringList { "-b:a", "320k" }) << 2 << 48000 << false;
    // Small frames: the bit reservoir reaches many packets back.
    QTest::newRow("mp3 32k mono") << "c.mp3" << (lame + QStringList { "-b:a", "32k" }) << 1 << 44100 << false;
    QTest::newRow("mp3 lowest VBR 22.05 kHz") << "d.mp3" << (lame + QStringList { "-q:a", "9" }) << 2 << 22050
                                              << false;
    QTest::newRow("mp3 8k 8 kHz") << "e.mp3" << (lame + QStringList { "-b:a", "8k" }) << 1 << 8000 << false;
    QTest::newRow("mp3 damaged") << "g.mp3" << (lame + QStringList { "-b:a", "128k" }) << 2 << 44100 << true;
    QTest::newRow("mp3 320k then 32k") << QString() << QStringList() << 2 << 44100 << false;
}

void TestMediaDecoder::twoThreadsGiveTheSameSamples()
{
    QFETCH(QString, name);
    QFETCH(QStringList, codecArgs);
    QFETCH(int, channels);
    QFETCH(int, rate);
    QFETCH(bool, damaged);
    QTemporaryDir dir;
    QString path = name.isEmpty() ? mp3DeclaredShort() : dir.filePath(name);
    // Forty seconds: several runs, so several seams.
    if (!name.isEmpty() && !make(path, source(channels, rate), codecArgs, 40))
        QSKIP("this ffmpeg cannot make the input");
    QVERIFY(!path.isEmpty());
    if (damaged) {
        // Noise over a few hundred bytes at eleven places, one of them at
        // every few seconds, so some fall in a run's lead.
        QFile f(path);
        QVERIFY(f.open(QIODevice::ReadWrite));
        std::mt19937 random(5);
        for (qint64 at = 40000; at < f.size() - 1000; at += f.size() / 11) {
            QByteArray noise(300, 0);
            for (char& c : noise)
                c = char(random());
            f.seek(at);
            f.write(noise);
        }
    }

    const auto decode = [&](Media::DecodeThreads threads, StopToken* stopAtOnce, int* threadsSeen,
                            bool* aside = nullptr) {
        std::vector<std::vector<float>> kept;
        const Media::FloatAudioBlockTaker take =
            [&](int, int count, std::uint64_t, const float* const* planes, std::size_t frames) {
                kept.resize(std::size_t(count));
                for (int c = 0; c < count; ++c)
                    kept[std::size_t(c)].insert(kept[std::size_t(c)].end(), planes[c], planes[c] + frames);
                if (threadsSeen)
                    *threadsSeen = std::max(*threadsSeen, threadCount());
                if (stopAtOnce)
                    stopAtOnce->stop();
                return true;
            };
        const Media::DecodeOutcome outcome =
            Media::decodeAudioBlocks(path, take, nullptr, stopAtOnce, threads, aside);
        return std::pair { outcome, kept };
    };
    const auto [oneOutcome, one] = decode(Media::DecodeThreads::one, nullptr, nullptr);
    QCOMPARE(int(oneOutcome.status), int(Media::DecodeStatus::ok));
    const int before = threadCount();
    int seen = 0;
    bool aside = false;
    const auto [twoOutcome, two] = decode(Media::DecodeThreads::aside, nullptr, &seen, &aside);
    QCOMPARE(int(twoOutcome.status), int(Media::DecodeStatus::ok));
    // The premise: two threads of its own decoded.
    QVERIFY(aside);
    QVERIFY2(seen >= before + 2, qPrintable(QString("%1 threads before, at most %2 during").arg(before).arg(seen)));
    if (damaged)
        QVERIFY2(!twoOutcome.detail.isEmpty(), "no damaged packet was found");
    QCOMPARE(twoOutcome.detail, oneOutcome.detail);

    // The same as one decoder's, and (whole files) as the ffmpeg command line's.
    std::vector<float> interleaved;
    for (std::size_t i = 0; i < one[0].size(); ++i)
        for (const auto& channel : one)
            interleaved.push_back(i < channel.size() ? channel[i] : 0.0f);
    const QString fromOne = firstDifference(two, interleaved);
    QVERIFY2(fromOne.isEmpty(), qPrintable(fromOne));
    if (!damaged) {
        const QString fromFFmpeg = firstDifference(two, ffmpegSamples<float>(path));
        QVERIFY2(fromFFmpeg.isEmpty(), qPrintable(fromFFmpeg));
    }

    // A stop asked at the first samples ends it, with the rest not handed on.
    StopToken stop;
    const auto [stoppedOutcome, part] = decode(Media::DecodeThreads::aside, &stop, nullptr);
    QCOMPARE(int(stoppedOutcome.status), int(Media::DecodeStatus::stopped));
    QVERIFY(!part.empty() && part[0].size() < one[0].size());
}

VELORAN_TEST_MAIN(TestMediaDecoder)
#include "tst_mediadecoder.moc"
