#pragma once
// Real forward FFTs over FFTW3 for every engine that takes spectra (track
// analysis, the video spectrum).
//
// FFTW's planner is not thread-safe, its executor is: each size gets one plan,
// made the first time the size is asked for, under one process-wide lock, and
// kept for the life of the process. A transform runs that plan on buffers of
// its own (the "new-array" execute call), so any number of threads may
// transform at once, each with its own RealFft::Buffers.
#include <cstddef>
#include <vector>

namespace Fft {

// A forward real-to-complex transform of one power-of-two size.
class RealFft {
public:
    // Fetches (or makes, once) the plan for `size` points. `size` must be a
    // power of two of at least 2; any other size gives an invalid transform.
    explicit RealFft(int size);

    // False when the size was refused or FFTW could not make a plan; a
    // transform that is not valid computes nothing.
    bool isValid() const { return m_plan != nullptr; }
    int size() const { return m_size; }

    // Working memory of one caller: the real input frame (size() values) and
    // the complex output (size() / 2 + 1 bins, real and imaginary parts
    // interleaved), allocated with FFTW's alignment. Not shared between threads.
    class Buffers {
    public:
        explicit Buffers(int size);
        ~Buffers();
        Buffers(const Buffers&) = delete;
        Buffers& operator=(const Buffers&) = delete;

        // False when the memory could not be had; such buffers hold nothing.
        bool isValid() const { return m_in && m_out; }
        double* input() { return m_in; }
        const double* output() const { return m_out; }
        double* output() { return m_out; }

    private:
        double* m_in = nullptr;
        double* m_out = nullptr;
    };

    // Transforms buffers.input() into buffers.output() (unnormalised: bin k
    // is the sum of x[n] e^(-2 pi i k n / N)). The input is left unchanged.
    // Safe on any thread with a Buffers of the caller's own.
    void forward(Buffers& buffers) const;

    // Magnitudes of the last forward() in the packed form: size() / 2 values,
    // bin 0 holding DC and Nyquist together (hypot of the two), bins 1 to
    // size() / 2 - 1 the magnitudes of the complex spectrum.
    void packedMagnitudes(const Buffers& buffers, double* magnitudes) const;

    // The magnitudes of bins from ... to - 1 of the complex spectrum alone
    // (1 <= from <= to <= size() / 2), each at its own index of `magnitudes`
    // and the same values packedMagnitudes() gives them; the rest of
    // `magnitudes` is left as it was. For a caller that reads only some bins.
    void magnitudes(const Buffers& buffers, int from, int to, double* magnitudes) const;

private:
    void* m_plan = nullptr; // fftw_plan
    int m_size = 0;
};

// The periodic Hann window of `size` points, 0.5 × (1 - cos(2 pi n / size)):
// 0 at n = 0 and 1 at n = size / 2.
std::vector<double> hann(int size);

} // namespace Fft
