// A check that the ThreadSanitizer stage still sees a real race in our code
// after its suppressions and the hand-offs we tell it about: the library
// listing runs on a pool thread, as the panes run it, and its log callback
// counts lines in a plain int that the main thread reads as soon as the run
// reports itself finished, without taking any lock. Only a build with the
// sanitizer builds it; ctest passes it when the sanitizer's report names
// this file, and fails it when the race goes unseen.
#include "fakes/FakeService.h"
#include "service/Engine.h"
#include "support/TestMain.h"

#include <QCoreApplication>
#include <QThread>
#include <QtConcurrent>

#include <cstdio>

int main(int argc, char** argv)
{
    TestEnv::isolate();
    QCoreApplication app(argc, argv);

    FakeService fake;
    QList<QJsonObject> clips;
    for (int i = 1; i <= 45; ++i)
        clips << FakeService::clip(QString("clip-%1").arg(i));
    fake.setClips(clips);
    fake.setPageSize(20);
    fake.becomeTheService();

    Engine engine;
    engine.pagePauseMs = 0;
    int lines = 0; // the fault: written on the worker, read here, never guarded
    engine.onLog = [&lines](const QString&, LogLevel) { ++lines; };

    auto run = QtConcurrent::run([&engine] { return engine.fetchAllClips({}, "tok", StopToken()); });
    while (!run.isFinished())
        QThread::yieldCurrentThread();
    const int seen = lines;
    std::printf("the listing logged %d lines\n", seen);
    return seen > 0 ? 0 : 1;
}
