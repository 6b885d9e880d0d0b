// The video shapes' raw values, frame sizes and strict parsing, and the
// visualizer style made from whatever the page answered.
#include "support/TestMain.h"
#include "video/VideoEngine.h"
#include "video/VisualizerStyle.h"

#include <QFontMetricsF>
#include <QJsonArray>
#include <QPainter>
#include <QJsonDocument>
#include <QJsonObject>
#include <QDir>
#include <QTemporaryDir>

#include <algorithm>
#include <cmath>

using Aspect = VideoEngine::Look::Aspect;
using Failure = VideoEngine::Failure;

// Qt Test runs each private slot as a test case; a slot ending in _data fills a table whose rows
// the slot of the same name without the suffix reads back with QFETCH, once per row.
class VideoEngineTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // The order of allCases matters beyond this test: frameLayoutHasNoOverlap picks a shape as
    // allCases()[a] and labels it from a name list written as "9:16", "1:1", "16:9", so both
    // orders must agree.
    void shapesInOrder()
    {
        const auto& all = Aspect::allCases();
        QCOMPARE(int(all.size()), 3);
        QVERIFY(all[0] == Aspect::portrait);
        QVERIFY(all[1] == Aspect::square);
        QVERIFY(all[2] == Aspect::landscape);
    }

    // The shape goes into the table as an int and is cast back to Aspect::Value when fetched. Each
    // row pairs a shape with its exact text and its frame size in pixels.
    void rawValuesAndSizes_data()
    {
        QTest::addColumn<int>("aspect");
        QTest::addColumn<QString>("raw");
        QTest::addColumn<QSizeF>("size");
        QTest::newRow("portrait") << int(Aspect::portrait) << "9:16" << QSizeF(1080, 1920);
        QTest::newRow("square") << int(Aspect::square) << "1:1" << QSizeF(1080, 1080);
        QTest::newRow("landscape") << int(Aspect::landscape) << "16:9" << QSizeF(1920, 1080);
    }

    // Checks both directions: rawValue and size from the shape, then fromRawValue of that text
    // must give back the same shape.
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

    // fromRawValue is strict: a leading or trailing space, a ratio that is not one of the three,
    // and a shape's name all give no value.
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

    // An empty json cell means no answer at all, which fromJson receives as an empty optional. A
    // JSON value that is not an object gives no style. Any object, even {}, gives a style, and
    // keys that are missing or have the wrong type keep their defaults: aspect "9:16" and the
    // default artist.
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
        // The optional separates "no answer" from an answer that is a JSON value such as an array
        // or a bare string.
        std::optional<QJsonValue> answer;
        if (!json.isEmpty()) {
            // QJsonDocument only holds an array or an object at the top level, so a bare string
            // such as "16:9" cannot be parsed alone. Wrapping the text in brackets lets any JSON
            // value be read back as element 0.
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
        // Only the fully given row contains "ice"; every other row that makes a style must show
        // the four defaults: amber, bars, none and logo.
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

    // ---- Look and failures ------------------------------------------------

    void lookDefaultsAndMembers()
    {
        // Defaults: portrait, 30 fps, 48 bars, with artwork and watermark both shown.
        const VideoEngine::Look look;
        QVERIFY(look.aspect == Aspect::portrait);
        QCOMPARE(look.fps, 30);
        QCOMPARE(look.bars, 48);
        QVERIFY(look.showArtwork);
        QVERIFY(look.showWatermark);
        // Brace initialisation fills the fields in declaration order (aspect, fps, bars,
        // showArtwork, showWatermark), so reordering those fields would break this line.
        const VideoEngine::Look given{Aspect::square, 25, 12, false, true};
        QVERIFY(given.aspect == Aspect::square);
        QCOMPARE(given.fps, 25);
        QCOMPARE(given.bars, 12);
        QVERIFY(!given.showArtwork);
        QVERIFY(given.showWatermark);
    }

    // Each kind builds its text from the payload in its own way. writerFailed keeps the ": " even
    // when the payload is empty, so an empty message ends with a colon and a space.
    void failureTexts_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("payload");
        QTest::addColumn<QString>("text");
        QTest::newRow("unreadable") << int(Failure::unreadable) << "x.mp3" << "Could not read x.mp3.";
        QTest::newRow("no audio track") << int(Failure::noAudioTrack) << "clip.mp4" << "clip.mp4 has no audio track.";
        QTest::newRow("writer") << int(Failure::writerFailed) << "No space left on device"
                                << "The video could not be written: No space left on device";
        QTest::newRow("writer, nothing said") << int(Failure::writerFailed) << ""
                                              << "The video could not be written: ";
    }

    void failureTexts()
    {
        QFETCH(int, kind);
        QFETCH(QString, payload);
        QFETCH(QString, text);
        // The kind arrives as an int from the table and is cast back to Failure::Kind.
        const Failure f(Failure::Kind(kind), payload);
        QCOMPARE(f.description(), text);
        // what() must give the same text as description() in UTF-8, so a caller catching it as a
        // standard exception reads the same message.
        QCOMPARE(QString::fromUtf8(f.what()), text);
    }

    // Worked rows: 4,410,000 samples at 44,100 Hz is 100 s, so 3000 frames at 30 fps, and frame 1
    // starts at 44100 / 30 = 1470. 882 samples is 0.6 of a frame and still counts as one frame. At
    // 48 kHz a frame is 1600 samples, so frame 299 starts at 478,400.
    void frameTiming_data()
    {
        QTest::addColumn<qint64>("samples");
        QTest::addColumn<double>("rate");
        QTest::addColumn<int>("fps");
        QTest::addColumn<qint64>("frames");
        QTest::addColumn<qint64>("k");
        QTest::addColumn<qint64>("start"); // of frame k's window
        QTest::newRow("100 s at 44.1k") << qint64(4410000) << 44100.0 << 30 << qint64(3000) << qint64(1) << qint64(1470);
        QTest::newRow("0.02 s") << qint64(882) << 44100.0 << 30 << qint64(1) << qint64(0) << qint64(0);
        QTest::newRow("10 s at 48k") << qint64(480000) << 48000.0 << 30 << qint64(300) << qint64(299) << qint64(478400);
        // 32 kHz at 30 fps: 1066.67 samples a frame, not 1066; after 3 minutes
        // frame 5399 starts at sample 5758933, 0.11 s later than 5399 × 1066.
        QTest::newRow("3 min at 32k") << qint64(5760000) << 32000.0 << 30 << qint64(5400) << qint64(5399)
                                      << qint64(5758933);
        // One sample still makes one frame. windowStart depends only on k, the rate and fps, not
        // on how many samples exist, so frame 2 starts at 2 × 1470 = 2940, past the end of the
        // audio.
        QTest::newRow("one sample") << qint64(1) << 44100.0 << 30 << qint64(1) << qint64(2) << qint64(2940);
    }

    void frameTiming()
    {
        QFETCH(qint64, samples);
        QFETCH(double, rate);
        QFETCH(int, fps);
        QFETCH(qint64, frames);
        QFETCH(qint64, k);
        QFETCH(qint64, start);
        // frameCount takes the sample count as std::size_t, so the qint64 from the table is
        // converted before the call.
        QCOMPARE(qint64(VideoEngine::frameCount(std::size_t(samples), rate, fps)), frames);
        QCOMPARE(qint64(VideoEngine::windowStart(k, rate, fps)), start);
    }

    // ---- The analyser -----------------------------------------------------

    void analyserLevels_data()
    {
        QTest::addColumn<QString>("signal"); // sine, dc, nyquist, silence
        QTest::addColumn<double>("amplitude");
        QTest::addColumn<int>("bin");
        QTest::addColumn<int>("frames");   // of signal
        QTest::addColumn<int>("silentAfter"); // frames of nothing after it
        QTest::newRow("full-scale sine, first frame") << "sine" << 1.0 << 20 << 1 << 0;
        QTest::newRow("quiet sine, first frame") << "sine" << 0.01 << 20 << 1 << 0;
        QTest::newRow("quiet sine, settled") << "sine" << 0.01 << 20 << 40 << 0;
        QTest::newRow("quieter sine, five frames") << "sine" << 0.001 << 100 << 5 << 0;
        QTest::newRow("decay after the end") << "sine" << 0.01 << 20 << 40 << 6;
        QTest::newRow("DC in bin 0") << "dc" << 0.001 << 0 << 3 << 0;
        QTest::newRow("Nyquist in bin 0") << "nyquist" << 0.001 << 0 << 3 << 0;
        QTest::newRow("silence") << "silence" << 0.0 << 20 << 3 << 0;
    }

    void analyserLevels()
    {
        QFETCH(QString, signal);
        QFETCH(double, amplitude);
        QFETCH(int, bin);
        QFETCH(int, frames);
        QFETCH(int, silentAfter);
        // n matches the analyser's FFT size checked below, so a cosine with a whole number of
        // cycles over the slice lands exactly in one bin.
        constexpr int n = 1024;
        std::vector<float> slice(n);
        for (int i = 0; i < n; ++i) {
            double x = 0;
            // For "silence", or any other text, x stays 0. The nyquist signal alternates +a and
            // −a, the fastest signal the samples can carry.
            if (signal == "sine")
                x = amplitude * std::cos(2 * M_PI * bin * i / n);
            else if (signal == "dc")
                x = amplitude;
            else if (signal == "nyquist")
                x = i % 2 ? -amplitude : amplitude;
            slice[std::size_t(i)] = float(x);
        }
        // The analyser keeps state between calls: each call to magnitudes smooths its result with
        // the earlier ones, so one analyser is reused across all frames of a row.
        VideoEngine::Analyser analyser;
        QCOMPARE(analyser.fftSize(), 1024);
        // Calling magnitudes with an empty slice counts as a silent frame; the expected value
        // below decays the level by 0.8 for each such call.
        std::vector<float> levels;
        for (int f = 0; f < frames; ++f)
            levels = analyser.magnitudes(slice);
        for (int f = 0; f < silentAfter; ++f)
            levels = analyser.magnitudes({});
        // 512 levels, half the FFT size. Bin 512 is not among them, yet the nyquist row reads its
        // level from bin 0 with the same full weight as DC.
        QCOMPARE(int(levels.size()), 512);

        // The window's sum, so the magnitude a steady tone leaves in its bin.
        double windowSum = 0;
        // Blackman window coefficients. The sum is about 0.42 × 1024 − 0.5 + 0.08 ≈ 429.66,
        // because each cosine term sums to 1 over these points.
        for (int i = 0; i < n; ++i)
            windowSum += 0.42 - 0.5 * std::cos(2 * M_PI * i / (n - 1)) + 0.08 * std::cos(4 * M_PI * i / (n - 1));
        // A real cosine splits its energy between positive and negative frequency, hence the 0.5.
        // DC and Nyquist do not split. For a full-scale sine: 429.66 / 1024 × 0.5 ≈ 0.2098.
        const double magnitude = amplitude * windowSum / n * (signal == "sine" ? 0.5 : 1.0);
        // Smoothing starts from zero and moves 20% toward the new value each frame, so after f
        // frames the level is m × (1 − 0.8^f), and each silent frame multiplies it by 0.8. Quiet
        // sine, first frame: 0.002098 × 0.2 ≈ 0.00042.
        const double smoothed = magnitude * (1 - std::pow(0.8, frames)) * std::pow(0.8, silentAfter);
        // Decibels map to 0..1 as (dB + 100) / 70, so −100 dB gives 0 and −30 dB gives 1. For
        // 0.00042: −67.5 dB gives 0.464; settled after 40 frames: −53.6 dB gives 0.663. The 1e-9
        // floor keeps the log finite for silence, and that result then clamps to 0.
        const double expected = std::clamp((20 * std::log10(std::max(smoothed, 1e-9)) + 100) / 70, 0.0, 1.0);
        QVERIFY2(std::abs(levels[std::size_t(bin)] - expected) < 2e-3,
                 qPrintable(QString("%1, expected %2").arg(levels[std::size_t(bin)]).arg(expected)));
        // A full-scale sine is about −13.6 dB, above the −30 dB ceiling, so it clamps to exactly
        // 1.
        if (signal == "sine" && amplitude == 1.0)
            QCOMPARE(levels[std::size_t(bin)], 1.0f);
        if (signal == "silence")
            for (float l : levels)
                QCOMPARE(l, 0.0f);
        // Far from the tone there is (almost) nothing.
        if (signal != "silence")
            QVERIFY(levels[300] < levels[std::size_t(bin)]);
    }

    // ---- Frame layout ------------------------------------------------------

    void backdropThresholds_data()
    {
        QTest::addColumn<float>("low");  // level of the first third
        QTest::addColumn<float>("high"); // level of the rest
        QTest::addColumn<int>("count");  // levels in the spectrum
        QTest::addColumn<int>("index");
        QTest::newRow("silence") << 0.0f << 0.0f << 512 << 0;
        QTest::newRow("just under 1/8") << 0.1249f << 0.0f << 512 << 0;
        QTest::newRow("1/8") << 0.125f << 0.0f << 512 << 1;
        QTest::newRow("half") << 0.5f << 0.0f << 512 << 4;
        QTest::newRow("0.999") << 0.999f << 0.0f << 512 << 7;
        QTest::newRow("full") << 1.0f << 1.0f << 512 << 7;
        QTest::newRow("only the top bands") << 0.0f << 1.0f << 512 << 0;
        QTest::newRow("too few levels") << 1.0f << 1.0f << 2 << 0;
    }

    void backdropThresholds()
    {
        QFETCH(float, low);
        QFETCH(float, high);
        QFETCH(int, count);
        QFETCH(int, index);
        std::vector<float> spectrum(std::size_t(count), high);
        // Integer division: 512 levels give 170 low entries. With 2 levels none are set low, and a
        // spectrum that is full everywhere still gives index 0.
        std::fill(spectrum.begin(), spectrum.begin() + count / 3, low);
        QCOMPARE(VideoEngine::backdropIndex(spectrum, 8), index);
    }

    // With 48 bars over 512 levels, the first six bars all read bin 1 and the steps widen toward
    // the top: bar 24 reads bin 20, bar 40 reads 152, and the last bar reads 368. No bar reads bin
    // 0, and a single bar reads bin 1.
    void barBins_data()
    {
        QTest::addColumn<int>("bars");
        QTest::addColumn<int>("bar");
        QTest::addColumn<int>("bin");
        for (int i = 0; i <= 5; ++i)
            QTest::addRow("48 bars, bar %d", i) << 48 << i << 1;
        QTest::newRow("48 bars, bar 10") << 48 << 10 << 3;
        QTest::newRow("48 bars, bar 24") << 48 << 24 << 20;
        QTest::newRow("48 bars, bar 40") << 48 << 40 << 152;
        QTest::newRow("48 bars, bar 46") << 48 << 46 << 325;
        QTest::newRow("48 bars, bar 47") << 48 << 47 << 368;
        QTest::newRow("one bar") << 1 << 0 << 1;
    }

    void barBins()
    {
        QFETCH(int, bars);
        QFETCH(int, bar);
        QFETCH(int, bin);
        QCOMPARE(VideoEngine::barBin(bar, bars, 512), bin);
    }

    void titleFitting_data()
    {
        QTest::addColumn<QString>("text");
        // The limit is the width of fitsExactly plus 0.01, so a result exactly that wide is not
        // rejected by floating-point rounding.
        QTest::addColumn<QString>("fitsExactly"); // the limit is this text's width; empty: a huge limit
        QTest::addColumn<QString>("expected");
        // Several emoji joined by U+200D zero-width joiners form one character of many code units.
        // The expected results keep such clusters whole, as they do for the combining-mark string
        // below.
        const QString family = QStringLiteral("\U0001F469\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466");
        const QString accented = QStringLiteral("e\u0301\u0323"); // three code units, one character
        const QString dots = QStringLiteral("\u2026");
        // Rows: a text that fits is unchanged. Four characters or fewer are kept even when too
        // wide. Six W's lose two and gain an ellipsis; eight W's end at the same result. Very long
        // titles still cut down to the limit.
        QTest::newRow("fits") << "Hello" << "" << "Hello";
        QTest::newRow("four characters stay whole") << "WWWW" << "W" << "WWWW";
        QTest::newRow("first pass drops two") << "WWWWWW" << "WWWW" + dots << "WWWW" + dots;
        QTest::newRow("later passes drop one more") << "WWWWWWWW" << "WWWW" + dots << "WWWW" + dots;
        QTest::newRow("emoji stay whole") << family.repeated(8) << family.repeated(3) + dots
                                          << family.repeated(3) + dots;
        QTest::newRow("very long title") << QString(21000, QLatin1Char('W')) << "WWWW" + dots << "WWWW" + dots;
        QTest::newRow("long title, wide limit") << QString(3000, QLatin1Char('W')) << QString(1500, QLatin1Char('W')) + dots
                                                << QString(1500, QLatin1Char('W')) + dots;
        QTest::newRow("combining marks stay") << accented.repeated(9) << accented.repeated(4) + dots
                                              << accented.repeated(4) + dots;
    }

    void titleFitting()
    {
        QFETCH(QString, text);
        QFETCH(QString, fitsExactly);
        QFETCH(QString, expected);
        QImage device(1080, 1920, QImage::Format_RGB32);
        // The limit below is measured with the same font and device that fitted() uses, so both
        // widths agree.
        const QFont font = VideoEngine::frameFont(66.96, QFont::Bold, &device);
        const double limit = fitsExactly.isEmpty()
            ? 1e9
            : QFontMetricsF(font, &device).horizontalAdvance(fitsExactly) + 0.01;
        QCOMPARE(VideoEngine::fitted(text, font, &device, limit), expected);
    }

    // Frames drawn straight into an image: backdrop by level, bar heights.
    void drawnFrame_data()
    {
        QTest::addColumn<float>("level"); // of every bin
        QTest::addColumn<int>("bars");
        QTest::addColumn<double>("glowAlpha");
        QTest::newRow("silence") << 0.0f << 48 << 0.1;
        QTest::newRow("1/8") << 0.125f << 48 << 0.1 + 0.3 / 7;
        QTest::newRow("half, one bar") << 0.5f << 1 << 0.1 + 0.3 * 4 / 7;
        QTest::newRow("full, no bars") << 1.0f << 0 << 0.4;
    }

    void drawnFrame()
    {
        QFETCH(float, level);
        QFETCH(int, bars);
        QFETCH(double, glowAlpha);
        VideoEngine engine;
        VideoEngine::Look look;
        look.bars = bars;
        QImage frame(1080, 1920, QImage::Format_RGB32);
        {
            // The painter is scoped so it ends before the image is read.
            QPainter p(&frame);
            engine.drawFrame(p, QSizeF(1080, 1920), std::vector<float>(512, level), nullptr, "Title", "Artist", look);
        }
        // yUp counts from the bottom edge; the glow centre at 576 up is row 1344 from the top.
        auto at = [&](double x, double yUp) { return frame.pixelColor(int(x), int(1920 - yUp)); };
        // The glow's centre.
        const QColor centre = at(540, 576);
        // Red is the glow's 242 blended over the backdrop's 8 by glowAlpha. For silence that is
        // 0.1 × 242 + 0.9 × 8 = 31.4, with 1.5 allowed for rounding.
        QVERIFY(std::abs(centre.red() - (glowAlpha * 242 + (1 - glowAlpha) * 8)) <= 1.5);
        QVERIFY(std::abs(centre.green() - (glowAlpha * 102 + (1 - glowAlpha) * 9)) <= 1.5);
        // Bar tops: area from y 230.4, 307.2 high, bars at least 10.75.
        const double height = std::max(307.2 * level, 10.752);
        const double gap = bars > 0 ? 0.32 * (907.2 / bars) : 0;
        const double width = bars > 0 ? (907.2 - gap * (bars - 1)) / bars : 0;
        // The gap is 32% of a bar's slot. With 48 bars: slot 18.9, gap 6.048, width ≈ 12.98, so
        // bar 24's centre is at about 549.5. One bar spans the whole area and centres at 540; with
        // no bars the probe stays at 540.
        const double x = 86.4 + (bars > 1 ? 24 * (width + gap) : 0) + width / 2;
        // The probes sit 4 px below and 4 px above the expected bar top.
        const QColor inBar = at(bars > 0 ? x : 540, 230.4 + height - 4);
        const QColor aboveBar = at(bars > 0 ? x : 540, 230.4 + height + 4);
        // The spot inside the bar must be bar-coloured (strong red, little blue) exactly when
        // there are bars.
        QCOMPARE(inBar.red() > 150 && inBar.blue() < 60, bars > 0);
        QVERIFY2(aboveBar.red() < 110, qPrintable(aboveBar.name()));
        // The product label is on every frame: lighter than the backdrop under it.
        const QRect caption = VideoEngine::frameLayout(QSizeF(1080, 1920), {}, {}, look, &frame).caption.toRect();
        int lit = 0;
        for (int y = caption.top(); y <= caption.bottom(); ++y)
            for (int xx = caption.left(); xx <= caption.right(); ++xx)
                lit += frame.pixelColor(xx, y).red() > frame.pixelColor(20, y).red() + 25 ? 1 : 0;
        QVERIFY(lit > 20);
    }

    // In every shape, for titles from 1 to 120 characters, each part of the
    // frame has a box of its own inside the frame, and the glyphs drawn for
    // each text lie inside its box.
    void frameLayoutHasNoOverlap_data()
    {
        QTest::addColumn<int>("aspect");
        QTest::addColumn<int>("length");
        QTest::addColumn<bool>("watermark");
        const QString names[] = { "9:16", "1:1", "16:9" };
        for (int a = 0; a < 3; ++a)
            for (int length : { 1, 2, 4, 5, 9, 17, 30, 45, 60, 80, 100, 120 })
                for (bool watermark : { true, false })
                    QTest::addRow("%s, %d characters%s", qPrintable(names[a]), length, watermark ? "" : ", no pill")
                        << a << length << watermark;
    }

    void frameLayoutHasNoOverlap()
    {
        QFETCH(int, aspect);
        QFETCH(int, length);
        QFETCH(bool, watermark);
        VideoEngine::Look look;
        look.aspect = Aspect::allCases()[std::size_t(aspect)];
        look.showWatermark = watermark;
        const QSizeF size = look.aspect.size();
        QImage frame(size.toSize(), QImage::Format_RGB32);
        // Capitals with accents, descenders and a wide CJK character.
        const QString pattern = QStringLiteral("\u00C9gjpq Wave \u00C5ngel \u591C ");
        QString title;
        // Every character in the pattern is one UTF-16 code unit, so truncating to length code
        // units gives exactly length characters.
        while (title.size() < length)
            title += pattern;
        title.truncate(length);
        const QString artist = QStringLiteral("Jo\u00EBl Q. Artist");
        const auto layout = VideoEngine::frameLayout(size, title, artist, look, &frame);

        // The glyphs as drawn, measured independently of the layout's boxes.
        auto glyphs = [&](const QString& text, double pixels, int weight, QPointF origin) {
            const QFont font = VideoEngine::frameFont(pixels, weight, &frame);
            return QFontMetricsF(font, &frame).tightBoundingRect(text).translated(origin);
        };
        const QRectF titleGlyphs = glyphs(layout.titleText, layout.titlePixels, QFont::Bold, layout.titleOrigin);
        const QRectF artistGlyphs = glyphs(layout.artistText, layout.artistPixels, QFont::Medium, layout.artistOrigin);
        const QRectF captionGlyphs
            = glyphs(layout.captionText, layout.captionPixels, QFont::ExtraBold, layout.captionOrigin);
        QVERIFY(!layout.titleText.isEmpty());
        QVERIFY(layout.title.contains(titleGlyphs));
        QVERIFY(layout.artist.contains(artistGlyphs));
        QVERIFY(layout.caption.contains(captionGlyphs));
        // The drawn title may be at most 86% of the frame width, plus half a pixel of slack.
        QVERIFY2(titleGlyphs.width() <= 0.86 * size.width() + 0.5, qPrintable(layout.titleText));

        const QRectF frameRect(QPointF(0, 0), size);
        QList<QPair<const char*, QRectF>> boxes = { { "artwork", layout.artwork }, { "title", layout.title },
                                                    { "artist", layout.artist }, { "bars", layout.bars },
                                                    { "caption", layout.caption } };
        // The pill is only checked when the watermark is shown.
        if (watermark)
            boxes.append({ "pill", layout.pill });
        for (const auto& [name, rect] : boxes) {
            QVERIFY2(!rect.isEmpty(), name);
            QVERIFY2(frameRect.contains(rect), name);
        }
        // Every pair of boxes is tested once (i < j), and each failure names the two boxes that
        // overlap.
        for (qsizetype i = 0; i < boxes.size(); ++i)
            for (qsizetype j = i + 1; j < boxes.size(); ++j)
                QVERIFY2(!boxes[i].second.intersects(boxes[j].second),
                         qPrintable(QStringLiteral("%1 overlaps %2").arg(boxes[i].first, boxes[j].first)));
        // The artwork stays a sizeable square, centred.
        QCOMPARE(layout.artwork.width(), layout.artwork.height());
        // The artwork square is at least 45% of the frame's shorter side.
        QVERIFY(layout.artwork.width() >= 0.45 * std::min(size.width(), size.height()));
        QVERIFY(std::abs(layout.artwork.center().x() - size.width() / 2) < 0.5);

        // What the title and the artist add to a drawn frame stays in their boxes.
        if (length == 1 || length == 30 || length == 120) {
            QImage art(700, 700, QImage::Format_RGB32);
            art.fill(QColor(40, 90, 200));
            VideoEngine engine;
            auto draw = [&](const QString& t, const QString& a) {
                QImage image(size.toSize(), QImage::Format_RGB32);
                QPainter p(&image);
                engine.drawFrame(p, size, std::vector<float>(512, 0.5f), &art, t, a, look);
                return image;
            };
            const QImage bare = draw({}, {});
            const QImage full = draw(title, artist);
            const QImage titled = draw(title, {});
            const QRect titleBox = layout.title.toAlignedRect().adjusted(-2, -2, 2, 2);
            const QRect artistBox = layout.artist.toAlignedRect().adjusted(-2, -2, 2, 2);
            int changed = 0;
            for (int y = 0; y < bare.height(); ++y) {
                // Format_RGB32 stores one 32-bit QRgb per pixel, so each row can be compared word
                // by word.
                const QRgb* b = reinterpret_cast<const QRgb*>(bare.constScanLine(y));
                const QRgb* f = reinterpret_cast<const QRgb*>(full.constScanLine(y));
                const QRgb* t = reinterpret_cast<const QRgb*>(titled.constScanLine(y));
                for (int x = 0; x < bare.width(); ++x) {
                    if (b[x] != t[x]) {
                        ++changed;
                        QVERIFY2(titleBox.contains(x, y), qPrintable(QStringLiteral("title ink at %1,%2").arg(x).arg(y)));
                    }
                    if (t[x] != f[x])
                        QVERIFY2(artistBox.contains(x, y), qPrintable(QStringLiteral("artist ink at %1,%2").arg(x).arg(y)));
                }
            }
            // Guards against a title that draws nothing, which would pass the containment checks
            // trivially.
            QVERIFY(changed > 0);
            if (watermark) {
                // For rows with the watermark, the full frame is saved as a PNG in the temp
                // directory, named from the shape with ':' replaced by 'x' and the length, for
                // example 9x16-30.png.
                const QString dir = QDir::tempPath() + QStringLiteral("/veloran-frame-shots");
                QDir().mkpath(dir);
                full.save(QStringLiteral("%1/%2-%3.png").arg(dir, look.aspect.rawValue().replace(':', 'x')).arg(length));
            }
        }
    }

    // A cover far larger than the frame (beyond what a full decode may
    // allocate) is read at the size shown and drawn into the square.
    void largeArtworkIsDrawn_data()
    {
        QTest::addColumn<QString>("format");
        QTest::addColumn<int>("side");
        QTest::newRow("jpeg 6000") << "JPG" << 6000;
        QTest::newRow("jpeg 1200") << "JPG" << 1200;
        QTest::newRow("png 6000") << "PNG" << 6000;
    }

    void largeArtworkIsDrawn()
    {
        QFETCH(QString, format);
        QFETCH(int, side);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString path = dir.filePath("cover." + format.toLower());
        {
            QImage cover(side, side, QImage::Format_RGB32);
            cover.fill(QColor(30, 200, 60));
            QVERIFY(cover.save(path, qPrintable(format), 90));
        }
        // readArtwork is asked for the side the frame will show. The result must cover that side
        // yet be no wider than max(side, 2 × shown): a 6000-pixel cover comes back at most twice
        // the shown side, while a 1200-pixel one may stay at its own size.
        const int shown = VideoEngine::artworkSide(QSizeF(1080, 1920));
        const QImage art = VideoEngine::readArtwork(path, shown);
        QVERIFY(!art.isNull());
        QVERIFY(art.width() >= shown && art.height() >= shown);
        QVERIFY(art.width() <= std::max(side, 2 * shown));

        VideoEngine engine;
        VideoEngine::Look look;
        QImage frame(1080, 1920, QImage::Format_RGB32);
        {
            QPainter p(&frame);
            engine.drawFrame(p, QSizeF(1080, 1920), std::vector<float>(512, 0.f), &art, "Title", "Artist", look);
        }
        // The centre of the artwork square must show the cover's green rather than the backdrop,
        // proving the reduced image was drawn into the square.
        const QRectF square = VideoEngine::frameLayout(QSizeF(1080, 1920), "Title", "Artist", look, &frame).artwork;
        const QColor centre = frame.pixelColor(square.center().toPoint());
        QVERIFY2(centre.green() > 180 && centre.red() < 60, qPrintable(centre.name()));
    }
};

VELORAN_TEST_MAIN(VideoEngineTest)
#include "tst_videoengine.moc"
