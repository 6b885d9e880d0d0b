// Session, track references and the service records built from JSON.
#include "support/TestMain.h"

#include "platform/Settings.h"
#include "service/Records.h"
#include "service/Session.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <atomic>
#include <thread>

namespace {
const QString id32 = QString(32, 'a');
const QString id36 = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
}

// Qt Test cases for the clip, workspace and asset records parsed from service JSON, and for
// Session's destination folder, signals, selection tracking and token access; for each case with a
// _data slot, the runner calls it once per row.
class TestRecords : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void clipFromFeedItem_data();
    void clipFromFeedItem();
    void clipFromLyricsFile();
    void workspaceFromJson_data();
    void workspaceFromJson();
    void workspaceIDFromURL_data();
    void workspaceIDFromURL();
    void assetRawValues();
    void wrongShapesNeverCrash();

    // These cases all use the single Session::shared() instance and the persistent Settings, so a
    // value one case sets can still be present when the next one starts.
    void destinationRestore();
    void destinationFromAHandEditedFile_data();
    void destinationFromAHandEditedFile();
    void noticesOnEveryAssignment();
    void trackRefAndSafeSubscript();
    void selectionFollowsItsFiles_data();
    void selectionFollowsItsFiles();
    void tokenIsSafeToReadFromWorkers();
};

// The rows fix when a clip is built: a non-empty string id is required, and each other field falls
// back to a default (title "Untitled", duration 180 seconds) when it is absent or of the wrong
// type.
void TestRecords::clipFromFeedItem_data()
{
    QTest::addColumn<QString>("json");
    QTest::addColumn<bool>("isClip");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("audio");   // "<none>" when absent
    QTest::addColumn<QString>("image");   // "<none>" when absent
    QTest::addColumn<QString>("lyrics");
    QTest::addColumn<QString>("tags");
    QTest::addColumn<double>("duration");

    // When both are strings, image_large_url is used instead of image_url, and prompt, tags and
    // duration are read from the nested metadata object.
    QTest::newRow("full") << R"({"id":"c1","title":"Song","audio_url":"https://x/a.mp3","image_url":"s","image_large_url":"L",
        "metadata":{"prompt":"la la","tags":"pop","duration":123.5}})"
                          << true << "Song" << "https://x/a.mp3" << "L" << "la la" << "pop" << 123.5;
    QTest::newRow("only id") << R"({"id":"c1"})" << true << "Untitled" << "<none>" << "<none>" << "" << "" << 180.0;
    // Each of these rows lacks a usable id (absent, empty, a number or null), so no clip is built
    // and the remaining columns are never read.
    QTest::newRow("id missing") << R"({"title":"x"})" << false << "" << "" << "" << "" << "" << 0.0;
    QTest::newRow("id empty") << R"({"id":""})" << false << "" << "" << "" << "" << "" << 0.0;
    QTest::newRow("id number") << R"({"id":12})" << false << "" << "" << "" << "" << "" << 0.0;
    QTest::newRow("id null") << R"({"id":null})" << false << "" << "" << "" << "" << "" << 0.0;
    // An empty image_large_url string still counts as present, so image_url is not consulted and
    // the image is the empty string.
    QTest::newRow("empty large image does not fall back") << R"({"id":"c","image_large_url":"","image_url":"small"})"
                                                          << true << "Untitled" << "<none>" << "" << "" << "" << 180.0;
    // A non-string image_large_url is treated as absent, so image_url supplies the image.
    QTest::newRow("large image of wrong type falls back") << R"({"id":"c","image_large_url":5,"image_url":"small"})"
                                                          << true << "Untitled" << "<none>" << "small" << "" << "" << 180.0;
    // An empty audio_url is kept as a present, empty URL, unlike an empty title, which falls to
    // "Untitled".
    QTest::newRow("empty audio counts") << R"({"id":"c","audio_url":""})" << true << "Untitled" << "" << "<none>" << "" << "" << 180.0;
    // A top-level prompt is the lyrics fallback, but tags and duration are read only from
    // metadata, so these top-level ones give "" and 180.
    QTest::newRow("top-level prompt, top-level tags and duration ignored")
        << R"({"id":"c","prompt":"top","tags":"t","duration":99})" << true << "Untitled" << "<none>" << "<none>" << "top" << "" << 180.0;
    QTest::newRow("metadata prompt wins") << R"({"id":"c","prompt":"top","metadata":{"prompt":"meta"}})"
                                          << true << "Untitled" << "<none>" << "<none>" << "meta" << "" << 180.0;
    // An integer duration is accepted as a double; a numeric string is not, and the default of 180
    // applies.
    QTest::newRow("integer duration") << R"({"id":"c","metadata":{"duration":200}})" << true << "Untitled" << "<none>" << "<none>" << "" << "" << 200.0;
    QTest::newRow("string duration") << R"({"id":"c","metadata":{"duration":"200"}})" << true << "Untitled" << "<none>" << "<none>" << "" << "" << 180.0;
    // When metadata is not an object, the top-level prompt is still used for the lyrics.
    QTest::newRow("metadata not an object") << R"({"id":"c","prompt":"p","metadata":"oops"})" << true << "Untitled" << "<none>" << "<none>" << "p" << "" << 180.0;
    QTest::newRow("fields of wrong type") << R"({"id":"c","title":7,"audio_url":[],"image_url":{},"metadata":{"prompt":1,"tags":false}})"
                                          << true << "Untitled" << "<none>" << "<none>" << "" << "" << 180.0;
    QTest::newRow("empty title") << R"({"id":"c","title":""})" << true << "Untitled" << "<none>" << "<none>" << "" << "" << 180.0;
    // The title is tested for emptiness without trimming, so a title of three spaces is kept
    // exactly.
    QTest::newRow("spaces title kept") << R"({"id":"c","title":"   "})" << true << "   " << "<none>" << "<none>" << "" << "" << 180.0;
}

