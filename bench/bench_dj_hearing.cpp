// How well the track analysis hears music, beside bpm-tools (`sox … | bpm`)
// and `aubio tempo` on the same files: 24 generated songs (seven drum
// patterns from half-time to a broken beat, swing and shuffle, off-grid
// tempos, quiet intros and breaks, chord progressions with a bass line in
// 24 keys, a few without drums), each written at 44.1 kHz and at 96 kHz.
// Per file it prints the truth and every tool's tempo, our downbeat and key;
// then one table per rate: tempo right (within 0.5 BPM, or an octave off),
// 3:2 errors (a tempo off by 2/3, 3/4 or their inverses, at any octave),
// beat one right (among files whose tempo is right), keys exact and
// relative. The last line is the count of files whose tempo we get wrong
// over bpm-tools' count (lower is better).
#include "BenchMachine.h"
#include "dj/Analyse.h"
#include "audio/AudioFile.h"
#include "support/DrumTracks.h"

#include <QCoreApplication>
#include <QProcess>
#include <QTemporaryDir>
#include <QtConcurrent>

#include <cmath>
#include <cstdio>
#include <vector>

namespace {

using DrumTracks::Pattern;

struct Item {
    QString name;
    DrumTracks::Song song;
};

std::vector<Item> material()
{
    struct Row {
        Pattern pattern;
        double bpm;
        int tonic;
        bool minor;
        int intro;
        bool breakdown;
        bool chords = true;
    };
    const Row rows[] = {
        { Pattern::rock, 124, 9, true, 0, false },       { Pattern::rock, 128, 0, false, 0, true },
        { Pattern::fourFloor, 124, 2, true, 4, false },  { Pattern::fourFloor, 128, 7, false, 0, true },
        { Pattern::halfTime, 140, 4, true, 0, false },   { Pattern::swing, 118, 5, false, 0, false },
        { Pattern::shuffle, 118, 11, true, 2, false },   { Pattern::broken, 102, 3, false, 0, false },
        { Pattern::rock, 127.3, 6, true, 0, false },     { Pattern::fourFloor, 122, 10, false, 4, true },
        { Pattern::halfTime, 85, 1, true, 0, true },     { Pattern::rock, 90, 8, false, 2, false },
        { Pattern::broken, 174, 0, true, 0, false },     { Pattern::swing, 136, 2, false, 0, true },
        { Pattern::fourFloor, 136, 4, false, 0, false }, { Pattern::shuffle, 100, 7, true, 2, false },
        { Pattern::rock, 96.5, 9, false, 0, false },     { Pattern::fourFloor, 126, 5, true, 0, false },
        { Pattern::none, 120, 1, false, 0, false },      { Pattern::none, 100, 6, false, 0, false },
        { Pattern::none, 110, 3, true, 0, false },       { Pattern::none, 128, 11, false, 0, false },
        { Pattern::broken, 112, 8, true, 2, false },     { Pattern::swing, 104, 10, true, 0, false },
        // Drums alone: no key to find, and no chord change to mark the bar.
        { Pattern::rock, 124, 0, false, 0, false, false }, { Pattern::fourFloor, 128, 0, false, 2, true, false },
        { Pattern::halfTime, 74, 0, false, 0, false, false }, { Pattern::swing, 122, 0, false, 0, false, false },
    };
    std::vector<Item> out;
    unsigned seed = 1;
    for (const Row& r : rows) {
        Item item;
        item.song.pattern = r.pattern;
        item.song.bpm = r.bpm;
        item.song.key = DJ::Key { r.tonic, r.minor };
        item.song.introBars = r.intro;
        item.song.breakdown = r.breakdown;
        item.song.seconds = 40;
        item.song.chords = r.chords;
        item.song.seed = seed++;
        item.name = QString("%1-%2").arg(DrumTracks::patternName(r.pattern)).arg(r.bpm);
        out.push_back(item);
    }
    return out;
}

// Off by 2/3, 3/4, 4/3 or 3/2 at any octave.
bool threeTwo(double found, double truth)
{
    for (double r : { 2.0 / 3, 3.0 / 4, 4.0 / 3, 3.0 / 2 })
        for (double o : { 0.25, 0.5, 1.0, 2.0, 4.0 })
            if (std::abs(found - truth * r * o) <= 0.01 * truth * r * o)
                return true;
    return false;
}

// The grid's first bar line lies on a true bar line (nearest true beat).
bool beatOne(const DJ::Grid& g, const DrumTracks::Track& t)
{
    const double bar = g.phase + g.downbeat * g.beatSeconds();
    std::size_t nearest = 0;
    for (std::size_t i = 0; i < t.beats.size(); ++i)
        if (std::abs(t.beats[i] - bar) < std::abs(t.beats[nearest] - bar))
            nearest = i;
    return nearest % 4 == 0 && std::abs(t.beats[nearest] - bar) < 0.1;
}

// Mean distance in ms of the grid's beats from the nearest true beats (the
// sign says early or late), over the beats the track plays.
double phaseError(const DJ::Grid& g, const DrumTracks::Track& t)
{
    double sum = 0;
    int n = 0;
    for (int k = 0;; ++k) {
        const double b = g.phase + k * g.beatSeconds();
        if (b > t.beats.back())
            break;
        if (b < t.beats.front() - 0.1)
            continue;
        double best = 1e9;
        for (double x : t.beats)
            if (std::abs(b - x) < std::abs(best))
                best = b - x;
        sum += best;
        ++n;
    }
    return n ? 1000 * sum / n : 0;
}

double aubioTempo(const QString& file)
{
    QProcess p;
    p.start("aubio", { "tempo", "-i", file });
    p.waitForFinished(-1);
    const QStringList lines = QString::fromUtf8(p.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
    return lines.isEmpty() ? 0 : lines.last().split(' ').first().toDouble();
}

struct Tally {
    int files = 0, drums = 0;
    int oursRight = 0, bpmRight = 0, aubioRight = 0;
    int ours32 = 0, bpm32 = 0, aubio32 = 0;
    int oneRight = 0, oneOf = 0;
    int keyed = 0, keyExact = 0, keyRelative = 0;
    int missedWhereBpmRight = 0;
    double phaseMs = 0;
};

} // namespace

int main(int argc, char** argv)
{
    Bench::printMachine("bench_dj_hearing");
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    const std::vector<Item> items = material();
    // --ours: our analysis alone at 44.1 kHz, for a quick look.
    const bool quick = argc > 1 && QByteArray(argv[1]) == "--ours";
    const double rates[] = { 44100, 96000 };
    std::printf("%-18s %6s %5s | %7s %7s %7s | %4s %6s | %-10s %-10s\n", "file", "rate", "truth", "ours", "bpm",
                "aubio", "one", "ms", "key", "found");
    std::vector<Tally> tallies(2);
    for (int r = 0; r < (quick ? 1 : 2); ++r) {
        Tally& tally = tallies[std::size_t(r)];
        for (const Item& item : items) {
            DrumTracks::Song song = item.song;
            song.rate = rates[r];
            const DrumTracks::Track track = DrumTracks::make(song);
            const QString path = dir.filePath(item.name + QString("-%1.wav").arg(int(song.rate)));
            Sound::write(Sound::Channels { track.samples, track.samples }, song.rate, Sound::Format::wav, path);

            const DJ::Analysis a = DJ::analyse(QUrl::fromLocalFile(path));
            const double b = quick ? 0 : DrumTracks::bpmToolsTempo(path);
            const double au = quick ? 0 : aubioTempo(path);
            const bool drums = song.pattern != Pattern::none;
            ++tally.files;
            tally.drums += drums;
            const bool right = DrumTracks::tempoRight(a.bpm, song.bpm);
            tally.oursRight += right;
            tally.bpmRight += DrumTracks::tempoRight(b, song.bpm);
            tally.aubioRight += DrumTracks::tempoRight(au, song.bpm);
            tally.ours32 += threeTwo(a.bpm, song.bpm);
            tally.bpm32 += threeTwo(b, song.bpm);
            tally.aubio32 += threeTwo(au, song.bpm);
            if (DrumTracks::tempoRight(b, song.bpm) && !right)
                ++tally.missedWhereBpmRight;
            bool one = false;
            double ms = 0;
            if (right && drums) {
                one = beatOne(a.grid, track);
                ms = phaseError(a.grid, track);
                ++tally.oneOf;
                tally.oneRight += one;
                tally.phaseMs += std::abs(ms);
            }
            const bool exact = a.key == song.key;
            const bool relative = a.key.camelotNumber() == song.key.camelotNumber() && !exact;
            if (song.chords) {
                ++tally.keyed;
                tally.keyExact += exact;
                tally.keyRelative += relative;
            }
            std::printf("%-18s %6d %5.1f | %7.2f %7.2f %7.2f | %4s %6.1f | %-10s %-10s%s\n", qPrintable(item.name),
                        int(song.rate), song.bpm, a.bpm, b, au, right && drums ? (one ? "yes" : "NO") : "-", ms,
                        song.chords ? qPrintable(song.key.camelot()) : "-",
                        qPrintable(a.key.camelot()),
                        !song.chords || exact ? "" : relative ? " (relative)" : " (wrong)");
            std::fflush(stdout);
        }
    }
    std::printf("\n%-10s %5s | %-20s | %-20s | %-14s | %-9s | %-14s\n", "rate", "files", "tempo right o/bpm/au",
                "3:2 errors o/bpm/au", "beat one", "grid ms", "key exact+rel");
    for (int r = 0; r < 2; ++r) {
        const Tally& t = tallies[std::size_t(r)];
        std::printf("%-10d %5d | %6d %6d %6d | %6d %6d %6d | %6d of %-5d | %9.1f | %3d + %d of %d\n", int(rates[r]), t.files,
                    t.oursRight, t.bpmRight, t.aubioRight, t.ours32, t.bpm32, t.aubio32, t.oneRight, t.oneOf,
                    t.oneOf ? t.phaseMs / t.oneOf : 0.0, t.keyExact, t.keyRelative, t.keyed);
    }
    const int missed = tallies[0].missedWhereBpmRight + tallies[1].missedWhereBpmRight;
    std::printf("files where bpm-tools is right and ours is not: %d\n", missed);
    const int files = tallies[0].files + tallies[1].files;
    const int ours = files - tallies[0].oursRight - tallies[1].oursRight;
    const int peer = files - tallies[0].bpmRight - tallies[1].bpmRight;
    std::printf("tempo wrong, ours / bpm-tools: %.3f\n", peer ? double(ours) / peer : double(ours));
    return 0;
}
