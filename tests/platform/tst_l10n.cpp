/*
 * Checks L10n from several sides: the key table's order and names, how the language is chosen from
 * a stored setting or the system list, the fallback from the current language through English to
 * the key name, the built tables against their .tsv sources, placeholder filling, layout direction
 * and bidi isolation, Qt's own translations, large counts, and the gen_l10n.py build step's
 * refusals. The tests share process-wide state: the "appLanguage" setting and the system-languages
 * provider, both reset by init() before each test. Direction at startup is checked by starting
 * this same executable again with an environment variable, which a static object acts on before
 * main() runs.
 */
#include "platform/L10n.h"
#include "platform/Settings.h"
#include "support/RtlLine.h"
#include "support/TestMain.h"

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QHash>
#include <QFileInfo>
#include <QLibraryInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTextLayout>
#include <QThread>
#include <QWidget>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <thread>
#include <vector>

using L10n::Key;

namespace {

// Child mode: started by directionBeforeApplication() with this variable set, the
// program applies the layout direction and builds a widget before main() runs
// the tests, and prints what Qt ended up with.
struct DirectionChild {
    // Runs during static initialization, before main(); in a normal run the variable is empty and
    // it returns at once, so the tests run as usual.
    DirectionChild()
    {
        if (qEnvironmentVariableIsEmpty("VELORAN_L10N_DIRECTION_CHILD"))
            return;
        // The application names and the layout direction are set before any QApplication exists,
        // which is the startup order directionBeforeApplication checks.
        QApplication::setOrganizationName("Veloran");
        QApplication::setApplicationName("Veloran");
        L10n::applyLayoutDirection();
        // QApplication takes argc by reference and keeps argv, so both are locals that outlive it
        // within this scope.
        int argc = 1;
        char name[] = "l10n-child";
        char* argv[] = {name, nullptr};
        // The offscreen platform lets the child build a widget without a display.
        qputenv("QT_QPA_PLATFORM", "offscreen");
        QApplication app(argc, argv);
        QWidget w;
        // The parent compares this one line exactly, so its wording must match the expected column
        // of directionBeforeApplication_data.
        std::printf("app=%s widget=%s\n",
                    QGuiApplication::layoutDirection() == Qt::RightToLeft ? "rtl" : "ltr",
                    w.layoutDirection() == Qt::RightToLeft ? "rtl" : "ltr");
        std::fflush(stdout);
        // _Exit ends the process at once, without returning to main() or running static
        // destructors, so the child never runs the tests; exit code 0 is what the parent checks
        // for.
        std::_Exit(0);
    }
} directionChild;

// VELORAN_SOURCE_DIR is a string literal, joined to the suffix at compile time.
QString sourceDir() { return QStringLiteral(VELORAN_SOURCE_DIR "/resources/l10n"); }

// Reads a language file the way its format is documented, independently of the
// generator: key<TAB>text with \n, \t and \\ escapes, "#" comments.
QHash<QString, QString> readFile(const QString& path)
{
    // An unreadable file gives an empty hash, which callers then see as a size mismatch with the
    // key count.
    QHash<QString, QString> rows;
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return rows;
    for (const QString& line : QString::fromUtf8(f.readAll()).split('\n')) {
        // Only a "#" in the first column starts a comment; a "#" later in a line is part of its
        // text.
        if (line.trimmed().isEmpty() || line.startsWith('#'))
            continue;
        // A line with no tab gives -1, so left(-1) and mid(0) both return the whole line: the key
        // and the text are then the same string.
        const qsizetype tab = line.indexOf('\t');
        QString raw = line.mid(tab + 1), text;
        for (qsizetype i = 0; i < raw.size(); ++i) {
            // A backslash takes the next character: n gives a newline, t a tab, anything else
            // itself, so a doubled backslash gives one. Example: "a\nb" in the file becomes a,
            // newline, b. A backslash that ends the line is kept as it is.
            if (raw[i] == '\\' && i + 1 < raw.size()) {
                const QChar n = raw[++i];
                text += n == 'n' ? QChar('\n') : n == 't' ? QChar('\t') : n;
            } else {
                text += raw[i];
            }
        }
        // insert overwrites, so a repeated key keeps its last text and the hash size counts
        // distinct keys only.
        rows.insert(line.left(tab), text);
    }
    return rows;
}

// Reads PENDING, one language code per line; a missing file gives an empty list.
QStringList pendingCodes()
{
    QStringList codes;
    QFile f(sourceDir() + "/PENDING");
    if (!f.open(QIODevice::ReadOnly))
        return codes;
    for (QString line : QString::fromUtf8(f.readAll()).split('\n')) {
        // section('#', 0, 0) keeps what comes before the first "#", then trimming drops spaces:
        // "de  # note" gives "de".
        line = line.section('#', 0, 0).trimmed();
        if (!line.isEmpty())
            codes << line;
    }
    return codes;
}

// Collects placeholders in their order of appearance. "%%" is matched as well, so that its second
// "%" cannot start one, and is then dropped: "100%% done, %d%%" gives ["%d"].
QStringList placeholdersOf(const QString& text)
{
    QStringList out;
    static const QRegularExpression re(QStringLiteral("%(@|d|\\.1f|\\.0f|%)"));
    for (auto it = re.globalMatch(text); it.hasNext();) {
        const QString p = it.next().captured(0);
        if (p != "%%")
            out << p;
    }
    return out;
}

} // namespace

class TestL10n : public QObject {
    Q_OBJECT

private slots:
    // Runs before every test function: removes the stored language and pins the system list to
    // en-US, so each test starts in English unless it chooses otherwise.
    void init()
    {
        Settings::remove("appLanguage");
        L10n::setSystemLanguagesProvider([] { return QStringList{"en-US"}; });
    }
    void cleanupTestCase() { L10n::setSystemLanguagesProvider({}); }