void TestRecords::clipFromFeedItem()
{
    QFETCH(QString, json);
    QFETCH(bool, isClip);
    const auto clip = Clip::fromJson(QJsonDocument::fromJson(json.toUtf8()).object());
    QCOMPARE(clip.has_value(), isClip);
    // Rows without a clip carry placeholder values in the other columns, so those columns are not
    // fetched.
    if (!isClip)
        return;
    QFETCH(QString, title);
    QFETCH(QString, audio);
    QFETCH(QString, image);
    QFETCH(QString, lyrics);
    QFETCH(QString, tags);
    QFETCH(double, duration);
    QCOMPARE(clip->title, title);
    QCOMPARE(clip->audioURL.value_or("<none>"), audio);
    QCOMPARE(clip->imageURL.value_or("<none>"), image);
    QCOMPARE(clip->lyrics, lyrics);
    QCOMPARE(clip->tags, tags);
    QCOMPARE(clip->durationSeconds, duration);
}

// A clip made from a local lyrics file has its id built by prefixing "local:" to the file's base
// name, keeps the title and lyrics it is given, and has no audio URL.
void TestRecords::clipFromLyricsFile()
{
    const Clip c = Clip::fromLyricsFile("003 - Night", "Night", "words");
    QCOMPARE(c.id, QString("local:003 - Night"));
    QCOMPARE(c.title, QString("Night"));
    QCOMPARE(c.lyrics, QString("words"));
    QVERIFY(!c.audioURL);
}

// A workspace needs a string id of at least 32 characters and a non-empty string name. An empty or
// non-string name is skipped; display_name is preferred to title, and project_name is tried last.
void TestRecords::workspaceFromJson_data()
{
    QTest::addColumn<QString>("json");
    QTest::addColumn<QString>("name"); // empty = no workspace
    QTest::newRow("plain") << QString(R"({"id":"%1","name":"Album"})").arg(id32) << "Album";
    // One character short of id32 is rejected, so 32 is the shortest id length these rows accept.
    QTest::newRow("31-character id") << QString(R"({"id":"%1","name":"Album"})").arg(QString(31, 'a')) << "";
    // A numeric id, however long, is not a string and is rejected.
    QTest::newRow("numeric id") << R"({"id":12345678901234567890123456789012345,"name":"A"})" << "";
    QTest::newRow("empty name falls to title") << QString(R"({"id":"%1","name":"","title":"T"})").arg(id36) << "T";
    QTest::newRow("display_name before title") << QString(R"({"id":"%1","title":"T","display_name":"D"})").arg(id36) << "D";
    QTest::newRow("project_name last") << QString(R"({"id":"%1","project_name":"P"})").arg(id36) << "P";
    QTest::newRow("only empty name") << QString(R"({"id":"%1","name":""})").arg(id36) << "";
    QTest::newRow("name of wrong type") << QString(R"({"id":"%1","name":5})").arg(id36) << "";
    // An audio_url or clip key, even with a null value, marks the object as a track and not a
    // workspace.
    QTest::newRow("audio_url null is a track") << QString(R"({"id":"%1","name":"A","audio_url":null})").arg(id36) << "";
    QTest::newRow("clip key is a track") << QString(R"({"id":"%1","name":"A","clip":null})").arg(id36) << "";
}

