// The visualizer look as a value: what the page function's answer makes of
// it, the strict stored form, the remembered style and its fallback to the
// stored video shape, and the one-line summary of the run log.
#include "platform/Settings.h"
#include "support/TestMain.h"
#include "video/StoredAspect.h"
#include "video/VisualizerStyle.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

// Exercises VisualizerStyle, a set of six strings that describe the visualizer look, through each
// way it is produced or read back. The tests cover the lenient reading of the page's JSON answer
// (fromJson), the strict stored JSON form (encoded and decoded), and the remembered style kept
// under the "visualizerStyle" setting. When no whole style is stored, remembered falls back to the
// "outputVideoAspect" shape. The tests also check StoredAspect, the log summary and member-wise
// equality. The helpers styleOf and describe convert between a style and its six members in the
// fixed order aspect, theme, wave, background, branding, artist. init clears both settings keys so
// that every row starts with nothing stored.
Q_DECLARE_METATYPE(VisualizerStyle)

namespace {

// QStringList::value returns an empty string past the end, so a list shorter than six sets the
// remaining members to empty text, not to their defaults.
VisualizerStyle styleOf(const QStringList& six)
{
    VisualizerStyle s;
    s.aspect = six.value(0);
    s.theme = six.value(1);
    s.wave = six.value(2);
    s.background = six.value(3);
    s.branding = six.value(4);
    s.artist = six.value(5);
    return s;
}

// Always yields five '|' separators, so even an all-empty style describes as "|||||". It is never
// an empty string, which lets an empty expectation mean "no style".
QString describe(const VisualizerStyle& s)
{
    return QStringList { s.aspect, s.theme, s.wave, s.background, s.branding, s.artist }.join(QLatin1Char('|'));
}

// The expected result of remembered when the stored style is unusable: every default kept, with
// only the aspect taken from the stored shape.
VisualizerStyle defaultsWithAspect(const QString& aspect)
{
    VisualizerStyle s;
    s.aspect = aspect;
    return s;
}

} // namespace

class VisualizerStyleTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // QTest runs init before every data row as well as every function, so values written by one
    // row cannot leak into the next.
    void init()
    {
        Settings::remove(QStringLiteral("visualizerStyle"));
        Settings::remove(QStringLiteral("outputVideoAspect"));
    }

    // These defaults are the baseline that the fromJson, fallback and equality tests measure
    // against.
    void defaults()
    {
        const VisualizerStyle s;
        QCOMPARE(describe(s), QStringLiteral("9:16|amber|bars|none|logo|Suno AI"));
    }

    // Only a JSON object yields a style. Inside it, a member replaces its default only when it is
    // a string, and other members keep their defaults.
    void fromThePageAnswer_data()
    {
        QTest::addColumn<QJsonValue>("answer");
        QTest::addColumn<bool>("some");
        QTest::addColumn<QString>("expected");
        const QString defaults = QStringLiteral("9:16|amber|bars|none|logo|Suno AI");
        QTest::newRow("empty object") << QJsonValue(QJsonObject()) << true << defaults;
        // "aspect":1 is a number, so aspect stays "9:16", while the string members theme and
        // artist are taken.
        QTest::newRow("number aspect kept at default")
            << QJsonValue(QJsonObject { { "aspect", 1 }, { "theme", "neon" }, { "artist", "Me" } }) << true
            << QStringLiteral("9:16|neon|bars|none|logo|Me");
        // A null wave and a list branding are both ignored, and only the string background "blur"
        // lands.
        QTest::newRow("null and list members")
            << QJsonValue(QJsonObject { { "wave", QJsonValue::Null }, { "branding", QJsonArray { "x" } },
                                        { "background", "blur" } })
            << true << QStringLiteral("9:16|amber|bars|blur|logo|Suno AI");
        // An empty string is still a string, so aspect and artist become empty instead of keeping
        // their defaults.
        QTest::newRow("empty texts are texts")
            << QJsonValue(QJsonObject { { "aspect", "" }, { "artist", "" } }) << true
            << QStringLiteral("|amber|bars|none|logo|");
        QTest::newRow("list") << QJsonValue(QJsonArray { "9:16" }) << false << QString();
        QTest::newRow("number") << QJsonValue(3) << false << QString();
        // The text "{}" is a JSON string, not an object; it is not parsed again, so it gives no
        // style.
        QTest::newRow("text") << QJsonValue(QStringLiteral("{}")) << false << QString();
        QTest::newRow("null") << QJsonValue(QJsonValue::Null) << false << QString();
    }

    void fromThePageAnswer()
    {
        QFETCH(QJsonValue, answer);
        QFETCH(bool, some);
        QFETCH(QString, expected);
        const auto style = VisualizerStyle::fromJson(answer);
        QCOMPARE(style.has_value(), some);
        if (some)
            QCOMPARE(describe(*style), expected);
    }

    // fromJson takes an optional answer, and a missing answer gives no style at all, not a default
    // one.
    void noAnswerIsNoStyle() { QVERIFY(!VisualizerStyle::fromJson(std::nullopt)); }

    // The artist includes non-ASCII letters, quotes and a comma, to show they survive JSON
    // escaping unchanged.
    void storedFormHasAllSixMembersAsStrings()
    {
        const VisualizerStyle s = styleOf({ "1:1", "ice", "", "blur", "none", "Ünïcode \"quoted\", band" });
        const QJsonDocument doc = QJsonDocument::fromJson(s.encoded());
        QVERIFY(doc.isObject());
        const QJsonObject o = doc.object();
        QCOMPARE(o.size(), 6);
        QCOMPARE(o.value("aspect").toString(), QStringLiteral("1:1"));
        QCOMPARE(o.value("theme").toString(), QStringLiteral("ice"));
        // An empty wave must still be written as a string member, not dropped, or the strict
        // decoder would reject the stored form.
        QVERIFY(o.value("wave").isString());
        QCOMPARE(o.value("wave").toString(), QString());
        QCOMPARE(o.value("background").toString(), QStringLiteral("blur"));
        QCOMPARE(o.value("branding").toString(), QStringLiteral("none"));
        QCOMPARE(o.value("artist").toString(), QStringLiteral("Ünïcode \"quoted\", band"));
    }

    // Unlike fromJson, decoded needs all six members and needs each to be a string; any gap
    // rejects the whole text. Member order and extra members do not matter.
    void decodingIsStrict_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QString>("expected"); // empty: no style
        // Written with the members in reverse order on purpose.
        const QByteArray full = R"({"artist":"A","branding":"b","background":"c","wave":"w","theme":"t","aspect":"16:9"})";
        QTest::newRow("any order") << full << QStringLiteral("16:9|t|w|c|b|A");
        QTest::newRow("other members ignored")
            << QByteArray(R"({"aspect":"1:1","theme":"t","wave":"w","background":"c","branding":"b","artist":"A","fps":60})")
            << QStringLiteral("1:1|t|w|c|b|A");
        QTest::newRow("artist missing")
            << QByteArray(R"({"aspect":"1:1","theme":"t","wave":"w","background":"c","branding":"b"})") << QString();
        QTest::newRow("wave a number")
            << QByteArray(R"({"aspect":"1:1","theme":"t","wave":3,"background":"c","branding":"b","artist":"A"})")
            << QString();
        QTest::newRow("aspect null")
            << QByteArray(R"({"aspect":null,"theme":"t","wave":"w","background":"c","branding":"b","artist":"A"})")
            << QString();
        QTest::newRow("a list") << QByteArray(R"(["1:1","t","w","c","b","A"])") << QString();
        QTest::newRow("not JSON") << QByteArray("aspect=1:1") << QString();
        // Dropping the last byte removes the closing brace, so parsing fails and no style results.
        QTest::newRow("cut short") << full.left(full.size() - 1) << QString();
        QTest::newRow("empty") << QByteArray() << QString();
    }

    void decodingIsStrict()
    {
        QFETCH(QByteArray, text);
        QFETCH(QString, expected);
        const auto style = VisualizerStyle::decoded(text);
        // An empty expectation means nullopt. This is unambiguous because describe is never empty.
        QCOMPARE(style.has_value(), !expected.isEmpty());
        if (style)
            QCOMPARE(describe(*style), expected);
    }

    // Rows include empty members, unknown words and characters that a naive text format would
    // split on, to show storage keeps them verbatim.
    void rememberedRoundTrips_data()
    {
        QTest::addColumn<QStringList>("six");
        QTest::newRow("defaults") << QStringList { "9:16", "amber", "bars", "none", "logo", "Suno AI" };
        QTest::newRow("words the page does not know")
            << QStringList { "21:9", "ultraviolet", "spiral", "video-loop", "watermark-xl", "DJ ☂" };
        QTest::newRow("empty texts") << QStringList { "", "", "", "", "", "" };
        QTest::newRow("quotes, commas, equals, line breaks")
            << QStringList { "1:1", "a,b", "\"w\"", "x=y", "[z]", "line\nbreak;\\" };
        QTest::newRow("right-to-left") << QStringList { "16:9", "amber", "bars", "none", "logo", "فرقة الليل" };
    }

    void rememberedRoundTrips()
    {
        QFETCH(QStringList, six);
        const VisualizerStyle s = styleOf(six);
        VisualizerStyle::setRemembered(s);
        // Flushes the setting so the read below goes through what was actually stored.
        Settings::sync();
        QCOMPARE(describe(VisualizerStyle::remembered()), describe(s));
        QVERIFY(VisualizerStyle::remembered() == s);
        // What is stored is the JSON form itself.
        const auto stored = VisualizerStyle::decoded(Settings::string(QStringLiteral("visualizerStyle")).toUtf8());
        QVERIFY(stored.has_value());
        QVERIFY(*stored == s);
    }

    // Extra member "x" and shuffled order are accepted, matching decoded.
    void aStyleWrittenByHandIsRead()
    {
        Settings::setValue(QStringLiteral("visualizerStyle"),
                           QStringLiteral(R"({"wave":"w","aspect":"16:9","artist":"A","theme":"t","branding":"b","background":"c","x":1})"));
        QCOMPARE(describe(VisualizerStyle::remembered()), QStringLiteral("16:9|t|w|c|b|A"));
    }

    // If the stored style is absent or does not decode, remembered uses defaults with the stored
    // shape's aspect. Only 16:9, 1:1 and 9:16 are taken, so 4:3 or no shape gives 9:16.
    void withoutAWholeStoredStyleTheStoredShapeDecides_data()
    {
        QTest::addColumn<QVariant>("stored");      // invalid: nothing stored
        QTest::addColumn<QVariant>("storedShape"); // invalid: no shape stored
        QTest::addColumn<QString>("aspect");
        const QString lacksArtist = R"({"aspect":"1:1","theme":"t","wave":"w","background":"c","branding":"b"})";
        const QVariant none;
        QTest::newRow("nothing, shape 16:9") << none << QVariant("16:9") << QStringLiteral("16:9");
        QTest::newRow("nothing, shape 1:1") << none << QVariant("1:1") << QStringLiteral("1:1");
        QTest::newRow("nothing, shape 4:3") << none << QVariant("4:3") << QStringLiteral("9:16");
        QTest::newRow("nothing, no shape") << none << none << QStringLiteral("9:16");
        QTest::newRow("lacks artist, shape 16:9") << QVariant(lacksArtist) << QVariant("16:9") << QStringLiteral("16:9");
        QTest::newRow("lacks artist, no shape") << QVariant(lacksArtist) << none << QStringLiteral("9:16");
        QTest::newRow("not JSON, shape 16:9") << QVariant("not json") << QVariant("16:9") << QStringLiteral("16:9");
        // The integer 7 is not a JSON object, so it decodes to nothing and the shape "1:1" decides
        // the aspect.
        QTest::newRow("a number, shape 1:1") << QVariant(7) << QVariant("1:1") << QStringLiteral("1:1");
    }

    void withoutAWholeStoredStyleTheStoredShapeDecides()
    {
        QFETCH(QVariant, stored);
        QFETCH(QVariant, storedShape);
        QFETCH(QString, aspect);
        if (stored.isValid())
            Settings::setValue(QStringLiteral("visualizerStyle"), stored);
        if (storedShape.isValid())
            Settings::setValue(QStringLiteral("outputVideoAspect"), storedShape);
        QVERIFY(VisualizerStyle::remembered() == defaultsWithAspect(aspect));
        // Reading never writes: a damaged value stays until the next write.
        QCOMPARE(Settings::contains(QStringLiteral("visualizerStyle")), stored.isValid());
        // The damaged or partial value must remain byte-for-byte as it was written.
        if (stored.isValid())
            QCOMPARE(Settings::value(QStringLiteral("visualizerStyle")).toString(), stored.toString());
    }

    // A raw shape is accepted only on an exact match; " 16:9" with a leading space is not trimmed
    // and reads as 9:16.
    void theStoredShape_data()
    {
        QTest::addColumn<QVariant>("stored");
        QTest::addColumn<QString>("raw");
        QTest::newRow("16:9") << QVariant("16:9") << QStringLiteral("16:9");
        QTest::newRow("1:1") << QVariant("1:1") << QStringLiteral("1:1");
        QTest::newRow("9:16") << QVariant("9:16") << QStringLiteral("9:16");
        QTest::newRow("4:3") << QVariant("4:3") << QStringLiteral("9:16");
        QTest::newRow("padded") << QVariant(" 16:9") << QStringLiteral("9:16");
        QTest::newRow("absent") << QVariant() << QStringLiteral("9:16");
    }

    void theStoredShape()
    {
        QFETCH(QVariant, stored);
        QFETCH(QString, raw);
        if (stored.isValid())
            Settings::setValue(QStringLiteral("outputVideoAspect"), stored);
        QCOMPARE(StoredAspect::read().rawValue(), raw);
        // Writing landscape replaces whatever the row stored with "16:9", and the next read
        // reports exactly that.
        StoredAspect::write(VideoEngine::Look::Aspect::landscape);
        QCOMPARE(Settings::string(QStringLiteral("outputVideoAspect")), QStringLiteral("16:9"));
        QCOMPARE(StoredAspect::read().rawValue(), QStringLiteral("16:9"));
    }

    // The summary joins aspect, theme, wave and background with " · "; branding and artist never
    // appear. An empty wave leaves two spaces between dots.
    void summary_data()
    {
        QTest::addColumn<QStringList>("six");
        QTest::addColumn<QString>("summary");
        QTest::newRow("defaults") << QStringList { "9:16", "amber", "bars", "none", "logo", "Suno AI" }
                                  << QString::fromUtf8("9:16 · amber · bars · none");
        QTest::newRow("empty wave") << QStringList { "9:16", "amber", "", "none", "logo", "Suno AI" }
                                    << QString::fromUtf8("9:16 · amber ·  · none");
        QTest::newRow("branding and artist left out") << QStringList { "1:1", "ice", "mirror", "blur", "x", "y" }
                                                      << QString::fromUtf8("1:1 · ice · mirror · blur");
    }

    void summary()
    {
        QFETCH(QStringList, six);
        QFETCH(QString, summary);
        QCOMPARE(styleOf(six).summary(), summary);
        // Confirms each expectation has exactly three middle dots, so all four members are always
        // present, even when empty.
        QCOMPARE(summary.count(QChar(0x00B7)), 3);
    }

    // Appending a space to one member at a time must break equality for each of the six. The
    // failure message names the member's index.
    void equalityIsFieldByField()
    {
        const VisualizerStyle base;
        QVERIFY(base == VisualizerStyle());
        for (int i = 0; i < 6; ++i) {
            QStringList six { base.aspect, base.theme, base.wave, base.background, base.branding, base.artist };
            six[i] += QLatin1Char(' ');
            QVERIFY2(!(styleOf(six) == base), qPrintable(QString::number(i)));
        }
    }
};

VELORAN_TEST_MAIN(VisualizerStyleTest)
#include "tst_visualizerstyle.moc"