    // Runs first, so these are the process's first lookups: every thread must
    // see the same complete tables.
    void concurrentFirstLookups()
    {
        // Set explicitly, so the threads look up the English table whatever the machine's
        // languages are.
        Settings::setValue("appLanguage", "en");
        constexpr int threads = 8;
        // Each thread counts itself in and spins until all eight have, so the first lookups
        // overlap as closely as the scheduler allows.
        std::atomic<int> ready{0};
        std::vector<QStringList> seen(threads);
        std::vector<std::thread> workers; // joined in the open, where the sanitizer sees it
        for (int n = 0; n < threads; ++n) {
            // Each worker writes only its own seen[n], so the vector needs no lock; n is captured
            // by value because the loop variable changes.
            workers.emplace_back([&, n] {
                ready.fetch_add(1);
                while (ready.load() < threads) // start together
                    QThread::yieldCurrentThread();
                // Keys are walked from last to first, so key k ends up at index keyCount - 1 - k,
                // and key 0 is the last entry.
                for (int k = L10n::keyCount - 1; k >= 0; --k)
                    seen[n] << L10n::t(static_cast<Key>(k));
            });
        }
        for (std::thread& w : workers)
            w.join();
        for (int n = 0; n < threads; ++n) {
            // Every thread must have seen the whole table and exactly the texts thread 0 saw.
            QCOMPARE(seen[n].size(), L10n::keyCount);
            QCOMPARE(seen[n], seen[0]);
        }
        // Key 0 is tabDownloader, the last entry because of the reverse walk.
        QCOMPARE(seen[0].last(), QStringLiteral("Downloader"));
        // The position is derived the same way: index keyCount - 1 - k for key k.
        QCOMPARE(seen[0].at(L10n::keyCount - 1 - int(Key::updateTookTooLong)),
                 QStringLiteral("The download did not finish in a minute."));
    }

    void keys()
    {
        // The 339 keys of the text table come first, in their order; texts
        // added since follow them.
        QVERIFY(L10n::keyCount >= 339);
        // These fixed numbers pin the order of the first 339 keys; updateTookTooLong must come
        // after all of them.
        QCOMPARE(int(Key::tabDownloader), 0);
        QCOMPARE(int(Key::tabDJ), 73);
        QCOMPARE(int(Key::videoKeepOnScreen), 284);
        QCOMPARE(int(Key::tracksFound), 285);
        QVERIFY(int(Key::updateTookTooLong) >= 339);
        QCOMPARE(L10n::keyName(Key::tabDownloader), QStringLiteral("tabDownloader"));
        // keyFromName matches names exactly: a capitalised name or an unknown one gives nothing.
        QCOMPARE(L10n::keyFromName(u"namingKeptOriginal"), std::optional<Key>(Key::namingKeptOriginal));
        QVERIFY(!L10n::keyFromName(u"NamingKeptOriginal"));
        QVERIFY(!L10n::keyFromName(u"log8"));
        // Every key's name must map back to the same key.
        for (int k = 0; k < L10n::keyCount; ++k)
            QCOMPARE(L10n::keyFromName(L10n::keyName(Key(k))), std::optional<Key>(Key(k)));
    }

    void languageList()
    {
        const auto& list = L10n::languages();
        QStringList codes, names;
        for (const auto& l : list)
            codes << l.code, names << l.name;
        // The list holds 15 languages in this fixed order, English first.
        QCOMPARE(codes, QString("en es de fr it pt zh ja ko ru ar hi tr vi id").split(' '));
        // Indexes 7, 10, 11 and 14 are ja, ar, hi and id in the order above.
        QCOMPARE(names.at(7), QStringLiteral("日本語"));
        QCOMPARE(names.at(10), QStringLiteral("العربية"));
        QCOMPARE(names.at(11), QStringLiteral("हिन्दी"));
        QCOMPARE(names.at(14), QStringLiteral("Bahasa Indonesia"));
    }

    void chooseLanguage_data()
    {
        // A QVariant lets "absent" (invalid) differ from an empty string, which the last row
        // stores as a setting.
        QTest::addColumn<QVariant>("setting"); // invalid: absent
        QTest::addColumn<QStringList>("system");
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("name");
        QTest::newRow("system de-AT") << QVariant() << QStringList{"de-AT", "en-US"} << "de" << "Deutsch";
        QTest::newRow("system pt-BR") << QVariant() << QStringList{"pt-BR"} << "pt" << "Português";
        QTest::newRow("system zh-Hant-TW") << QVariant() << QStringList{"zh-Hant-TW"} << "zh" << "中文";
        QTest::newRow("system upper case") << QVariant() << QStringList{"JA-JP"} << "ja" << "日本語";
        // Only the first system entry is used: nl is not offered, so the choice falls to English
        // although de-DE comes second.
        QTest::newRow("only first system entry") << QVariant() << QStringList{"nl-NL", "de-DE"} << "en" << "English";
        QTest::newRow("system unknown") << QVariant() << QStringList{"sv-SE"} << "en" << "English";
        QTest::newRow("system C") << QVariant() << QStringList{"C"} << "en" << "English";
        QTest::newRow("system empty") << QVariant() << QStringList{} << "en" << "English";
        QTest::newRow("setting ar") << QVariant("ar") << QStringList{"de-DE"} << "ar" << "العربية";
        QTest::newRow("setting ja") << QVariant("ja") << QStringList{"en-US"} << "ja" << "日本語";
        // A stored setting counts only as an exact lower-case code from the list; "EN" is passed
        // over and the system's fr-FR decides.
        QTest::newRow("setting EN ignored") << QVariant("EN") << QStringList{"fr-FR"} << "fr" << "Français";
        QTest::newRow("setting xx ignored") << QVariant("xx") << QStringList{"xx-YY"} << "en" << "English";
        // A setting with a region is ignored too, while a system entry with one is reduced to its
        // language: hi-IN gives hi.
        QTest::newRow("setting with region ignored") << QVariant("ru-RU") << QStringList{"hi-IN"} << "hi" << "हिन्दी";
        QTest::newRow("setting empty ignored") << QVariant("") << QStringList{"tr"} << "tr" << "Türkçe";
    }
    void chooseLanguage()
    {
        QFETCH(QVariant, setting);
        QFETCH(QStringList, system);
        QFETCH(QString, code);
        QFETCH(QString, name);
        // Absent rows call no setter, keeping the setting that init() removed.
        if (setting.isValid())
            L10n::setCode(setting.toString());
        // The provider is replaced after the setting is stored; code() is read only after both are
        // in place.
        L10n::setSystemLanguagesProvider([system] { return system; });
        QCOMPARE(L10n::code(), code);
        QCOMPARE(L10n::name(), name);
        // Of the languages chosen in these rows, only Arabic is right to left.
        QCOMPARE(L10n::isRightToLeft(), code == "ar");
        if (setting.isValid()) // the setter stores what it is given, unchecked
            QCOMPARE(Settings::string("appLanguage"), setting.toString());
    }

