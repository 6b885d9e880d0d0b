#pragma once
// Small pieces of the benchmarks over folders of files: writing a made-up
// file and the median of the timed rounds.
#include <QByteArray>
#include <QFile>
#include <QString>

#include <algorithm>
#include <vector>

namespace Bench {

// The middle value of the rounds (the upper one of an even count).
inline double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Writes `bytes` as the whole file at `path`; answers whether all were written.
inline bool write(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

} // namespace Bench
