// The mastering pane driven as a user would: choosing a file, a folder or the
// files pane's track, the measurement with its readout, verdict and platform
// table, single masters and batches (summary, failures, output names, stop
// between files), and the layout at the tools column's width. Outputs are
// checked with ffprobe and libebur128.
#include "support/InLanguage.h"
#include "support/FileDialogs.h"
#include "support/Modals.h"
#include "support/ReaderMessage.h"
#include "support/RtlLine.h"
#include "support/SpecialFiles.h"
#include "support/TestMain.h"
#include "support/PlainText.h"

#include "audio/AudioFileCheck.h"

#include "audio/AudioFile.h"
#include "audio/Loudness.h"
#include "mastering/MasteringTab.h"
#include "mastering/Platforms.h"
#include "ui/PopUpButton.h"
#include "ui/Spinner.h"
#include "mastering/WatermarkPanel.h"
#include "platform/DesktopHook.h"
#include "platform/L10n.h"
#include "platform/Settings.h"
#include "service/PlatformNames.h"
#include "service/Session.h"
#include "ui/AccentButton.h"
#include "ui/CardView.h"
#include "ui/ElidedLabel.h"
#include "ui/Theme.h"

#include <QAbstractItemModel>
#include <QFile>
#include <QFileDialog>
#include <QGuiApplication>
#include <QHeaderView>
#include <QLayout>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QRegularExpression>
#include <QScrollArea>
#include <QScrollBar>
#include <QTextLayout>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTableView>
#include <QTemporaryDir>

#include <cmath>
#include <cstdio>
#include <memory>

#include <fcntl.h>
#include <unistd.h>

using namespace AudioCheck;

namespace {

constexpr int longWait = 90000;
constexpr double rate = 48000;

// A quiet tone with single full-scale clicks twice a second: its loudness is
// low and its peaks are not, so any target needs the limiter.
Sound::Channels clicky(double seconds)
{
    Sound::Channels set = sine(2, rate, seconds, 0.01, 440);
    for (auto& ch : set)
        for (std::size_t i = 0; i < ch.size(); i += std::size_t(rate / 2))
            ch[i] = 0.98;
    return set;
}

void writeWav(const Sound::Channels& set, const QString& path) { Sound::write(set, rate, Sound::Format::wav, path); }

int platformIndex(const QString& name)
{
    const auto& all = Master::platforms();
    for (std::size_t i = 0; i < all.size(); ++i)
        if (all[i].name == name)
            return int(i);
    return -1;
}

int formatIndex(Sound::Format format)
{
    const auto& all = Sound::Format::allCases();
    for (std::size_t i = 0; i < all.size(); ++i)
        if (all[i] == format)
            return int(i);
    return -1;
}

QString cell(const MasteringTab& pane, int row, int column, int role = Qt::DisplayRole)
{
    const QAbstractItemModel* model = pane.table()->model();
    const QVariant v = model->data(model->index(row, column), role);
    return role == Qt::ForegroundRole ? v.value<QColor>().name() : v.toString();
}

RecordingDesktopHook* recorder()
{
    return static_cast<RecordingDesktopHook*>(&DesktopHook::current());
}

} // namespace

class TestMasteringTab : public QObject {
    Q_OBJECT

    QTemporaryDir root{QDir::tempPath() + "/veloran-mpane-XXXXXX"};
    QString save;     // the save folder
    QString batch;    // a.wav (limited), b.wav (broken), c.wav (healthy)
    QString quiet;    // a healthy file outside the batch
    QString longLoud; // a long, very loud file (slow to measure)

    std::unique_ptr<MasteringTab> makePane()
    {
        auto pane = std::make_unique<MasteringTab>();
        pane->resize(400, 860);
        return pane;
    }

    // Chooses `file` and waits for its reading.
    static void measure(MasteringTab& pane, const QString& file)
    {
        pane.takeFile(file);
        QTRY_VERIFY_WITH_TIMEOUT(!pane.isMeasuring(), longWait);
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(root.isValid());
        DesktopHook::install(std::make_unique<RecordingDesktopHook>());
        save = root.filePath("save");
        batch = root.filePath("batch");
        QVERIFY(QDir().mkpath(save));
        QVERIFY(QDir().mkpath(batch));
        Session::shared().setDestination(QUrl::fromLocalFile(save));

        writeWav(clicky(6), batch + "/a.wav");
        QVERIFY(writeAll(batch + "/b.wav", QByteArray("RIFF\x10\0\0\0WAVEnot really audio", 27)));
        writeWav(sine(2, rate, 6, 0.1, 997), batch + "/c.wav");
        quiet = root.filePath("quiet.wav");
        writeWav(sine(2, rate, 4, 0.05, 660), quiet);
        longLoud = root.filePath("long loud.wav");
        writeWav(sine(2, rate, 90, 0.7, 997), longLoud);
    }

    // Each column head stands clear of both edges of its section, in either
    // direction: right to left "Platform" no longer touches the table's
    // right edge. Read from the header's pixels.
    void headsKeepTheirPaddingOnBothSides_data()
    {
        QTest::addColumn<Qt::LayoutDirection>("direction");
        QTest::newRow("left to right") << Qt::LeftToRight;
        QTest::newRow("right to left") << Qt::RightToLeft;
    }
    void headsKeepTheirPaddingOnBothSides()
    {
        QFETCH(Qt::LayoutDirection, direction);
        // As at launch: the direction is the application's before the pane is built.
        QGuiApplication::setLayoutDirection(direction);
        const auto restore = qScopeGuard([] { QGuiApplication::setLayoutDirection(Qt::LeftToRight); });
        auto pane = makePane();
        pane->show();
        QVERIFY(QTest::qWaitForWindowExposed(pane.get()));
        QHeaderView* header = pane->table()->horizontalHeader();
        QTRY_VERIFY(header->width() > 200);
        const QImage shot = header->grab().toImage();
        const qreal dpr = shot.devicePixelRatio();
        const QColor ground = shot.pixelColor(int(header->sectionViewportPosition(1) * dpr + 2), 2);
        for (int section = 0; section < 3; ++section) {
            const int from = header->sectionViewportPosition(section), size = header->sectionSize(section);
            int left = -1, right = -1;
            for (int x = int(from * dpr); x < int((from + size) * dpr); ++x)
                for (int y = 0; y < shot.height() - int(2 * dpr); ++y) {
                    const QColor c = shot.pixelColor(x, y);
                    if (std::abs(c.red() - ground.red()) + std::abs(c.green() - ground.green())
                            + std::abs(c.blue() - ground.blue()) > 90) {
                        if (left < 0)
                            left = x;
                        right = x;
                    }
                }
            QVERIFY2(left >= 0, qPrintable(QString("head %1 not drawn").arg(section)));
            const qreal before = left / dpr - from, after = from + size - (right + 1) / dpr;
            const qreal leading = direction == Qt::RightToLeft ? after : before;
            const qreal trailing = direction == Qt::RightToLeft ? before : after;
            QVERIFY2(leading >= 5 && trailing >= 3,
                     qPrintable(QString("head %1: %2 before its text, %3 after it").arg(section).arg(leading).arg(trailing)));
        }
    }

