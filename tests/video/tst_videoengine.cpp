// The video shapes' raw values, frame sizes and strict parsing, and the
// visualizer style made from whatever the page answered.
#include "support/TestMain.h"
#include "video/VideoEngine.h"
#include "video/VisualizerStyle.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

using Aspect = VideoEngine::Look::Aspect;

class VideoEngineTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void shapesInOrder()
    {
        const auto& all = Aspect::allCases();
        QCOMPARE(int(all.size()), 3);
        QVERIFY(all[0] == Aspect::portrait);
        QVERIFY(all[1] == Aspect::square);
        QVERIFY(all[2] == Aspect::landscape);
    }

    void rawValuesAndSizes_data()
    {
        QTest::addColumn<int>("aspect");
        QTest::addColumn<QString>("raw");
        QTest::addColumn<QSizeF>("size");
        QTest::newRow("portrait") << int(Aspect::portrait) << "9:16" << QSizeF(1080, 1920);
        QTest::newRow("square") << int(Aspect::square) << "1:1" << QSizeF(1080, 1080);
        QTest::newRow("landscape") << int(Aspect::landscape) << "16:9" << QSizeF(1920, 1080);
    }

    void rawValuesAndSizes()
    {
        QFETCH(int, aspect);
        QFETCH(QString, raw);
        QFETCH(QSizeF, size);
        const Aspect a(static_cast<Aspect::Value>(aspect));
        QCOMPARE(a.rawValue(), raw);
        QCOMPARE(a.size(), size);
        QVERIFY(Aspect::fromRawValue(raw) == a);
    }

    void unknownTextsAreNoShape_data()
    {
        QTest::addColumn<QString>("text");
        QTest::newRow("empty") << "";
        QTest::newRow("spaces") << " 9:16";
        QTest::newRow("other ratio") << "4:3";
        QTest::newRow("name") << "portrait";
        QTest::newRow("reversed") << "16:9 ";
    }

    void unknownTextsAreNoShape()
    {
        QFETCH(QString, text);
        QVERIFY(!Aspect::fromRawValue(text).has_value());
    }

    void styleFromThePagesAnswer_data()
    {
        QTest::addColumn<QString>("json"); // empty: no answer at all
        QTest::addColumn<bool>("made");
        QTest::addColumn<QString>("aspect");
        QTest::addColumn<QString>("artist");
        QTest::newRow("no answer") << "" << false << "" << "";
        QTest::newRow("not an object") << "[1, 2]" << false << "" << "";
        QTest::newRow("a text") << "\"16:9\"" << false << "" << "";
        QTest::newRow("empty object") << "{}" << true << "9:16" << "Suno AI";
        QTest::newRow("all given") << R"({"aspect":"1:1","theme":"ice","wave":"line","background":"blur",)"
                                      R"("branding":"none","artist":"Me"})"
                                   << true << "1:1" << "Me";
        QTest::newRow("wrong types keep defaults") << R"({"aspect":16,"artist":null})" << true << "9:16" << "Suno AI";
    }

    void styleFromThePagesAnswer()
    {
        QFETCH(QString, json);
        QFETCH(bool, made);
        QFETCH(QString, aspect);
        QFETCH(QString, artist);
        std::optional<QJsonValue> answer;
        if (!json.isEmpty()) {
            const QJsonDocument doc = QJsonDocument::fromJson(("[" + json + "]").toUtf8());
            QVERIFY(doc.isArray());
            answer = doc.array().at(0);
        }
        const std::optional<VisualizerStyle> style = VisualizerStyle::fromJson(answer);
        QCOMPARE(style.has_value(), made);
        if (!made)
            return;
        QCOMPARE(style->aspect, aspect);
        QCOMPARE(style->artist, artist);
        if (json.contains("ice")) {
            QCOMPARE(style->theme, QStringLiteral("ice"));
            QCOMPARE(style->wave, QStringLiteral("line"));
            QCOMPARE(style->background, QStringLiteral("blur"));
            QCOMPARE(style->branding, QStringLiteral("none"));
        } else {
            QCOMPARE(style->theme, QStringLiteral("amber"));
            QCOMPARE(style->wave, QStringLiteral("bars"));
            QCOMPARE(style->background, QStringLiteral("none"));
            QCOMPARE(style->branding, QStringLiteral("logo"));
        }
    }
};

VELORAN_TEST_MAIN(VideoEngineTest)
#include "tst_videoengine.moc"
