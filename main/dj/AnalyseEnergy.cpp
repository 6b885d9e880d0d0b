// The energy: mean power in dB mapped to 0...1.
#include "dj/AnalyseListener.h"

#include <algorithm>
#include <cmath>

namespace DJ {

using namespace Hearing;

double Hearing::energyOfMeanSquare(double ms)
{
    const double e = (10.0 * std::log10(std::max(ms, 1e-12)) + 30.0) / 24.0;
    if (std::isnan(e))
        return 0;
    return std::clamp(e, 0.0, 1.0);
}

double energy(const Sound::Channel& mono)
{
    if (mono.empty())
        return 0;
    // Four running sums, so the loop is not held up by one chain of additions.
    std::array<double, 4> sums {};
    const std::size_t n = mono.size();
    const std::size_t whole = n - n % 4;
    for (std::size_t i = 0; i < whole; i += 4)
        for (std::size_t j = 0; j < 4; ++j)
            sums[j] += mono[i + j] * mono[i + j];
    for (std::size_t i = whole; i < n; ++i)
        sums[0] += mono[i] * mono[i];
    return energyOfMeanSquare(((sums[0] + sums[1]) + (sums[2] + sums[3])) / double(n));
}

} // namespace DJ
