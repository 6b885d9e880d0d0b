// Counting and cutting text by user-perceived characters. A cut inside one
// splits an accent from its letter, a flag into two letters or a family
// emoji into people, and leaves a name that shows as garbage or, cut by
// bytes, an invalid file name.
#include "platform/Graphemes.h"
#include "support/TestMain.h"

namespace {
const QString eAcute = QStringLiteral("e\u0301");                 // e + combining acute: 1
const QString flag = QStringLiteral("\U0001F1E9\U0001F1EA");       // regional D + E: 1
const QString family = QStringLiteral("\U0001F468\u200D\U0001F469\u200D\U0001F467"); // ZWJ sequence: 1
const QString hangul = QStringLiteral("\u1112\u1161\u11AB");      // conjoining jamo 한: 1
} // namespace

class GraphemesTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void countsAndCuts_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("characters");

        QTest::newRow("empty") << QString() << QStringList {};
        QTest::newRow("plain") << "Abc" << QStringList { "A", "b", "c" };
        QTest::newRow("CR LF is one") << "a\r\nb" << QStringList { "a", "\r\n", "b" };
        QTest::newRow("CR alone") << "a\rb" << QStringList { "a", "\r", "b" };
        QTest::newRow("combining accent") << "Caf" + eAcute + "!" << QStringList { "C", "a", "f", eAcute, "!" };
        QTest::newRow("flag") << "x" + flag + flag << QStringList { "x", flag, flag };
        QTest::newRow("family") << family + "s" << QStringList { family, "s" };
        QTest::newRow("hangul jamo") << hangul + hangul << QStringList { hangul, hangul };
        QTest::newRow("latin-1 only") << QString::fromUtf8("ÅÉü") << QStringList { "Å", "É", "ü" };
    }
    void countsAndCuts()
    {
        QFETCH(QString, text);
        QFETCH(QStringList, characters);

        QCOMPARE(Graphemes::split(text), characters);
        QCOMPARE(Graphemes::count(text), characters.size());
        std::vector<qsizetype> ends;
        qsizetype end = 0;
        for (const QString& c : characters)
            ends.push_back(end += c.size());
        QCOMPARE(Graphemes::ends(text), ends);
        for (qsizetype n = 0; n <= characters.size() + 1; ++n)
            QCOMPARE(Graphemes::left(text, n), QStringList(characters.mid(0, n)).join(QString()));
    }

    // The stem cut: a character limit and a UTF-8 byte budget, whichever
    // comes first, never inside a character.
    void leadingKeepsBothLimits_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("characters");
        QTest::addColumn<int>("bytes");
        QTest::addColumn<QString>("expected");

        QTest::newRow("fits") << "abc" << 5 << 10 << "abc";
        QTest::newRow("by characters") << "abcdef" << 3 << 10 << "abc";
        QTest::newRow("by bytes") << "abcdef" << 10 << 4 << "abcd";
        // é as e + U+0301 is 3 bytes: 4 bytes hold "a" and it, 3 only "a".
        QTest::newRow("accent whole") << "a" + eAcute + "b" << 10 << 4 << "a" + eAcute;
        QTest::newRow("accent not split") << "a" + eAcute + "b" << 10 << 3 << "a";
        // A flag is 8 bytes: 7 leave it out entirely.
        QTest::newRow("flag not split") << flag + "z" << 10 << 7 << "";
        QTest::newRow("flag counts once") << flag + "z" << 1 << 100 << flag;
        QTest::newRow("family counts once") << family + family << 1 << 100 << family;
        QTest::newRow("zero characters") << "abc" << 0 << 10 << "";
    }
    void leadingKeepsBothLimits()
    {
        QFETCH(QString, text);
        QFETCH(int, characters);
        QFETCH(int, bytes);
        QFETCH(QString, expected);
        QCOMPARE(Graphemes::leading(text, characters, bytes), expected);
    }
};

VELORAN_TEST_MAIN(GraphemesTest)
#include "tst_graphemes.moc"
