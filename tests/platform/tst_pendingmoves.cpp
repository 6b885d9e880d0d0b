// A move in two renames by way of a hidden name, cut short by a crash
// between them: the next start finds it again from its note and finishes it
// (the new name, else the old one, never replacing), or tells where it is.
#include "support/FolderFiles.h"
#include "support/TestMain.h"

#include "platform/NoReplace.h"
#include "platform/PendingMoves.h"
#include "platform/Settings.h"
#include "platform/SystemError.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cerrno>

using namespace FolderFiles;

class TestPendingMoves : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void cleanup() { Settings::remove("pendingMoves"); }

    // What the crash left (`left`: names in the folder, the hidden one
    // holding the user's file) and where the file is after the next start.
    void crashBetweenTheSteps_data()
    {
        QTest::addColumn<QStringList>("left");
        QTest::addColumn<QString>("ends");     // the name the file has after, or "" when it stays hidden
        QTest::addColumn<QStringList>("after"); // the folder after
        QTest::addColumn<bool>("told");
        const QString hidden = ".veloran-0123456789abcdef.rename";
        QTest::newRow("between the steps") << QStringList { hidden } << "Night Drive.mp3"
                                           << QStringList { "Night Drive.mp3" } << false;
        QTest::newRow("the new name taken since") << QStringList { hidden, "Night Drive.mp3" } << "night drive.mp3"
                                                  << QStringList { "Night Drive.mp3", "night drive.mp3" } << false;
        QTest::newRow("both names taken since")
            << QStringList { hidden, "Night Drive.mp3", "night drive.mp3" } << ""
            << QStringList { hidden, "Night Drive.mp3", "night drive.mp3" } << true;
        QTest::newRow("done before the crash") << QStringList { "Night Drive.mp3" } << "Night Drive.mp3"
                                               << QStringList { "Night Drive.mp3" } << false;
    }
    void crashBetweenTheSteps()
    {
        QFETCH(QStringList, left);
        QFETCH(QString, ends);
        QFETCH(QStringList, after);
        QFETCH(bool, told);
        QTemporaryDir dir;
        const QString d = dir.path();
        const QString hidden = d + "/.veloran-0123456789abcdef.rename";
        for (const QString& name : left)
            QVERIFY(writeAll(d + "/" + name, name == QFileInfo(hidden).fileName() || left.size() == 1 ? "the user's song"
                                                                                                    : "another file"));
        PendingMoves::begin(hidden, d + "/Night Drive.mp3", d + "/night drive.mp3");

        const QStringList lines = PendingMoves::recover();

        QCOMPARE(listing(d), after);
        if (told) {
            QCOMPARE(lines, QStringList { hidden + " could not be put back as " + d + "/Night Drive.mp3: "
                                          + SystemError::describe(EEXIST) });
            QCOMPARE(readAll(hidden), QByteArray("the user's song"));
            QCOMPARE(PendingMoves::recover(), lines); // still noted: told again at the next start
        } else {
            QCOMPARE(lines, QStringList());
            QCOMPARE(readAll(d + "/" + ends), QByteArray("the user's song"));
            QVERIFY(!Settings::contains("pendingMoves"));
        }
    }

    // An installed tree set aside while the new one was to take its name:
    // with nothing at the name, the old tree is put back whole.
    void treeSetAsideIsPutBack()
    {
        QTemporaryDir dir;
        const QString installed = dir.filePath("veloran"), aside = dir.filePath(".veloran-old-1234");
        QVERIFY(writeAll(aside + "/bin/veloran", "the old program"));
        QVERIFY(writeAll(dir.filePath(".veloran-new-1234/Veloran-Linux/bin/veloran"), "the new program"));
        PendingMoves::begin(aside, installed, installed);
        QCOMPARE(PendingMoves::recover(), QStringList());
        QCOMPARE(readAll(installed + "/bin/veloran"), QByteArray("the old program"));
        QVERIFY(!QFileInfo::exists(aside));
    }

    // A finished move leaves no note behind, and a note of another move stays.
    void doneForgetsOnlyItsOwnNote()
    {
        const QString one = PendingMoves::begin("/nowhere/a", "/nowhere/b", "/nowhere/c");
        const QString two = PendingMoves::begin("/nowhere/d", "/nowhere/e", "/nowhere/f");
        QCOMPARE(Settings::value("pendingMoves").toStringList().size(), 2);
        PendingMoves::done(one);
        const QStringList kept = Settings::value("pendingMoves").toStringList();
        QCOMPARE(kept.size(), 1);
        QVERIFY(kept.first().startsWith(two));
        PendingMoves::done(two);
        QVERIFY(!Settings::contains("pendingMoves"));
    }
};

VELORAN_TEST_MAIN(TestPendingMoves)
#include "tst_pendingmoves.moc"