    void changedSettingTakesEffectOnNextLookup()
    {
        // Skipped in builds where Russian is still pending and has no table.
        if (!L10n::codesWithTables().contains("ru"))
            QSKIP("no Russian table in this build yet");
        // A changed setting takes effect on the next t() call: the Russian stored text, then
        // English again.
        L10n::setCode("ru");
        QCOMPARE(L10n::t(Key::cancel), *L10n::storedText("ru", Key::cancel));
        L10n::setCode("en");
        QCOMPARE(L10n::t(Key::cancel), QStringLiteral("Cancel"));
    }

    void fallbackChain_data()
    {
        QTest::addColumn<QString>("code");
        QTest::addColumn<int>("key");
        QTest::addColumn<QString>("expected");
        // The source below knows: fr/ok, en/ok, en/cancel; nothing of tabFiles.
        QTest::newRow("current language") << "fr" << int(Key::ok) << "D'accord";
        QTest::newRow("missing in current: English") << "fr" << int(Key::cancel) << "Cancel";
        QTest::newRow("missing everywhere: key name") << "fr" << int(Key::tabFiles) << "tabFiles";
        // "de" has no text in that source, so the English one is used.
        QTest::newRow("language without table") << "de" << int(Key::ok) << "OK";
        QTest::newRow("English itself") << "en" << int(Key::cancel) << "Cancel";
        QTest::newRow("English missing: key name") << "en" << int(Key::tabFiles) << "tabFiles";
    }
    void fallbackChain()
    {
        QFETCH(QString, code);
        QFETCH(int, key);
        QFETCH(QString, expected);
        QStringList asked;
        // The source records each language it is asked for, to check the order and count of
        // lookups.
        const L10n::TextSource source = [&asked](const QString& c, Key k) -> std::optional<QString> {
            asked << c;
            if (c == "fr" && k == Key::ok)
                return QStringLiteral("D'accord");
            if (c == "en" && k == Key::ok)
                return QStringLiteral("OK");
            if (c == "en" && k == Key::cancel)
                return QStringLiteral("Cancel");
            return std::nullopt;
        };
        QCOMPARE(L10n::lookup(source, code, Key(key)), expected);
        // At most two lookups, the current language first, then English; the key name needs no
        // lookup. For fr/tabFiles: fr, then en, then "tabFiles".
        QVERIFY(asked.size() <= 2);
        QCOMPARE(asked.first(), code);
    }

    void builtInTablesUseTheChain()
    {
        // A language without a table falls back to English; English holds every key.
        for (const auto& l : L10n::languages())
            if (!L10n::codesWithTables().contains(l.code)) {
                // Every language without a table shows English text, checked here with the
                // workspace key.
                L10n::setCode(l.code);
                QCOMPARE(L10n::t(Key::workspace), QStringLiteral("Workspace"));
            }
        L10n::setCode("en");
        // Under English every key has non-empty text that differs from its key name, except
        // aboutLegal, which is empty on purpose of the table.
        for (int k = 0; k < L10n::keyCount; ++k) {
            const QString text = L10n::t(Key(k));
            if (Key(k) != Key::aboutLegal)
                QVERIFY2(!text.isEmpty() && text != L10n::keyName(Key(k)), qPrintable(L10n::keyName(Key(k))));
        }
        QCOMPARE(L10n::t(Key::aboutLegal), QString());
        // t() returns stored texts with placeholders unfilled; filling is left to format and tf.
        QCOMPARE(L10n::t(Key::trashBody), QStringLiteral("%d file(s). You can put them back from the Trash."));
        QCOMPARE(L10n::t(Key::pmFreeCount), QStringLiteral("%d of 5 left to chance · %@ prompts in the crate"));
        QCOMPARE(L10n::t(Key::revealInFinder), QStringLiteral("Reveal in File Manager"));
    }

    void everyPresentTableComplete()
    {
        // The languages with tables must be exactly those not pending, in the order languages()
        // gives.
        const QStringList pending = pendingCodes();
        QStringList expectedCodes;
        for (const auto& l : L10n::languages())
            if (!pending.contains(l.code))
                expectedCodes << l.code;
        QCOMPARE(L10n::codesWithTables(), expectedCodes);
        // With nothing pending, all 15 languages must have a table.
        if (pending.isEmpty())
            QCOMPARE(L10n::codesWithTables().size(), 15);

        // The English file is read by the independent reader above; a row count equal to keyCount
        // means each key appears once with no extra keys.
        const QHash<QString, QString> english = readFile(sourceDir() + "/en.tsv");
        QCOMPARE(english.size(), L10n::keyCount);
        // These keys must keep their English text in every language.
        const QStringList fixedEnglish = QString("tabDJ menuSite instGetting instGettingBody instReady instReadyBody "
                                                 "instRestart instLater instFailed instFailedBody instNotOurs instBadHash "
                                                 "instNotSigned instNoApp instCannotReplace").split(' ');
        // Each table built into the program is compared, key by key, with its .tsv file.
        for (const QString& code : L10n::codesWithTables()) {
            const QHash<QString, QString> file = readFile(sourceDir() + "/" + code + ".tsv");
            QCOMPARE(file.size(), L10n::keyCount);
            for (int k = 0; k < L10n::keyCount; ++k) {
                const QString name = L10n::keyName(Key(k));
                const auto stored = L10n::storedText(code, Key(k));
                const QByteArray where = (code + "/" + name).toUtf8();
                QVERIFY2(stored, where);
                QVERIFY2(file.contains(name), where);
                QCOMPARE(*stored, file.value(name)); // the build carried the text over unchanged
                // The placeholders must match English in kind and order, so "%@ … %d" where
                // English has "%d … %@" fails; the {site} count and emptiness must match too.
                QVERIFY2(placeholdersOf(*stored) == placeholdersOf(english.value(name)), where);
                QVERIFY2(stored->count("{site}") == english.value(name).count("{site}"), where);
                QVERIFY2(stored->isEmpty() == english.value(name).isEmpty(), where);
                if (fixedEnglish.contains(name))
                    QVERIFY2(*stored == english.value(name), where);
            }
        }
    }

