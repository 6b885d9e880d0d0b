// The DJ pane driven as a user would, on audio files made here: listing the
// record box, the count line and the readout for sets of every kind, the key
// colours and number forms of the table, the mix settings each control gives,
// the player's jump marks, reading a box (a file that is no audio, a stop in
// the middle, keys that stay put over reorders), and mixing (a finished mix
// in the player, either Stop button, the length limit, a track that cannot be
// read, the pane going away mid-render). Mixes are checked with ffprobe.
#include "support/InLanguage.h"
#include "support/PaneLook.h"
#include "support/ReaderMessage.h"
#include "support/Gate.h"
#include "support/TestMain.h"
#include "support/PlainText.h"

#include "support/CamelotKey.h"
#include "support/AsNobody.h"
#include "support/FileDialogs.h"
#include "support/Modals.h"
#include "support/SpecialFiles.h"

#include "dj/Analyse.h"
#include "dj/DJTab.h"
#include "dj/SetCurveView.h"
#include "dj/SetOrder.h"
#include "dj/TurntableView.h"
#include "ui/PlayerBar.h"
#include "audio/TrackPlayer.h"
#include "audio/AudioFile.h"
#include "platform/DesktopHook.h"
#include "platform/L10n.h"
#include "platform/Settings.h"
#include "service/Session.h"
#include "ui/AccentButton.h"
#include "ui/CardView.h"
#include "ui/ElidedLabel.h"
#include "ui/MenuChip.h"
#include "ui/SegmentBar.h"
#include "ui/Theme.h"
#include "ui/ToggleChip.h"

#include <QAbstractItemModel>
#include <QGuiApplication>
#include <QTextLayout>
#include <QFile>
#include <QGraphicsOpacityEffect>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProgressBar>
#include <QScopeGuard>
#include <QScrollArea>
#include <QSignalSpy>
#include <QTableView>
#include <QTemporaryDir>
#include <QVariantAnimation>
#include <QThread>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <memory>
#include <mutex>
#include <numbers>

Q_DECLARE_METATYPE(DJ::MixSettings)

using L10n::Key;

