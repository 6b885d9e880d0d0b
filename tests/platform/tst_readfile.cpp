// Reading back what lies in a folder the app works in: only a regular file is
// read, a pipe or device is refused at once (never waited on), a link at the
// name is refused unless the caller follows links, and a size limit holds.
#include "support/TestMain.h"

#include "platform/ReadFile.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <utility>

namespace {

bool writeBytes(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

} // namespace

class TestReadFile : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void kinds_data()
    {
        QTest::addColumn<QString>("what");
        QTest::addColumn<bool>("follow");
        QTest::addColumn<int>("kind");
        const int read = int(ReadFile::Result::Kind::read), notRegular = int(ReadFile::Result::Kind::notRegular);
        QTest::newRow("file") << "file" << false << read;
        QTest::newRow("empty file") << "empty" << false << read;
        QTest::newRow("missing") << "missing" << false << int(ReadFile::Result::Kind::missing);
        QTest::newRow("under a file") << "file/below" << false << int(ReadFile::Result::Kind::missing);
        QTest::newRow("too large") << "large" << false << int(ReadFile::Result::Kind::tooLarge);
        QTest::newRow("pipe") << "fifo" << false << notRegular;
        QTest::newRow("pipe, links followed") << "fifo" << true << notRegular;
        QTest::newRow("link to a pipe, followed") << "link-to-fifo" << true << notRegular;
        QTest::newRow("folder") << "folder" << false << notRegular;
        QTest::newRow("socket") << "socket" << false << notRegular;
        QTest::newRow("device") << "/dev/zero" << false << notRegular;
        QTest::newRow("link to a file") << "link" << false << notRegular;
        QTest::newRow("link to a file, followed") << "link" << true << read;
        QTest::newRow("dangling link") << "dangling" << false << notRegular;
        QTest::newRow("dangling link, followed") << "dangling" << true << int(ReadFile::Result::Kind::missing);
    }

    void kinds()
    {
        QFETCH(QString, what);
        QFETCH(bool, follow);
        QFETCH(int, kind);
        QTemporaryDir tmp;
        const QDir dir(tmp.path());
        QVERIFY(writeBytes(dir.filePath("file"), "hello"));
        QVERIFY(writeBytes(dir.filePath("empty"), ""));
        QVERIFY(writeBytes(dir.filePath("large"), QByteArray(101, 'x')));
        QCOMPARE(::mkfifo(QFile::encodeName(dir.filePath("fifo")).constData(), 0600), 0);
        QVERIFY(dir.mkdir("folder"));
        QVERIFY(QFile::link(dir.filePath("file"), dir.filePath("link")));
        QVERIFY(QFile::link(dir.filePath("fifo"), dir.filePath("link-to-fifo")));
        QVERIFY(QFile::link(dir.filePath("nowhere"), dir.filePath("dangling")));
        const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
        QVERIFY(sock >= 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const QByteArray socketPath = QFile::encodeName(dir.filePath("socket"));
        QVERIFY(size_t(socketPath.size()) < sizeof address.sun_path);
        std::memcpy(address.sun_path, socketPath.constData(), size_t(socketPath.size()));
        QCOMPARE(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

        const QString path = what.startsWith('/') ? what : dir.filePath(what);
        // A pipe without a writer would hold a blocking open for good: this
        // call answers at once.
        const ReadFile::Links links = follow ? ReadFile::Links::follow : ReadFile::Links::refuse;
        const ReadFile::Result r = ReadFile::regular(path, 100, links);
        // Opening alone answers alike (a file of any size opens), in the
        // same words.
        const ReadFile::Opened opened = ReadFile::open(path, links);
        ::close(sock);
        const int read = int(ReadFile::Result::Kind::read);
        QCOMPARE(int(opened.kind()), kind == int(ReadFile::Result::Kind::tooLarge) ? read : kind);
        QCOMPARE(opened.ok(), opened.fd() >= 0);
        QCOMPARE(opened.ok(), int(opened.kind()) == read);
        if (opened.ok())
            QVERIFY(S_ISREG(opened.status().st_mode));
        else
            QCOMPARE(opened.error(), r.error());
        QCOMPARE(int(r.kind), kind);
        QCOMPARE(r.ok(), kind == int(ReadFile::Result::Kind::read));
        QCOMPARE(r.error().isEmpty(), r.ok());
        if (r.ok())
            QCOMPARE(r.bytes, what == "empty" ? QByteArray() : QByteArray("hello"));
        else
            QVERIFY(r.bytes.isEmpty());
    }

    // A file held open is read through its descriptor: whatever takes its
    // name meanwhile (here a pipe, which would hold a reader for good) is
    // never read, and the descriptor goes with the object holding it.
    void heldFileIsReadByItsDescriptor()
    {
        QTemporaryDir tmp;
        const QString path = tmp.filePath("track.mp3");
        QVERIFY(writeBytes(path, "the track"));
        ReadFile::Opened held = ReadFile::open(path, ReadFile::Links::follow);
        QVERIFY(held.ok());
        QCOMPARE(qint64(held.status().st_size), qint64(9));
        QVERIFY(QFile::rename(path, tmp.filePath("moved.mp3")));
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
        char bytes[16] = {};
        QCOMPARE(::pread(held.fd(), bytes, sizeof bytes, 0), ssize_t(9));
        QCOMPARE(QByteArray(bytes), QByteArray("the track"));
        QCOMPARE(ReadFile::open(path, ReadFile::Links::follow).error(), QStringLiteral("not a regular file"));
        const int fd = held.fd();
        ReadFile::Opened moved = std::move(held);
        QCOMPARE(held.fd(), -1);
        QCOMPARE(moved.fd(), fd);
        moved = ReadFile::Opened();
        QCOMPARE(::fcntl(fd, F_GETFD), -1); // closed
        QCOMPARE(errno, EBADF);
    }

    // A file that grows past the limit while it is read is too large, not cut.
    void limitHoldsForWhatIsRead()
    {
        QTemporaryDir tmp;
        const QString path = tmp.filePath("f");
        QVERIFY(writeBytes(path, QByteArray(100, 'a')));
        QCOMPARE(ReadFile::regular(path, 100).bytes.size(), 100);
        QCOMPARE(int(ReadFile::regular(path, 99).kind), int(ReadFile::Result::Kind::tooLarge));
        // /proc files say they are empty and hold more: read whole up to the limit.
        const ReadFile::Result status = ReadFile::regular(QStringLiteral("/proc/self/status"), 1 << 20);
        QVERIFY(status.ok());
        QVERIFY(status.bytes.contains("Name:"));
        QCOMPARE(int(ReadFile::regular(QStringLiteral("/proc/self/status"), 10).kind), int(ReadFile::Result::Kind::tooLarge));
    }

    // A file the system refuses to open gives its own words.
    void refusedGivesTheSystemWords()
    {
        if (::geteuid() == 0)
            QSKIP("root reads any file");
        QTemporaryDir tmp;
        const QString path = tmp.filePath("closed");
        QVERIFY(writeBytes(path, "x"));
        QVERIFY(QFile::setPermissions(path, QFileDevice::WriteOwner));
        const ReadFile::Result r = ReadFile::regular(path, 100);
        QCOMPARE(int(r.kind), int(ReadFile::Result::Kind::failed));
        QCOMPARE(r.error(), QStringLiteral("Permission denied"));
    }
};

VELORAN_TEST_MAIN(TestReadFile)
#include "tst_readfile.moc"
