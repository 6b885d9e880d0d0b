// Finding a file again after files changed: a file that was renamed is
// found by its identity under its new name in the same folder (even when
// another file took its old name); a name that still holds a file is that
// file when the identity is nowhere (rewritten in place, a new inode, as a
// tag write makes), also when a new file took the old inode number; one
// that left the folder, or whose name now holds a folder, is gone.
#include "support/TestMain.h"

#include "platform/FileIdentity.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

namespace {

bool writeBytes(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

// Writes a new file beside `path` and renames it over `path`, as a safe
// write does: the same name, a new identity.
bool rewriteInPlace(const QString& path, const QByteArray& bytes)
{
    const QString temporary = path + ".new";
    return writeBytes(temporary, bytes) && ::rename(QFile::encodeName(temporary).constData(), QFile::encodeName(path).constData()) == 0;
}

} // namespace

class TestFileIdentity : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void find_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<QString>("found"); // the name it is found under; empty: gone
        QTest::newRow("untouched") << "none" << "Song.mp3";
        QTest::newRow("rewritten in place") << "rewrite" << "Song.mp3";
        QTest::newRow("renamed") << "rename" << "Night Drive.mp3";
        QTest::newRow("rewritten, then renamed") << "rewrite+rename" << "";
        QTest::newRow("renamed, its old name taken by another file") << "rename+reuse" << "Night Drive.mp3";
        QTest::newRow("rewritten, its inode taken by another file") << "rewrite+inode" << "Song.mp3";
        QTest::newRow("removed") << "remove" << "";
        QTest::newRow("moved to another folder") << "away" << "";
        QTest::newRow("its name now a folder") << "folder" << "";
    }
    void find()
    {
        QFETCH(QString, change);
        QFETCH(QString, found);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString path = dir.filePath("Song.mp3");
        QVERIFY(writeBytes(path, "first"));
        QVERIFY(writeBytes(dir.filePath("Other.mp3"), "other"));
        QVERIFY(QDir().mkdir(dir.filePath("Elsewhere")));
        const std::optional<FileIdentity> identity = FileIdentity::of(path);
        QVERIFY(identity);

        if (change.startsWith("rewrite")) {
            QVERIFY(rewriteInPlace(path, "second"));
            QVERIFY(FileIdentity::of(path) != identity); // the fixture makes a new file
        }
        // The identity looked for; for "inode", that of the file before it
        // was rewritten, whose freed inode number another file now has (the
        // same device and inode, not the same file).
        FileIdentity looked = *identity;
        if (change.endsWith("inode")) {
            const QString other = dir.filePath("Other Song.mp3");
            QVERIFY(writeBytes(other, "someone else's"));
            const std::optional<FileIdentity> reused = FileIdentity::of(other);
            QVERIFY(reused);
            looked.device = reused->device;
            looked.inode = reused->inode;
        }
        if (change.contains("rename"))
            QVERIFY(QFile::rename(path, dir.filePath("Night Drive.mp3")));
        if (change.endsWith("reuse"))
            QVERIFY(writeBytes(path, "another song"));
        if (change == "remove")
            QVERIFY(QFile::remove(path));
        if (change == "away")
            QVERIFY(QFile::rename(path, dir.filePath("Elsewhere/Song.mp3")));
        if (change == "folder") {
            // Moved away rather than removed, so the new folder cannot reuse its inode.
            QVERIFY(QFile::rename(path, dir.filePath("Elsewhere/Song.mp3")));
            QVERIFY(QDir().mkdir(path));
        }

        const std::optional<QString> now = looked.find(path);
        if (found.isEmpty())
            QCOMPARE(now, std::nullopt);
        else
            QCOMPARE(now, std::optional<QString>(dir.filePath(found)));
    }

    void nothingAtAnEmptyPath()
    {
        QCOMPARE(FileIdentity::of(QString()), std::nullopt);
        QCOMPARE(FileIdentity {}.find(QString()), std::nullopt);
    }
};

VELORAN_TEST_MAIN(TestFileIdentity)
#include "tst_fileidentity.moc"
