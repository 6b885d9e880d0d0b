// The shared real FFT: transforms against a plain DFT, the packed magnitudes
// (DC and Nyquist together in bin 0), the periodic Hann window, refused
// sizes, and plans made and used from many threads at once.
#include "support/TestMain.h"

#include "platform/Fft.h"

#include <atomic>
#include <cmath>
#include <complex>
#include <numbers>
#include <random>
#include <thread>

namespace {

// Works out bins 0 to n/2 straight from the definition, in O(n²) steps, as the reference for the
// shared transform. Taking k*i modulo n keeps each angle within one turn, so rounding does not
// grow with large products: for n = 16, k = 3 and i = 7, 21 becomes 5 and the angle is -2π·5/16.
std::vector<std::complex<double>> plainDft(const std::vector<double>& x)
{
    const std::size_t n = x.size();
    std::vector<std::complex<double>> out(n / 2 + 1);
    for (std::size_t k = 0; k <= n / 2; ++k) {
        std::complex<double> sum;
        for (std::size_t i = 0; i < n; ++i)
            sum += x[i] * std::polar(1.0, -2 * std::numbers::pi * double(k * i % n) / double(n));
        out[k] = sum;
    }
    return out;
}

// The same seed always gives the same samples in [-1, 1). The transform test seeds with the size;
// the thread test uses 99 for every size.
std::vector<double> noise(std::size_t n, unsigned seed)
{
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> uniform(-1, 1);
    std::vector<double> x(n);
    for (double& v : x)
        v = uniform(random);
    return x;
}

} // namespace

// Checks the real FFT against a plain DFT, its packed magnitudes and Hann window, the sizes it
// refuses, and plans made from several threads at once.
class TestFft : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void matchesAPlainTransform_data();
    void matchesAPlainTransform();
    void packedMagnitudes();
    void hannWindow();
    void refusedSizes_data();
    void refusedSizes();
    void manyThreadsAtOnce();
};

void TestFft::matchesAPlainTransform_data()
{
    QTest::addColumn<int>("size");
    for (int size : { 2, 16, 1024, 4096 })
        QTest::addRow("%d points", size) << size;
}

void TestFft::matchesAPlainTransform()
{
    QFETCH(int, size);
    const Fft::RealFft fft(size);
    QVERIFY(fft.isValid());
    QCOMPARE(fft.size(), size);
    const std::vector<double> x = noise(std::size_t(size), unsigned(size));
    // The output is read back as interleaved real and imaginary pairs, one pair per bin: n/2 + 1
    // bins, so two bins for a size of 2.
    Fft::RealFft::Buffers buffers(size);
    QVERIFY(buffers.isValid());
    std::copy(x.begin(), x.end(), buffers.input());
    fft.forward(buffers);
    // The input is left as it was.
    QVERIFY(std::equal(x.begin(), x.end(), buffers.input()));
    const auto expected = plainDft(x);
    double worst = 0;
    for (int k = 0; k <= size / 2; ++k) {
        const std::complex<double> got(buffers.output()[2 * k], buffers.output()[2 * k + 1]);
        worst = std::max(worst, std::abs(got - expected[std::size_t(k)]));
    }
    // The allowed error grows with the size: 1024 points may be off by up to 1.024e-6.
    QVERIFY2(worst < 1e-9 * size, qPrintable(QString::number(worst)));
}

void TestFft::packedMagnitudes()
{
    const int size = 64;
    const Fft::RealFft fft(size);
    Fft::RealFft::Buffers buffers(size);
    // DC 0.5, Nyquist 0.25 and a cosine of amplitude 1 in bin 5.
    for (int n = 0; n < size; ++n)
        buffers.input()[n] = 0.5 + 0.25 * (n % 2 ? -1 : 1) + std::cos(2 * std::numbers::pi * 5 * n / size);
    fft.forward(buffers);
    std::vector<double> m(size / 2);
    fft.packedMagnitudes(buffers, m.data());
    // Bin 0 holds DC and Nyquist together. With 64 points, DC sums to 32 and Nyquist to 16, so the
    // magnitude is hypot(32, 16), about 35.78. A cosine of amplitude 1 gives n/2 = 32 in its own
    // bin.
    QVERIFY(std::abs(m[0] - std::hypot(0.5 * size, 0.25 * size)) < 1e-9);
    QVERIFY(std::abs(m[5] - size / 2.0) < 1e-9);
    for (int k = 1; k < size / 2; ++k)
        if (k != 5)
            QVERIFY2(m[std::size_t(k)] < 1e-9, qPrintable(QString::number(k)));

    // A range of bins alone: the very same values there, nothing written
    // elsewhere (odd ends on both sides).
    std::vector<double> some(size / 2, -1.0);
    // The check below treats the range as half-open: bins 3 to 11 are written and every other slot
    // keeps its -1.
    fft.magnitudes(buffers, 3, 12, some.data());
    for (int k = 0; k < size / 2; ++k) {
        const double expected = k >= 3 && k < 12 ? m[std::size_t(k)] : -1.0;
        QVERIFY2(some[std::size_t(k)] == expected, qPrintable(QString::number(k)));
    }
}