namespace {

constexpr int longWait = 90000;
constexpr double rate = 44100;
constexpr double pi = std::numbers::pi;

// A held I–IV–V–I progression in `key` (two seconds a chord, repeated to fill
// `seconds`) over a kick on every beat at `bpm`: a key the analysis can hear
// and a tempo it can count.
Sound::Channels song(const DJ::Key& key, double bpm, double seconds)
{
    const int third = key.isMinor ? 3 : 4;
    const std::vector<std::vector<int>> chords{{0, third, 7}, {5, 5 + third, 12}, {7, 11, 14}, {0, third, 7}};
    Sound::Channel mono(std::size_t(seconds * rate), 0.0);
    for (std::size_t i = 0; i < mono.size(); ++i) {
        const double t = double(i) / rate;
        const auto& chord = chords[std::size_t(t / 2) % chords.size()];
        double v = 0;
        for (int note : chord) {
            const double f = 261.6255653005986 * std::pow(2.0, (int(key.tonic) + note) / 12.0);
            for (int h = 1; h <= 3; ++h)
                v += 0.08 / h * std::sin(2 * pi * f * h * t);
        }
        // The kick sits below the key's range (55 Hz and up), so only the chords give the key.
        const double sinceBeat = std::fmod(t, 60.0 / bpm);
        v += 0.5 * std::sin(2 * pi * 45 * sinceBeat) * std::exp(-sinceBeat / 0.05);
        mono[i] = v;
    }
    return {mono, mono};
}

void writeSong(const QString& path, const DJ::Key& key, double bpm, double seconds)
{
    Sound::write(song(key, bpm, seconds), rate, Sound::Format::wav, path);
}

bool writeAll(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

QByteArray readAll(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

DJ::Analysis record(const QString& name, double bpm, const QString& key, double energy = 0.5,
                    double duration = 180)
{
    return DJ::Analysis(QUrl::fromLocalFile("/box/" + name + ".wav"), name, bpm, camelot(key), energy, duration);
}

double probeSeconds(const QString& path)
{
    QProcess p;
    p.start("ffprobe", {"-v", "error", "-show_entries", "format=duration", "-of", "json", path});
    if (!p.waitForFinished(90000))
        return -1;
    return QJsonDocument::fromJson(p.readAllStandardOutput()).object()["format"].toObject()["duration"].toString().toDouble();
}

// The real analysis, each file held at `gate` before it is read.
DJTab::Analyser heldAt(const std::shared_ptr<Gate>& gate)
{
    return [gate](const QUrl& file, const StopToken& stop) {
        gate->pass();
        return DJ::analyse(file, std::nullopt, &stop);
    };
}

QString cell(const DJTab& pane, int row, int column, int role = Qt::DisplayRole)
{
    const QAbstractItemModel* model = pane.table()->model();
    const QVariant v = model->data(model->index(row, column), role);
    return role == Qt::ForegroundRole ? v.value<QColor>().name() : v.toString();
}

RecordingDesktopHook* recorder() { return static_cast<RecordingDesktopHook*>(&DesktopHook::current()); }

QStringList names(const QStringList& paths)
{
    QStringList out;
    for (const QString& p : paths)
        out << QFileInfo(p).fileName();
    return out;
}

} // namespace

class TestDJTab : public QObject {
    Q_OBJECT

    QTemporaryDir root{QDir::tempPath() + "/veloran-djpane-XXXXXX"};
    QString save;
    QString songs;  // 8A at 122 BPM, 10B at 126 BPM, 5A at 118 BPM; 30 s each
    QString broken; // "RIFF" and no audio

    std::unique_ptr<DJTab> makePane(const QString& folder = {})
    {
        auto pane = std::make_unique<DJTab>();
        pane->resize(400, 1000);
        if (!folder.isEmpty())
            pane->takeFolder(folder);
        return pane;
    }

    QString freshFolder(const QString& name)
    {
        const QString path = root.filePath(name);
        QDir(path).removeRecursively();
        QDir().mkpath(path);
        return path;
    }

    std::vector<DJ::Analysis> analysedSongs()
    {
        std::vector<DJ::Analysis> out;
        for (const char* name : {"one.wav", "two.wav", "three.wav"})
            out.push_back(DJ::analyse(QUrl::fromLocalFile(songs + "/" + QString(name))));
        return out;
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(root.isValid());
        DesktopHook::install(std::make_unique<RecordingDesktopHook>());
        save = root.filePath("save");
        QVERIFY(QDir().mkpath(save));
        Session::shared().setDestination(QUrl::fromLocalFile(save));
        songs = root.filePath("songs");
        QVERIFY(QDir().mkpath(songs));
        writeSong(songs + "/one.wav", camelot("8A"), 122, 30);
        writeSong(songs + "/two.wav", camelot("10B"), 126, 30);
        writeSong(songs + "/three.wav", camelot("5A"), 118, 30);
        // The songs read as made: the checks below rest on their keys.
        QCOMPARE(DJ::analyse(QUrl::fromLocalFile(songs + "/one.wav")).key.camelot(), QString("8A"));
        QCOMPARE(DJ::analyse(QUrl::fromLocalFile(songs + "/two.wav")).key.camelot(), QString("10B"));
        broken = root.filePath("broken.wav");
        QVERIFY(writeAll(broken, QByteArray("RIFF\x10\0\0\0WAVEnot really audio", 27)));
    }

    void init()
    {
        Settings::remove("djOutputFolder");
        Settings::remove("outputAudioFormat");
        recorder()->revealed.clear();
    }

    // ---- The record box ------------------------------------------------------

    void scanListsTheBox()
    {
        const QString box = freshFolder("scan");
        for (const char* name : {"b.mp3", "a.WAV", "Track 10.flac", "Track 2.flac", "notes.txt", ".c.mp3"})
            QVERIFY(writeAll(box + "/" + name, "x"));
        QVERIFY(QDir().mkpath(box + "/sub"));
        QVERIFY(writeAll(box + "/sub/d.mp3", "x"));

        auto pane = makePane();
        QCOMPARE(pane->folder(), save); // the save folder to begin with
        // Chosen through the pane's folder panel, as a user does.
        Modals::answerNext<QFileDialog>([&](QFileDialog* d) { FileDialogs::answer(d, {box}); },
                                        QStringLiteral("djChooseFolder"));
        pane->chooseFolder();
        QCOMPARE(pane->folder(), box);
        QCOMPARE(names(pane->box()), (QStringList{"a.WAV", "b.mp3", "Track 2.flac", "Track 10.flac"}));
        QCOMPARE(plain(pane->countLabel()->text()), "4 " + L10n::t(Key::djTracksInBox));
        QCOMPARE(pane->folderLabel()->text(), box);
        QVERIFY(pane->analyseButton()->isEnabled());
        QCOMPARE(opacityOf(pane->analyseButton()), 1.0);
        QVERIFY(!pane->renderButton()->isEnabled());

        // A cancelled panel changes nothing.
        Modals::answerNext<QFileDialog>([](QFileDialog* d) { d->reject(); }, QStringLiteral("djChooseFolder"));
        pane->chooseFolder();
        QCOMPARE(pane->folder(), box);
        QCOMPARE(pane->box().size(), 4);
    }

    // A pipe, a socket or a link to a pipe named like a track is left out of
    // the box (and never opened), and the line under the box tells it as the
    // other panes tell what they leave out, naming it in the tool tip; a box
    // listed later without one no longer says it.
    void specialFilesAreToldAsLeftOut_data()
    {
        QTest::addColumn<QStringList>("kinds"); // put at "c.mp3", "d.wav" in turn
        QTest::addColumn<QString>("summary");
        QTest::addColumn<QStringList>("names");
        QTest::newRow("a pipe") << QStringList{"pipe"} << "1 item left out: it is not a regular file"
                                << QStringList{"c.mp3"};
        QTest::newRow("a socket and a link to a pipe") << QStringList{"socket", "link to a pipe"}
                                                        << "2 items left out: they are not regular files"
                                                        << QStringList{"c.mp3", "d.wav"};
    }
    void specialFilesAreToldAsLeftOut()
    {
        QFETCH(QStringList, kinds);
        QFETCH(QString, summary);
        QFETCH(QStringList, names);
        const QString box = freshFolder("special");
        QVERIFY(writeAll(box + "/a.mp3", "x"));
        for (qsizetype i = 0; i < kinds.size(); ++i)
            QVERIFY(SpecialFiles::make(kinds[i], box + "/" + names[i]));
        auto pane = makePane(box);
        QCOMPARE(pane->box(), QStringList{box + "/a.mp3"});
        QCOMPARE(plain(pane->countLabel()->text()), "1 " + L10n::t(Key::djTracksInBox));
        QCOMPARE(pane->statusLabel()->text(), QString("⚠ ") + summary);
        QStringList tip;
        for (const QString& name : names)
            tip << L10n::isolated(name) + ": not a regular file";
        QCOMPARE(pane->statusLabel()->toolTip(), tip.join('\n'));

        const QString clean = freshFolder("special, clean");
        QVERIFY(writeAll(clean + "/b.mp3", "x"));
        pane->takeFolder(clean);
        QCOMPARE(pane->box(), QStringList{clean + "/b.mp3"});
        QVERIFY(pane->statusLabel()->text().isEmpty());
        QVERIFY(pane->statusLabel()->toolTip().isEmpty());
    }

    void emptyOrUnreadableBox_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("empty") << "empty";
        QTest::newRow("missing") << "missing";
        QTest::newRow("unreadable") << "unreadable";
    }
    void emptyOrUnreadableBox()
    {
        QFETCH(QString, kind);
        QString box = freshFolder("box-" + kind);
        if (kind == "missing")
            QVERIFY(QDir(box).removeRecursively());
        if (kind == "unreadable") {
            QVERIFY(writeAll(box + "/song.mp3", "x"));
            QVERIFY(QFile::setPermissions(box, QFileDevice::WriteOwner));
        }
        std::unique_ptr<DJTab> pane;
        {
            std::optional<AsNobody> nobody;
            if (kind == "unreadable")
                nobody.emplace();
            pane = makePane(box);
        }
        if (kind == "unreadable")
            QVERIFY(QFile::setPermissions(box, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
        QVERIFY(pane->box().isEmpty());
        const QString zero = "0 " + L10n::t(Key::djTracksInBox);
        QCOMPARE(zero, QString("0 tracks in the box"));
        QCOMPARE(plain(pane->countLabel()->text()), zero);
        QCOMPARE(plain(pane->specLabel()->text()), zero);
        QCOMPARE(plain(pane->subLabel()->text()), L10n::t(Key::djReadTheBoxFirst));
        for (AccentButton* button : {pane->analyseButton(), pane->renderButton()}) {
            QVERIFY(!button->isEnabled());
            QCOMPARE(opacityOf(button), 0.45);
        }
        // Pressed anyway (the menu command), nothing starts.
        pane->performPrimaryAction();
        QVERIFY(!pane->isRunning());
    }

    // ---- Count line, readout, table ------------------------------------------

    // The set's words are the interface's; the minutes and the tempo are
    // fixed, each a left-to-right run.
    void countAndReadoutUnderLengthLimit_data()
    {
        QTest::addColumn<QString>("code");
        QTest::newRow("en") << "en";
        QTest::newRow("de") << "de";
        QTest::newRow("ar") << "ar";
    }
    void countAndReadoutUnderLengthLimit()
    {
        QFETCH(QString, code);
        L10n::setCode(code);
        const auto english = qScopeGuard([] { L10n::setCode("en"); });
        const QString inTheSet = " " + L10n::t(Key::djInTheSet) + " · ";
        auto pane = makePane(freshFolder("twenty " + code));
        pane->orderChip()->pick(3); // as listed
        std::vector<DJ::Analysis> twenty;
        for (int i = 0; i < 20; ++i)
            twenty.push_back(record(QString("T%1").arg(i), 100.7 + 2 * i, "8A", 0.5, 150 + 10 * i));
        pane->adopt(twenty);
        // One tempo for the set in both lines: 120.7 is 121.
        QCOMPARE(plain(pane->countLabel()->text()), "20" + inTheSet + "121 BPM");
        // 4900 s of tracks: 81 whole minutes.
        QCOMPARE(pane->specLabel()->text(), "20" + inTheSet + L10n::isolated("81 min"));
        QCOMPARE(plain(pane->subLabel()->text()), QString("121 BPM · WAV 24-bit"));

        // "~30 min": the first nine make 1710 s, the tenth passes 1800 s and
        // is still taken; the ten make 1950 s, 32 whole minutes.
        pane->lengthChip()->pick(30);
        QCOMPARE(plain(pane->countLabel()->text()), "20" + inTheSet + "121 BPM");
        QCOMPARE(pane->specLabel()->text(), "10" + inTheSet + L10n::isolated("32 min"));
        QCOMPARE(plain(pane->subLabel()->text()), QString("111 BPM · WAV 24-bit"));
        QCOMPARE(pane->specLabel()->toolTip(), pane->specLabel()->text());
        QCOMPARE(pane->curve()->set().size(), std::size_t(10)); // the reorder shows what the limit keeps
        QCOMPARE(pane->set().size(), std::size_t(20));

        pane->formatChip()->pick(4);
        QCOMPARE(plain(pane->subLabel()->text()), QString("111 BPM · MP3"));
        QVERIFY(pane->renderButton()->isEnabled());
        QCOMPARE(opacityOf(pane->renderButton()), 1.0);
    }

    // The table shows the set in set order (its cells: tst_djsetmodel).
    void tableShowsTheSet()
    {
        auto pane = makePane(freshFolder("colours"));
        pane->orderChip()->pick(3);
        pane->adopt({record("a", 127.6, "9A", 0.734), record("b", 120, "8A"), record("c", 120, "10A")});
        QCOMPARE(pane->table()->model()->rowCount(), 3);
        QCOMPARE(plain(cell(*pane, 0, 1)), QString("a"));
        QCOMPARE(plain(cell(*pane, 2, 1)), QString("c"));
        QCOMPARE(cell(*pane, 1, 3, Qt::ForegroundRole), Theme::ok().name()); // 8A after 9A
    }

    void mixSettings_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<DJ::MixSettings>("expected");
        DJ::MixSettings base; // the controls at start: 8 s, ±6 %, all lit but nudge, WAV
        QTest::newRow("as made") << "" << base;
        DJ::MixSettings s = base;
        s.crossfade = 16;
        QTest::newRow("blend 16 s") << "blend16" << s;
        s = base;
        s.maxStretch = 0;
        s.matchTempo = false;
        QTest::newRow("tempo off") << "tempo0" << s;
        s = base;
        s.maxStretch = 0.2;
        QTest::newRow("tempo ±20 %") << "tempo20" << s;
        s = base;
        s.levelMatch = false;
        QTest::newRow("levels off") << "levels" << s;
        s = base;
        s.filterSweep = false;
        QTest::newRow("bass swap off") << "sweep" << s;
        s = base;
        s.fadeEdges = false;
        QTest::newRow("fades off") << "fades" << s;
        s = base;
        s.preservePitch = false;
        QTest::newRow("keep key off") << "pitch" << s;
        s = base;
        s.keyNudge = 2;
        QTest::newRow("nudge keys on") << "nudge" << s;
        s = base;
        s.format = Sound::Format::alac;
        QTest::newRow("ALAC") << "format2" << s;
        s = base;
        s.format = Sound::Format::flac;
        QTest::newRow("stored FLAC") << "storedFlac" << s;
    }
    void mixSettings()
    {
        QFETCH(QString, change);
        QFETCH(DJ::MixSettings, expected);
        if (change == "storedFlac")
            Sound::Format::setStored(Sound::Format::flac);
        auto pane = makePane(freshFolder("settings"));
        if (change == "blend16")
            pane->blendBar()->setSelectedTag(16);
        else if (change == "tempo0")
            pane->tempoBar()->setSelectedTag(0);
        else if (change == "tempo20")
            pane->tempoBar()->setSelectedTag(20);
        else if (change == "format2")
            pane->formatChip()->pick(2);
        const std::pair<const char*, ToggleChip*> chips[] = {{"levels", pane->levelChip()},
                                                            {"sweep", pane->sweepChip()},
                                                            {"fades", pane->fadeChip()},
                                                            {"pitch", pane->pitchChip()},
                                                            {"nudge", pane->keyChip()}};
        for (const auto& [name, chip] : chips)
            if (change == name) {
                const bool was = chip->isLit();
                chip->click(); // the pane flips it
                QCOMPARE(chip->isLit(), !was);
            }
        QVERIFY(pane->mixSettings() == expected);
    }

    void formatFollowsTheStoredChoiceUntilPicked()
    {
        auto pane = makePane(freshFolder("format"));
        QCOMPARE(pane->formatChip()->selectedTag(), 0);
        // The first-run sheet stores a format after the pane was made.
        Sound::Format::setStored(Sound::Format::flac);
        pane->refresh();
        QCOMPARE(pane->formatChip()->selectedTag(), 1);
        QVERIFY(pane->mixSettings().format == Sound::Format::flac);
        pane->formatChip()->pick(4); // the user's own choice holds from now on
        Sound::Format::setStored(Sound::Format::aac);
        pane->refresh();
        QCOMPARE(pane->formatChip()->selectedTag(), 4);
        QVERIFY(pane->mixSettings().format == Sound::Format::mp3);
    }

    void jumpMarks_data()
    {
        QTest::addColumn<double>("now");
        QTest::addColumn<int>("step");
        QTest::addColumn<double>("target");
        QTest::newRow("next at 95 s") << 95.0 << 1 << 246.0;
        QTest::newRow("next at 94 s") << 94.0 << 1 << 96.0;
        QTest::newRow("previous at 98 s") << 98.0 << -1 << 96.0;
        QTest::newRow("previous at 97 s") << 97.0 << -1 << 0.0;
        QTest::newRow("next at 598.5 s") << 598.5 << 1 << 599.0;
        QTest::newRow("previous at 0 s") << 0.0 << -1 << 0.0;
    }
    void jumpMarks()
    {
        QFETCH(double, now);
        QFETCH(int, step);
        QFETCH(double, target);
        DJ::Mix mix;
        mix.duration = 600;
        mix.moves = {DJ::Move{"a", "b", 100, "8A → 9A", 2}, DJ::Move{"b", "c", 250, "9A → 9A", 0}};
        const QList<double> marks = DJTab::jumpMarks(mix, 600);
        QCOMPARE(marks, (QList<double>{0, 96, 246, 599}));
        QCOMPARE(DJTab::jumpTarget(marks, now, step), target);
    }

    void outputFolder()
    {
        auto pane = makePane(freshFolder("out-box"));
        QCOMPARE(DJTab::outputFolder(), save + "/DJ");
        QVERIFY(!QFileInfo::exists(save + "/DJ")); // shown, not made
        QCOMPARE(pane->outputLabel()->text(), save + "/DJ");
        const QString chosen = root.filePath("mixes/deeper");
        Modals::answerNext<QFileDialog>(
            [&](QFileDialog* d) {
                QVERIFY(QDir().mkpath(chosen));
                FileDialogs::answer(d, {chosen});
            },
            QStringLiteral("djChooseOutput"));
        pane->chooseOutput();
        QCOMPARE(Settings::string("djOutputFolder"), chosen);
        QCOMPARE(pane->outputLabel()->text(), chosen);
        QVERIFY(QDir(chosen).removeRecursively());
        QCOMPARE(DJTab::outputFolder(), chosen); // made again when missing
        QVERIFY(QFileInfo(chosen).isDir());
        // A folder that cannot be made gives way, silently.
        QVERIFY(writeAll(root.filePath("plainfile"), "x"));
        Settings::setValue("djOutputFolder", root.filePath("plainfile/sub"));
        QCOMPARE(DJTab::outputFolder(), save + "/DJ");
    }

    void saveFolderChangeRescans()
    {
        auto pane = makePane();
        const QString other = freshFolder("other-save");
        QVERIFY(writeAll(other + "/x.mp3", "x"));
        Session::shared().setDestination(QUrl::fromLocalFile(other));
        QCOMPARE(pane->folder(), other);
        QCOMPARE(names(pane->box()), QStringList{"x.mp3"});
        Session::shared().setDestination(QUrl::fromLocalFile(save));
        QCOMPARE(pane->folder(), save);
    }

    // ---- Reading the box ------------------------------------------------------

    void analysisOfThreeFiles()
    {
        const QString box = freshFolder("three");
        QVERIFY(QFile::copy(songs + "/one.wav", box + "/a one.wav"));
        QVERIFY(QFile::copy(broken, box + "/b broken.wav"));
        QVERIFY(QFile::copy(songs + "/two.wav", box + "/c two.wav"));
        auto pane = makePane(box);
        pane->show();
        QSignalSpy ended(pane.get(), &DJTab::analysisFinished);
        QList<int> progressSeen;
        connect(pane->progress(), &QProgressBar::valueChanged, pane.get(), [&](int v) { progressSeen << v; });
        pane->performPrimaryAction(); // no set yet: reads the box
        QVERIFY(pane->isRunning());
        QCOMPARE(pane->progress()->value(), 0);
        QVERIFY(pane->progress()->isVisible());
        QCOMPARE(pane->analyseButton()->text(), L10n::t(Key::stop));
        QCOMPARE(pane->renderButton()->text(), L10n::t(Key::stop));
        QVERIFY(pane->analyseButton()->isDanger());
        QVERIFY(pane->deck()->isSpinning());
        QVERIFY(!pane->orderChip()->isEnabled());
        QCOMPARE(opacityOf(pane->tempoBar()), 0.45);
        QTRY_COMPARE_WITH_TIMEOUT(ended.size(), 1, longWait);

        QVERIFY(!pane->isRunning());
        QCOMPARE(pane->set().size(), std::size_t(2));
        QCOMPARE(plain(pane->statusLabel()->text()), QString("Keys in the set: 10B, 8A")); // text order
        QCOMPARE(plain(pane->countLabel()->text()),
                 QString("2 in the set · %1 BPM").arg(DJ::tempoText(DJ::medianBPM(pane->set())))); // the one tempo every view shows
        QVERIFY(!pane->partialOf());
        QCOMPARE(pane->curve()->set().size(), std::size_t(2));
        QCOMPARE(pane->table()->model()->rowCount(), 2);
        QVERIFY(pane->progress()->isHidden());
        QVERIFY(!pane->deck()->isSpinning());
        QCOMPARE(progressSeen, (QList<int>{333, 667, 1000})); // 0 at the start, 1 only at the end
        QCOMPARE(pane->analyseButton()->text(), L10n::t(Key::djAnalyse));
        QVERIFY(pane->orderChip()->isEnabled());
        QVERIFY(pane->renderButton()->isEnabled());
    }

    void nothingReadable()
    {
        const QString box = freshFolder("unreadable-only");
        QVERIFY(QFile::copy(broken, box + "/x.wav"));
        auto pane = makePane(box);
        QSignalSpy ended(pane.get(), &DJTab::analysisFinished);
        pane->analyseOrStop();
        QTRY_COMPARE_WITH_TIMEOUT(ended.size(), 1, longWait);
        QVERIFY(pane->set().empty());
        QCOMPARE(plain(pane->statusLabel()->text()), L10n::t(Key::djNothingReadable));
        QCOMPARE(plain(pane->countLabel()->text()), QString("1 tracks in the box"));
        QVERIFY(!pane->renderButton()->isEnabled());
    }

    void statusGoesWithTheSet_data()
    {
        QTest::addColumn<bool>("readable");   // the box holds audio, else nothing that reads as audio
        QTest::addColumn<bool>("sameFolder"); // "Choose folder…" picks the folder already listed
        QTest::newRow("keys, another folder") << true << false;
        QTest::newRow("keys, the same folder") << true << true;
        QTest::newRow("nothing readable, another folder") << false << false;
    }
    // What the status line says of a read of the box ("Keys in the set: …",
    // that nothing could be read) goes when "Choose folder…" lists a box
    // again and the set it speaks of is cleared, or another folder is
    // listed; the pane shown again with the same box and no set keeps it.
    void statusGoesWithTheSet()
    {
        QFETCH(bool, readable);
        QFETCH(bool, sameFolder);
        const QString box = freshFolder(readable ? "status-keys" : "status-unreadable");
        for (const char* name : {"a.wav", "b.wav", "c.wav"})
            QVERIFY(QFile::copy(broken, box + "/" + QString(name)));
        const QString other = freshFolder("status-other");
        QVERIFY(writeAll(other + "/x.mp3", "x"));
        auto pane = makePane(box);
        if (readable) {
            pane->setAnalyser([](const QUrl& file, const StopToken&) {
                const QString name = QFileInfo(file.toLocalFile()).completeBaseName();
                return record(name, 120, name == QLatin1String("b") ? "8A" : "11B");
            });
        }
        QSignalSpy ended(pane.get(), &DJTab::analysisFinished);
        pane->analyseOrStop();
        QTRY_COMPARE_WITH_TIMEOUT(ended.size(), 1, longWait);
        const QString said = readable ? QStringLiteral("Keys in the set: 11B, 8A") : L10n::t(Key::djNothingReadable);
        QCOMPARE(plain(pane->statusLabel()->text()), said);
        QCOMPARE(pane->set().size(), std::size_t(readable ? 3 : 0));
        if (!readable) {
            pane->refresh(); // the same box listed again: still nothing to read in it
            QCOMPARE(plain(pane->statusLabel()->text()), said);
        }
        pane->takeFolder(sameFolder ? box : other);
        QVERIFY(pane->set().empty());
        QCOMPARE(pane->statusLabel()->text(), QString());
        QCOMPARE(pane->statusLabel()->toolTip(), QString());
    }

    void stopDuringFirstOfTen_data()
    {
        QTest::addColumn<QString>("button");
        QTest::newRow("read button") << "analyse";
        QTest::newRow("mix button") << "render";
        QTest::newRow("deck") << "deck";
    }
    void stopDuringFirstOfTen()
    {
        QFETCH(QString, button);
        const QString box = freshFolder("ten");
        for (int i = 1; i <= 10; ++i)
            QVERIFY(QFile::copy(songs + "/three.wav", box + QString("/%1.wav").arg(i)));
        auto pane = makePane(box);
        pane->show();
        auto gate = std::make_shared<Gate>();
        // Let go of the worker whatever happens, before the pane waits for it.
        const auto letGo = qScopeGuard([gate] { gate->release(); });
        pane->setAnalyser(heldAt(gate));
        QSignalSpy ended(pane.get(), &DJTab::analysisFinished);
        pane->analyseOrStop();
        QTRY_COMPARE_WITH_TIMEOUT(gate->arrivals.load(), 1, longWait);
        QTRY_COMPARE_WITH_TIMEOUT(pane->statusLabel()->text(), QString("1"), longWait); // reported before the file is read
        QWidget* target = button == "analyse" ? static_cast<QWidget*>(pane->analyseButton())
                        : button == "render"  ? static_cast<QWidget*>(pane->renderButton())
                                              : static_cast<QWidget*>(pane->deck());
        QTest::mouseClick(target, Qt::LeftButton, {}, target->rect().center());
        QVERIFY(pane->isRunning()); // the file in hand is still being read
        gate->release();
        QTRY_COMPARE_WITH_TIMEOUT(ended.size(), 1, longWait);
        QCOMPARE(gate->arrivals.load(), 1); // no second file was started
        QCOMPARE(pane->set().size(), std::size_t(1));
        QCOMPARE(pane->partialOf(), std::optional<int>(10));
        QCOMPARE(plain(pane->statusLabel()->text()),
                 QString("Stopped at 1 of 10 — this is part of the box, not all of it"));
        QCOMPARE(plain(pane->countLabel()->text()), QString("1 of 10 read — a part of the box"));

        // A new read clears the partial mark at once.
        pane->setAnalyser({});
        pane->analyseOrStop();
        QVERIFY(!pane->partialOf());
        QTRY_COMPARE_WITH_TIMEOUT(ended.size(), 2, longWait);
        QCOMPARE(pane->set().size(), std::size_t(10));
        QCOMPARE(pane->countLabel()->text().left(15), QString("10 in the set ·"));
    }

    void setStaysUntilTheReadEnds()
    {
        const QString box = freshFolder("while-reading");
        QVERIFY(QFile::copy(songs + "/one.wav", box + "/one.wav"));
        QVERIFY(QFile::copy(songs + "/two.wav", box + "/two.wav"));
        const QString other = freshFolder("chosen-meanwhile");
        QVERIFY(writeAll(other + "/x.mp3", "x"));
        auto pane = makePane(box);
        pane->orderChip()->pick(3);
        const std::vector<DJ::Analysis> before{record("old a", 120, "1A"), record("old b", 121, "2A"),
                                               record("old c", 122, "3A")};
        pane->adopt(before);
        auto gate = std::make_shared<Gate>();
        // Let go of the worker whatever happens, before the pane waits for it.
        const auto letGo = qScopeGuard([gate] { gate->release(); });
        pane->setAnalyser(heldAt(gate));
        QSignalSpy ended(pane.get(), &DJTab::analysisFinished);
        pane->analyseOrStop();
        QTRY_COMPARE_WITH_TIMEOUT(gate->arrivals.load(), 1, longWait);
        // The old set, its table and its curve stay while the box is read.
        QCOMPARE(pane->set(), before);
        QCOMPARE(pane->table()->model()->rowCount(), 3);
        QCOMPARE(pane->curve()->set(), before);
        // A folder chosen meanwhile is listed at once; the read goes on with its own files.
        pane->takeFolder(other);
        QCOMPARE(names(pane->box()), QStringList{"x.mp3"});
        QVERIFY(pane->isRunning());
        // The save folder changing during a run is not followed.
        Session::shared().setDestination(QUrl::fromLocalFile(root.filePath("elsewhere")));
        QCOMPARE(pane->folder(), other);
        Session::shared().setDestination(QUrl::fromLocalFile(save));
        gate->release();
        QTRY_COMPARE_WITH_TIMEOUT(ended.size(), 1, longWait);
        QCOMPARE(gate->arrivals.load(), 2);
        QCOMPARE(pane->set().size(), std::size_t(2));
        QCOMPARE(pane->set()[0].title, QString("one"));
        QCOMPARE(pane->set()[1].title, QString("two"));

        // Shown again with a set, the pane keeps it; without one, it lists the box afresh.
        QVERIFY(writeAll(other + "/y.mp3", "x"));
        pane->refresh();
        QCOMPARE(pane->set().size(), std::size_t(2));
        QCOMPARE(pane->box().size(), 1);
        pane->takeFolder(other);
        QVERIFY(writeAll(other + "/z.mp3", "x"));
        pane->refresh();
        QCOMPARE(names(pane->box()), (QStringList{"x.mp3", "y.mp3", "z.mp3"}));
    }

    void keysStayOverReorders()
    {
        auto pane = makePane(freshFolder("reorders"));
        pane->pitchChip()->click(); // keep key off: keys move with the tempo
        QVERIFY(!pane->pitchChip()->isLit());
        QCOMPARE(pane->tempoBar()->selectedTag(), 6);
        const std::vector<DJ::Analysis> raw{record("slow", 113, "8A", 0.2), record("mid", 120, "5B", 0.4),
                                            record("mid2", 121, "7A", 0.6), record("fast", 128, "3A", 0.8)};
        pane->adopt(raw);
        QHash<QString, QString> first;
        for (const DJ::Analysis& t : pane->set())
            first[t.title] = t.key.camelot();
        // The pull moves the outer two by a semitone: the check below could see keys drift.
        QVERIFY(first["slow"] != "8A");
        QVERIFY(first["fast"] != "3A");
        const int orders[] = {1, 3, 0, 2, 1};
        for (int order : orders) {
            pane->orderChip()->pick(order);
            QCOMPARE(pane->set().size(), raw.size());
            for (const DJ::Analysis& t : pane->set())
                QCOMPARE(t.key.camelot(), first[t.title]);
        }
        QCOMPARE(pane->analysed(), raw);
        // Flipping keep key back reorders at once: the keys are the analysed ones again.
        pane->pitchChip()->click();
        for (const DJ::Analysis& t : pane->set())
            QCOMPARE(t.key, std::find_if(raw.begin(), raw.end(), [&](const DJ::Analysis& r) { return r.title == t.title; })->key);
        // Other chips and bars wait for the next reorder.
        const std::vector<DJ::Analysis> before = pane->set();
        pane->fadeChip()->click();
        pane->tempoBar()->setSelectedTag(20);
        QCOMPARE(pane->set(), before);
    }

    // ---- Mixing ---------------------------------------------------------------

    void renderSucceeds()
    {
        const QString out = freshFolder("mix-ok");
        Settings::setValue("djOutputFolder", out);
        auto pane = makePane(songs);
        pane->show();
        pane->orderChip()->pick(3);
        pane->adopt(analysedSongs());
        QSignalSpy ended(pane.get(), &DJTab::renderFinished);
        QSignalSpy changed(&Session::shared(), &Session::filesChanged);
        pane->performPrimaryAction(); // with a set: mixes it
        QVERIFY(pane->isRendering());
        QVERIFY(pane->deck()->isSpinning());
        // The mix's progress shows in its own card, under the render button;
        // the box card's bar stays for reading the box.
        QVERIFY(pane->mixProgress()->isVisible());
        QVERIFY(pane->progress()->isHidden());
        const QWidget* mixCard = pane->renderButton()->parentWidget();
        QVERIFY(mixCard->isAncestorOf(pane->mixProgress()));
        QVERIFY(mixCard->isAncestorOf(pane->mixStatusLabel()));
        QVERIFY(!mixCard->isAncestorOf(pane->progress()));
        QVERIFY(pane->mixProgress()->mapTo(mixCard, QPoint()).y() > pane->renderButton()->mapTo(mixCard, QPoint()).y());
        // Three songs of 30 s: 1 whole minute.
        QCOMPARE(plain(pane->specLabel()->text()), QString("3 in the set · 1 min"));
        QTRY_COMPARE_WITH_TIMEOUT(ended.size(), 1, longWait);

        QVERIFY(pane->finished());
        const DJ::Mix mix = *pane->finished();
        const QString file = out + "/Veloran DJ Mix.wav";
        QCOMPARE(mix.url, QUrl::fromLocalFile(file));
        QVERIFY(QFileInfo::exists(out + "/Veloran DJ Mix.txt"));
        QVERIFY(std::abs(probeSeconds(file) - mix.duration) < 0.05);
        QCOMPARE(mix.moves.size(), std::size_t(2));

        // The readout of the mix, the player bar paused on it, the file manager, the browsing panes.
        const qint64 d = qint64(mix.duration);
        QCOMPARE(plain(pane->specLabel()->text()), QString("Veloran DJ Mix.wav"));
        QCOMPARE(plain(pane->subLabel()->text()),
                 QString("%1:%2 · %3 BPM · 3 in the set").arg(d / 60).arg(d % 60, 2, 10, QChar('0')).arg(std::lround(mix.bpm)));
        QVERIFY(pane->playerBar()->isVisible());
        QCOMPARE(pane->playerBar()->title()->text(), L10n::isolated("Veloran DJ Mix.wav"));
        QCOMPARE(pane->playerBar()->total()->text(), PlayerBar::clock(mix.duration));
        QVERIFY(!pane->player()->isPlaying());
        QCOMPARE(recorder()->revealed, QList<QUrl>{mix.url});
        QCOMPARE(changed.size(), 1);
        QVERIFY(!pane->deck()->isSpinning());
        QVERIFY(pane->progress()->isHidden());
        QVERIFY(pane->mixProgress()->isHidden());
        QVERIFY(pane->mixStatusLabel()->text().isEmpty());
        QCOMPARE(pane->renderButton()->text(), L10n::t(Key::djRender));
        QVERIFY(pane->playerBar()->geometry().bottom() <= pane->height() - 14);
        // The bar floats over the cards: nothing under its plate may show through.
        {
            QWidget* plate = pane->playerBar()->plate();
            QImage drawn(plate->size(), QImage::Format_ARGB32_Premultiplied);
            drawn.fill(Qt::transparent);
            plate->render(&drawn, QPoint(), QRegion(), QWidget::DrawChildren);
            for (const QPoint at : { QPoint(plate->width() / 2, 3), QPoint(plate->width() / 2, plate->height() / 2),
                                     QPoint(20, plate->height() - 4) })
                QCOMPARE(qAlpha(drawn.pixel(at)), 255);
        }

        // Play, then next: four seconds before the first blend.
        pane->playerBar()->onPlayPause();
        QVERIFY(pane->player()->isPlaying());
        QCOMPARE(pane->player()->current(), mix.url);
        QVERIFY(mix.moves[0].atSeconds - 4 > 2);
        pane->playerBar()->onNext();
        QVERIFY2(std::abs(pane->player()->time() - (mix.moves[0].atSeconds - 4)) < 0.5,
                 qPrintable(QString::number(pane->player()->time())));
        pane->playerBar()->onPrevious(); // back to the start
        QVERIFY(pane->player()->time() < 0.5);
        pane->playerBar()->onPlayPause();
        QVERIFY(!pane->player()->isPlaying());

        // A new render clears the finished mix from the card at once.
        pane->renderOrStop();
        QVERIFY(!pane->finished());
        QVERIFY(!pane->player()->isPlaying());
        QCOMPARE(plain(pane->specLabel()->text()), QString("3 in the set · 1 min"));
        QTRY_COMPARE_WITH_TIMEOUT(ended.size(), 2, longWait);
        QVERIFY(pane->finished());
    }

    void stopMidRender_data()
    {
        QTest::addColumn<QString>("button");
        QTest::newRow("mix button") << "render";
        QTest::newRow("read button") << "analyse";
        QTest::newRow("deck") << "deck";
    }
    void stopMidRender()
    {
        QFETCH(QString, button);
        const QString out = freshFolder("mix-stop-" + button);
        Settings::setValue("djOutputFolder", out);
        const QString mixFile = out + "/Veloran DJ Mix.wav";
        QVERIFY(writeAll(mixFile, "the mix from before"));
        auto pane = makePane(songs);
        pane->show();
        pane->adopt(analysedSongs());
        auto gate = std::make_shared<Gate>();
        // Let go of the worker whatever happens, before the pane waits for it.
        const auto letGo = qScopeGuard([gate] { gate->release(); });
        const DJTab::Renderer real = DJTab::defaultRenderer();
        pane->setRenderer([gate, real](const std::vector<DJ::Analysis>& set, const DJ::MixSettings& settings,
                                       const QString& folder, const DJ::Progress& progress,
                                       const StopToken& stop) {
            return real(set, settings, folder, [gate, progress](double fraction, const QString& title) {
                progress(fraction, title);
                if (fraction == 0)
                    gate->pass(); // held while the first track is begun
            }, stop);
        });
        QSignalSpy ended(pane.get(), &DJTab::renderFinished);
        pane->renderOrStop();
        QTRY_COMPARE_WITH_TIMEOUT(gate->arrivals.load(), 1, longWait);
        QTRY_COMPARE_WITH_TIMEOUT(pane->mixStatusLabel()->text(), pane->set().front().title, longWait);
        QCOMPARE(pane->analyseButton()->text(), L10n::t(Key::stop));
        QVERIFY(pane->analyseButton()->isEnabled());
        QWidget* target = button == "analyse" ? static_cast<QWidget*>(pane->analyseButton())
                        : button == "render"  ? static_cast<QWidget*>(pane->renderButton())
                                              : static_cast<QWidget*>(pane->deck());
        QTest::mouseClick(target, Qt::LeftButton, {}, target->rect().center());
        gate->release();
        QTRY_COMPARE_WITH_TIMEOUT(ended.size(), 1, longWait);

        QCOMPARE(plain(pane->subLabel()->text()), QString("Stopped — no mix was written."));
        QCOMPARE(pane->subLabel()->toolTip(), pane->subLabel()->text());
        QVERIFY(!pane->finished());
        QCOMPARE(readAll(mixFile), QByteArray("the mix from before"));
        QCOMPARE(QDir(out).entryList(QDir::Files | QDir::Hidden), QStringList{"Veloran DJ Mix.wav"});
        QVERIFY(!pane->deck()->isSpinning());
        // Winding down: a quarter turn on from where it stood, then held.
        const QVariantAnimation* down = pane->deck()->spinDownAnimation();
        QCOMPARE(down->endValue().toDouble(), down->startValue().toDouble() - pi / 2);
        QTRY_COMPARE_WITH_TIMEOUT(pane->deck()->angle(), down->endValue().toDouble(), longWait);
        QCOMPARE(pane->renderButton()->text(), L10n::t(Key::djRender));
        QCOMPARE(pane->analyseButton()->text(), L10n::t(Key::djAnalyse));
        QVERIFY(!pane->playerBar()->isVisible());
        QVERIFY(recorder()->revealed.isEmpty());
        // The next readout refresh replaces the failure.
        pane->formatChip()->pick(1);
        QCOMPARE(pane->subLabel()->text().right(4), QString("FLAC"));
    }

    // A render is told as stopped only when the stop ended it: one that
    // fails after Stop was pressed shows its failure.
    void aFailureAfterStopIsToldAsTheFailure_data()
    {
        QTest::addColumn<bool>("stopEndsIt"); // else it fails on a track it cannot read once Stop is pressed
        QTest::newRow("the stop ends it") << true;
        QTest::newRow("a failure after Stop") << false;
    }
    void aFailureAfterStopIsToldAsTheFailure()
    {
        QFETCH(bool, stopEndsIt);
        const QString out = freshFolder(stopEndsIt ? "mix-stop-ends" : "mix-stop-fails");
        Settings::setValue("djOutputFolder", out);
        auto pane = makePane(songs);
        pane->show();
        pane->adopt(analysedSongs());
        auto arrived = std::make_shared<std::atomic<int>>(0);
        pane->setRenderer([arrived, stopEndsIt](const std::vector<DJ::Analysis>&, const DJ::MixSettings&, const QString&,
                                                const DJ::Progress&, const StopToken& stop) -> DJ::Mix {
            ++*arrived;
            stop.waitFor([] { return false; }); // held until Stop is pressed
            if (stopEndsIt)
                throw Stopped();
            throw DJ::Failure::unreadable("Late Track.wav");
        });
        QSignalSpy ended(pane.get(), &DJTab::renderFinished);
        pane->renderOrStop();
        QTRY_COMPARE_WITH_TIMEOUT(arrived->load(), 1, longWait);
        pane->renderOrStop(); // Stop
        QTRY_COMPARE_WITH_TIMEOUT(ended.size(), 1, longWait);
        const QString expected = stopEndsIt ? QString("Stopped — no mix was written.")
                                            : DJ::Failure::unreadable("Late Track.wav").description();
        QCOMPARE(plain(pane->subLabel()->text()), expected);
        QCOMPARE(pane->subLabel()->toolTip(), pane->subLabel()->text());
        QVERIFY(!pane->finished());
        QCOMPARE(pane->renderButton()->text(), L10n::t(Key::djRender));
    }

    // A render that fails, at the size the pane has in a window of 1000 × 700:
    // the card's line keeps the system's words whole, on two lines where one
    // is too short, and a name too long for them is cut instead; its tool tip
    // holds the whole text. With VELORAN_SHOTS set, the pane is saved there as
    // dj-<row>-<code>.png.
    void aFailureKeepsItsCauseWhole_data()
    {
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("path"); // the file the failure names
        QTest::addColumn<int>("err");
        QTest::addColumn<bool>("cut"); // whether the name must give way
        const QString track = "/box/014 - Neon Skyline (Extended Club Mix) [Remastered 2024].wav";
        for (const QString code : {"en", "ar"}) {
            QTest::addRow("nospace-%s", qPrintable(code)) << code << "/mixes/Veloran DJ Mix.wav" << ENOSPC << false;
            QTest::addRow("unreadable-%s", qPrintable(code)) << code << track << EIO << true;
        }
    }
    void aFailureKeepsItsCauseWhole()
    {
        QFETCH(QString, code);
        QFETCH(QString, path);
        QFETCH(int, err);
        QFETCH(bool, cut);
        const auto language = InLanguage::set(code);
        Settings::setValue("djOutputFolder", freshFolder(QString("mix-fails-") + QTest::currentDataTag()));
        auto pane = makePane(songs);
        pane->resize(400, 564);
        pane->show();
        QVERIFY(QTest::qWaitForWindowExposed(pane.get()));
        pane->adopt(analysedSongs());
        // What the render throws when the disk is full, or a track's drive is gone.
        const Sound::Error failure = Sound::Error::system(err, err == ENOSPC ? "Could not write" : "Could not read", path);
        pane->setRenderer([failure](const std::vector<DJ::Analysis>&, const DJ::MixSettings&, const QString&,
                                    const DJ::Progress&, const StopToken&) -> DJ::Mix { throw failure; });
        QSignalSpy ended(pane.get(), &DJTab::renderFinished);
        pane->renderOrStop();
        QTRY_COMPARE_WITH_TIMEOUT(ended.size(), 1, longWait);
        ElidedLabel* line = pane->subLabel();
        QCOMPARE(line->text(), failure.description());
        QCOMPARE(line->toolTip(), line->text());
        // Every line it takes shows: the card makes room for them.
        QTRY_VERIFY(line->height() >= line->heightForWidth(line->width()));
        pane->scrollArea()->ensureWidgetVisible(pane->deck());
        QCoreApplication::processEvents();
        if (!qEnvironmentVariableIsEmpty("VELORAN_SHOTS"))
            QVERIFY(pane->grab().save(qEnvironmentVariable("VELORAN_SHOTS") + "/dj-" + QTest::currentDataTag() + ".png"));

        const QString name = QFileInfo(path).fileName();
        const QString verb = failure.description().left(failure.description().indexOf(name));
        const QString cause = failure.description().mid(verb.size() + name.size());
        QVERIFY2(cause.startsWith(": ") && cause.size() > 10, qPrintable(cause));
        const QStringList lines = line->shownText().split('\n');
        QVERIFY2(lines.size() <= 2, qPrintable(line->shownText()));
        for (const QString& l : lines)
            QVERIFY2(QFontMetrics(line->font()).horizontalAdvance(l) <= line->contentsRect().width(), qPrintable(l));
        const QString shown = lines.join(' ');
        QCOMPARE(line->isElided(), cut);
        if (!cut) {
            QCOMPARE(shown, failure.description());
            return;
        }
        // Cut, but only in the name: its start and its end stand around the "…".
        QVERIFY2(shown.startsWith(verb) && shown.endsWith(cause), qPrintable(shown));
        const QString cutName = shown.mid(verb.size(), shown.size() - verb.size() - cause.size());
        const int at = int(cutName.indexOf(QChar(0x2026)));
        QVERIFY2(at > 0 && at < cutName.size() - 1 && name.startsWith(cutName.left(at)) && name.endsWith(cutName.mid(at + 1)),
                 qPrintable(shown));
    }

    // One tempo for the set, written the same way in the count line, the
    // mix card before and after the render, the table and the cue sheet.
    void oneTempoForTheSet_data()
    {
        QTest::addColumn<QList<double>>("tempos");
        QTest::addColumn<QString>("shown");
        QTest::newRow("123.6 reads 124") << QList<double>{120.2, 123.6, 126.9} << "124";
        QTest::newRow("123.4 reads 123") << QList<double>{123.4, 121.0, 125.0} << "123";
        QTest::newRow("122.0 reads 122") << QList<double>{118.0, 122.0, 126.0} << "122";
    }
    void oneTempoForTheSet()
    {
        QFETCH(QList<double>, tempos);
        QFETCH(QString, shown);
        const QString out = freshFolder("mix-tempo-" + shown);
        Settings::setValue("djOutputFolder", out);
        auto pane = makePane(songs);
        pane->orderChip()->pick(3); // as listed
        std::vector<DJ::Analysis> set = analysedSongs();
        for (std::size_t i = 0; i < set.size(); ++i)
            set[i].bpm = tempos[qsizetype(i)];
        pane->adopt(set);
        QCOMPARE(plain(pane->countLabel()->text()), "3 in the set · " + shown + " BPM");
        QVERIFY2(plain(pane->subLabel()->text()).startsWith(shown + " BPM · "), qPrintable(pane->subLabel()->text()));
        QSignalSpy ended(pane.get(), &DJTab::renderFinished);
        pane->renderOrStop();
        QTRY_COMPARE_WITH_TIMEOUT(ended.size(), 1, longWait);
        QVERIFY(pane->finished());
        QVERIFY2(plain(pane->subLabel()->text()).contains(" · " + shown + " BPM · "), qPrintable(pane->subLabel()->text()));
        QCOMPARE(plain(pane->countLabel()->text()), "3 in the set · " + shown + " BPM");
        const QStringList sheet = QString::fromUtf8(readAll(out + "/Veloran DJ Mix.txt")).split('\n');
        QVERIFY(sheet.size() > 1);
        QCOMPARE(sheet[1], "3 tracks · around " + shown + " BPM");
    }

    // A render stopped or failed after an earlier one: the earlier mix and
    // its cue sheet stay as they were, and so does the player for that mix,
    // which plays on through the attempt. The card names no mix: it shows the
    // set, and why no mix was written. With VELORAN_SHOTS set, the pane is
    // saved there at the size it has in a window of 1000 × 700 as
    // dj-stopped-<code>.png or dj-failed-<code>.png.
    void anEarlierMixStaysWhenARenderDoesNotFinish_data()
    {
        QTest::addColumn<bool>("stopped"); // else the render fails on a track it cannot read
        QTest::addColumn<QString>("code");
        QTest::newRow("stopped") << true << "en";
        QTest::newRow("failed") << false << "en";
        QTest::newRow("stopped, in Arabic") << true << "ar";
    }
    void anEarlierMixStaysWhenARenderDoesNotFinish()
    {
        QFETCH(bool, stopped);
        QFETCH(QString, code);
        const auto language = InLanguage::set(code);
        const QString out = freshFolder(QString(stopped ? "mix-again-stop-" : "mix-again-fail-") + code);
        Settings::setValue("djOutputFolder", out);
        auto pane = makePane(songs);
        pane->resize(400, 564);
        pane->show();
        pane->adopt(analysedSongs());
        QSignalSpy ended(pane.get(), &DJTab::renderFinished);
        pane->renderOrStop();
        QTRY_COMPARE_WITH_TIMEOUT(ended.size(), 1, longWait);
        QVERIFY(pane->finished());
        const DJ::Mix earlier = *pane->finished();
        const QString mixFile = earlier.url.toLocalFile();
        const QByteArray mixBytes = readAll(mixFile), cueBytes = readAll(earlier.cue.toLocalFile());
        QVERIFY(!mixBytes.isEmpty() && !cueBytes.isEmpty());
        const QString card = plain(pane->subLabel()->text());
        pane->playerBar()->onPlayPause();
        QVERIFY(pane->player()->isPlaying());

        auto gate = std::make_shared<Gate>();
        const auto letGo = qScopeGuard([gate] { gate->release(); });
        const DJTab::Renderer real = DJTab::defaultRenderer();
        const QString unreadable = broken;
        pane->setRenderer([gate, real, stopped, unreadable](const std::vector<DJ::Analysis>& set,
                                                            const DJ::MixSettings& settings, const QString& folder,
                                                            const DJ::Progress& progress, const StopToken& stop) {
            std::vector<DJ::Analysis> tracks = set;
            if (stopped) {
                ++gate->arrivals;
                stop.waitFor([] { return false; }); // held until Stop is pressed
            } else {
                gate->pass();
                tracks[1].url = QUrl::fromLocalFile(unreadable);
            }
            return real(tracks, settings, folder, progress, stop);
        });
        pane->renderOrStop();
        QTRY_COMPARE_WITH_TIMEOUT(gate->arrivals.load(), 1, longWait);
        // While it renders the card shows the set, the player the earlier mix.
        QVERIFY(!pane->finished());
        const QString before = plain(pane->subLabel()->text());
        QVERIFY2(before.endsWith(" BPM · WAV 24-bit"), qPrintable(before));
        QVERIFY(pane->playerBar()->isVisible());
        QCOMPARE(pane->mixInPlayer()->url, earlier.url);
        QVERIFY(pane->player()->isPlaying());
        if (stopped)
            pane->renderOrStop();
        else
            gate->release();
        QTRY_COMPARE_WITH_TIMEOUT(ended.size(), 2, longWait);

        QCOMPARE(readAll(mixFile), mixBytes);
        QCOMPARE(readAll(earlier.cue.toLocalFile()), cueBytes);
        QCOMPARE(QDir(out).entryList(QDir::Files | QDir::Hidden), QStringList({"Veloran DJ Mix.txt", "Veloran DJ Mix.wav"}));
        if (!qEnvironmentVariableIsEmpty("VELORAN_SHOTS")) {
            pane->scrollArea()->ensureWidgetVisible(pane->deck());
            QVERIFY(pane->grab().save(qEnvironmentVariable("VELORAN_SHOTS") + QString("/dj-%1-%2.png")
                                                                              .arg(stopped ? "stopped" : "failed", code)));
        }
        const QString why = plain(pane->subLabel()->text());
        if (stopped)
            QCOMPARE(why, L10n::t(Key::djMixStopped));
        else
            QCOMPARE(why, readerMessage(broken));
        // The card shows the set beside that line, not the earlier mix's name.
        QVERIFY(!pane->finished());
        const QString set = "3 " + L10n::t(Key::djInTheSet) + " · 1 min";
        QCOMPARE(plain(pane->specLabel()->text()), set);
        QCOMPARE(pane->specLabel()->toolTip(), pane->specLabel()->text());
        QVERIFY(pane->playerBar()->isVisible());
        QCOMPARE(pane->playerBar()->title()->text(), L10n::isolated("Veloran DJ Mix.wav"));
        QCOMPARE(pane->player()->current(), earlier.url);
        QVERIFY(pane->player()->isPlaying());
        // Its buttons still work on it: pause, then the mark before the first blend.
        pane->playerBar()->onPlayPause();
        QVERIFY(!pane->player()->isPlaying());
        pane->playerBar()->onNext();
        QVERIFY(pane->player()->isPlaying());
        QVERIFY2(std::abs(pane->player()->time() - (earlier.moves[0].atSeconds - 4)) < 0.5,
                 qPrintable(QString::number(pane->player()->time())));
        // The next readout refresh shows the set, as it was before the render.
        pane->formatChip()->pick(0);
        QCOMPARE(plain(pane->specLabel()->text()), set);
        QCOMPARE(plain(pane->subLabel()->text()), before);
        QVERIFY(plain(pane->subLabel()->text()) != card);
    }

    void lengthLimitGivesTwoTrackCueSheet()
    {
        const QString out = freshFolder("mix-30");
        Settings::setValue("djOutputFolder", out);
        auto pane = makePane(songs);
        pane->orderChip()->pick(3);
        std::vector<DJ::Analysis> set = analysedSongs();
        const double minutes[] = {20, 15, 10};
        for (std::size_t i = 0; i < set.size(); ++i)
            set[i].duration = minutes[i] * 60;
        pane->adopt(set);
        pane->lengthChip()->pick(30);
        // The two tracks kept, 35 minutes of them.
        QCOMPARE(plain(pane->specLabel()->text()), QString("2 in the set · 35 min"));
        QSignalSpy ended(pane.get(), &DJTab::renderFinished);
        pane->renderOrStop();
        QTRY_COMPARE_WITH_TIMEOUT(ended.size(), 1, longWait);
        QVERIFY(pane->finished());
        QCOMPARE(pane->finished()->moves.size(), std::size_t(1));
        const QStringList sheet = QString::fromUtf8(readAll(out + "/Veloran DJ Mix.txt")).split('\n');
        QVERIFY2(sheet.size() >= 2 && sheet[1].startsWith("2 tracks"), qPrintable(sheet.join("\n")));
        QCOMPARE(sheet.filter(QRegularExpression("^\\d\\d\\. ")).size(), 2);
        QVERIFY(pane->subLabel()->text().endsWith("· 2 in the set"));
    }

    void unreadableTrackFailsTheRender()
    {
        const QString out = freshFolder("mix-bad");
        Settings::setValue("djOutputFolder", out);
        auto pane = makePane(songs);
        pane->orderChip()->pick(3);
        std::vector<DJ::Analysis> set = analysedSongs();
        set[1].url = QUrl::fromLocalFile(broken);
        pane->adopt(set);
        QSignalSpy ended(pane.get(), &DJTab::renderFinished);
        pane->renderOrStop();
        QTRY_COMPARE_WITH_TIMEOUT(ended.size(), 1, longWait);
        const QString expected = readerMessage(broken);
        QVERIFY(!expected.isEmpty());
        QCOMPARE(plain(pane->subLabel()->text()), expected);
        QCOMPARE(pane->subLabel()->toolTip(), expected);
        QVERIFY(!pane->finished());
        QVERIFY(!QFileInfo::exists(out + "/Veloran DJ Mix.wav"));
        // Without a finished mix the player's buttons do nothing.
        pane->playerBar()->onPlayPause();
        pane->playerBar()->onNext();
        QVERIFY(!pane->player()->isPlaying());
        QVERIFY(pane->player()->current().isEmpty());
    }

    void paneGoingAwayStopsTheAnalysis_data()
    {
        QTest::addColumn<bool>("quit");
        QTest::newRow("pane destroyed") << false;
        QTest::newRow("application quits") << true;
    }
    void paneGoingAwayStopsTheAnalysis()
    {
        QFETCH(bool, quit);
        auto pane = makePane(songs);
        auto gate = std::make_shared<Gate>();
        auto endedByStop = std::make_shared<std::atomic<bool>>(false);
        const auto letGo = qScopeGuard([gate] { gate->release(); });
        pane->setAnalyser([gate, endedByStop](const QUrl& file, const StopToken& stop) {
            // The file in hand: it ends when its stop is raised (or after
            // the long wait, and then the checks below fail).
            ++gate->arrivals;
            endedByStop->store(stop.wait(longWait));
            return DJ::analyse(file, std::nullopt, &stop);
        });
        QSignalSpy ended(pane.get(), &DJTab::analysisFinished);
        pane->analyseOrStop();
        QTRY_COMPARE_WITH_TIMEOUT(gate->arrivals.load(), 1, longWait);
        if (quit) {
            QVERIFY(QMetaObject::invokeMethod(QCoreApplication::instance(), "aboutToQuit", Qt::DirectConnection));
            QTRY_VERIFY_WITH_TIMEOUT(endedByStop->load(), longWait);
            QTRY_COMPARE_WITH_TIMEOUT(ended.size(), 1, longWait);
            // The file stopped mid-read is not in the set.
            QVERIFY(pane->set().empty());
        }
        pane.reset(); // stops the analysis in hand and waits for it
        QVERIFY(endedByStop->load());
        QCOMPARE(gate->arrivals.load(), 1);
        QCoreApplication::processEvents();
    }

    void paneGoingAwayStopsTheRender()
    {
        const QString out = freshFolder("mix-gone");
        Settings::setValue("djOutputFolder", out);
        auto pane = makePane(songs);
        pane->adopt(analysedSongs());
        auto gate = std::make_shared<Gate>();
        // Let go of the worker whatever happens, before the pane waits for it.
        const auto letGo = qScopeGuard([gate] { gate->release(); });
        const DJTab::Renderer real = DJTab::defaultRenderer();
        pane->setRenderer([gate, real](const std::vector<DJ::Analysis>& set, const DJ::MixSettings& settings,
                                       const QString& folder, const DJ::Progress& progress,
                                       const StopToken& stop) {
            // Held until the pane going away has raised the stop.
            ++gate->arrivals;
            stop.waitFor([] { return false; });
            return real(set, settings, folder, progress, stop);
        });
        pane->renderOrStop();
        QTRY_COMPARE_WITH_TIMEOUT(gate->arrivals.load(), 1, longWait);
        pane.reset(); // stops the render and waits for it
        QCOMPARE(QDir(out).entryList(QDir::Files | QDir::Hidden), QStringList());
        QCoreApplication::processEvents(); // reports still queued find no pane
    }
};

VELORAN_TEST_MAIN(TestDJTab)
#include "tst_djtab.moc"