void TestRecords::workspaceFromJson()
{
    QFETCH(QString, json);
    QFETCH(QString, name);
    const auto ws = Workspace::fromJson(QJsonDocument::fromJson(json.toUtf8()).object());
    // The expected name being non-empty stands for whether a workspace is expected, so the name is
    // compared only when one was built.
    QCOMPARE(ws.has_value(), !name.isEmpty());
    if (ws)
        QCOMPARE(ws->name, name);
}

// An id is taken only from URLs on the service's host or a subdomain of it: from the path segment
// after a workspaces/projects/project marker, or from a project_id/workspace_id/projectId query
// value. A candidate shorter than 32 characters is skipped, and the search moves on.
void TestRecords::workspaceIDFromURL_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("expected"); // empty = none
    QTest::newRow("no url") << "" << "";
    QTest::newRow("no host") << "file:///projects/" + id36 << "";
    QTest::newRow("other site") << "https://example.com/projects/" + id36 << "";
    QTest::newRow("path marker") << "https://suno.com/workspaces/" + id36 << id36;
    // "short" after the first marker is too short, so the id after the later "projects" marker is
    // used.
    QTest::newRow("short then later marker") << "https://suno.com/workspaces/short/projects/" + id36 << id36;
    // A marker that is the last segment has nothing after it, so no id is found.
    QTest::newRow("marker is last") << "https://suno.com/foo/project" << "";
    QTest::newRow("marker letter case counts") << "https://suno.com/Projects/" + id36 << "";
    QTest::newRow("subdomain host") << "https://app.suno.com/project/" + id36 + "/edit" << id36;
    QTest::newRow("query: short project_id, long workspace_id")
        << "https://suno.com/create?project_id=short&workspace_id=" + id32 << id32;
    // Only the first value of a repeated query name is read; here it is "x", too short, so the
    // long second value is never used.
    QTest::newRow("query: only the first of a name") << "https://suno.com/create?projectId=x&projectId=" + id32 << "";
    QTest::newRow("query: nothing long") << "https://suno.com/create?project_id=abc" << "";
}

// An empty url cell is passed as nullopt to test the no-URL path; an absent result is compared as
// an empty string.
void TestRecords::workspaceIDFromURL()
{
    QFETCH(QString, url);
    QFETCH(QString, expected);
    const std::optional<QUrl> in = url.isEmpty() ? std::nullopt : std::optional<QUrl>(QUrl(url));
    QCOMPARE(workspaceID(in).value_or(QString()), expected);
}

// Each of the four assets round-trips through rawValue and fromRawValue; the lookup is
// case-sensitive ("Audio" fails), and an empty string matches no asset.
void TestRecords::assetRawValues()
{
    QCOMPARE(AssetInfo::allCases().size(), 4);
    for (Asset a : AssetInfo::allCases())
        QCOMPARE(AssetInfo::fromRawValue(AssetInfo::rawValue(a)), std::optional<Asset>(a));
    QCOMPARE(AssetInfo::rawValue(Asset::lrc), QString("lrc"));
    QVERIFY(!AssetInfo::fromRawValue("Audio"));
    QVERIFY(!AssetInfo::fromRawValue(""));
}

void TestRecords::wrongShapesNeverCrash()
{
    // Whatever shape the service answers in, building records never fails hard.
    const QList<QByteArray> shapes { "[]", "null", "{}", "{\"id\":{}}", "{\"metadata\":[1,2]}", "{\"id\":\"x\",\"metadata\":null}",
                                     "{\"id\":[\"a\"],\"name\":[\"b\"]}", "not json" };
    int clips = 0;
    for (const QByteArray& s : shapes) {
        // Arrays, null and unparsable text all give an empty QJsonObject here, so both parsers
        // also see {} for those shapes.
        const QJsonObject o = QJsonDocument::fromJson(s).object();
        clips += Clip::fromJson(o).has_value();
        // None of these shapes has both a long enough string id and a name, so no shape yields a
        // workspace.
        QVERIFY(!Workspace::fromJson(o));
    }
    QCOMPARE(clips, 1); // only {"id":"x",...}
}

