// Track analysis of ten generated 4-minute stereo MP3s (a kick and click
// on every beat over pink noise and changing chords, ten tempos) with
// DJ::analyse, beside `aubio tempo` (aubio-tools) and `sox … | bpm`
// (bpm-tools) on the same files in the same run. Each file is timed best of
// three, the three tools interleaved, since the machine is shared. Our whole
// analysis reads the file itself; beside it, for information, decoding alone
// (Master::read) and the analysis of decoded audio (DSP). Every
// tool's tempo is printed beside the truth, for information. The last line
// is our whole analysis ÷ aubio's wall time.
#include "dj/Analyse.h"
#include "audio/AudioFile.h"

#include <QCoreApplication>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtConcurrent>

#include <array>
#include <chrono>
#include <complex>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <random>
#include <vector>

namespace {

constexpr double rate = 44100;
constexpr double seconds = 240;
constexpr double pi = std::numbers::pi;

// Four minutes of stereo: the beat (the first of each bar loudest), pink
// noise at about -30 dB and a triad that changes every two bars.
Master::Channels track(double bpm, unsigned seed)
{
    const std::size_t n = std::size_t(rate * seconds);
    Master::Channels out(2, Master::Channel(n, 0.0));
    std::mt19937 random(seed);
    std::normal_distribution<double> normal(0, 1);
    // Pink noise (Paul Kellet's filter), a little different on each side.
    for (auto& channel : out) {
        double b0 = 0, b1 = 0, b2 = 0;
        for (double& v : channel) {
            const double w = normal(random);
            b0 = 0.99765 * b0 + w * 0.0990460;
            b1 = 0.96300 * b1 + w * 0.2965164;
            b2 = 0.57000 * b2 + w * 1.0526913;
            v = 0.01 * (b0 + b1 + b2 + w * 0.1848);
        }
    }
    const double beat = 60 / bpm;
    const int roots[] = { 0, 5, 7, 9 };
    const int tonic = int(seed % 12);
    // Each partial as a rotating phasor, its step set when the chord changes.
    std::array<std::complex<double>, 9> phasor;
    std::array<std::complex<double>, 9> step;
    phasor.fill(1.0);
    int chordIndex = -1;
    for (std::size_t i = 0; i < n; ++i) {
        const double t = double(i) / rate;
        const int now = (int(t / (4 * beat)) / 2) % 4;
        if (now != chordIndex) {
            chordIndex = now;
            const int root = tonic + roots[now];
            std::size_t p = 0;
            for (int interval : { 0, 4, 7 })
                for (int h = 1; h <= 3; ++h, ++p)
                    step[p] = std::polar(1.0, 2 * pi * h * 220 * std::pow(2.0, (root + interval) / 12.0) / rate);
        }
        double chord = 0;
        for (std::size_t p = 0; p < 9; ++p) {
            phasor[p] *= step[p];
            chord += 0.03 / double(p % 3 + 1) * phasor[p].imag();
        }
        out[0][i] += chord;
        out[1][i] += chord;
    }
    std::uniform_real_distribution<double> uniform(-1, 1);
    for (int k = 0;; ++k) {
        const auto start = std::size_t((0.3 + k * beat) * rate);
        if (start >= n)
            break;
        const double gain = k % 4 == 0 ? 0.8 : 0.35;
        double phase = 0;
        for (std::size_t i = 0; i < std::size_t(0.15 * rate) && start + i < n; ++i) {
            const double s = double(i) / rate;
            phase += 2 * pi * (50 + 100 * std::exp(-s / 0.03)) / rate;
            const double v = gain * (0.6 * std::sin(phase) * std::exp(-s / 0.05) + 0.4 * uniform(random) * std::exp(-s / 0.004));
            out[0][start + i] += v;
            out[1][start + i] += v;
        }
    }
    return out;
}

double now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct Timed {
    double seconds = 1e300;
    double bpm = 0;
};

// `aubio tempo -i file`: its last line holds the tempo ("128.00 bpm").
Timed aubio(const QString& file)
{
    QProcess p;
    const double t0 = now();
    p.start("aubio", { "tempo", "-i", file });
    p.waitForFinished(-1);
    Timed r;
    r.seconds = now() - t0;
    const QStringList lines = QString::fromUtf8(p.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
    if (!lines.isEmpty())
        r.bpm = lines.last().split(' ').first().toDouble();
    return r;
}

// `sox file -t raw -r 44100 -e float -c 1 - | bpm -m 70 -x 180`, as two
// processes joined by a pipe.
Timed bpmTools(const QString& file)
{
    QProcess sox, bpm;
    sox.setStandardOutputProcess(&bpm);
    const double t0 = now();
    sox.start("sox", { file, "-t", "raw", "-r", "44100", "-e", "float", "-c", "1", "-" });
    bpm.start("bpm", { "-m", "70", "-x", "180" });
    sox.waitForFinished(-1);
    bpm.closeWriteChannel();
    bpm.waitForFinished(-1);
    Timed r;
    r.seconds = now() - t0;
    r.bpm = QString::fromUtf8(bpm.readAllStandardOutput()).trimmed().toDouble();
    return r;
}

struct Ours {
    double decode = 1e300;
    double dsp = 1e300;
    double whole = 1e300;
    double bpm = 0;
};

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    const std::vector<double> tempos { 84, 90, 100, 110, 120, 124, 128, 135, 140, 160 };
    QStringList files;
    for (std::size_t i = 0; i < tempos.size(); ++i)
        files << dir.filePath(QString("track%1.mp3").arg(i));
    std::printf("Making %d four-minute MP3s...\n", int(files.size()));
    std::fflush(stdout);
    QList<int> indices;
    for (int i = 0; i < int(tempos.size()); ++i)
        indices << i;
    QtConcurrent::blockingMap(indices, [&](int i) {
        Master::writeMP3(track(tempos[std::size_t(i)], unsigned(i + 1)), rate, files[i]);
    });

    std::vector<Ours> ours(tempos.size());
    std::vector<Timed> peerA(tempos.size()), peerB(tempos.size());
    for (int round = 0; round < 3; ++round) {
        for (std::size_t i = 0; i < tempos.size(); ++i) {
            const QString& file = files[qsizetype(i)];
            // The whole analysis from the file (decoding streams into it);
            // then the decoding alone and the analysis of decoded audio.
            const double t0 = now();
            const DJ::Analysis a = DJ::analyse(QUrl::fromLocalFile(file));
            const double t1 = now();
            Master::Audio audio = Master::read(file);
            const double t2 = now();
            DJ::analyse(std::move(audio.channels), audio.rate, QUrl::fromLocalFile(file));
            const double t3 = now();
            Ours& o = ours[i];
            o.whole = std::min(o.whole, t1 - t0);
            o.decode = std::min(o.decode, t2 - t1);
            o.dsp = std::min(o.dsp, t3 - t2);
            o.bpm = a.bpm;

            const Timed x = aubio(file);
            peerA[i].seconds = std::min(peerA[i].seconds, x.seconds);
            peerA[i].bpm = x.bpm;
            const Timed y = bpmTools(file);
            peerB[i].seconds = std::min(peerB[i].seconds, y.seconds);
            peerB[i].bpm = y.bpm;
        }
    }

    std::printf("%-8s %7s | %8s %8s %8s | %8s %8s %8s | %8s %8s\n", "file", "truth", "ours", "aubio", "bpm",
                "decode s", "DSP s", "whole s", "aubio s", "bpm s");
    double decode = 0, dsp = 0, whole = 0, a = 0, b = 0;
    for (std::size_t i = 0; i < tempos.size(); ++i) {
        std::printf("track%-3d %7.2f | %8.2f %8.2f %8.2f | %8.3f %8.3f %8.3f | %8.3f %8.3f\n", int(i), tempos[i],
                    ours[i].bpm, peerA[i].bpm, peerB[i].bpm, ours[i].decode, ours[i].dsp, ours[i].whole,
                    peerA[i].seconds, peerB[i].seconds);
        decode += ours[i].decode;
        dsp += ours[i].dsp;
        whole += ours[i].whole;
        a += peerA[i].seconds;
        b += peerB[i].seconds;
    }
    const double minutes = double(tempos.size()) * seconds / 60;
    std::printf("seconds per audio minute: decode %.4f, DSP %.4f, whole analysis %.4f; aubio tempo %.4f; sox | bpm %.4f\n",
                decode / minutes, dsp / minutes, whole / minutes, a / minutes, b / minutes);
    std::printf("whole analysis / sox | bpm: %.3f\n", whole / b);
    std::printf("whole analysis / aubio tempo: %.3f\n", whole / a);
    return 0;
}
