// Build-time helper: writes the application icon at the sizes a desktop's
// menus and task bars look for, each as <out>/<size>/veloran.png.
//   veloran_icon_sizes <logo.png> <out folder> <size>...
#include <QDir>
#include <QImage>
#include <QString>

#include <cstdio>

int main(int argc, char** argv)
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s <logo.png> <out folder> <size>...\n", argv[0]);
        return 2;
    }
    const QImage logo(QString::fromLocal8Bit(argv[1]));
    if (logo.isNull()) {
        std::fprintf(stderr, "cannot read %s\n", argv[1]);
        return 1;
    }
    const QString out = QString::fromLocal8Bit(argv[2]);
    for (int i = 3; i < argc; ++i) {
        bool ok = false;
        const int size = QString::fromLatin1(argv[i]).toInt(&ok);
        if (!ok || size < 1) {
            std::fprintf(stderr, "not a size: %s\n", argv[i]);
            return 2;
        }
        const QString folder = out + "/" + QString::number(size);
        const QImage scaled = logo.scaled(size, size, Qt::KeepAspectRatio, Qt::SmoothTransformation);
        if (!QDir().mkpath(folder) || !scaled.save(folder + "/veloran.png", "PNG")) {
            std::fprintf(stderr, "cannot write %s/veloran.png\n", qPrintable(folder));
            return 1;
        }
    }
    return 0;
}