// restoredDestination reads destinationPath from Settings; when it cannot use that value it
// returns defaultDestination, the Downloads subfolder under the test home.
void TestRecords::destinationRestore()
{
    const QString home = TestEnv::home();
    const QString fallback = QDir(home).filePath("Downloads/Veloran");
    QCOMPARE(Session::defaultDestination().toLocalFile(), fallback);

    // Absent or empty: the default, not created, nothing written.
    Settings::remove("destinationPath");
    QCOMPARE(Session::restoredDestination().toLocalFile(), fallback);
    // The fallback is only returned, never created, and reading the setting writes nothing back.
    QVERIFY(!QFileInfo::exists(fallback));
    QVERIFY(!Settings::contains("destinationPath"));
    // An empty stored string is handled the same way as an absent key.
    Settings::setValue("destinationPath", "");
    QCOMPARE(Session::restoredDestination().toLocalFile(), fallback);

    // A deleted folder is created again, with intermediates.
    const QString deep = QDir(home).filePath("music/a/b");
    // A stored folder that does not exist is created together with its missing parent folders ("a"
    // and "b" under "music").
    Settings::setValue("destinationPath", deep);
    QCOMPARE(Session::restoredDestination().toLocalFile(), deep);
    QVERIFY(QFileInfo(deep).isDir());

    // The folder as the user named it: "Lib " is not "Lib", which is
    // neither made nor used.
    const QString spaced = QDir(home).filePath("Lib ");
    // The folder is made first so that setDestination stores the name with its trailing space;
    // restoring it must not trim that space.
    QVERIFY(QDir().mkpath(spaced));
    Session::shared().setDestination(QUrl::fromLocalFile(spaced));
    QCOMPARE(Session::restoredDestination().toLocalFile(), spaced);
    QVERIFY(!QFileInfo::exists(QDir(home).filePath("Lib")));

    // A folder that cannot be created: the default, and the stored text stays.
    const QString blocker = QDir(home).filePath("file-not-folder");
    // A regular file where a parent folder is needed makes creating blocker/inside fail.
    QFile f(blocker);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.close();
    Settings::setValue("destinationPath", blocker + "/inside");
    QCOMPARE(Session::restoredDestination().toLocalFile(), fallback);
    // The stored text is kept after the failure, so the user's value is still there for a later
    // run.
    QCOMPARE(Settings::string("destinationPath"), blocker + "/inside");
}

void TestRecords::destinationFromAHandEditedFile_data()
{
    // The line as a user types it into the settings file ("@HOME" and
    // "@BASE" stand for the folders the test makes), and the folder it
    // gives: "<default>" for the default one.
    QTest::addColumn<QString>("line");
    QTest::addColumn<QString>("folder");
    QTest::addColumn<bool>("warned");
    // Relative paths resolve against HOME, never against the folder the program was started in.
    QTest::newRow("relative") << "Music/x" << "@HOME/Music/x" << false;
    QTest::newRow("./x") << "./Music/x" << "@HOME/Music/x" << false;
    // ".." from the test home is the temporary base folder, since home is base/home.
    QTest::newRow("../x") << "../x" << "@BASE/x" << false;
    QTest::newRow("~/x") << "~/Music/x" << "@HOME/Music/x" << false;
    QTest::newRow("~ alone") << "~" << "@HOME" << false;
    QTest::newRow("absolute") << "@BASE/elsewhere/x" << "@BASE/elsewhere/x" << false;
    // The result is normalised: the doubled slash, the ".." step and the trailing slash are all
    // removed.
    QTest::newRow("absolute, not clean") << "@BASE/elsewhere//y/../x/" << "@BASE/elsewhere/x" << false;
    // Spaces kept in quotes belong to the name.
    QTest::newRow("quoted, with spaces around") << "\"  Music/x  \"" << "@HOME/  Music/x  " << false;
    QTest::newRow("a space at the end, as the app stores it") << "\"@BASE/Lib \"" << "@BASE/Lib " << false;
    QTest::newRow("empty") << "" << "<default>" << false;
    // A quoted blank value is rejected with one warning, while an empty value falls back silently.
    QTest::newRow("blank") << "\"   \"" << "<default>" << true;
    // Unquoted, the comma makes QSettings read a list of two strings, which is rejected.
    QTest::newRow("a list") << "Music, Videos" << "<default>" << true;
    QTest::newRow("an address") << "file:///music" << "<default>" << true;
    QTest::newRow("another user's home") << "~root/x" << "<default>" << true;
    // In the ini file "\t" is an escape, so the value read back holds a tab character.
    QTest::newRow("a control character") << "Mu\\tsic" << "<default>" << true;
}

