// The service client's pure rules: retry delays, credentials, safe names,
// timed lyrics, the workspace search and writing a file only when absent.
#include "support/TestMain.h"

#include "EngineCheck.h"
#include "support/AsNobody.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QTemporaryDir>

#include <cmath>
#include <limits>

namespace {
using EngineCheck::entries;
// Workspace ids in the search data are 32 or 36 characters long; the "short ids" row shows a short
// id is not taken as a workspace.
const QString id32 = QString(32, 'a');
// Sentinel for "no retry": retryDelay rows expect it when the delay is empty, and value_or maps an
// empty result to it.
constexpr qint64 none = -1;
// Expected header names in the credentials table. A row with an empty header column means no
// credential is set at all.
const QByteArray authorization = "Authorization";
const QByteArray cookie = "Cookie";
} // namespace

class TestEngine : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void retryDelay_data();
    void retryDelay();
    void backoffSaturates();
    void shownSeconds();
    void credentials_data();
    void credentials();
    void providerWinsOverArgument();
    void safeName_data();
    void safeName();
    void safeNameFitsLinuxLimit_data();
    void safeNameFitsLinuxLimit();
    void lrc_data();
    void lrc();
    void workspaceSearch_data();
    void workspaceSearch();
    void writeIfAbsent();
    void writeIfAbsentInLockedFolder();
};

// Sets the domains before any Engine is built. Every host case in the credentials table, and the
// bare service host in providerWinsOverArgument, is written against these three values.
void TestEngine::initTestCase()
{
    qputenv("VELORAN_SERVICE_DOMAIN", "suno.test");
    qputenv("VELORAN_MEDIA_DOMAIN", "media.test");
    qputenv("VELORAN_API_BASE", "https://studio-api.suno.test");
}

// The rows pin three schedules. With no response, or a status from 500 to 599, the delay is 800 ms
// doubled per attempt and capped at 8000 (attempt 3 gives 6400, attempt 4 gives 8000). A 429 with
// no usable Retry-After gives 2000 doubled per attempt and capped at 30000 (attempt 3 gives
// 16000). Any other status gives no retry.
void TestEngine::retryDelay_data()
{
    QTest::addColumn<int>("attempt");
    QTest::addColumn<int>("status"); // 0: no response
    QTest::addColumn<QByteArray>("retryAfter");
    QTest::addColumn<qint64>("expected");

    QTest::newRow("no response a0") << 0 << 0 << QByteArray() << qint64(800);
    QTest::newRow("no response a3") << 3 << 0 << QByteArray() << qint64(6400);
    QTest::newRow("no response a4 capped") << 4 << 0 << QByteArray() << qint64(8000);
    QTest::newRow("no response a64 stays capped") << 64 << 0 << QByteArray() << qint64(8000);
    QTest::newRow("no response a1000") << 1000 << 0 << QByteArray() << qint64(8000);
    QTest::newRow("503 a1") << 1 << 503 << QByteArray() << qint64(1600);
    QTest::newRow("500 a0") << 0 << 500 << QByteArray() << qint64(800);
    QTest::newRow("599 a70") << 70 << 599 << QByteArray() << qint64(8000);
    // Retry-After is whole seconds times 1000 and capped at 60000. A leading plus sign is
    // accepted. Zero, negative, space-led, date-form and empty values all fall back to the 429
    // schedule; for example, "-3" at attempt 1 gives 2000·2 = 4000.
    QTest::newRow("429 retry-after 7") << 0 << 429 << QByteArray("7") << qint64(7000);
    QTest::newRow("429 retry-after 120 capped") << 0 << 429 << QByteArray("120") << qint64(60000);
    QTest::newRow("429 retry-after huge") << 0 << 429 << QByteArray("99999999999999999999999999") << qint64(60000);
    QTest::newRow("429 retry-after +5") << 0 << 429 << QByteArray("+5") << qint64(5000);
    QTest::newRow("429 retry-after 0") << 0 << 429 << QByteArray("0") << qint64(2000);
    QTest::newRow("429 retry-after -3") << 1 << 429 << QByteArray("-3") << qint64(4000);
    QTest::newRow("429 retry-after space") << 0 << 429 << QByteArray(" 5") << qint64(2000);
    QTest::newRow("429 retry-after date") << 2 << 429 << QByteArray("Wed, 21 Oct 2015 07:28:00 GMT") << qint64(8000);
    QTest::newRow("429 retry-after empty") << 0 << 429 << QByteArray("") << qint64(2000);
    QTest::newRow("429 a3") << 3 << 429 << QByteArray() << qint64(16000);
    QTest::newRow("429 a4 capped") << 4 << 429 << QByteArray() << qint64(30000);
    QTest::newRow("429 a64 stays capped") << 64 << 429 << QByteArray() << qint64(30000);
    QTest::newRow("404") << 0 << 404 << QByteArray() << none;
    QTest::newRow("401") << 0 << 401 << QByteArray() << none;
    QTest::newRow("200") << 0 << 200 << QByteArray() << none;
    QTest::newRow("499") << 0 << 499 << QByteArray() << none;
    QTest::newRow("600") << 0 << 600 << QByteArray() << none;
}

