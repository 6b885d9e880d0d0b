// The folder a run writes into: made with its parents when missing, proved
// writable by a test file that never goes through a link and is gone again
// afterwards; what stands in the way is reported in one wording and left
// where it is.
#include "support/TestMain.h"
#include "support/AsNobody.h"

#include "platform/WritableFolder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <cerrno>
#include <cstring>
#include <optional>

#include <sys/stat.h>

namespace {

bool writeBytes(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

QByteArray readAll(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

} // namespace

class TestWritableFolder : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void prepare_data()
    {
        QTest::addColumn<QString>("setUp");   // what lies there before
        QTest::addColumn<QString>("folder");  // the folder asked for, under the temporary one
        QTest::addColumn<QString>("failure"); // how the answer begins; empty: nothing is wrong

        QTest::newRow("a new folder and its parents") << "nothing" << "a/b/c" << "";
        QTest::newRow("a folder already there") << "folder" << "save" << "";
        QTest::newRow("a link under the test's name") << "link" << "save" << "";
        QTest::newRow("a test file a killed run left") << "leftover" << "save" << "";
        QTest::newRow("a file where the folder goes") << "file" << "save" << "Can't create the folder “%1”: ";
        QTest::newRow("a file above the folder") << "file" << "save/inner" << "Can't create the folder “%1”: ";
        QTest::newRow("a folder that refuses writing")
            << "read-only" << "save" << "Can't write into the folder “%1”: " + QString::fromLocal8Bit(std::strerror(EACCES));
        QTest::newRow("a folder under the test's name")
            << "folder at test" << "save" << "Can't write into the folder “%1”: " + QString::fromLocal8Bit(std::strerror(EEXIST));
    }

    void prepare()
    {
        QFETCH(QString, setUp);
        QFETCH(QString, folder);
        QFETCH(QString, failure);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString save = dir.filePath("save");
        const QString test = save + "/" + WritableFolder::testName;
        const QString outside = dir.filePath("precious.txt");
        QVERIFY(writeBytes(outside, "keep me"));
        if (setUp != "nothing" && setUp != "file")
            QVERIFY(QDir().mkpath(save));
        if (setUp == "file")
            QVERIFY(writeBytes(save, "in the way"));
        else if (setUp == "link")
            QVERIFY(QFile::link(outside, test));
        else if (setUp == "leftover")
            QVERIFY(writeBytes(test, ""));
        else if (setUp == "folder at test")
            QVERIFY(QDir().mkpath(test));

        const QString path = dir.filePath(folder);
        std::optional<QString> answer;
        if (setUp == "read-only") {
            // Root writes anywhere: the folder is asked for as nobody, who
            // may look into the temporary folder but not write into "save".
            QCOMPARE(::chmod(QFile::encodeName(dir.path()).constData(), 0755), 0);
            QCOMPARE(::chmod(QFile::encodeName(save).constData(), 0555), 0);
            const AsNobody nobody;
            answer = WritableFolder::prepare(path);
        } else {
            answer = WritableFolder::prepare(path);
        }
        if (failure.isEmpty()) {
            QCOMPARE(answer, std::nullopt);
            QVERIFY(QFileInfo(path).isDir());
            QVERIFY(!QFileInfo(path + "/" + WritableFolder::testName).isSymLink());
            QVERIFY(!QFileInfo::exists(path + "/" + WritableFolder::testName));
        } else {
            QVERIFY(answer);
            QVERIFY2(answer->startsWith(failure.arg(path)), qPrintable(*answer));
            // The system's words follow the folder's name.
            const qsizetype words = answer->indexOf(QStringLiteral("”: ")) + 3;
            QVERIFY2(words > 3 && answer->size() > words, qPrintable(*answer));
            QVERIFY(!QFileInfo(path + "/" + WritableFolder::testName).isFile());
        }
        // Nothing that was there is lost: not what a link points to, not a
        // file in the way, not a folder under the test's name.
        QCOMPARE(readAll(outside), QByteArray("keep me"));
        if (setUp == "file")
            QCOMPARE(readAll(save), QByteArray("in the way"));
        if (setUp == "folder at test")
            QVERIFY(QFileInfo(test).isDir());
        if (setUp == "read-only")
            QCOMPARE(QDir(save).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList());
    }
};

VELORAN_TEST_MAIN(TestWritableFolder)
#include "tst_writablefolder.moc"