    void init()
    {
        Settings::remove("masteringOutputFolder");
        Settings::remove("outputAudioFormat");
        Session::shared().setSelection(std::nullopt);
        recorder()->revealed.clear();
    }

    void startingState()
    {
        auto pane = makePane();
        QCOMPARE(plain(pane->pathLabel()->text()), L10n::t(L10n::Key::noTrackChosen));
        QVERIFY(pane->readout()->text().isEmpty());
        QVERIFY(pane->verdict()->text().isEmpty());
        QCOMPARE(pane->table()->model()->rowCount(), 0);
        QVERIFY(!pane->masterButton()->isEnabled());
        QCOMPARE(pane->masterButton()->text(), L10n::t(L10n::Key::masterCopy));
        QVERIFY(!pane->targetPicker()->isEnabled());
        QVERIFY(!pane->formatPicker()->isEnabled());
        QVERIFY(pane->progress()->isHidden());
        QVERIFY(!pane->spinner()->isSpinning());
        QCOMPARE(plain(pane->toLabel()->text()), save + "/Mastered");
        QVERIFY(!QFileInfo::exists(save + "/Mastered")); // shown, not made

        QCOMPARE(pane->targetPicker()->count(), 16);
        QCOMPARE(plain(pane->targetPicker()->itemText(0)), QString("Spotify  ·  -14 LUFS"));
        QCOMPARE(pane->formatPicker()->currentText(), QString("WAV 24-bit"));
        auto choice = pane->currentChoice();
        QVERIFY(choice);
        QCOMPARE(choice->platform.name, QString("Spotify"));
        QVERIFY(choice->format == Sound::Format::wav);

        pane->formatPicker()->setCurrentIndex(-1);
        QVERIFY(!pane->currentChoice());

        // The first-run sheet's format is the starting choice.
        Settings::setValue("outputAudioFormat", "FLAC");
        QCOMPARE(makePane()->formatPicker()->currentText(), QString("FLAC"));
    }

    void outputFolderSetting()
    {
        auto pane = makePane();
        const QString chosen = root.filePath("out/deeper");
        pane->takeOutputFolder(chosen);
        QCOMPARE(plain(pane->toLabel()->text()), chosen);
        QVERIFY(QFileInfo(chosen).isDir());

        // A stored folder that cannot be made gives way to the save folder's "Mastered".
        QVERIFY(writeAll(root.filePath("plainfile"), "x"));
        Settings::setValue("masteringOutputFolder", root.filePath("plainfile/sub"));
        pane->refresh();
        QCOMPARE(plain(pane->toLabel()->text()), save + "/Mastered");

        // Without a stored folder, the label follows the save folder.
        Settings::remove("masteringOutputFolder");
        const QString other = root.filePath("other save");
        QVERIFY(QDir().mkpath(other));
        Session::shared().setDestination(QUrl::fromLocalFile(other));
        QCOMPARE(plain(pane->toLabel()->text()), other + "/Mastered");
        Session::shared().setDestination(QUrl::fromLocalFile(save));
    }

    void folderChoice()
    {
        const QString folder = root.filePath("mixed");
        QVERIFY(QDir().mkpath(folder + "/sub.mp3"));
        QVERIFY(make(folder + "/a2.mp3", "sine=frequency=440:sample_rate=44100", {"-c:a", "libmp3lame", "-b:a", "128k"}, 3));
        QVERIFY(writeAll(folder + "/a10.mp3", "x"));
        QVERIFY(writeAll(folder + "/b.WAV", "x"));
        QVERIFY(writeAll(folder + "/notes.txt", "x"));
        QVERIFY(writeAll(folder + "/.x.wav", "x"));
        // A name that is not valid UTF-8: no path can name it, so it is left out and named.
        const QByteArray latin1 = QFile::encodeName(folder) + "/c\xE9.mp3";
        QVERIFY(QFile::copy(folder + "/a2.mp3", folder + "/c.mp3"));
        QVERIFY(::rename(QFile::encodeName(folder + "/c.mp3").constData(), latin1.constData()) == 0);

        auto pane = makePane();
        pane->takeFolder(folder);
        QCOMPARE(pane->queue(), QStringList({folder + "/a2.mp3", folder + "/a10.mp3", folder + "/b.WAV"}));
        QCOMPARE(pane->queueLabel()->text(),
                 L10n::isolated("3 track(s) ready — measured one at a time as each is mastered.")
                     + " 1 item left out: its name is not valid UTF-8");
        QCOMPARE(pane->queueLabel()->toolTip(), L10n::isolated("c\\xE9.mp3") + ": the name is not valid UTF-8");
        QCOMPARE(plain(pane->pathLabel()->text()), folder);
        QCOMPARE(*pane->source(), folder + "/a2.mp3");
        QCOMPARE(pane->masterButton()->text(), L10n::t(L10n::Key::masterCopy) + " — 3");
        QTRY_VERIFY_WITH_TIMEOUT(!pane->isMeasuring(), longWait);
        QVERIFY(pane->reading());
        QVERIFY(pane->masterButton()->isEnabled());

        // A folder without audio empties everything.
        const QString empty = root.filePath("no audio");
        QVERIFY(QDir().mkpath(empty));
        QVERIFY(writeAll(empty + "/readme.txt", "x"));
        pane->takeFolder(empty);
        QCOMPARE(pane->queueLabel()->text(), QString("No audio files in that folder."));
        QVERIFY(pane->queueLabel()->toolTip().isEmpty());
        QVERIFY(pane->queue().isEmpty());
        QVERIFY(!pane->source());
        QVERIFY(!pane->reading());
        QVERIFY(pane->readout()->text().isEmpty());
        QVERIFY(pane->verdict()->text().isEmpty());
        QCOMPARE(pane->table()->model()->rowCount(), 0);
        QVERIFY(!pane->masterButton()->isEnabled());
        QCOMPARE(pane->masterButton()->text(), L10n::t(L10n::Key::masterCopy));
    }