void TestEngine::retryDelay()
{
    QFETCH(int, attempt);
    QFETCH(int, status);
    QFETCH(QByteArray, retryAfter);
    QFETCH(qint64, expected);
    // Status 0 in the table stands for "no response" and is passed as an empty optional, not as
    // the number 0.
    const auto delay = Engine::retryDelay(attempt, status == 0 ? std::nullopt : std::optional<int>(status), retryAfter);
    QCOMPARE(delay.value_or(none), expected);
}

// backoff is 800·2^attempt, and negative attempts count as 0. 800·2^53 still fits in qint64, but
// 800·2^54 does not. The checks from 53 upward prove the value saturates instead of wrapping: it
// never drops below the previous attempt, stays positive, and at 64 equals the qint64 maximum.
void TestEngine::backoffSaturates()
{
    QCOMPARE(Engine::backoff(0), qint64(800));
    QCOMPARE(Engine::backoff(1), qint64(1600));
    QCOMPARE(Engine::backoff(2), qint64(3200));
    QCOMPARE(Engine::backoff(-1), qint64(800));
    for (int a : { 53, 54, 62, 63, 64, 100, std::numeric_limits<int>::max() }) {
        QVERIFY2(Engine::backoff(a) >= Engine::backoff(a - 1), qPrintable(QString::number(a)));
        QVERIFY(Engine::backoff(a) > 0);
    }
    QCOMPARE(Engine::backoff(64), std::numeric_limits<qint64>::max());
}

// Milliseconds are turned into shown seconds by truncation with a floor of 1. Both 0 and 1999 show
// as 1, and 3200 shows as 3, not 4.
void TestEngine::shownSeconds()
{
    QCOMPARE(Engine::shownSeconds(800), qint64(1));
    QCOMPARE(Engine::shownSeconds(0), qint64(1));
    QCOMPARE(Engine::shownSeconds(1999), qint64(1));
    QCOMPARE(Engine::shownSeconds(3200), qint64(3));
    QCOMPARE(Engine::shownSeconds(60000), qint64(60));
}