void TestRecords::destinationFromAHandEditedFile()
{
    QFETCH(QString, line);
    QFETCH(QString, folder);
    QFETCH(bool, warned);
    // The program is started from a folder that is not the home folder.
    QTemporaryDir base;
    const QString home = base.filePath("home");
    const QString startedIn = base.filePath("started-here");
    QVERIFY(QDir().mkpath(home) && QDir().mkpath(startedIn));
    // Put back however the case ends: the home, the working folder, and a
    // setting no later case should start from.
    struct Restore {
        QByteArray home = qgetenv("HOME");
        QString current = QDir::currentPath();
        ~Restore()
        {
            QDir::setCurrent(current);
            qputenv("HOME", home);
            Settings::remove("destinationPath");
        }
    } restore;
    // HOME is redirected so that "~" and relative paths resolve under the test's own home folder.
    qputenv("HOME", home.toUtf8());
    QVERIFY(QDir::setCurrent(startedIn));

    // The file as the user left it, dated after every write this process
    // made, so the settings are read from it again.
    const QString file = QDir(qEnvironmentVariable("XDG_CONFIG_HOME")).filePath("Veloran/Veloran.ini");
    // Pending writes are flushed first so they cannot later overwrite the hand-written file.
    Settings::sync();
    QVERIFY(QDir().mkpath(QFileInfo(file).path()));
    {
        QFile f(file);
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write("[General]\ndestinationPath=" + QString(line).replace("@BASE", base.path()).toUtf8() + "\n");
        static int edits = 0;
        // The static counter makes each row's timestamp later than the previous row's, for example
        // 61 then 62 seconds ahead of now, even when rows run within the same second.
        QVERIFY(f.setFileTime(QDateTime::currentDateTime().addSecs(60 + ++edits), QFileDevice::FileModificationTime));
    }

    QStringList warnings;
    // A lambda that captures nothing converts to the QtMessageHandler function pointer, so the
    // list of warnings is reached through this static pointer and not through a capture.
    static QStringList* seen = nullptr;
    seen = &warnings;
    const QtMessageHandler previous = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& text) {
        if (type == QtWarningMsg)
            seen->append(text);
    });
    const QString restored = Session::restoredDestination().toLocalFile();
    // The previous handler is restored before any check, so a failing comparison cannot leave this
    // handler installed.
    qInstallMessageHandler(previous);
    // Hidden entries are listed too, so a dot-folder made in the start folder would also be
    // caught.
    const QStringList entriesWhereStarted = QDir(startedIn).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);

    const QString expected = folder == "<default>" ? Session::defaultDestination().toLocalFile()
                                                   : QString(folder).replace("@HOME", home).replace("@BASE", base.path());
    QCOMPARE(restored, expected);
    if (folder != "<default>")
        QVERIFY(QFileInfo(expected).isDir()); // made, as a stored folder is
    // Nothing was made where the program was started.
    QCOMPARE(entriesWhereStarted, QStringList {});
    QCOMPARE(warnings.size(), warned ? 1 : 0);
    if (warned)
        QVERIFY2(warnings.first().startsWith("The save folder in the settings (destinationPath = "), qPrintable(warnings.first()));
}