    void siteDomainFilledIn()
    {
        qputenv("VELORAN_SITE_ORIGIN", "https://Veloran.Example");
        L10n::setCode("en");
        QCOMPARE(L10n::t(Key::menuSite), QStringLiteral("veloran.example…"));
        QCOMPARE(L10n::t(Key::menuOpenSite), QStringLiteral("Open veloran.example…"));
        QCOMPARE(L10n::t(Key::instNotOurs), QStringLiteral("The update did not come from veloran.example."));
        for (const QString& code : L10n::codesWithTables()) {
            L10n::setCode(code);
            // In every table these three texts must carry the domain with no {site} token left
            // over.
            for (Key k : {Key::menuOpenSite, Key::updateNoAnswerBody, Key::instGettingBody})
                QVERIFY2(L10n::t(k).contains("veloran.example") && !L10n::t(k).contains("{site}"), qPrintable(code));
        }
        // Unset so later tests see no origin.
        qunsetenv("VELORAN_SITE_ORIGIN");
    }

    void format_data()
    {
        QTest::addColumn<QString>("text");
        // The value's type decides which Arg constructor format() uses below.
        QTest::addColumn<QVariantList>("args"); // QString, qlonglong or double
        QTest::addColumn<QString>("expected");
        using V = QVariantList;
        QTest::newRow("text") << "MP3 failed for %@: %@" << V{"Song", "disk full"} << "MP3 failed for Song: disk full";
        QTest::newRow("int and text") << "%d of 5 left to chance · %@ prompts in the crate" << V{3LL, "1 200"}
                                      << "3 of 5 left to chance · 1 200 prompts in the crate";
        QTest::newRow("decimals") << "%d × %d, about %.0f MB for four minutes" << V{1080LL, 1920LL, 41.6}
                                  << "1080 × 1920, about 42 MB for four minutes";
        // -0.04 rounded to one decimal gives "-0.0": the sign survives rounding to zero.
        QTest::newRow("one decimal") << "peaking at %.1f dBTP" << V{-0.04} << "peaking at -0.0 dBTP";
        QTest::newRow("minus infinity") << "%.1f" << V{-std::numeric_limits<double>::infinity()} << "-inf";
        // NaN given where %d asks keeps its text "nan" rather than becoming a number.
        QTest::newRow("nan as int") << "%d" << V{std::nan("")} << "nan";
        QTest::newRow("int as decimal") << "%.1f" << V{3LL} << "3.0";
        // A decimal under %d rounds to nearest: 2.6 gives 3, not 2.
        QTest::newRow("decimal as int rounds") << "%d" << V{2.6} << "3";
        QTest::newRow("decimal as text") << "%@" << V{1.5} << "1.5";
        // A whole double under %@ loses its fraction: 3.0 gives "3".
        QTest::newRow("whole decimal as text") << "%@" << V{3.0} << "3";
        QTest::newRow("int as text") << "%@" << V{-12LL} << "-12";
        // Text under %d is inserted as it stands.
        QTest::newRow("text where int") << "%d tracks" << V{"many"} << "many tracks";
        QTest::newRow("percent") << "100%% done, %d%%" << V{5LL} << "100% done, 5%";
        QTest::newRow("escaped placeholder") << "%%d %%@" << V{1LL} << "%d %@";
        // Each placeholder takes the next argument; once they run out, the rest stay literal, and
        // %n, %s and a lone "%" are never placeholders: one argument fills only the first %@.
        QTest::newRow("hostile too few") << "%@%@%d%n%s%" << V{"a"} << "a%@%d%n%s%";
        QTest::newRow("hostile none") << "%@%@%d%n%s%" << V{} << "%@%@%d%n%s%";
        // Four arguments: %@ takes "a", %@ takes "b", %d takes 7, and "x" is left unused.
        QTest::newRow("hostile plenty") << "%@%@%d%n%s%" << V{"a", "b", 7LL, "x"} << "ab7%n%s%";
        QTest::newRow("too many") << "Found %@ tracks." << V{"12", "13", 14LL} << "Found 12 tracks.";
        // Other forms such as %.2f, %.f, %5d and %ld stay as written and take no argument.
        QTest::newRow("other precision kept") << "%.2f %.f %5d %ld" << V{1.0} << "%.2f %.f %5d %ld";
        QTest::newRow("lone percent at end") << "%" << V{1LL} << "%";
        // Inserted text is not scanned again: the argument "%@%d" appears literally.
        QTest::newRow("argument holding placeholders") << "%@ and %@" << V{"%@%d", "b"} << "%@%d and b";
        QTest::newRow("empty") << "" << V{"a"} << "";
        QTest::newRow("non-ASCII") << "«%@» — %d" << V{"日本", 2LL} << "«日本» — 2";
    }
    void format()
    {
        QFETCH(QString, text);
        QFETCH(QVariantList, args);
        QFETCH(QString, expected);
        // Doubles and long longs keep their type; anything else is passed as text.
        QList<L10n::Arg> list;
        for (const QVariant& v : args) {
            if (v.typeId() == QMetaType::Double)
                list << L10n::Arg(v.toDouble());
            else if (v.typeId() == QMetaType::LongLong)
                list << L10n::Arg(v.toLongLong());
            else
                list << L10n::Arg(v.toString());
        }
        QCOMPARE(L10n::formatWith(text, list), expected);
    }

