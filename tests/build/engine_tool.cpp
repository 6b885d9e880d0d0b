// A command-line tool made of the DJ engine alone (the way a batch analyser
// would be): it links veloran_dj and nothing above it. The build/engine_tool
// test reads the libraries it loads; it runs only when given a file.
#include "dj/Analyse.h"

#include <QCoreApplication>

#include <cstdio>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc < 2)
        return 0;
    const DJ::Analysis a = DJ::analyse(QUrl::fromLocalFile(QString::fromLocal8Bit(argv[1])));
    std::printf("%.2f\n", a.bpm);
    return 0;
}