// Signals are counted per setter call, not per change of value.
void TestRecords::noticesOnEveryAssignment()
{
    Session& s = Session::shared();
    QSignalSpy token(&s, &Session::tokenChanged);
    QSignalSpy dest(&s, &Session::destinationChanged);
    QSignalSpy sel(&s, &Session::selectionChanged);

    // Setting the same token twice still emits twice, so the three calls give three tokenChanged
    // signals.
    s.setToken("abc");
    s.setToken("abc");
    s.setToken("");
    QCOMPARE(token.count(), 3);
    QCOMPARE(s.token(), QString());

    const QUrl folder = QUrl::fromLocalFile(QDir(TestEnv::home()).filePath("save"));
    // setDestination also stores the folder's path under destinationPath in Settings.
    s.setDestination(folder);
    s.setDestination(folder);
    QCOMPARE(dest.count(), 2);
    QCOMPARE(Settings::string("destinationPath"), folder.toLocalFile());
    QCOMPARE(s.masteredFolder().toLocalFile(), folder.toLocalFile() + "/Mastered");
    QCOMPARE(s.videosFolder().toLocalFile(), folder.toLocalFile() + "/Videos");
    QVERIFY(!QFileInfo::exists(s.masteredFolder().toLocalFile()));

    // TrackRef's fields are name, audio, artwork and lyrics, in that order.
    s.setSelection(TrackRef { "A", QUrl::fromLocalFile("/a.mp3"), {}, {} });
    s.setSelection(std::nullopt);
    QCOMPARE(sel.count(), 2);
    QVERIFY(!s.selection());
}

// isUsable requires an audio URL, and equality compares all four fields; safeAt returns nullopt
// for any index outside the list, including negative ones and any index into an empty list.
void TestRecords::trackRefAndSafeSubscript()
{
    const TrackRef noAudio { "x", {}, QUrl::fromLocalFile("/a.jpg"), QUrl::fromLocalFile("/a.txt") };
    QVERIFY(!noAudio.isUsable());
    TrackRef a { "x", QUrl::fromLocalFile("/a.mp3"), {}, QUrl::fromLocalFile("/a.txt") };
    TrackRef b = a;
    QVERIFY(a.isUsable());
    QCOMPARE(a, b);
    b.lyrics = QUrl::fromLocalFile("/b.txt");
    // Changing only the lyrics URL is enough to make two refs unequal.
    QVERIFY(!(a == b));

    const QList<int> list { 1, 2, 3 };
    QCOMPARE(safeAt(list, 0), std::optional<int>(1));
    QVERIFY(!safeAt(list, 3));
    QVERIFY(!safeAt(list, -1));
    QVERIFY(!safeAt(QList<int>(), 0));
}

void TestRecords::selectionFollowsItsFiles_data()
{
    // What happens to the selected track's files before the notice:
    // "old>new" renames, "old>" removes, "+name" makes a new file.
    QTest::addColumn<QStringList>("changes");
    QTest::addColumn<QString>("name");     // the selection's name after; empty: none
    QTest::addColumn<QStringList>("files"); // its audio, artwork and lyrics after ("-": none)
    QTest::addColumn<int>("notices");       // selectionChanged
    QTest::addColumn<int>("lost");          // selectionLost

    const QStringList song { "001 - Song.mp3", "001 - Song.jpg", "001 - Song lyrics.txt" };
    QTest::newRow("nothing moved") << QStringList() << "001 - Song" << song << 0 << 0;
    // Renaming a file that is not part of the selection causes no selection notice.
    QTest::newRow("another track renamed") << QStringList { "002 - Other.mp3>Other.mp3" } << "001 - Song" << song << 0 << 0;
    // When all three files are renamed, the selection follows them, takes the new name, and sends
    // one notice.
    QTest::newRow("the track renamed")
        << QStringList { "001 - Song.mp3>Song.mp3", "001 - Song.jpg>Song.jpg", "001 - Song lyrics.txt>Song lyrics.txt" }
        << "Song" << QStringList { "Song.mp3", "Song.jpg", "Song lyrics.txt" } << 1 << 0;
    // The selection keeps the renamed audio file and is not moved to the new file that now has the
    // old name, while its name becomes "Song".
    QTest::newRow("renamed, a new file under the old name")
        << QStringList { "001 - Song.mp3>Song (X).mp3", "+001 - Song.mp3" } << "Song"
        << QStringList { "Song (X).mp3", "001 - Song.jpg", "001 - Song lyrics.txt" } << 1 << 0;
    // Losing only the artwork keeps the selection with no artwork, and sends one notice.
    QTest::newRow("artwork removed") << QStringList { "001 - Song.jpg>" } << "001 - Song"
                                     << QStringList { "001 - Song.mp3", "-", "001 - Song lyrics.txt" } << 1 << 0;
    // Without its audio the selection is cleared, and both selectionChanged and selectionLost are
    // emitted once.
    QTest::newRow("audio removed") << QStringList { "001 - Song.mp3>" } << "" << QStringList() << 1 << 1;
    // Moving the audio into a subfolder is treated the same as removing it.
    QTest::newRow("audio moved to another folder") << QStringList { "001 - Song.mp3>sub/001 - Song.mp3" } << ""
                                                   << QStringList() << 1 << 1;
}

