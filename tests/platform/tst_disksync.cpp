// The sync of a folder named by its path: a folder that cannot be opened is
// not synced, and says so, unless it is one we may enter but not read (there
// is nothing to sync it through then).
#include "support/AsNobody.h"
#include "support/TestMain.h"

#include "platform/DiskSync.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cerrno>

#include <sys/stat.h>

class TestDiskSync : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void folderByPath_data()
    {
        QTest::addColumn<QString>("what");
        QTest::addColumn<int>("answer");
        QTest::newRow("a folder") << "folder" << 0;
        QTest::newRow("gone") << "gone" << ENOENT;
        QTest::newRow("a file") << "file" << ENOTDIR;
        QTest::newRow("below a file") << "below a file" << ENOTDIR;
        QTest::newRow("may enter, not read") << "unreadable" << 0;
        QTest::newRow("the device fails") << "failing" << EIO;
    }

    void folderByPath()
    {
        QFETCH(QString, what);
        QFETCH(int, answer);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QVERIFY(::chmod(QFile::encodeName(dir.path()).constData(), 0755) == 0);
        QString path = dir.filePath("target");
        if (what == "folder" || what == "unreadable" || what == "failing")
            QVERIFY(QDir().mkdir(path));
        if (what == "file" || what == "below a file") {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
        }
        if (what == "below a file")
            path += "/inner";
        if (what == "unreadable")
            QVERIFY(::chmod(QFile::encodeName(path).constData(), 0311) == 0);
        if (what == "failing")
            DiskSync::setFault([](DiskSync::Call call, int, unsigned) { return call == DiskSync::Call::folder ? EIO : 0; });
        int got = -1;
        {
            AsNobody nobody; // rights bind only a user other than root
            got = DiskSync::folder(QFile::encodeName(path).constData());
        }
        DiskSync::setFault({});
        QCOMPARE(got, answer);
    }
};

VELORAN_TEST_MAIN(TestDiskSync)
#include "tst_disksync.moc"
