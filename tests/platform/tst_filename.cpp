// The gate every name passes before it becomes a path: hostile names from the
// service, a hand-edited record or a typed field never leave their folder,
// never reach the app's own hidden files and never pass the byte limit.
#include "support/TestMain.h"

#include "platform/FileName.h"

// FileName's gate is checked from a table of names with a reserved byte count and the fault each
// must get; the path built from the same name must exist exactly when there is no fault.
class TestFileName : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void gate_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("reserve");
        QTest::addColumn<int>("fault");
        // Faults are stored as int so QTest's table can hold them, and compared as numbers.
        const int none = int(FileName::Fault::none);
        QTest::newRow("plain") << "001 - Night Drive" << 0 << none;
        QTest::newRow("inner dots") << "Mr. Blue..Sky" << 0 << none;
        QTest::newRow("trailing dot") << "Outro." << 0 << none;
        QTest::newRow("backslash is a letter here") << "a\\b" << 0 << none;
        // The limit is 255 UTF-8 bytes: 255 ASCII letters pass and 256 fail.
        QTest::newRow("255 bytes") << QString(255, 'a') << 0 << none;
        // 曲 takes three bytes in UTF-8, so 85 of them make 255 bytes and pass, while 86 make 258
        // and fail.
        QTest::newRow("CJK at the limit") << QString::fromUtf8("曲").repeated(85) << 0 << none;
        // Reserved bytes count against the limit: 244 + 11 = 255 passes, 245 + 11 = 256 fails.
        QTest::newRow("room for a suffix") << QString(244, 'a') << 11 << none;
        QTest::newRow("empty") << "" << 0 << int(FileName::Fault::empty);
        QTest::newRow("dot") << "." << 0 << int(FileName::Fault::dots);
        QTest::newRow("dot dot") << ".." << 0 << int(FileName::Fault::dots);
        QTest::newRow("climbing") << "../escaped" << 0 << int(FileName::Fault::separator);
        QTest::newRow("absolute") << "/tmp/x" << 0 << int(FileName::Fault::separator);
        QTest::newRow("deeper") << "a/b" << 0 << int(FileName::Fault::separator);
        QTest::newRow("trailing slash") << "a/" << 0 << int(FileName::Fault::separator);
        // A NUL inside the name counts as a separator fault.
        QTest::newRow("NUL") << QString("a") + QChar(0) + "b" << 0 << int(FileName::Fault::separator);
        QTest::newRow("hidden") << ".hidden" << 0 << int(FileName::Fault::hidden);
        QTest::newRow("the app's record") << ".veloran-stems.json" << 0 << int(FileName::Fault::hidden);
        QTest::newRow("the app's temporary") << ".veloran-0123456789abcdef.mp3" << 0 << int(FileName::Fault::hidden);
        // Only "." and ".." are the dots fault; "..." starts with a dot and is therefore hidden.
        QTest::newRow("three dots") << "..." << 0 << int(FileName::Fault::hidden);
        QTest::newRow("256 bytes") << QString(256, 'a') << 0 << int(FileName::Fault::tooLong);
        QTest::newRow("CJK past the limit") << QString::fromUtf8("曲").repeated(86) << 0 << int(FileName::Fault::tooLong);
        QTest::newRow("no room for the suffix") << QString(245, 'a') << 11 << int(FileName::Fault::tooLong);
        QTest::newRow("800 bytes") << QString(800, 'x') << 0 << int(FileName::Fault::tooLong);
    }

    void gate()
    {
        QFETCH(QString, name);
        QFETCH(int, reserve);
        QFETCH(int, fault);
        QCOMPARE(int(FileName::fault(name, reserve)), fault);
        // Both calls get the same reserve, so fault() and inFolder() cannot disagree about the
        // byte limit.
        const std::optional<QString> path = FileName::inFolder(QStringLiteral("/save"), name, reserve);
        if (fault == int(FileName::Fault::none)) {
            // With no fault the path is the folder, one slash and the name, unchanged.
            QCOMPARE(path, std::optional<QString>("/save/" + name));
            // describe gives empty text for no fault and non-empty text for every fault.
            QVERIFY(FileName::describe(FileName::fault(name, reserve)).isEmpty());
        } else {
            QCOMPARE(path, std::nullopt);
            QVERIFY(!FileName::describe(FileName::Fault(fault)).isEmpty());
        }
    }

    // No folder gives no path (never a name in the working folder).
    void noFolderNoPath()
    {
        QCOMPARE(FileName::inFolder(QString(), QStringLiteral("a")), std::nullopt);
        // The root folder joins as "/a", with no doubled slash.
        QCOMPARE(FileName::inFolder(QStringLiteral("/"), QStringLiteral("a")), std::optional<QString>("/a"));
    }
};

VELORAN_TEST_MAIN(TestFileName)
#include "tst_filename.moc"