void TestRecords::selectionFollowsItsFiles()
{
    QFETCH(QStringList, changes);
    QFETCH(QString, name);
    QFETCH(QStringList, files);
    QFETCH(int, notices);
    QFETCH(int, lost);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // The "sub" folder exists in advance so the move row can rename a file into it.
    QVERIFY(QDir().mkpath(dir.filePath("sub")));
    // Each file holds its own original name as its content, so reading a URL later shows which
    // original file it now names.
    auto make = [&](const QString& file) {
        QFile f(dir.filePath(file));
        return f.open(QIODevice::WriteOnly) && f.write(file.toUtf8()) > 0;
    };
    for (const char* file : { "001 - Song.mp3", "001 - Song.jpg", "001 - Song lyrics.txt", "002 - Other.mp3" })
        QVERIFY(make(file));
    auto at = [&](const QString& file) { return QUrl::fromLocalFile(dir.filePath(file)); };
    Session& s = Session::shared();
    // The selection is set before the spies are attached, so its own notice is not counted.
    s.setSelection(TrackRef { "001 - Song", at("001 - Song.mp3"), at("001 - Song.jpg"), at("001 - Song lyrics.txt") });
    QSignalSpy selection(&s, &Session::selectionChanged);
    QSignalSpy gone(&s, &Session::selectionLost);
    QSignalSpy files_(&s, &Session::filesChanged);

    // Each change is a creation ("+name"), a removal ("old>") or a rename ("old>new").
    for (const QString& change : changes) {
        if (change.startsWith('+')) {
            QVERIFY(make(change.mid(1)));
        } else if (change.endsWith('>')) {
            QVERIFY(QFile::remove(dir.filePath(change.chopped(1))));
        } else {
            QVERIFY(QFile::rename(dir.filePath(change.section('>', 0, 0)), dir.filePath(change.section('>', 1))));
        }
    }
    // One post gives exactly one filesChanged, and the selection notices counted below come from
    // this same call.
    s.postFilesChanged();
    QCOMPARE(files_.count(), 1);
    QCOMPARE(selection.count(), notices);
    QCOMPARE(gone.count(), lost);
    if (lost)
        QCOMPARE(gone.first().first().toString(), QString("001 - Song"));
    if (name.isEmpty()) {
        QVERIFY(!s.selection());
        return;
    }
    QVERIFY(s.selection());
    const TrackRef ref = *s.selection();
    QCOMPARE(ref.name, name);
    const std::optional<QUrl> got[3] = { ref.audio, ref.artwork, ref.lyrics };
    for (int k = 0; k < 3; ++k) {
        QCOMPARE(got[k] ? QFileInfo(got[k]->toLocalFile()).fileName() : QString("-"), files.at(k));
        if (got[k]) // the file it names holds what the selected one held
            QVERIFY(QFile(got[k]->toLocalFile()).open(QIODevice::ReadOnly));
    }
    QFile audio(ref.audio->toLocalFile());
    QVERIFY(audio.open(QIODevice::ReadOnly));
    // The content proves that the audio URL names the original file, even when another file now
    // has its old name.
    QCOMPARE(audio.readAll(), QByteArray("001 - Song.mp3"));
    // The selection is cleared because the next row uses the same shared Session.
    s.setSelection(std::nullopt);
}

// A reader thread calls token() repeatedly while the main thread alternates between two
// 64-character values 20000 times; any non-empty value other than those two counts as torn.
void TestRecords::tokenIsSafeToReadFromWorkers()
{
    Session& s = Session::shared();
    std::atomic<bool> done { false };
    std::atomic<int> torn { 0 };
    std::thread reader([&] {
        while (!done) {
            const QString t = s.token();
            if (!t.isEmpty() && t != QString(64, 'x') && t != QString(64, 'y'))
                ++torn;
        }
    });
    for (int i = 0; i < 20000; ++i)
        s.setToken(QString(64, i % 2 ? 'x' : 'y'));
    // The atomic flag ends the reader's loop, and join finishes the thread before torn is read.
    done = true;
    reader.join();
    QCOMPARE(torn.load(), 0);
}

VELORAN_TEST_MAIN(TestRecords)
#include "tst_records.moc"