    // A pipe, a socket or a link to a pipe named like a track is no track:
    // it is not queued (nor ever opened), and the line tells it as it tells
    // a name no path can carry, naming it in the tool tip.
    void specialFilesAreToldAsLeftOut_data()
    {
        QTest::addColumn<QStringList>("kinds"); // put at "c.mp3", "d.wav", … in turn
        QTest::addColumn<bool>("badName");      // and "e\xE9.mp3", whose name is not valid UTF-8
        QTest::addColumn<QString>("summary");
        QTest::addColumn<QStringList>("lines");
        QTest::newRow("a pipe") << QStringList{"pipe"} << false << "1 item left out: it is not a regular file"
                                << QStringList{"c.mp3: not a regular file"};
        QTest::newRow("a socket and a link to a pipe")
            << QStringList{"socket", "link to a pipe"} << false << "2 items left out: they are not regular files"
            << QStringList{"c.mp3: not a regular file", "d.wav: not a regular file"};
        QTest::newRow("a pipe and a name that is not UTF-8")
            << QStringList{"pipe"} << true
            << "1 item left out: its name is not valid UTF-8 · 1 item left out: it is not a regular file"
            << QStringList{"e\\xE9.mp3: the name is not valid UTF-8", "c.mp3: not a regular file"};
    }
    void specialFilesAreToldAsLeftOut()
    {
        QFETCH(QStringList, kinds);
        QFETCH(bool, badName);
        QFETCH(QString, summary);
        QFETCH(QStringList, lines);
        const QString folder = root.filePath("special " + QString(QTest::currentDataTag()));
        QVERIFY(QDir().mkpath(folder));
        QVERIFY(writeAll(folder + "/a.mp3", "x"));
        const QStringList names{"c.mp3", "d.wav"};
        for (qsizetype i = 0; i < kinds.size(); ++i)
            QVERIFY(SpecialFiles::make(kinds[i], folder + "/" + names[i]));
        if (badName) {
            const int fd = ::open((QFile::encodeName(folder) + "/e\xE9.mp3").constData(), O_WRONLY | O_CREAT | O_EXCL, 0644);
            QVERIFY(fd >= 0);
            ::close(fd);
        }
        auto pane = makePane();
        pane->takeFolder(folder);
        QCOMPARE(pane->queue(), QStringList{folder + "/a.mp3"});
        QCOMPARE(pane->queueLabel()->text(),
                 L10n::isolated("1 track(s) ready — measured one at a time as each is mastered.") + " " + summary);
        QStringList tip;
        for (const QString& line : lines) {
            const qsizetype colon = line.lastIndexOf(": ");
            tip << L10n::isolated(line.left(colon)) + line.mid(colon);
        }
        QCOMPARE(pane->queueLabel()->toolTip(), tip.join('\n'));
        // Read whole in the pane at its width, on as many lines as it needs.
        pane->show();
        QVERIFY(QTest::qWaitForWindowExposed(pane.get()));
        QTRY_VERIFY(pane->queueLabel()->width() > 200);
        QVERIFY2(!pane->queueLabel()->isElided(), qPrintable(pane->queueLabel()->shownText()));
        QTRY_VERIFY_WITH_TIMEOUT(!pane->isMeasuring(), longWait);
    }

    void measuring_data()
    {
        QTest::addColumn<double>("amplitude");
        QTest::addColumn<QString>("verdictStart");
        // A near full-scale tone peaks above -1 dBTP; -3 dBFS is very loud; -26 dBFS is healthy.
        QTest::newRow("peaking") << 0.99 << QString("This is peaking at ");
        QTest::newRow("very loud") << 0.7 << L10n::t(L10n::Key::verdictLoud);
        QTest::newRow("healthy") << 0.05 << L10n::t(L10n::Key::verdictHealthy);
    }

    void measuring()
    {
        QFETCH(double, amplitude);
        QFETCH(QString, verdictStart);
        const QString file = root.filePath(QString("tone %1.wav").arg(amplitude));
        writeWav(sine(2, rate, 5, amplitude, 997), file);
        const Meter reference = referenceMeter(decodeWithFFmpeg(file, 2).channels, rate);
        QVERIFY(reference.ok);

        auto pane = makePane();
        QSignalSpy measured(pane.get(), &MasteringTab::measured);
        pane->takeFile(file);
        QCOMPARE(plain(pane->readout()->text()), QString("Measuring…"));
        QVERIFY(pane->spinner()->isSpinning());
        QTRY_COMPARE_WITH_TIMEOUT(measured.count(), 1, longWait);
        QVERIFY(!pane->spinner()->isSpinning());

        const Sound::Reading r = *pane->reading();
        QVERIFY(std::fabs(r.integrated - reference.integrated) < 0.3);
        QCOMPARE(plain(pane->readout()->text()),
                 QString::asprintf("%.1f LUFS    %.1f dBTP    %.1f LU range", r.integrated, r.truePeak, r.range));
        QVERIFY2(pane->verdict()->text().startsWith(verdictStart), qPrintable(pane->verdict()->text()));
        if (amplitude > 0.9)
            QCOMPARE(plain(pane->verdict()->text()), L10n::tf(L10n::Key::verdictPeaking, {r.truePeak}));

        // The table: every platform, in order, with what it does.
        QCOMPARE(pane->table()->model()->rowCount(), 16);
        const auto& platforms = Master::platforms();
        for (int i = 0; i < 16; ++i) {
            const Master::Platform& p = platforms[std::size_t(i)];
            const double d = Master::penalty(p, r);
            QCOMPARE(plain(cell(*pane, i, 0)), p.name);
            if (std::fabs(d) < 0.05) {
                QCOMPARE(plain(cell(*pane, i, 1)), L10n::t(p.normalisation == Master::Normalisation::none
                                                        ? L10n::Key::playsAsIs
                                                        : L10n::Key::noChange));
                QCOMPARE(cell(*pane, i, 1, Qt::ForegroundRole), Theme::textMuted().name());
            } else {
                QCOMPARE(plain(cell(*pane, i, 1)), QString::asprintf("%+.1f dB", d));
                QCOMPARE(cell(*pane, i, 1, Qt::ForegroundRole), (d < 0 ? Theme::bad() : Theme::ok()).name());
            }
            QCOMPARE(cell(*pane, i, 2), Master::text(p.confidence));
        }
        QVERIFY(pane->masterButton()->isEnabled());
        QVERIFY(pane->targetPicker()->isEnabled());
    }