void TestFft::hannWindow()
{
    const std::vector<double> w = Fft::hann(8);
    // The periodic form, 0.5 − 0.5·cos(2πi/8): i = 1 gives 0.5 − 0.5·cos(π/4) ≈ 0.1464. The peak
    // of 1 falls at i = 4, and there is no closing zero.
    const double expected[] = { 0, 0.1464466094067262, 0.5, 0.8535533905932737, 1, 0.8535533905932737, 0.5, 0.1464466094067262 };
    QCOMPARE(w.size(), std::size_t(8));
    for (std::size_t i = 0; i < 8; ++i)
        QVERIFY(std::abs(w[i] - expected[i]) < 1e-15);
    QVERIFY(Fft::hann(0).empty());
}

void TestFft::refusedSizes_data()
{
    QTest::addColumn<int>("size");
    QTest::newRow("zero") << 0;
    QTest::newRow("one") << 1;
    QTest::newRow("negative") << -1024;
    QTest::newRow("not a power of two") << 1000;
}

void TestFft::refusedSizes()
{
    QFETCH(int, size);
    // A refused plan reports size 0 and its buffers have a null input. Forward on them must still
    // return without writing anything.
    const Fft::RealFft fft(size);
    QVERIFY(!fft.isValid());
    QCOMPARE(fft.size(), 0);
    Fft::RealFft::Buffers buffers(size);
    QVERIFY(!buffers.isValid());
    QVERIFY(buffers.input() == nullptr);
    fft.forward(buffers); // does nothing, touches nothing
}

void TestFft::manyThreadsAtOnce()
{
    // Eight threads ask for three sizes never planned before in this run,
    // all at once, and transform the same input: every answer is the same.
    const int sizes[] = { 128, 512, 2048 };
    std::vector<std::vector<double>> inputs;
    for (int size : sizes)
        inputs.push_back(noise(std::size_t(size), 99));
    std::vector<std::vector<std::vector<double>>> results(8);
    // A start gate: each thread counts itself in, then spins until all eight have arrived, so the
    // first requests for each new size overlap.
    std::atomic<int> ready { 0 };
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            ++ready;
            while (ready.load() < 8)
                std::this_thread::yield();
            for (int round = 0; round < 50; ++round) {
                for (std::size_t s = 0; s < 3; ++s) {
                    // Each thread starts at a different size (thread t starts at index t % 3), so
                    // the plans for all three sizes are asked for in different orders. The index
                    // "which" picks the input that matches.
                    const int size = sizes[(s + std::size_t(t)) % 3];
                    const std::size_t which = (s + std::size_t(t)) % 3;
                    const Fft::RealFft fft(size);
                    Fft::RealFft::Buffers buffers(size);
                    std::copy(inputs[which].begin(), inputs[which].end(), buffers.input());
                    fft.forward(buffers);
                    // Only the first round is kept. Each thread writes only its own slot of
                    // results, and the slots are read only after join, so no lock is needed.
                    if (round == 0) {
                        if (results[std::size_t(t)].empty())
                            results[std::size_t(t)].resize(3);
                        // size + 2 doubles are all n/2 + 1 complex bins.
                        results[std::size_t(t)][which].assign(buffers.output(), buffers.output() + size + 2);
                    }
                }
            }
        });
    }
    for (std::thread& t : threads)
        t.join();
    for (std::size_t which = 0; which < 3; ++which) {
        const auto expected = plainDft(inputs[which]);
        for (int t = 0; t < 8; ++t) {
            // Every thread must match thread 0 exactly. Thread 0 alone is then checked against the
            // plain DFT within 1e-8.
            QCOMPARE(results[std::size_t(t)][which], results[0][which]);
        }
        for (std::size_t k = 0; k < expected.size(); ++k)
            QVERIFY(std::abs(std::complex<double>(results[0][which][2 * k], results[0][which][2 * k + 1]) - expected[k]) < 1e-8);
    }
}

VELORAN_TEST_MAIN(TestFft)
#include "tst_fft.moc"