void TestEngine::credentials_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("token");
    QTest::addColumn<QByteArray>("header"); // empty: none
    QTest::addColumn<QByteArray>("value");

    // Base URL on the service API host over https, used by every token-form row so that only the
    // token varies.
    const QString api = "https://studio-api.suno.test/api/feed/v2?page=1";
    // Token forms.
    QTest::newRow("quoted with line feed") << api << "\"tok123\"\n" << authorization << QByteArray("Bearer tok123");
    QTest::newRow("apostrophes and tabs") << api << "\t'tok'\t" << authorization << QByteArray("Bearer tok");
    QTest::newRow("already bearer") << api << "Bearer abc.def" << authorization << QByteArray("Bearer abc.def");
    QTest::newRow("lower-case bearer is a token") << api << "bearer abc" << authorization << QByteArray("Bearer bearer abc");
    // A token of the shown __client= or __session= form goes out as a Cookie header, trimmed,
    // rather than as a bearer token.
    QTest::newRow("client cookie") << api << "__client=abc; x=1" << cookie << QByteArray("__client=abc; x=1");
    QTest::newRow("session cookie") << api << " __session=s1 " << cookie << QByteArray("__session=s1");
    QTest::newRow("only quotes and spaces") << api << " \"' '\" " << QByteArray() << QByteArray();
    QTest::newRow("empty") << api << "" << QByteArray() << QByteArray();
    // A CR, LF or NUL inside the trimmed token makes authorize set nothing. A trailing carriage
    // return is refused too, even though a trailing line feed is trimmed.
    QTest::newRow("header injection") << api << "tok\r\nX-Evil: 1" << QByteArray() << QByteArray();
    QTest::newRow("carriage return at end") << api << "tok\r" << QByteArray() << QByteArray();
    QTest::newRow("NUL inside") << api << QString("to") + QChar(0) + "k" << QByteArray() << QByteArray();
    // Non-ASCII tokens are sent as UTF-8 bytes.
    QTest::newRow("non-ASCII token") << api << QString::fromUtf8("tök") << authorization << QByteArray("Bearer t\xc3\xb6k");
    // Hosts.
    QTest::newRow("web domain itself") << "https://suno.test/x" << "t" << authorization << QByteArray("Bearer t");
    QTest::newRow("web subdomain") << "https://a.b.suno.test/x" << "t" << authorization << QByteArray("Bearer t");
    QTest::newRow("upper-case host") << "https://STUDIO-API.SUNO.TEST/x" << "t" << authorization << QByteArray("Bearer t");
    QTest::newRow("media subdomain") << "https://cdn1.media.test/a.mp3" << "t" << authorization << QByteArray("Bearer t");
    QTest::newRow("media domain itself") << "https://media.test/a.mp3" << "t" << QByteArray() << QByteArray();
    // Matching is by whole labels of the parsed host. A shared suffix, the domain used as a
    // leading label, user info before an "@", an empty host, plain http or another scheme all get
    // nothing.
    QTest::newRow("look-alike host") << "https://evilsuno.test/x" << "t" << QByteArray() << QByteArray();
    QTest::newRow("domain as a label") << "https://suno.test.evil.example/x" << "t" << QByteArray() << QByteArray();
    QTest::newRow("look-alike media") << "https://cdnmedia.test/a.mp3" << "t" << QByteArray() << QByteArray();
    QTest::newRow("foreign host") << "https://example.org/a.mp3" << "t" << QByteArray() << QByteArray();
    QTest::newRow("plain http to the service") << "http://studio-api.suno.test/x" << "t" << QByteArray() << QByteArray();
    QTest::newRow("other scheme") << "ftp://suno.test/x" << "t" << QByteArray() << QByteArray();
    QTest::newRow("no host") << "https:///x" << "t" << QByteArray() << QByteArray();
    QTest::newRow("user info trick") << "https://suno.test@evil.example/x" << "t" << QByteArray() << QByteArray();
}

void TestEngine::credentials()
{
    QFETCH(QString, url);
    QFETCH(QString, token);
    QFETCH(QByteArray, header);
    QFETCH(QByteArray, value);

    Engine engine;
    // A stale Authorization header is planted first so each row can tell whether authorize
    // replaced it or left it alone.
    QNetworkRequest request { QUrl(url) };
    request.setRawHeader("Authorization", "stale");
    engine.authorize(request, token);
    if (header.isEmpty()) {
        QCOMPARE(request.rawHeader("Authorization"), QByteArray("stale")); // left unchanged
        QVERIFY(!request.hasRawHeader("Cookie"));
    } else {
        QCOMPARE(request.rawHeader(header), value);
        // A cookie credential must not clear or overwrite an existing Authorization header.
        if (header == cookie)
            QCOMPARE(request.rawHeader("Authorization"), QByteArray("stale"));
    }
}

