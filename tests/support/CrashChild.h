#pragma once
// A crash at a chosen step, for real: the test starts its own program again
// as a child that does one thing and is killed (SIGKILL) at the step, so
// what it leaves on disk and in the settings is what a crash leaves. The
// child shares the test's home, settings and save folders.
//
//   // at namespace scope in the test's file: the steps a child may take
//   const CrashChild::Steps crashSteps({ { "rename", [](const QStringList& args) { ... } } });
//   // in a test
//   QVERIFY(CrashChild::killedRunning("rename", { from, to }));
//
// A step sets the hook that ends the process (killHere()) and does its work;
// returning from it counts as "not killed". The child takes its step in
// main, once the test's folders are set (TestEnv::isolate()).
#include "support/TestMain.h"

#include <QCoreApplication>
#include <QHash>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>

namespace CrashChild {

inline const char* variable = "VELORAN_KILLED_STEP";
inline const char* argsVariable = "VELORAN_KILLED_STEP_ARGS";
inline constexpr QChar separator(0x1f);

// Ends the process as a crash would.
inline void killHere() { ::raise(SIGKILL); }

using Step = std::function<void(const QStringList& args)>;

inline QHash<QString, Step>& registry()
{
    static QHash<QString, Step> steps;
    return steps;
}

// The steps this test's child may take.
struct Steps {
    explicit Steps(const QHash<QString, Step>& steps) { registry().insert(steps); }
};

// In a child (the variable naming one of the steps), takes that step and
// exits; does nothing in the test itself.
inline void runIfChild()
{
    const auto step = registry().constFind(qEnvironmentVariable(variable));
    if (step == registry().cend())
        return;
    int argc = 1;
    char name[] = "crash-child";
    char* argv[] = { name, nullptr };
    QCoreApplication app(argc, argv);
    QCoreApplication::setOrganizationName("Veloran");
    QCoreApplication::setApplicationName("Veloran");
    (*step)(qEnvironmentVariable(argsVariable).split(separator));
    std::fflush(stdout);
    std::_Exit(0);
}

// Starts this program as a child taking the step `what` with `args`, and
// waits for it to end: whether it ended at all.
inline bool ran(QProcess& child, const QString& what, const QStringList& args)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(variable, what);
    env.insert(argsVariable, args.join(separator));
    env.insert("VELORAN_TEST_HOME", TestEnv::home());
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::ForwardedChannels);
    child.start(QCoreApplication::applicationFilePath(), {});
    return child.waitForFinished(120000);
}

// Whether the step, run in a child, was killed (rather than ending).
inline bool killedRunning(const QString& what, const QStringList& args)
{
    QProcess child;
    return ran(child, what, args) && child.exitStatus() == QProcess::CrashExit;
}

// The step's exit code, run in a child (a step may end it with a code of
// its own); -1 when it was killed.
inline int exitCodeOf(const QString& what, const QStringList& args)
{
    QProcess child;
    return ran(child, what, args) && child.exitStatus() == QProcess::NormalExit ? child.exitCode() : -1;
}

} // namespace CrashChild
