// Time-stretching four minutes of stereo at 44.1 kHz to 1.25 x the tempo:
// ours (per channel, in memory) beside `sox tempo 1.25` run as a child
// process on the same samples as raw 64-bit floats (its time includes its
// start-up and the raw file input and output). Last line: ours ÷ sox.
#include "BenchSignal.h"
#include "mastering/Resample.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <cstdio>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const double rate = 44100.0, ratio = 1.25;
    const Master::Channels signal = Bench::programme(rate);
    const std::size_t n = signal[0].size();

    Master::Channels ours;
    const double oursTime = Bench::fastest(3, [&] {
        ours.clear();
        for (const Master::Channel& c : signal)
            ours.push_back(Master::stretch(c, ratio));
    });

    const QString sox = QStandardPaths::findExecutable("sox");
    if (sox.isEmpty()) {
        std::fprintf(stderr, "sox is not installed\n");
        return 1;
    }
    QTemporaryDir dir;
    const QString input = dir.filePath("in.f64"), output = dir.filePath("out.f64");
    {
        std::vector<double> interleaved(2 * n);
        for (std::size_t i = 0; i < n; ++i) {
            interleaved[2 * i] = signal[0][i];
            interleaved[2 * i + 1] = signal[1][i];
        }
        QFile f(input);
        if (!f.open(QIODevice::WriteOnly) ||
            f.write(reinterpret_cast<const char*>(interleaved.data()), qint64(interleaved.size() * sizeof(double))) !=
                qint64(interleaved.size() * sizeof(double))) {
            std::fprintf(stderr, "could not write %s\n", qPrintable(input));
            return 1;
        }
    }
    const QStringList raw{"-t", "raw", "-r", "44100", "-e", "floating-point", "-b", "64", "-c", "2"};
    const QStringList arguments = QStringList{"-q"} + raw + QStringList{input} + raw +
                                  QStringList{output, "tempo", QString::number(ratio)};
    bool ok = true;
    const double peerTime = Bench::fastest(3, [&] {
        QProcess p;
        p.start(sox, arguments);
        ok = ok && p.waitForFinished(-1) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
    });
    if (!ok) {
        std::fprintf(stderr, "sox failed\n");
        return 1;
    }
    const qint64 soxFrames = QFile(output).size() / qint64(2 * sizeof(double));

    std::printf("signal: 240 s stereo at 44100 Hz, tempo x %.2f\n", ratio);
    std::printf("ours:       %zu frames  %.3f s\n", ours[0].size(), oursTime);
    std::printf("sox tempo:  %lld frames  %.3f s (child process, raw file in and out)\n", soxFrames, peerTime);
    std::printf("%.3f\n", oursTime / peerTime);
    return 0;
}