    void unreadableFile()
    {
        auto pane = makePane();
        measure(*pane, quiet);
        const Sound::Reading earlier = *pane->reading();
        measure(*pane, batch + "/b.wav");
        QCOMPARE(plain(pane->readout()->text()), QString("Could not read that file."));
        QCOMPARE(plain(pane->verdict()->text()), readerMessage(batch + "/b.wav"));
        QVERIFY(!pane->verdict()->text().isEmpty());
        QCOMPARE(pane->table()->model()->rowCount(), 0);
        // The earlier reading stays, so the button stays usable; mastering then reports the error.
        QCOMPARE(*pane->reading(), earlier);
        QVERIFY(pane->masterButton()->isEnabled());

        QSignalSpy changed(&Session::shared(), &Session::filesChanged);
        QSignalSpy finished(pane.get(), &MasteringTab::runFinished);
        pane->masterCopy();
        QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, longWait);
        QCOMPARE(plain(pane->verdict()->text()),
                 "Could not write the master: b: " + readerMessage(batch + "/b.wav"));
        QCOMPARE(changed.count(), 0);
        QVERIFY(recorder()->revealed.isEmpty());
    }

    void silentFile()
    {
        const QString file = root.filePath("silence.wav");
        writeWav(Sound::Channels(2, Sound::Channel(std::size_t(rate * 3), 0.0)), file);
        auto pane = makePane();
        measure(*pane, file);
        QCOMPARE(plain(pane->readout()->text()), QString("-inf LUFS    -inf dBTP    0.0 LU range"));
        QCOMPARE(plain(pane->verdict()->text()), L10n::t(L10n::Key::verdictHealthy));
        for (int i = 0; i < 16; ++i)
            QVERIFY(!cell(*pane, i, 1).contains("dB"));
        QVERIFY(!pane->masterButton()->isEnabled());

        // The primary-action command follows the disabled button: nothing is mastered.
        const QString out = root.filePath("silent out");
        Settings::setValue("masteringOutputFolder", out);
        QSignalSpy started(pane.get(), &MasteringTab::masteringFile);
        pane->performPrimaryAction();
        QVERIFY(!pane->isRunning());
        QCOMPARE(started.count(), 0);
        QVERIFY(!QFileInfo::exists(out + "/silence (Spotify).wav"));
    }

    void adoptsFilesPaneSelection()
    {
        auto pane = makePane();
        Session::shared().setSelection(TrackRef{"Quiet one", QUrl::fromLocalFile(quiet), {}, {}});
        QCOMPARE(plain(pane->fromLabel()->text()), QString("From Files: Quiet one"));
        QCOMPARE(plain(pane->pathLabel()->text()), quiet);
        QCOMPARE(pane->queue(), QStringList{quiet});
        QTRY_VERIFY_WITH_TIMEOUT(!pane->isMeasuring(), longWait);

        // A track without audio changes nothing; the same track again is not measured again.
        Session::shared().setSelection(TrackRef{"Lyrics only", std::nullopt, {}, {}});
        QCOMPARE(pane->queue(), QStringList{quiet});
        Session::shared().setSelection(TrackRef{"Quiet one", QUrl::fromLocalFile(quiet), {}, {}});
        QVERIFY(!pane->isMeasuring());

        // A file chosen by hand clears the "From Files" line; showing the pane takes the track back.
        measure(*pane, batch + "/c.wav");
        QVERIFY(pane->fromLabel()->text().isEmpty());
        pane->refresh();
        QCOMPARE(*pane->source(), quiet);
        QTRY_VERIFY_WITH_TIMEOUT(!pane->isMeasuring(), longWait);
    }

    // The single-file result line, the file name with the platform, the file shown.
    void singleFile()
    {
        const QString out = root.filePath("single");
        Settings::setValue("masteringOutputFolder", out);
        auto pane = makePane();
        measure(*pane, batch + "/c.wav");
        pane->formatPicker()->setCurrentIndex(formatIndex(Sound::Format::flac));
        QSignalSpy changed(&Session::shared(), &Session::filesChanged);
        QSignalSpy finished(pane.get(), &MasteringTab::runFinished);
        QSignalSpy started(pane.get(), &MasteringTab::masteringFile);
        pane->performPrimaryAction();
        QCOMPARE(pane->masterButton()->text(), L10n::t(L10n::Key::stop));
        QVERIFY(pane->masterButton()->isDanger());
        // One file shows a busy bar and its name under the button.
        QVERIFY(!pane->progress()->isHidden());
        QCOMPARE(pane->progress()->maximum(), 0);
        QTRY_COMPARE_WITH_TIMEOUT(started.count(), 1, longWait);
        QCOMPARE(pane->runLabel()->text(), L10n::tf(L10n::Key::masterMastering, {L10n::isolated("c")}));
        QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, longWait);
        QVERIFY(pane->runLabel()->isHidden());

        const QString written = out + "/c (Spotify).flac";
        QVERIFY(QFileInfo::exists(written));
        QCOMPARE(probe(written)["stream"].toObject()["codec_name"].toString(), QString("flac"));
        const Meter m = referenceMeter(decodeWithFFmpeg(written, 2).channels, 48000);
        QVERIFY2(std::fabs(m.integrated + 14) < 0.5, qPrintable(QString::number(m.integrated)));

        const QRegularExpression line(
            "^Wrote c \\(Spotify\\)\\.flac — (-?\\d+\\.\\d) → (-?\\d+\\.\\d) LUFS at (-?\\d+\\.\\d) dBTP\\.$");
        const auto match = line.match(plain(pane->verdict()->text()));
        QVERIFY2(match.hasMatch(), qPrintable(pane->verdict()->text()));
        QCOMPARE(match.captured(1), QString::asprintf("%.1f", pane->reading()->integrated));
        QVERIFY(std::fabs(match.captured(2).toDouble() - m.integrated) < 0.3);

        // The result also shows under the button that started the run.
        QCOMPARE(pane->runResults()->toPlainText(), pane->verdict()->text());
        QVERIFY(pane->runResults()->isVisibleTo(pane.get()));
        QWidget* masterCard = pane->masterButton()->parentWidget();
        QVERIFY(masterCard->isAncestorOf(pane->runResults()));
        QVERIFY(masterCard->layout()->indexOf(pane->runResults()) > masterCard->layout()->indexOf(pane->masterButton()));
        QCOMPARE(recorder()->revealed, QList<QUrl>{QUrl::fromLocalFile(written)});
        QCOMPARE(changed.count(), 1);
        QVERIFY(pane->queueLabel()->text().isEmpty());
        QVERIFY(pane->progress()->isHidden());
        QCOMPARE(pane->masterButton()->text(), L10n::t(L10n::Key::masterCopy));
        QVERIFY(!pane->masterButton()->isDanger());
        QCOMPARE(entries(out), QStringList{"c (Spotify).flac"});
    }

    // A picker without a selection falls back on its own; the other one's choice stands.
    void pickerFallbacks_data()
    {
        QTest::addColumn<int>("target");
        QTest::addColumn<int>("format");
        QTest::addColumn<QString>("written");
        QTest::newRow("no format: WAV for the chosen platform") << 2 << -1 << "c (Apple Music).wav";
        QTest::newRow("no platform: Spotify in the chosen format")
            << -1 << formatIndex(Sound::Format::flac) << "c (Spotify).flac";
    }

    void pickerFallbacks()
    {
        QFETCH(int, target);
        QFETCH(int, format);
        QFETCH(QString, written);
        const QString out = root.filePath("fallback " + QString(QTest::currentDataTag()).left(11));
        Settings::setValue("masteringOutputFolder", out);
        auto pane = makePane();
        measure(*pane, batch + "/c.wav");
        pane->targetPicker()->setCurrentIndex(target);
        pane->formatPicker()->setCurrentIndex(format);
        QSignalSpy finished(pane.get(), &MasteringTab::runFinished);
        pane->masterCopy();
        QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, longWait);
        QCOMPARE(entries(out), QStringList{written});
    }

    // Three files, the middle one broken, for a platform whose name holds a "/".
    void batchWithBrokenFile()
    {
        const QString out = root.filePath("batch out");
        Settings::setValue("masteringOutputFolder", out);
        auto pane = makePane();
        pane->takeFolder(batch);
        QTRY_VERIFY_WITH_TIMEOUT(!pane->isMeasuring(), longWait);
        QVERIFY(pane->masterButton()->isEnabled());
        const int youtube = platformIndex("YouTube / YouTube Music");
        QVERIFY(youtube >= 0);
        pane->targetPicker()->setCurrentIndex(youtube);
        pane->formatPicker()->setCurrentIndex(formatIndex(Sound::Format::flac));

        QSignalSpy changed(&Session::shared(), &Session::filesChanged);
        QSignalSpy finished(pane.get(), &MasteringTab::runFinished);
        pane->masterCopy();
        QVERIFY(pane->isRunning());
        QVERIFY(!pane->progress()->isHidden());
        QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, longWait);

        QCOMPARE(pane->queueLabel()->text(),
                 QString("2 of 3 mastered · 1 limited to hold the ceiling · 1 failed"));
        QCOMPARE(plain(pane->verdict()->text()), "b: " + readerMessage(batch + "/b.wav"));
        // Under the button: a line per track, in order, then the summary.
        const QStringList results = plain(pane->runResults()->toPlainText()).split('\n');
        QCOMPARE(results.size(), 4);
        QVERIFY2(results[0].startsWith("Wrote a (YouTube _ YouTube Music).flac — "), qPrintable(results[0]));
        QCOMPARE(results[1], "b: " + readerMessage(batch + "/b.wav"));
        QVERIFY2(results[2].startsWith("Wrote c (YouTube _ YouTube Music).flac — "), qPrintable(results[2]));
        QVERIFY(results[2].endsWith(" dBTP."));
        QCOMPARE(results[3], pane->queueLabel()->text());
        QVERIFY(pane->runResults()->isVisibleTo(pane.get()));

        const QString mark = PlatformNames::fileNameForm("YouTube / YouTube Music");
        QCOMPARE(mark, QString("YouTube _ YouTube Music"));
        QCOMPARE(entries(out), QStringList({"a (" + mark + ").flac", "c (" + mark + ").flac"}));
        const Master::Platform& platform = Master::platforms()[std::size_t(youtube)];
        for (const QString& name : entries(out)) {
            QCOMPARE(probe(out + "/" + name)["stream"].toObject()["codec_name"].toString(), QString("flac"));
            const Meter m = referenceMeter(decodeWithFFmpeg(out + "/" + name, 2).channels, 48000);
            QVERIFY2(m.truePeak <= platform.ceiling + 0.3, qPrintable(name + QString::number(m.truePeak)));
            // The clean tone reaches the target; the clicks of "a" cost loudness to the limiter.
            if (name.startsWith("c "))
                QVERIFY2(std::fabs(m.integrated - platform.target) < 0.5, qPrintable(QString::number(m.integrated)));
        }
        QCOMPARE(recorder()->revealed, QList<QUrl>{QUrl::fromLocalFile(out)});
        QCOMPARE(changed.count(), 1);
        QVERIFY(pane->progress()->isHidden());
        QCOMPARE(pane->masterButton()->text(), L10n::t(L10n::Key::masterCopy) + " — 3");
        QVERIFY(!pane->masterButton()->isDanger());
        QVERIFY(!pane->isRunning());
    }

    void tenFilesFirstFourFailuresListed()
    {
        const QString folder = root.filePath("ten");
        QVERIFY(QDir().mkpath(folder));
        for (int i = 1; i <= 10; ++i) {
            const QString name = folder + QString("/t%1.wav").arg(i);
            if (i % 5 == 1)
                writeWav(sine(2, rate, 1, 0.1), name);
            else
                QVERIFY(writeAll(name, "not audio"));
        }
        Settings::setValue("masteringOutputFolder", root.filePath("ten out"));
        auto pane = makePane();
        pane->takeFolder(folder);
        QTRY_VERIFY_WITH_TIMEOUT(!pane->isMeasuring(), longWait);
        QSignalSpy finished(pane.get(), &MasteringTab::runFinished);
        pane->masterCopy();
        QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, longWait);
        QCOMPARE(pane->queueLabel()->text(), QString("2 of 10 mastered · 8 failed"));
        const QStringList lines = plain(pane->verdict()->text()).split('\n');
        QCOMPARE(lines.size(), 4);
        QCOMPARE(plain(lines[0]), "t2: " + readerMessage(folder + "/t2.wav"));
        QVERIFY(lines[3].startsWith("t5: "));
    }

    // Two sources of one name would share one master: the second is refused,
    // not written over the first, and the summary says so.
    void sameNameSourcesKeepTheFirstMaster()
    {
        const QString folder = root.filePath("twins");
        QVERIFY(QDir().mkpath(folder));
        writeWav(sine(2, rate, 2, 0.1, 440), folder + "/Song.wav");
        writeWav(sine(2, rate, 2, 0.1, 880), folder + "/Song.WAV");
        const QString out = root.filePath("twins out");
        Settings::setValue("masteringOutputFolder", out);
        auto pane = makePane();
        pane->takeFolder(folder);
        QTRY_VERIFY_WITH_TIMEOUT(!pane->isMeasuring(), longWait);
        pane->formatPicker()->setCurrentIndex(formatIndex(Sound::Format::flac));
        QSignalSpy finished(pane.get(), &MasteringTab::runFinished);
        pane->masterCopy();
        QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, longWait);
        QCOMPARE(pane->queueLabel()->text(), QString("1 of 2 mastered · 1 failed"));
        QVERIFY2(pane->verdict()->text().contains("already mastered to Song (Spotify).flac"), qPrintable(pane->verdict()->text()));
        QCOMPARE(entries(out), QStringList({"Song (Spotify).flac"}));
    }

    // A stop request lets the file in hand finish; the next never starts.
    void stopBetweenFiles()
    {
        const QString out = root.filePath("stopped out");
        Settings::setValue("masteringOutputFolder", out);
        auto pane = makePane();
        pane->takeFolder(batch);
        QTRY_VERIFY_WITH_TIMEOUT(!pane->isMeasuring(), longWait);
        pane->targetPicker()->setCurrentIndex(platformIndex("Broadcast (ATSC A/85)"));
        pane->formatPicker()->setCurrentIndex(formatIndex(Sound::Format::wav));

        QSignalSpy finished(pane.get(), &MasteringTab::runFinished);
        // The stop request comes while the first file is being mastered.
        QString lineWhileFirst, verdictAfterStop;
        bool runningAfterStop = false;
        connect(pane.get(), &MasteringTab::masteringFile, this, [&](int index, const QString&) {
            if (index != 0)
                return;
            lineWhileFirst = pane->queueLabel()->text();
            pane->performPrimaryAction();
            verdictAfterStop = pane->verdict()->text();
            runningAfterStop = pane->isRunning() && pane->masterButton()->text() == L10n::t(L10n::Key::stop);
        });
        pane->masterCopy();
        QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, longWait);
        QCOMPARE(lineWhileFirst, "Mastering 1 of 3 — " + L10n::isolated("a"));
        QCOMPARE(verdictAfterStop, QString("Stopping after this track…"));
        QVERIFY(runningAfterStop);

        QCOMPARE(pane->queueLabel()->text(), QString("1 of 3 mastered · 1 limited to hold the ceiling"));
        QCOMPARE(plain(pane->verdict()->text()), QString("Stopping after this track…"));
        QCOMPARE(entries(out), QStringList{"a (Broadcast (ATSC A_85)).wav"});
        QCOMPARE(recorder()->revealed, QList<QUrl>{QUrl::fromLocalFile(out)});

        // The primary action with an empty queue does nothing.
        pane->takeFolder(root.filePath("no audio"));
        pane->performPrimaryAction();
        QVERIFY(!pane->isRunning());
    }

    // The pane's lines are fixed English in every interface language (its
    // buttons, verdicts and table words are translated), each read left to
    // right; an English line followed by the interface's own words is a
    // left-to-right run of its own.
    void fixedEnglishInEveryLanguage_data()
    {
        QTest::addColumn<QString>("code");
        QTest::newRow("de") << "de";
        QTest::newRow("ar") << "ar";
    }
    void fixedEnglishInEveryLanguage()
    {
        QFETCH(QString, code);
        L10n::setCode(code);
        const auto english = qScopeGuard([] { L10n::setCode("en"); });
        Settings::setValue("masteringOutputFolder", root.filePath("languages " + code));
        auto pane = makePane();

        // A folder chosen in the panel: its count, then its first file measured.
        QString accept;
        Modals::answerNext<QFileDialog>(
            [&](QFileDialog* dialog) {
                accept = dialog->labelText(QFileDialog::Accept);
                FileDialogs::answer(dialog, {batch});
            },
            "masteringChooseBatch");
        pane->chooseBatch();
        QCOMPARE(accept, QString("Choose"));
        QCOMPARE(pane->queueLabel()->text(), QString("3 track(s) ready — measured one at a time as each is mastered."));
        QCOMPARE(pane->readout()->text(), QString("Measuring…"));
        QTRY_VERIFY_WITH_TIMEOUT(!pane->isMeasuring(), longWait);

        // A batch: the file in hand, then a stop request.
        QString lineWhileFirst, verdictAfterStop;
        connect(pane.get(), &MasteringTab::masteringFile, this, [&](int index, const QString&) {
            if (index != 0)
                return;
            lineWhileFirst = pane->queueLabel()->text();
            pane->performPrimaryAction();
            verdictAfterStop = pane->verdict()->text();
        });
        QSignalSpy finished(pane.get(), &MasteringTab::runFinished);
        pane->masterCopy();
        QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, longWait);
        QCOMPARE(lineWhileFirst, "Mastering 1 of 3 — " + L10n::isolated("a"));
        QCOMPARE(verdictAfterStop, QString("Stopping after this track…"));
        disconnect(pane.get(), &MasteringTab::masteringFile, this, nullptr);

        // The files pane's track; an unreadable file and its failed master.
        Session::shared().setSelection(TrackRef{"Quiet one", QUrl::fromLocalFile(quiet), {}, {}});
        QCOMPARE(pane->fromLabel()->text(), "From Files: " + L10n::isolated("Quiet one"));
        QTRY_VERIFY_WITH_TIMEOUT(!pane->isMeasuring(), longWait);
        measure(*pane, batch + "/b.wav");
        QCOMPARE(pane->readout()->text(), QString("Could not read that file."));
        pane->masterCopy();
        QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 2, longWait);
        QCOMPARE(pane->verdict()->text(), L10n::isolated("Could not write the master: b: " + readerMessage(batch + "/b.wav")));

        // A folder without audio, one name in it left out in the interface's words.
        const QString none = root.filePath("no audio " + code);
        QVERIFY(QDir().mkpath(none));
        QVERIFY(writeAll(none + "/readme.txt", "x"));
        const int fd = ::open((QFile::encodeName(none) + "/c\xE9.mp3").constData(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        QVERIFY(fd >= 0);
        ::close(fd);
        pane->takeFolder(none);
        const QString shown = pane->queueLabel()->text();
        QCOMPARE(shown, L10n::isolated("No audio files in that folder.") + " " + L10n::t(L10n::Key::leftOutOne));
        // In Arabic the line is read from the right, the English first.
        QCOMPARE(shown.isRightToLeft(), code == "ar");
        if (code == "ar") {
            const RtlLine line(shown);
            const int own = int(shown.indexOf(QChar(0x2069))) + 2;
            QVERIFY2(line.x(int(shown.indexOf("No audio"))) > line.x(own), qPrintable(shown));
        }
    }

    // Closing the pane while a file is mastered gives that file up: the old
    // master stays as it was, nothing half-written is left, and the pane is
    // gone without waiting for the master to finish.
    void closingThePaneGivesUpTheFileInHand()
    {
        const QString out = root.filePath("closed out");
        Settings::setValue("masteringOutputFolder", out);
        QVERIFY(QDir().mkpath(out));
        const QString old = out + "/long loud (Spotify).wav";
        QVERIFY(writeAll(old, "the old master"));
        auto pane = makePane();
        measure(*pane, longLoud);
        pane->formatPicker()->setCurrentIndex(formatIndex(Sound::Format::wav));
        QSignalSpy started(pane.get(), &MasteringTab::masteringFile);
        pane->performPrimaryAction();
        QTRY_COMPARE_WITH_TIMEOUT(started.count(), 1, longWait);
        pane.reset();
        QCOMPARE(readAll(old), QByteArray("the old master"));
        QCOMPARE(entries(out), QStringList{"long loud (Spotify).wav"});
    }

    // A choice made during a run replaces the queue but not the run's own list.
    void choosingDuringARun()
    {
        const QString out = root.filePath("during out");
        Settings::setValue("masteringOutputFolder", out);
        auto pane = makePane();
        pane->takeFolder(batch);
        QTRY_VERIFY_WITH_TIMEOUT(!pane->isMeasuring(), longWait);
        QSignalSpy finished(pane.get(), &MasteringTab::runFinished);
        pane->masterCopy();
        pane->takeFile(quiet);
        // The files pane's selection is not adopted while the run goes on.
        Session::shared().setSelection(TrackRef{"Long", QUrl::fromLocalFile(longLoud), {}, {}});
        QCOMPARE(pane->queue(), QStringList{quiet});
        QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, longWait);
        QCOMPARE(entries(out).size(), 2); // a and c of the batch
        QCOMPARE(pane->masterButton()->text(), L10n::t(L10n::Key::masterCopy));
        QCOMPARE(pane->queueLabel()->text(),
                 QString("2 of 3 mastered · 1 limited to hold the ceiling · 1 failed"));
    }

    // A measurement that a newer choice overtook is dropped, not shown against the new file.
    void overtakenMeasurementIsDropped()
    {
        auto pane = makePane();
        QSignalSpy measured(pane.get(), &MasteringTab::measured);
        pane->takeFile(longLoud); // slow: a minute and a half of very loud audio
        pane->takeFile(quiet);    // quick and healthy
        QTRY_VERIFY_WITH_TIMEOUT(!pane->hasMeasurementsGoing(), longWait);
        QCOMPARE(measured.count(), 1);
        const Sound::Audio audio = Sound::read(quiet);
        QCOMPARE(*pane->reading(), Sound::measure(audio.channels, audio.rate));
        QCOMPARE(plain(pane->verdict()->text()), L10n::t(L10n::Key::verdictHealthy));
        QCOMPARE(plain(pane->pathLabel()->text()), quiet);

        // The other order: the newer, slower measurement is the one shown.
        measured.clear();
        pane->takeFile(quiet);
        pane->takeFile(longLoud);
        QTRY_VERIFY_WITH_TIMEOUT(!pane->hasMeasurementsGoing(), longWait);
        QCOMPARE(measured.count(), 1);
        QCOMPARE(plain(pane->verdict()->text()), L10n::t(L10n::Key::verdictLoud));

        // A folder without audio overtakes a measurement too.
        measured.clear();
        pane->takeFile(longLoud);
        pane->takeFolder(root.filePath("no audio"));
        QTRY_VERIFY_WITH_TIMEOUT(!pane->hasMeasurementsGoing(), longWait);
        QCOMPARE(measured.count(), 0);
        QVERIFY(pane->readout()->text().isEmpty());
        QVERIFY(!pane->spinner()->isSpinning());
    }

    // A measurement stopped while it runs (by a newer choice) leaves the pane
    // usable: the stopped run ends and shows nothing, and the next
    // measurement shows its own file's figures, fresh.
    void stoppedMeasurementLeavesThePaneUsable_data()
    {
        QTest::addColumn<QString>("stoppedBy"); // what the user chose while the long file was measured
        QTest::addColumn<QString>("next");      // measured afterwards: "quiet" or "long"
        QTest::newRow("another file") << "quiet" << "long";
        QTest::newRow("a folder without audio") << "folder" << "quiet";
        QTest::newRow("the same file again") << "long" << "quiet";
    }
    void stoppedMeasurementLeavesThePaneUsable()
    {
        QFETCH(QString, stoppedBy);
        QFETCH(QString, next);
        const auto fileOf = [this](const QString& name) { return name == "quiet" ? quiet : longLoud; };
        const auto reference = [](const QString& file) {
            const Sound::Audio audio = Sound::read(file);
            return Sound::measure(audio.channels, audio.rate);
        };
        auto pane = makePane();
        QSignalSpy measured(pane.get(), &MasteringTab::measured);
        pane->takeFile(longLoud); // slow to measure
        QVERIFY(pane->hasMeasurementsGoing());
        if (stoppedBy == "folder")
            pane->takeFolder(root.filePath("no audio"));
        else
            pane->takeFile(fileOf(stoppedBy));
        QTRY_VERIFY_WITH_TIMEOUT(!pane->hasMeasurementsGoing(), longWait);
        if (stoppedBy == "folder") {
            QCOMPARE(measured.count(), 0);
            QVERIFY(!pane->reading());
            QVERIFY(pane->readout()->text().isEmpty());
            QVERIFY(!pane->masterButton()->isEnabled());
        } else {
            QCOMPARE(measured.count(), 1); // the newer choice's only
            QCOMPARE(*pane->reading(), reference(fileOf(stoppedBy)));
        }
        QVERIFY(!pane->isMeasuring());
        QVERIFY(!pane->spinner()->isSpinning());

        // A new measurement after the stop: its own figures, shown once.
        measured.clear();
        measure(*pane, fileOf(next));
        QCOMPARE(measured.count(), 1);
        QVERIFY(!pane->hasMeasurementsGoing());
        const Sound::Reading expected = reference(fileOf(next));
        QCOMPARE(*pane->reading(), expected);
        QCOMPARE(plain(pane->readout()->text()),
                 QString::asprintf("%.1f LUFS    %.1f dBTP    %.1f LU range", expected.integrated, expected.truePeak,
                                   expected.range));
        QCOMPARE(plain(pane->verdict()->text()),
                 L10n::t(next == "quiet" ? L10n::Key::verdictHealthy : L10n::Key::verdictLoud));
        QCOMPARE(plain(pane->pathLabel()->text()), fileOf(next));
        QVERIFY(pane->masterButton()->isEnabled());
        QVERIFY(!pane->spinner()->isSpinning());
    }

    // The results under the button never scroll sideways: a line that fits
    // shows no scroll bar under it and, right to left, keeps its first
    // letter. A real run first; then each line is put in as a pane's first
    // run puts it (the box, never shown yet, hidden at the run's start and
    // shown with its first line), at lengths that bring the line's end up
    // to, onto and past the box's edge.
    void resultsNeverScrollSideways_data()
    {
        QTest::addColumn<Qt::LayoutDirection>("direction");
        QTest::newRow("left to right") << Qt::LeftToRight;
        QTest::newRow("right to left") << Qt::RightToLeft;
    }
    void resultsNeverScrollSideways()
    {
        QFETCH(Qt::LayoutDirection, direction);
        QGuiApplication::setLayoutDirection(direction);
        const auto restore = qScopeGuard([] { QGuiApplication::setLayoutDirection(Qt::LeftToRight); });
        Settings::setValue("masteringOutputFolder", root.filePath("sideways"));
        {
            auto pane = makePane();
            pane->show();
            QVERIFY(QTest::qWaitForWindowExposed(pane.get()));
            measure(*pane, quiet);
            QSignalSpy finished(pane.get(), &MasteringTab::runFinished);
            pane->masterCopy();
            QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, longWait);
            QTRY_VERIFY(pane->runResults()->isVisible());
            QCOMPARE(pane->runResults()->horizontalScrollBar()->maximum(), 0);
        }

        const QString stem = QStringLiteral("001 - Neon Skyline Extended Version of the Mix");
        int nearTheEdge = 0;
        for (int n = 1; n <= stem.size(); ++n) {
            const QString line = L10n::isolated("Wrote " + stem.left(n) + " (Spotify).flac — -16.0 → -14.0 LUFS at -10.3 dBTP.");
            auto pane = makePane();
            pane->show();
            QVERIFY(QTest::qWaitForWindowExposed(pane.get()));
            QPlainTextEdit* box = pane->runResults();
            box->clear();
            box->hide();
            box->appendPlainText(line);
            box->show();
            QCoreApplication::processEvents();
            QCoreApplication::processEvents();
            const int room = box->viewport()->width();
            QTextLayout layout(line, box->font());
            QTextOption option;
            option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
            layout.setTextOption(option);
            layout.beginLayout();
            qreal widest = 0;
            for (QTextLine l = layout.createLine(); l.isValid(); l = layout.createLine()) {
                l.setLineWidth(room);
                widest = std::max(widest, l.naturalTextWidth());
            }
            layout.endLayout();
            if (widest + 8 > room)
                ++nearTheEdge;
            const QString where = QString("%1 characters of the name, %2 wide of %3").arg(n).arg(widest).arg(room);
            QVERIFY2(box->horizontalScrollBar()->maximum() == 0, qPrintable(where));
            QVERIFY2(!box->horizontalScrollBar()->isVisible(), qPrintable(where));
        }
        // Some of the lines ended within 8 of the edge, where the box used to
        // count them too wide.
        QVERIFY(nearTheEdge > 0);
    }

    // The pane at the tools column's width, after measuring a file.
    void layoutAtColumnWidth()
    {
        auto pane = makePane();
        pane->resize(400, 860);
        pane->show();
        QVERIFY(QTest::qWaitForWindowExposed(pane.get()));
        measure(*pane, batch + "/c.wav");
        QCoreApplication::processEvents();

        QList<CardView*> cards = pane->scrollArea()->widget()->findChildren<CardView*>(Qt::FindDirectChildrenOnly);
        QCOMPARE(cards.size(), 6);
        std::sort(cards.begin(), cards.end(), [](CardView* a, CardView* b) { return a->y() < b->y(); });
        const QStringList titles = {"TRACK, FILE OR FOLDER", "MEASURED", "WHAT EACH PLATFORM WILL DO TO IT",
                                    "MAKE A MASTER", "YOUR TAG", "OUTPUT"};
        const int viewport = pane->scrollArea()->viewport()->width();
        for (int i = 0; i < 6; ++i) {
            QCOMPARE(cards[i]->heading()->text(), titles[i]);
            QCOMPARE(cards[i]->x(), 14);
            QCOMPARE(cards[i]->width(), viewport - 28);
            if (i > 0)
                QCOMPARE(cards[i]->y(), cards[i - 1]->geometry().bottom() + 1 + 12);
        }
        QCOMPARE(pane->table()->height(), 260);
        // The three columns fit the table without a sideways scroll.
        const QHeaderView* header = pane->table()->horizontalHeader();
        QVERIFY(header->length() <= pane->table()->viewport()->width());
        for (int c = 0; c < 3; ++c)
            QVERIFY(header->sectionSize(c) >= 60);
        QCOMPARE(pane->table()->rowHeight(0), 26);
        // The wrapped verdict is shown whole once the column's layout has
        // settled (its height follows its width through posted layout requests).
        QTRY_VERIFY(pane->verdict()->height() >= pane->verdict()->heightForWidth(pane->verdict()->width()));
        QCOMPARE(pane->masterButton()->height(), 32);

        const QString shots = qEnvironmentVariable("VELORAN_SHOT_DIR");
        if (!shots.isEmpty())
            QVERIFY(pane->grab().save(shots + "/mastering-pane.png"));
    }

    // At the size the pane has in a window of 1000 × 700 (its column then
    // scrolls), every platform's name is drawn whole, "YouTube / YouTube
    // Music" too, in English and in Arabic (right to left). Read from the
    // table's pixels: the ink of each name is as wide as the whole name.
    void platformNamesShowWhole_data()
    {
        QTest::addColumn<QString>("code");
        QTest::newRow("en") << "en";
        QTest::newRow("ar") << "ar";
    }
    void platformNamesShowWhole()
    {
        QFETCH(QString, code);
        const auto language = InLanguage::set(code);
        auto pane = std::make_unique<MasteringTab>();
        pane->resize(400, 564);
        pane->show();
        QVERIFY(QTest::qWaitForWindowExposed(pane.get()));
        measure(*pane, quiet);
        QTableView* table = pane->table();
        QCOMPARE(table->model()->rowCount(), int(Master::platforms().size()));
        QTRY_VERIFY(pane->scrollArea()->verticalScrollBar()->isVisible());
        pane->scrollArea()->ensureWidgetVisible(table);
        QStringList cut;
        for (int row = 0; row < table->model()->rowCount(); ++row) {
            const QModelIndex at = table->model()->index(row, 0);
            table->scrollTo(at);
            QCoreApplication::processEvents();
            const QRect r = table->visualRect(at);
            const QImage shot = table->viewport()->grab(r).toImage();
            const qreal dpr = shot.devicePixelRatio();
            // The ink: pixels that stand out from the row's ground.
            const QRgb ground = shot.pixel(shot.width() / 2, 1);
            int left = shot.width(), right = -1;
            for (int y = 0; y < shot.height(); ++y)
                for (int x = 0; x < shot.width(); ++x)
                    if (std::abs(qGray(shot.pixel(x, y)) - qGray(ground)) > 60) {
                        left = std::min(left, x);
                        right = std::max(right, x);
                    }
            const QString name = Master::platforms()[std::size_t(row)].name;
            const qreal whole = QFontMetricsF(at.data(Qt::FontRole).value<QFont>()).tightBoundingRect(name).width() * dpr;
            if (right < left || right - left + 1 < whole - 2 * dpr)
                cut << QString("%1: %2 px of %3 drawn in a column %4 wide")
                           .arg(name).arg(right - left + 1).arg(whole).arg(table->columnWidth(0));
        }
        const QString shots = qEnvironmentVariable("VELORAN_SHOTS");
        if (!shots.isEmpty()) {
            table->scrollTo(table->model()->index(0, 0));
            QVERIFY(pane->grab().save(shots + "/mastering-" + code + ".png"));
        }
        QVERIFY2(cut.isEmpty(), qPrintable(cut.join('\n')));
        // The three columns fit the table without a sideways scroll.
        QVERIFY(table->horizontalHeader()->length() <= table->viewport()->width());
    }

    // In Arabic every path and file name the pane shows reads left to right:
    // "001 - Song" never comes out as "Song - 001".
    void namesReadLeftToRightInArabic_data()
    {
        QTest::addColumn<QString>("where");
        QTest::newRow("chosen file") << "file";
        QTest::newRow("chosen folder") << "folder";
        QTest::newRow("output folder") << "output";
        QTest::newRow("track from the files pane") << "from";
        QTest::newRow("result of a master") << "result";
    }
    void namesReadLeftToRightInArabic()
    {
        QFETCH(QString, where);
        struct RightToLeft {
            RightToLeft() { QGuiApplication::setLayoutDirection(Qt::RightToLeft); }
            ~RightToLeft() { QGuiApplication::setLayoutDirection(Qt::LeftToRight); }
        } rtl;
        const QString folder = root.filePath("rtl " + where + "/007 - Set");
        QVERIFY(QDir().mkpath(folder));
        const QString file = folder + "/001 - Song.wav";
        if (!QFile::exists(file))
            writeWav(sine(2, rate, 2, 0.05, 660), file);
        if (where == "output")
            Settings::setValue("masteringOutputFolder", folder);
        auto pane = makePane();
        QString shown;
        QString first = "001", second = "Song";
        if (where == "file") {
            pane->takeFile(file);
            shown = pane->pathLabel()->text();
        } else if (where == "folder") {
            pane->takeFolder(folder);
            shown = pane->pathLabel()->text();
            first = "007";
            second = "Set";
        } else if (where == "output") {
            shown = pane->toLabel()->text();
            first = "007";
            second = "Set";
        } else if (where == "from") {
            TrackRef track;
            track.name = "001 - Song";
            track.audio = QUrl::fromLocalFile(file);
            Session::shared().setSelection(track);
            QTRY_VERIFY(!pane->fromLabel()->text().isEmpty());
            shown = pane->fromLabel()->text();
        } else {
            Settings::setValue("masteringOutputFolder", root.filePath("rtl out"));
            measure(*pane, file);
            QSignalSpy finished(pane.get(), &MasteringTab::runFinished);
            pane->masterCopy();
            QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, longWait);
            shown = pane->verdict()->text();
        }
        const RtlLine line(shown);
        const int a = int(shown.indexOf(first)), b = int(shown.indexOf(second, a + 1));
        QVERIFY2(a >= 0 && b > a, qPrintable(shown));
        QVERIFY2(line.x(a) < line.x(b), qPrintable(first + " is drawn right of " + second + " in " + shown));
        // And it stands in a left-to-right isolate of its own, so the text
        // around it cannot reorder it either.
        QVERIFY2(shown.left(a).count(QChar(0x2066)) > shown.left(a).count(QChar(0x2069)), qPrintable(shown));
    }
};

VELORAN_TEST_MAIN(TestMasteringTab)
#include "tst_masteringtab.moc"