    void formatTypedArguments()
    {
        const QString name = "a.mp3";
        // The braced list takes QString, int, unsigned, float and int64 values alike.
        QCOMPARE(L10n::format("%@ %d %@ %.1f %d", {name, 3, 42u, 2.3f, std::int64_t(-5)}), QStringLiteral("a.mp3 3 42 2.3 -5"));
        QCOMPARE(L10n::format("%@", {u"view"}), QStringLiteral("view"));
        // The largest unsigned long long prints in full, not as a negative number.
        QCOMPARE(L10n::format("%d", {std::numeric_limits<unsigned long long>::max()}),
                 QStringLiteral("18446744073709551615"));
        L10n::setCode("en");
        // tf looks the text up in the current language and fills it; in the second call 9.6 under
        // %.0f gives 10.
        QCOMPARE(L10n::tf(Key::djStoppedAt, {4, 9}), QStringLiteral("Stopped at 4 of 9 — this is part of the box, not all of it"));
        QCOMPARE(L10n::tf(Key::outSizePerTrack, {9.6}), QStringLiteral("about 10 MB for a four-minute track"));
    }

    void formatEveryTranslationWithItsArguments()
    {
        // Each text filled with arguments of the kinds English asks for: no
        // placeholder may survive, and nothing may crash.
        for (const QString& code : L10n::codesWithTables())
            for (int k = 0; k < L10n::keyCount; ++k) {
                // Dereferenced without a check: everyPresentTableComplete requires every key in
                // every present table.
                const QString text = *L10n::storedText(code, Key(k));
                QList<L10n::Arg> args;
                for (const QString& p : placeholdersOf(text))
                    args << (p == "%@" ? L10n::Arg(QStringLiteral("X")) : p == "%d" ? L10n::Arg(7) : L10n::Arg(1.25));
                QString out = L10n::formatWith(text, args);
                // Pairs of percent signs are taken out of the result before scanning; the message
                // names the language and key that failed.
                QVERIFY2(placeholdersOf(out.replace("%%", "")).isEmpty(), qPrintable(code + "/" + L10n::keyName(Key(k))));
            }
    }

    void directionSettings_data()
    {
        QTest::addColumn<QString>("setting");
        QTest::addColumn<bool>("rtl");
        QTest::newRow("ar") << "ar" << true;
        QTest::newRow("fr") << "fr" << false;
        QTest::newRow("en") << "en" << false;
        // Codes are case sensitive: "AR" is no language, so the layout stays left to right.
        QTest::newRow("AR is no code") << "AR" << false;
    }
    void directionSettings()
    {
        QFETCH(QString, setting);
        QFETCH(bool, rtl);
        // Start from the opposite state, so the call has to write or remove.
        if (!rtl) {
            Settings::setValue("AppleTextDirection", true);
            Settings::setValue("NSForceRightToLeftWritingDirection", true);
        } else {
            Settings::remove("AppleTextDirection");
            Settings::remove("NSForceRightToLeftWritingDirection");
        }
        // A key of no concern must survive: the call may touch only the two direction keys.
        Settings::setValue("unrelated", "kept");
        L10n::setCode(setting);
        L10n::applyLayoutDirection();
        for (const char* key : {"AppleTextDirection", "NSForceRightToLeftWritingDirection"}) {
            // Right to left stores both keys as true; left to right removes both.
            QCOMPARE(Settings::contains(key), rtl);
            if (rtl)
                QCOMPARE(Settings::boolean(key, false), true);
        }
        QCOMPARE(Settings::string("unrelated"), QStringLiteral("kept"));
        QCOMPARE(L10n::settingsAskRightToLeft(), rtl);
        // The call also sets this process's layout direction; it is put back to left to right so
        // later tests start from that.
        QCOMPARE(QGuiApplication::layoutDirection(), rtl ? Qt::RightToLeft : Qt::LeftToRight);
        QGuiApplication::setLayoutDirection(Qt::LeftToRight);
    }

    // The real order of events: applyLayoutDirection() before QApplication, in a
    // fresh process; the first widget must already be mirrored.
    void directionBeforeApplication_data()
    {
        QTest::addColumn<QString>("setting");
        QTest::addColumn<QString>("expected");
        QTest::newRow("ar") << "ar" << "app=rtl widget=rtl";
        QTest::newRow("then ru") << "ru" << "app=ltr widget=ltr";
    }
    void directionBeforeApplication()
    {
        QFETCH(QString, setting);
        QFETCH(QString, expected);
        L10n::setCode(setting);
        // sync writes the setting to storage, so the child process reads the language just set.
        Settings::sync();
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("VELORAN_L10N_DIRECTION_CHILD", "1");
        child.setProcessEnvironment(env);
        // The child is this same executable; the static DirectionChild object sees the variable
        // and prints its line before the tests would start.
        child.start(QCoreApplication::applicationFilePath(), {});
        QVERIFY(child.waitForFinished(90000));
        QCOMPARE(child.exitCode(), 0);
        QCOMPARE(QString::fromUtf8(child.readAllStandardOutput()).trimmed(), expected);
        // The "then ru" row follows "ar", so the keys the first run left behind must be gone after
        // the second.
        QCOMPARE(Settings::contains("AppleTextDirection"), setting == "ar");
        QCOMPARE(Settings::contains("NSForceRightToLeftWritingDirection"), setting == "ar");
    }

