// FFmpeg's libraries open at the first call into them, not at launch: the
// process starts without them, the first calls (made from several threads at
// once, with arguments on the stack as well as in registers) all reach
// FFmpeg and get its real answers, and the libraries are open afterwards.
#include "support/TestMain.h"

#include "platform/MediaFFmpeg.h"
#include "platform/MediaLibraries.h"

#include <dlfcn.h>

#include <array>
#include <atomic>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/samplefmt.h>
}

namespace {

bool loaded(const QString& name) { return dlopen(name.toLocal8Bit().constData(), RTLD_NOW | RTLD_NOLOAD) != nullptr; }

// One conversion of four 16-bit stereo frames to planar float, as a thread's
// first call into FFmpeg: swr_alloc_set_opts2 takes nine arguments, three of
// them on the stack. Empty when anything failed.
std::vector<float> convertOnce(const std::array<int16_t, 8>& in)
{
    AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
    SwrContext* swr = nullptr;
    if (swr_alloc_set_opts2(&swr, &stereo, AV_SAMPLE_FMT_FLTP, 48000, &stereo, AV_SAMPLE_FMT_S16, 48000, 0, nullptr) < 0)
        return {};
    Media::FFmpeg::Resampler owner(swr);
    if (swr_init(swr) < 0)
        return {};
    std::array<float, 4> left {}, right {};
    uint8_t* out[2] = { reinterpret_cast<uint8_t*>(left.data()), reinterpret_cast<uint8_t*>(right.data()) };
    const uint8_t* source[1] = { reinterpret_cast<const uint8_t*>(in.data()) };
    if (swr_convert(swr, out, 4, source, 4) != 4)
        return {};
    std::vector<float> result(left.begin(), left.end());
    result.insert(result.end(), right.begin(), right.end());
    return result;
}

} // namespace

class TestMediaLibraries : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // One test: the first call can happen only once in a process.
    void openAtTheFirstCall()
    {
        const QStringList names = MediaLibraries::names();
        QCOMPARE(names.size(), 5);
        QVERIFY2(names.first().startsWith("libavformat.so."), qPrintable(names.join(' ')));
        QVERIFY(!MediaLibraries::opened());
        for (const QString& name : names)
            QVERIFY2(!loaded(name), qPrintable(name + " was loaded before any call into FFmpeg"));

        const std::array<int16_t, 8> in { 16384, -16384, -32768, 8192, 0, 32767, 4096, -4096 };
        constexpr int threads = 8;
        std::vector<std::vector<float>> results(threads);
        std::atomic<int> ready { 0 };
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t) {
            workers.emplace_back([&, t] {
                ready.fetch_add(1);
                while (ready.load() < threads)
                    std::this_thread::yield();
                results[t] = convertOnce(in);
            });
        }
        for (std::thread& w : workers)
            w.join();

        const std::vector<float> expected { 0.5f, -1.0f, 0.0f, 0.125f, -0.5f, 0.25f, 32767 / 32768.0f, -0.125f };
        for (int t = 0; t < threads; ++t) {
            QCOMPARE(int(results[t].size()), 8);
            for (int i = 0; i < 8; ++i)
                QCOMPARE(results[t][std::size_t(i)], expected[std::size_t(i)]);
        }
        QVERIFY(MediaLibraries::opened());
        for (const QString& name : names)
            QVERIFY2(loaded(name), qPrintable(name));
        // Later calls go straight through, and FFmpeg's own answers come back.
        QCOMPARE(Media::FFmpeg::errorText(AVERROR(ENOENT)), QString::fromUtf8(strerror(ENOENT)));
    }
};

VELORAN_TEST_MAIN(TestMediaLibraries)
#include "tst_medialibraries.moc"