// Once tokenProvider is set, its answer is used instead of the argument. An empty answer sets no
// header, even though a non-empty argument was passed.
void TestEngine::providerWinsOverArgument()
{
    Engine engine;
    engine.tokenProvider = [] { return QString(); };
    QNetworkRequest request { QUrl("https://suno.test/x") };
    engine.authorize(request, "argument");
    QVERIFY(!request.hasRawHeader("Authorization"));

    engine.tokenProvider = [] { return QStringLiteral("fresh"); };
    // The same request is reused, so this also shows that a later provider result is applied to a
    // request that earlier got nothing.
    engine.authorize(request, "argument");
    QCOMPARE(request.rawHeader("Authorization"), QByteArray("Bearer fresh"));
}

// The rows show these rules. Refused characters, tab, line feed and \x01 become underscores. DEL,
// C1 controls and direction controls are removed. Leading dots and white space are stripped, and
// trailing dots and spaces too. A name that ends empty is replaced by the fallback, which is
// returned as given.
void TestEngine::safeName_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("fallback");
    QTest::addColumn<QString>("expected");

    QTest::newRow("refused characters") << "AC/DC: Live?" << "f" << "AC_DC_ Live_";
    QTest::newRow("all refused") << "\\%*|\"<>" << "f" << "_______";
    QTest::newRow("controls") << "a\tb\nc\x01" << "f" << "a_b_c_";
    QTest::newRow("leading dots") << "...Intro" << "f" << "Intro";
    QTest::newRow("trailing dots and spaces") << "Outro. . ." << "f" << "Outro";
    QTest::newRow("three question marks") << "???" << "f" << "___";
    QTest::newRow("three spaces") << "   " << "track_3" << "track_3";
    QTest::newRow("three dots") << "..." << "track_3" << "track_3";
    QTest::newRow("dot dot") << ".." << "x" << "x";
    QTest::newRow("empty") << "" << "track_7" << "track_7";
    QTest::newRow("fallback is not cleaned") << "..." << "a/b" << "a/b";
    // Never a leading dot, whatever white space stands before or between the dots.
    QTest::newRow("space before dots") << " ..Hidden" << "f" << "Hidden";
    QTest::newRow("space before a dot") << " .hidden" << "f" << "hidden";
    QTest::newRow("ideographic space before a dot") << QString::fromUtf8("\u3000.Intro") << "f" << "Intro";
    QTest::newRow("dot, space, dot") << ". .x" << "f" << "x";
    QTest::newRow("no-break space before the temporary form")
        << QString::fromUtf8("\u00A0.veloran-0123456789abcdef") << "f" << "veloran-0123456789abcdef";
    QTest::newRow("em space and dots only") << QString::fromUtf8("\u2003. .") << "track_2" << "track_2";
    QTest::newRow("ideographic spaces trimmed") << QString::fromUtf8("\u3000Song\u3000") << "f" << "Song";
    // Names are cut to 120 characters before trailing dots and spaces are stripped. With 118 'a's
    // and " ..bbbb", the cut leaves " .." at the end, which is then removed.
    QTest::newRow("130 characters") << QString(130, 'a') << "f" << QString(120, 'a');
    QTest::newRow("cut then trailing dots removed") << QString(118, 'a') + " ..bbbb" << "f" << QString(118, 'a');
    // 130 e-plus-acute pairs come out as 60 pairs, 120 code units, so the cut keeps each letter
    // with its mark.
    QTest::newRow("combining marks count once")
        << QString::fromUtf8("e\u0301").repeated(130) << "f" << QString::fromUtf8("e\u0301").repeated(60);
    QTest::newRow("slash only") << "/" << "f" << "_";
    // Nothing unseen that changes how the name reads: the override would show
    // "020 - gnp.3pm.mp3" as a name ending in ".mp3".
    QTest::newRow("right-to-left override") << QString::fromUtf8("\u202Egnp.3pm") << "f" << "gnp.3pm";
    // DEL and C1 controls are dropped, not turned into underscores, unlike tab, line feed and
    // \x01.
    QTest::newRow("DEL") << QString("Night\x7F Drive") << "f" << "Night Drive";
    QTest::newRow("C1 controls") << QString::fromUtf8("Song\u0085\u009B") << "f" << "Song";
    QTest::newRow("embeddings and isolates")
        << QString::fromUtf8("\u202AA\u202C\u2066B\u2069\u2068C\u2069") << "f" << "ABC";
    QTest::newRow("override before a dot") << QString::fromUtf8("\u202E.hidden") << "f" << "hidden";
    QTest::newRow("only direction controls") << QString::fromUtf8("\u202E\u202D") << "track_4" << "track_4";
}