    // Qt's own dialogs speak the interface language where Qt has a translation
    // of it (pt and zh through their usual territories), and stay English
    // where it has none.
    void qtTranslations_data()
    {
        QTest::addColumn<QString>("code");
        QTest::addColumn<bool>("loaded");
        QTest::addColumn<QString>("lookIn"); // QFileDialog's "Look in:"
        QTest::newRow("de") << "de" << true << QString::fromUtf8("Suchen in:");
        QTest::newRow("ar") << "ar" << true << QString::fromUtf8("اعثر في:");
        QTest::newRow("pt") << "pt" << true << QString::fromUtf8("Procurar em:");
        QTest::newRow("zh") << "zh" << true << QString::fromUtf8("查找范围：");
        QTest::newRow("tr") << "tr" << true << QString::fromUtf8("Arama konumu:");
        QTest::newRow("hi has none") << "hi" << false << "Look in:";
        QTest::newRow("en") << "en" << false << "Look in:";
    }
    void qtTranslations()
    {
        QFETCH(QString, code);
        QFETCH(bool, loaded);
        QFETCH(QString, lookIn);
        // A missing translation fails rather than skips, so the check cannot pass unnoticed.
        if (!QFileInfo::exists(QLibraryInfo::path(QLibraryInfo::TranslationsPath) + "/qtbase_de.qm"))
            QFAIL("Qt's translations are missing: scripts/setup installs qt6-translations-l10n");
        // A language loaded before is replaced, not stacked.
        L10n::setCode("ja");
        QVERIFY(L10n::installQtTranslations());
        L10n::setCode(code);
        // The result says whether Qt had a translation for the language.
        QCOMPARE(L10n::installQtTranslations(), loaded);
        QCOMPARE(QCoreApplication::translate("QFileDialog", "Look in:"), lookIn);
        L10n::setCode("en");
        // Back to English, which loads nothing and leaves Qt's own English text.
        L10n::installQtTranslations();
        QCOMPARE(QCoreApplication::translate("QFileDialog", "Look in:"), QStringLiteral("Look in:"));
    }

