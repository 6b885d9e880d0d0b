#pragma once
// Timing a whole process: benchmarks run ours and a peer each in a process of
// its own, so wall time and peak memory compare alike.
#include <QDir>
#include <QFile>
#include <QString>
#include <QStringList>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <vector>

namespace Bench {

struct Cost {
    double seconds = 0;
    long maxRssKB = 0;
    double cpuSeconds = 0; // user + system time of the process and its threads
    bool ok = false; // started and exited with 0
};

// An argument list as posix_spawn takes it, valid while the object lives.
class ArgV {
public:
    explicit ArgV(const QStringList& args)
    {
        for (const QString& a : args)
            m_bytes.push_back(a.toLocal8Bit());
        for (QByteArray& b : m_bytes)
            m_argv.push_back(b.data());
        m_argv.push_back(nullptr);
    }
    const char* program() const { return m_argv.front(); }
    char* const* data() const { return m_argv.data(); }

private:
    std::vector<QByteArray> m_bytes;
    std::vector<char*> m_argv;
};

inline double cpuSecondsOf(const rusage& usage)
{
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
        + 1e-6 * double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

// Runs a program with an argument list (no shell), standard input from
// /dev/null, its stderr to `errFile` and its stdout to `outFile` when given
// (else /dev/null), and waits for it.
inline Cost spawn(const QStringList& args, const QString& errFile = QString(), const QString& outFile = QString())
{
    const ArgV argv(args);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    const QByteArray out = outFile.isEmpty() ? QByteArray("/dev/null") : outFile.toLocal8Bit();
    posix_spawn_file_actions_addopen(&actions, 1, out.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const QByteArray err = errFile.isEmpty() ? QByteArray("/dev/null") : errFile.toLocal8Bit();
    posix_spawn_file_actions_addopen(&actions, 2, err.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);

    Cost cost;
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv.program(), &actions, nullptr, argv.data(), environ) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return cost;
    }
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    cost.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    cost.maxRssKB = usage.ru_maxrss;
    cost.cpuSeconds = cpuSecondsOf(usage);
    cost.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return cost;
}

// Runs `program --stop-latency-child folder`, a measurement kept in a process
// of its own (so its hours of audio count in nobody else's memory or time),
// and prints what it printed; `what` names it when it fails.
inline void printStopFigures(const QString& program, const QString& folder, const char* what)
{
    const QString out = QDir(folder).filePath("stop-latency.txt");
    const bool ok = spawn({ program, "--stop-latency-child", folder }, QString(), out).ok;
    QFile f(out);
    if (f.open(QIODevice::ReadOnly))
        std::fputs(f.readAll().constData(), stdout);
    if (!ok)
        std::printf("%s: the measuring run failed\n", what);
}

} // namespace Bench