void TestEngine::safeName()
{
    QFETCH(QString, text);
    QFETCH(QString, fallback);
    QFETCH(QString, expected);
    QCOMPARE(Engine::safeName(text, fallback), expected);
}

// Each row gives one repeated unit and its UTF-8 size. The emoji family is three 4-byte emoji
// joined by two 3-byte joiners: 12 + 6 = 18.
void TestEngine::safeNameFitsLinuxLimit_data()
{
    QTest::addColumn<QString>("unit");
    QTest::addColumn<int>("unitBytes");
    QTest::newRow("CJK title") << QString::fromUtf8("曲") << 3;
    QTest::newRow("emoji family") << QString::fromUtf8("👨‍👩‍👧") << 18;
    QTest::newRow("4-byte letters") << QString::fromUtf8("𝄞") << 4;
}

// 130 copies of each unit must come back as a whole number of units, at most 180 bytes, valid
// UTF-8, and a prefix of the input.
void TestEngine::safeNameFitsLinuxLimit()
{
    QFETCH(QString, unit);
    QFETCH(int, unitBytes);
    const QString name = Engine::safeName(unit.repeated(130), "f");
    const QByteArray bytes = name.toUtf8();
    QVERIFY(!name.isEmpty());
    QVERIFY2(bytes.size() <= 180, qPrintable(QString::number(bytes.size())));
    QCOMPARE(bytes.size() % unitBytes, 0);                 // whole characters only
    QVERIFY(unit.repeated(130).startsWith(name));
    QCOMPARE(QString::fromUtf8(bytes), name);              // valid UTF-8

    // The longest file the program makes from a stem fits in 255 bytes and can be created.
    QTemporaryDir dir;
    // "9999 - " is 7 bytes and " lyrics.txt.part" is 16, so a 180-byte stem gives at most 203
    // bytes, under the 255-byte name limit. Creating the file proves it on the real file system.
    const QString longest = "9999 - " + name + " lyrics.txt.part";
    QVERIFY(longest.toUtf8().size() <= 255);
    QFile file(dir.filePath(longest));
    QVERIFY2(file.open(QIODevice::WriteOnly), qPrintable(file.errorString()));
}