    // Left-to-right runs inside right-to-left text keep their own order on
    // screen: the first part stands left of the second, as in English.
    void isolatedRunsKeepTheirOrder_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("first");
        QTest::addColumn<QString>("second");
        const QString ar = QString::fromUtf8("الحجم ");
        // ltr wraps a run so that it keeps left-to-right order inside the Arabic text around it.
        QTest::newRow("size") << ar + L10n::ltr("1080 × 1920") + QString::fromUtf8("، نحو") << "1080" << "1920";
        QTest::newRow("level") << ar + L10n::ltr("-0.4 dBTP") << "-0.4" << "dBTP";
        QTest::newRow("path") << ar + L10n::ltr("/tmp/a/Veloran/") + QString::fromUtf8(" هنا") << "/tmp" << "Veloran/";
        QTest::newRow("time stamp") << L10n::ltr("[20:41:09]") + QString::fromUtf8(" جاهز") << "[20" << "09]";
        QTest::newRow("extension") << QString::fromUtf8("الكلمات (") + L10n::ltr(".txt") + ")" << "." << "txt";
        // The Arabic table writes its sizes and levels the same way.
        L10n::setCode("ar");
        QTest::newRow("table size") << L10n::tf(Key::outVideoSize, {1080, 1920, 240.0}) << "1080" << "1920";
        QTest::newRow("table peak") << L10n::tf(Key::verdictPeaking, {-0.4}) << "-0.4" << "dBTP";
        // The watermark level splits into "-" and "18 dB", so the minus sign must stay left of the
        // number.
        QTest::newRow("table watermark level") << L10n::tf(Key::wmUnderMusic, {-18}) << "-" << "18 dB";
        QTest::newRow("table extension") << L10n::t(Key::lyrics) << "." << "txt";
        Settings::remove("appLanguage");
    }
    void isolatedRunsKeepTheirOrder()
    {
        QFETCH(QString, text);
        QFETCH(QString, first);
        QFETCH(QString, second);
        const RtlLine line(text);
        // The second part is searched after the first, so a repeated substring cannot match the
        // first part's position.
        const int a = int(text.indexOf(first)), b = int(text.indexOf(second, a + 1));
        QVERIFY(a >= 0 && b > a);
        // Inside a left-to-right run a position's cursor stands at its glyph's left edge.
        QVERIFY2(line.x(a) < line.x(b),
                 qPrintable(QStringLiteral("\"%1\" is drawn right of \"%2\"").arg(first, second)));
        // An empty string gets no marks around it.
        QCOMPARE(L10n::ltr(QString()), QString());
    }

    // Large counts group the way each language's readers count: 24億, not
    // "2.4 十億"; lakh and crore in Hindi; million words with the language's
    // own decimal sign elsewhere.
    void largeCounts_data()
    {
        QTest::addColumn<QString>("code");
        QTest::addColumn<qint64>("n");
        QTest::addColumn<QString>("text");
        // The same count is shown in every language, each in its own grouping.
        const qint64 crate = 2448848640;
        const struct {
            const char* code;
            const char* crate;    // 2 448 848 640
            const char* million;  // 3 000 000
            const char* trillion; // 1 000 000 000 000
        } rows[] = {
            { "en", "2.4 billion", "3.0 million", "1.0 trillion" },
            { "es", "2,4 mil millones", "3,0 millones", "1,0 billones" },
            { "de", "2,4 Mrd.", "3,0 Mio.", "1,0 Bio." },
            { "fr", "2,4 milliards", "3,0 millions", "1,0 billions" },
            { "it", "2,4 miliardi", "3,0 milioni", "1,0 mila miliardi" },
            { "pt", "2,4 bilhões", "3,0 milhões", "1,0 trilhões" },
            { "zh", "24亿", "300万", "1万亿" },
            { "ja", "24億", "300万", "1兆" },
            { "ko", "24억", "300만", "1조" },
            { "ru", "2,4 млрд", "3,0 млн", "1,0 трлн" },
            { "ar", "2.4 مليار", "3.0 مليون", "1.0 تريليون" },
            { "hi", "2.4 अरब", "30.0 लाख", "10.0 खरब" },
            { "tr", "2,4 milyar", "3,0 milyon", "1,0 trilyon" },
            { "vi", "2,4 tỷ", "3,0 triệu", "1,0 nghìn tỷ" },
            { "id", "2,4 miliar", "3,0 juta", "1,0 triliun" },
        };
        // Each language gets four rows: the crate count, three million, a trillion and a number
        // just below a million.
        for (const auto& r : rows) {
            const QString code = QString::fromUtf8(r.code);
            QTest::addRow("%s crate", r.code) << code << crate << QString::fromUtf8(r.crate);
            QTest::addRow("%s million", r.code) << code << qint64(3000000) << QString::fromUtf8(r.million);
            QTest::addRow("%s trillion", r.code) << code << qint64(1000000000000) << QString::fromUtf8(r.trillion);
            // Below a million, numbers are printed plainly, without grouping or a word.
            QTest::addRow("%s below a million", r.code) << code << qint64(999999) << QStringLiteral("999999");
        }
        // The steps between, and rounding that reaches the next step.
        QTest::newRow("ja small decimal") << "ja" << qint64(3250000) << QString::fromUtf8("325万");
        QTest::newRow("ja decimal below ten") << "ja" << qint64(540000000) << QString::fromUtf8("5.4億");
        QTest::newRow("ja whole below ten") << "ja" << qint64(500000000) << QString::fromUtf8("5億");
        // 99 996 000 is 9 999.6万, which rounds to 10 000万 and so moves up a step to 1億.
        QTest::newRow("ja rounds up a step") << "ja" << qint64(99996000) << QString::fromUtf8("1億");
        // Likewise 999 960 000 000 is 9 999.6亿, which rounds up to 1万亿.
        QTest::newRow("zh rounds up a step") << "zh" << qint64(999960000000) << QString::fromUtf8("1万亿");
        QTest::newRow("ko 1.5 eok") << "ko" << qint64(150000000) << QString::fromUtf8("1.5억");
        QTest::newRow("hi crore") << "hi" << qint64(25000000) << QString::fromUtf8("2.5 करोड़");
        QTest::newRow("hi arab") << "hi" << qint64(5000000000) << QString::fromUtf8("5.0 अरब");
        // A negative count keeps its sign in front.
        QTest::newRow("de negative") << "de" << qint64(-2500000000) << QString::fromUtf8("-2,5 Mrd.");
        QTest::newRow("en zero") << "en" << qint64(0) << QStringLiteral("0");
    }
    void largeCounts()
    {
        QFETCH(QString, code);
        QFETCH(qint64, n);
        QFETCH(QString, text);
        // Checked twice: with the code given, then with the same code as the current language.
        QCOMPARE(L10n::largeCount(n, code), text);
        // The current language's form is the same.
        L10n::setCode(code);
        QCOMPARE(L10n::largeCount(n), text);
        Settings::remove("appLanguage");
    }

    // A name is isolated in every layout: in a left-to-right interface an
    // Arabic track name would otherwise turn its label right to left and put
    // its number at the far end.
    void isolatedInEveryLayout_data()
    {
        QTest::addColumn<int>("layout");
        QTest::addColumn<int>("paragraph"); // how the text's line is laid out
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("first");
        QTest::addColumn<QString>("second");
        const QString song = QString::fromUtf8("003 - أغنية الصحراء");
        const QString arabic = QString::fromUtf8("أغنية");
        const QString hebrew = QString::fromUtf8("שיר המדבר.wav → -14.0 LUFS");
        // Every name is tried in both application layouts and under all three paragraph
        // directions.
        for (int layout : { int(Qt::LeftToRight), int(Qt::RightToLeft) }) {
            const char* l = layout == Qt::LeftToRight ? "ltr" : "rtl";
            for (int paragraph : { int(Qt::LayoutDirectionAuto), int(Qt::LeftToRight), int(Qt::RightToLeft) }) {
                const char* p = paragraph == Qt::LayoutDirectionAuto ? "auto" : paragraph == Qt::LeftToRight ? "ltr" : "rtl";
                QTest::addRow("%s %s arabic name", l, p) << layout << paragraph << song << "003" << arabic;
                QTest::addRow("%s %s hebrew line", l, p) << layout << paragraph << hebrew << QString::fromUtf8("שיר")
                                                        << "-14.0";
                QTest::addRow("%s %s latin name", l, p) << layout << paragraph << QStringLiteral("001 - Song 1") << "001"
                                                       << "Song";
            }
        }
    }
    void isolatedInEveryLayout()
    {
        QFETCH(int, layout);
        QFETCH(int, paragraph);
        QFETCH(QString, name);
        QFETCH(QString, first);
        QFETCH(QString, second);
        const Qt::LayoutDirection before = QGuiApplication::layoutDirection();
        QGuiApplication::setLayoutDirection(Qt::LayoutDirection(layout));
        // The layout is applied only around isolated(), and restored before any check can fail.
        const QString shown = L10n::isolated(name);
        QGuiApplication::setLayoutDirection(before);
        // isolated gives the same result in either layout: the name wrapped as a left-to-right
        // run.
        QCOMPARE(shown, L10n::ltr(name));
        // A label that follows its text's direction reads it left to right.
        QVERIFY(!shown.isRightToLeft());
        // Whatever direction its line takes, the first part must be drawn left of the second.
        const RtlLine line(shown, Qt::LayoutDirection(paragraph));
        const int a = int(shown.indexOf(first)), b = int(shown.indexOf(second, a + 1));
        QVERIFY(a >= 0 && b > a);
        QVERIFY2(line.x(a) < line.x(b), qPrintable(QStringLiteral("\"%1\" is drawn right of \"%2\"").arg(first, second)));
    }

    // Arrows that mean "onward" point the way the text reads.
    void forwardArrowFollowsDirection()
    {
        const Qt::LayoutDirection before = QGuiApplication::layoutDirection();
        QGuiApplication::setLayoutDirection(Qt::RightToLeft);
        // U+2190 points left in a right-to-left layout and U+2192 points right in a left-to-right
        // one; the earlier direction is restored afterward.
        QCOMPARE(L10n::forwardArrow(), QString(QChar(0x2190)));
        QGuiApplication::setLayoutDirection(Qt::LeftToRight);
        QCOMPARE(L10n::forwardArrow(), QString(QChar(0x2192)));
        QGuiApplication::setLayoutDirection(before);
    }

    // The build step: a fault in any language file stops it.
    void generatorRejects_data()
    {
        // "+" adds a line, "-key" removes that key's line and "=key<TAB>text" replaces it; an
        // empty value leaves the English copy as it is.
        QTest::addColumn<QString>("file");     // what is written as xx.tsv (a copy of ru's role)
        QTest::addColumn<QString>("message");  // part of the error
        QTest::newRow("valid") << "" << "";
        QTest::newRow("unknown key") << "+noSuchKey\tX" << "unknown key";
        QTest::newRow("duplicate key") << "+ok\tOK" << "given twice";
        QTest::newRow("missing key") << "-cancel" << "missing: cancel";
        QTest::newRow("placeholders swapped") << "=pmFreeCount\t%@ of 5 · %d prompts" << "placeholders";
        QTest::newRow("placeholder dropped") << "=trackMp3Failed\tMP3 failed: %@" << "placeholders";
        QTest::newRow("stray percent") << "=ok\t100 %" << "starts no placeholder";
        QTest::newRow("fixed English changed") << "=tabDJ\tDiskjockey" << "stays English";
        QTest::newRow("site dropped") << "=menuSite\tSite…" << "{site}";
        QTest::newRow("bad escape") << "=ok\tO\\qK" << "unknown escape";
        QTest::newRow("two tabs") << "=ok\tO\tK" << "exactly one tab";
        QTest::newRow("trailing space") << "=ok\tOK " << "white space";
        QTest::newRow("empty text") << "=ok\t" << "empty";
    }
    void generatorRejects()
    {
        QFETCH(QString, file);
        QFETCH(QString, message);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QVERIFY(QFile::copy(sourceDir() + "/en.tsv", dir.filePath("en.tsv")));
        // Every other language pending but Russian, whose file is English with one change.
        QStringList lines = QString::fromUtf8([&] {
                                QFile f(sourceDir() + "/en.tsv");
                                f.open(QIODevice::ReadOnly);
                                return f.readAll();
                            }()).split('\n');
        if (file.startsWith('+')) {
            lines << file.mid(1);
        } else if (file.startsWith('-') || file.startsWith('=')) {
            const QString key = file.mid(1).section('\t', 0, 0);
            // Only the first line with the key is changed; the break stops the loop there.
            for (qsizetype i = 0; i < lines.size(); ++i)
                if (lines[i].section('\t', 0, 0) == key) {
                    if (file.startsWith('-'))
                        lines.removeAt(i);
                    else
                        lines[i] = file.mid(1);
                    break;
                }
        }
        QFile ru(dir.filePath("ru.tsv"));
        QVERIFY(ru.open(QIODevice::WriteOnly));
        ru.write(lines.join('\n').toUtf8());
        ru.close();
        QFile pending(dir.filePath("PENDING"));
        QVERIFY(pending.open(QIODevice::WriteOnly));
        // Every language except en and ru is pending, so ru.tsv is the only translation the
        // generator checks.
        pending.write("es\nde\nfr\nit\npt\nzh\nja\nko\nar\nhi\ntr\nvi\nid\n");
        pending.close();

        QProcess gen;
        gen.start("python3", {VELORAN_SOURCE_DIR "/scripts/gen_l10n.py", "--source", dir.path(), "--header",
                              dir.filePath("out/L10nKeys.h"), "--data", dir.filePath("out/L10nData.cpp")});
        QVERIFY(gen.waitForFinished(90000));
        const QString err = QString::fromUtf8(gen.readAllStandardError());
        // A valid run must exit with 0 and write the data file; a faulty one must exit otherwise,
        // name the fault on standard error and leave no data file behind.
        if (message.isEmpty()) {
            QVERIFY2(gen.exitCode() == 0, qPrintable(err));
            QVERIFY(QFile::exists(dir.filePath("out/L10nData.cpp")));
        } else {
            QVERIFY2(gen.exitCode() != 0, qPrintable(file));
            QVERIFY2(err.contains(message), qPrintable(err));
            QVERIFY(!QFile::exists(dir.filePath("out/L10nData.cpp")));
        }
    }

    void generatorPendingList_data()
    {
        QTest::addColumn<QString>("pending");
        QTest::addColumn<bool>("ok");
        // Every language other than English must be either written or pending; English cannot be
        // pending, and an unknown code fails the run.
        QTest::newRow("all but en pending") << "es de fr it pt zh ja ko ru ar hi tr vi id" << true;
        QTest::newRow("a language neither written nor pending") << "es de fr it pt zh ja ko ru ar hi tr vi" << false;
        QTest::newRow("English cannot be pending") << "en es de fr it pt zh ja ko ru ar hi tr vi id" << false;
        QTest::newRow("unknown code") << "es de fr it pt zh ja ko ru ar hi tr vi id xx" << false;
    }
    void generatorPendingList()
    {
        QFETCH(QString, pending);
        QFETCH(bool, ok);
        QTemporaryDir dir;
        QVERIFY(QFile::copy(sourceDir() + "/en.tsv", dir.filePath("en.tsv")));
        QFile f(dir.filePath("PENDING"));
        QVERIFY(f.open(QIODevice::WriteOnly));
        // The space-separated list is written one code per line, the form PENDING is read in.
        f.write(pending.split(' ').join('\n').toUtf8());
        f.close();
        QProcess gen;
        gen.start("python3", {VELORAN_SOURCE_DIR "/scripts/gen_l10n.py", "--source", dir.path(), "--header",
                              dir.filePath("k.h"), "--data", dir.filePath("d.cpp")});
        QVERIFY(gen.waitForFinished(90000));
        QCOMPARE(gen.exitCode() == 0, ok);
    }

    void generatorRejectsPendingWithFile()
    {
        QTemporaryDir dir;
        QVERIFY(QFile::copy(sourceDir() + "/en.tsv", dir.filePath("en.tsv")));
        // id.tsv exists while id is also listed as pending, a conflict the generator must refuse
        // with this message.
        QVERIFY(QFile::copy(sourceDir() + "/en.tsv", dir.filePath("id.tsv")));
        QFile f(dir.filePath("PENDING"));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("es\nde\nfr\nit\npt\nzh\nja\nko\nru\nar\nhi\ntr\nvi\nid\n");
        f.close();
        QProcess gen;
        gen.start("python3", {VELORAN_SOURCE_DIR "/scripts/gen_l10n.py", "--source", dir.path(), "--header",
                              dir.filePath("k.h"), "--data", dir.filePath("d.cpp")});
        QVERIFY(gen.waitForFinished(90000));
        QVERIFY(gen.exitCode() != 0);
        QVERIFY(QString::fromUtf8(gen.readAllStandardError()).contains("take id off this list"));
    }
};

VELORAN_TEST_MAIN(TestL10n)
#include "tst_l10n.moc"
