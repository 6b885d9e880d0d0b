// Whether files can be saved in a folder, asked without making anything: a
// folder this user may write into, or a missing one whose nearest existing
// part is; never a file, a path through a file or a link that leads nowhere.
#include "support/TestMain.h"

#include "app/SaveFolder.h"
#include "support/AsNobody.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QTemporaryDir>

#include <optional>

namespace {

// Every path under `root`, hidden ones and links included.
QStringList everything(const QString& root)
{
    QStringList paths;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext())
        paths << it.next();
    paths.sort();
    return paths;
}

} // namespace

class TestSaveFolder : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void canSaveInOnlyLooks_data()
    {
        QTest::addColumn<QString>("folder"); // under the test's root; "" is the empty path
        QTest::addColumn<bool>("asNobody");  // asked as a user without rights to "locked"
        QTest::addColumn<bool>("can");
        QTest::newRow("an existing folder") << "open" << false << true;
        QTest::newRow("a missing folder") << "open/New" << false << true;
        QTest::newRow("missing two levels deep") << "open/New/Deeper" << false << true;
        QTest::newRow("a link to a folder") << "toOpen/New" << false << true;
        QTest::newRow("the empty path") << "" << false << false;
        QTest::newRow("a file") << "file" << false << false;
        QTest::newRow("below a file") << "file/New" << false << false;
        QTest::newRow("through a link to nowhere") << "dangling/New" << false << false;
        QTest::newRow("a folder without write rights") << "locked" << true << false;
        QTest::newRow("missing in a folder without write rights") << "locked/New" << true << false;
        QTest::newRow("missing in a folder open to all") << "open/New" << true << true;
    }

    void canSaveInOnlyLooks()
    {
        QFETCH(QString, folder);
        QFETCH(bool, asNobody);
        QFETCH(bool, can);
        QTemporaryDir root;
        QVERIFY(root.isValid());
        const QDir dir(root.path());
        QVERIFY(dir.mkdir("open") && dir.mkdir("locked"));
        QFile file(dir.filePath("file"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        QVERIFY(QFile::link(dir.filePath("open"), dir.filePath("toOpen")));
        QVERIFY(QFile::link(dir.filePath("nowhere"), dir.filePath("dangling")));
        // Others may enter the root; "open" is open to all, "locked" only to
        // be read and entered.
        const auto enter = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner | QFileDevice::ReadGroup
            | QFileDevice::ExeGroup | QFileDevice::ReadOther | QFileDevice::ExeOther;
        QVERIFY(QFile::setPermissions(root.path(), enter));
        QVERIFY(QFile::setPermissions(dir.filePath("open"), enter | QFileDevice::WriteGroup | QFileDevice::WriteOther));
        QVERIFY(QFile::setPermissions(dir.filePath("locked"), QFileDevice::ReadOwner | QFileDevice::ExeOwner
                                          | QFileDevice::ReadGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther
                                          | QFileDevice::ExeOther));
        const QStringList before = everything(root.path());

        bool answer = false;
        {
            std::optional<AsNobody> nobody;
            if (asNobody)
                nobody.emplace();
            answer = SaveFolder::canSaveIn(folder.isEmpty() ? QString() : dir.filePath(folder));
        }
        QCOMPARE(answer, can);
        QCOMPARE(everything(root.path()), before); // nothing was made
        QVERIFY(QFile::setPermissions(dir.filePath("locked"), enter | QFileDevice::WriteOwner));
    }
};

VELORAN_TEST_MAIN(TestSaveFolder)
#include "tst_savefolder.moc"