// The body expectations show three rules. Marker lines in brackets and blank lines are dropped.
// The remaining n lines are placed at duration·k/(n+1) for k from 1 to n, shown in whole seconds.
// With no lyric lines, one "Instrumental / No Lyrics" line is placed at zero.
void TestEngine::lrc_data()
{
    QTest::addColumn<QString>("lyrics");
    QTest::addColumn<double>("duration");
    QTest::addColumn<QString>("body"); // after the three header lines

    QTest::newRow("markers and blank lines skipped")
        << "[Verse]\n\nHello\nWorld" << 90.0 << "[00:30.00]Hello\n[01:00.00]World\n";
    QTest::newRow("only markers") << "[Intro]\n \n[Chorus]\n" << 100.0 << "[00:00.00]Instrumental / No Lyrics\n";
    QTest::newRow("CRLF line ends") << "[Verse]\r\n\r\nHello\r\nWorld\r\n" << 90.0 << "[00:30.00]Hello\n[01:00.00]World\n";
    QTest::newRow("empty") << "" << 100.0 << "[00:00.00]Instrumental / No Lyrics\n";
    // 4 s and two lines give 4/3 and 8/3 seconds, which show as 01.00 and 02.00: the hundredths
    // are truncated, not rounded.
    QTest::newRow("trimmed, truncated") << "  a  \n\tb" << 4.0 << "[00:01.00]a\n[00:02.00]b\n";
    QTest::newRow("open brackets are lyrics") << "[not a marker\nx]" << 30.0 << "[00:10.00][not a marker\n[00:20.00]x]\n";
    // Minutes are not limited to two digits: 12000/2 = 6000 s is shown as 100:00.
    QTest::newRow("minutes beyond 99") << "x" << 12000.0 << "[100:00.00]x\n";
    // With one line, a NaN duration places it at 1:30, a negative one at zero, and an infinite or
    // huge one at 720:00 (a 43200 s midpoint).
    QTest::newRow("not a number") << "x" << std::nan("") << "[01:30.00]x\n";
    QTest::newRow("negative") << "x" << -50.0 << "[00:00.00]x\n";
    QTest::newRow("infinite") << "x" << std::numeric_limits<double>::infinity() << "[720:00.00]x\n";
    QTest::newRow("absurd") << "x" << 1e300 << "[720:00.00]x\n";
}

void TestEngine::lrc()
{
    QFETCH(QString, lyrics);
    QFETCH(double, duration);
    QFETCH(QString, body);
    // Title and artist go into the three header lines; the artist string fills both the ar and the
    // al tags, and the non-ASCII title is kept as it is.
    QCOMPARE(Engine::lrc(QString::fromUtf8("Tïtle"), "Suno AI", lyrics, duration),
             QString::fromUtf8("[ti:Tïtle]\n[ar:Suno AI]\n[al:Suno AI]\n") + body);
}

// The search accepts a top-level array, a single workspace object, or a list under a wrapping
// member up to three levels deep; a fourth level is not reached. If any element of a list is not
// an object, the whole list yields nothing.
void TestEngine::workspaceSearch_data()
{
    QTest::addColumn<QString>("json");
    QTest::addColumn<QStringList>("names");

    const QString ws = QString(R"({"id":"%1","name":"W1"})").arg(id32);
    const QString ws2 = QString(R"({"id":"%1","name":"W2"})").arg(QString(36, 'b'));
    QTest::newRow("array") << "[" + ws + "," + ws2 + "]" << QStringList { "W1", "W2" };
    QTest::newRow("data.projects (depth 2)") << R"({"data":{"projects":[)" + ws + "]}}" << QStringList { "W1" };
    QTest::newRow("depth 3 found") << R"({"data":{"data":{"projects":[)" + ws + "]}}}" << QStringList { "W1" };
    QTest::newRow("depth 4 not found") << R"({"data":{"data":{"data":{"projects":[)" + ws + "]}}}}" << QStringList {};
    QTest::newRow("one object") << ws << QStringList { "W1" };
    // "projects" is empty, so the next non-empty list is used and only W2 is returned; the "items"
    // list is not merged in.
    QTest::newRow("first non-empty member wins") << R"({"projects":[],"data":[)" + ws2 + R"(],"items":[)" + ws + "]}"
                                                 << QStringList { "W2" };
    QTest::newRow("array with a non-object") << "[" + ws + ",5]" << QStringList {};
    QTest::newRow("short ids") << R"({"items":[{"id":"short","name":"x"}]})" << QStringList {};
    // An object with an audio_url counts as a track, so it is not returned even though its id and
    // name qualify.
    QTest::newRow("tracks are not workspaces") << QString(R"([{"id":"%1","name":"n","audio_url":"u"}])").arg(id32) << QStringList {};
}

void TestEngine::workspaceSearch()
{
    QFETCH(QString, json);
    QFETCH(QStringList, names);
    const QJsonDocument doc = QJsonDocument::fromJson(json.toUtf8());
    QVERIFY(!doc.isNull());
    // workspaces takes a QJsonValue, so the parsed array or object is wrapped the same way in both
    // cases.
    const QJsonValue top = doc.isArray() ? QJsonValue(doc.array()) : QJsonValue(doc.object());
    QStringList found;
    for (const Workspace& w : Engine::workspaces(top))
        found << w.name;
    QCOMPARE(found, names);
}

// writeIfAbsent returns no value both when it writes and when it declines. Only a real failure
// gives an error message.
void TestEngine::writeIfAbsent()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QString::fromUtf8("001 - Café lyrics.txt"));
    QCOMPARE(Engine::writeIfAbsent(path, QString::fromUtf8("Title: Café\n")), std::nullopt);
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    // Content is written as UTF-8, so é is the two bytes C3 A9.
    QCOMPARE(file.readAll(), QByteArray("Title: Caf\xc3\xa9\n"));
    file.close();

    // An existing file stays as it was.
    QCOMPARE(Engine::writeIfAbsent(path, "other"), std::nullopt);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), QByteArray("Title: Caf\xc3\xa9\n"));
    file.close();

    // A folder or a dangling link in the way: nothing written, no error.
    QVERIFY(QDir(dir.path()).mkdir("taken.lrc"));
    // A directory at the target path is left as a directory, without an error.
    QCOMPARE(Engine::writeIfAbsent(dir.filePath("taken.lrc"), "x"), std::nullopt);
    QVERIFY(QFileInfo(dir.filePath("taken.lrc")).isDir());
    QVERIFY(QFile::link(dir.filePath("nowhere"), dir.filePath("dangling.lrc")));
    // A dangling symlink counts as present: nothing is written through it, so its target "nowhere"
    // is never created.
    QCOMPARE(Engine::writeIfAbsent(dir.filePath("dangling.lrc"), "x"), std::nullopt);
    QVERIFY(!QFileInfo::exists(dir.filePath("nowhere")));

    // A missing folder: an error, and nothing left behind.
    const auto error = Engine::writeIfAbsent(dir.filePath("missing/a.lrc"), "x");
    QVERIFY(error.has_value());
    QVERIFY(!error->isEmpty());
    // The listing holds exactly the three earlier names, so the failed write into a missing folder
    // left no partial or temporary file in the parent.
    QCOMPARE(entries(dir.path()), (QStringList { QString::fromUtf8("001 - Café lyrics.txt"), "dangling.lrc", "taken.lrc" }));
}

void TestEngine::writeIfAbsentInLockedFolder()
{
    // A read-only folder: an error, nothing left behind. Others may look in,
    // so that a run as root can check it as "nobody".
    QTemporaryDir locked;
    // The folder is readable and searchable by owner and others but writable by no one. Others
    // need read and search access so the check can run as "nobody" when the test runs as root.
    const auto readOnly = QFileDevice::ReadOwner | QFileDevice::ExeOwner | QFileDevice::ReadOther
        | QFileDevice::ExeOther;
    QFile::setPermissions(locked.path(), readOnly);
    {
        AsNobody nobody;
        // If a probe file can still be created, the process ignores folder permissions. The probe
        // is removed and the test is skipped rather than failed.
        if (QFile probe(locked.filePath("probe")); probe.open(QIODevice::WriteOnly)) {
            probe.remove();
            QSKIP("running with rights that ignore folder permissions");
        }
        // The write must fail with an error, and the folder must stay empty afterwards.
        QVERIFY(Engine::writeIfAbsent(locked.filePath("a.lrc"), "x").has_value());
        QVERIFY(entries(locked.path()).isEmpty());
    }
    // Owner write access is restored so the temporary directory can be deleted when it goes out of
    // scope.
    QFile::setPermissions(locked.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

VELORAN_TEST_MAIN(TestEngine)
#include "tst_engine.moc"
