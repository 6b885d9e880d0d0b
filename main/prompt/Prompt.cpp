/*
 * Builds the scenes from the build's constant rows once, derives the sorted vocabularies from
 * them, filters scenes by locks and composes prompt text from random draws. make() narrows the
 * crate through candidatesAndBends, steers away from the families it is told to avoid, draws a
 * scene and hands it to compose(), which takes each part from the same Source in a fixed order.
 * batch() calls make() repeatedly, drops repeated full texts and feeds the families of the last
 * two accepted prompts back in as `avoiding`. Every draw from a Source goes through pickIndex, so
 * a scripted Source reproduces a prompt exactly; the only shared state is function-local statics
 * built on first use.
 */
#include "prompt/Prompt.h"

#include "prompt/CrateRows.h"

#include <QRandomGenerator>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace Prompt {

namespace {

// These words are what candidatesAndBends appends to `bent`, so they are the names Result::bent
// reports.
const QString kGenre = QStringLiteral("genre");
const QString kEra = QStringLiteral("era");
const QString kVoice = QStringLiteral("voice");
const QString kMood = QStringLiteral("mood");
const QString kTempo = QStringLiteral("tempo");

// Lock values pass through this before they are compared with crate text.
QString nfc(const QString& text) { return text.normalized(QString::NormalizationForm_C); }

// The keyword lists of kindOfVoice, tried in this order; the first list with
// a keyword anywhere in the padded, lower-cased text decides.
struct KindRule {
    const char* kind;
    std::initializer_list<const char*> keywords;
};

// Order decides ties: "female lead" matches the female rule before the male rule's "male" can, and
// "no vocals, a woman humming" is "no voice" because that rule comes first. Keywords with spaces
// rely on the padding kindOfVoice adds, so " he " also matches "he sings" at the start of the
// text.
const std::array<KindRule, 5>& kindRules()
{
    // A function-local static, built once and safely even when first called from two threads.
    static const std::array<KindRule, 5> rules { {
        { "no voice",
          { "no vocal", "no voice", "instrumental", "wordless", "no singing", "no words", "not a lyric",
            "no word legible", "used as texture", "stop landing", "never comes back" } },
        { "several voices",
          { "chorus of", "women's chorus", "male chorus", "choir", "harmon", "unison", "group of voices",
            "backing singers", "session singers", "everyone", "whole band", "the band shouting",
            "the band answering", "together", "two singers", "three ", "several ", "stacked", "doubled by",
            "answering every line", "a crowd", "call and response" } },
        { "spoken or rapped",
          { " rap", "mc ", "spoken", "toast", "chant", "shout", "whisper", "instruction", "producer's tag",
            "talkbox", "vocoder", "vocoded", "sampled", "sermon", "narrat" } },
        { "female voice",
          { "female", "woman", "women", "soprano", "contralto", "mezzo", "girl", " she ", " her ", "herself",
            "diva" } },
        { "male voice",
          { "male", " man ", " men ", "baritone", "tenor", "falsetto", "boy", " he ", " his ", "himself",
            "crooner" } },
    } };
    return rules;
}

// Reads an optional sign followed by decimal digits only.
std::optional<qint64> wholeNumber(QStringView text)
{
    // An empty text is no number.
    if (text.isEmpty())
        return std::nullopt;
    qsizetype i = 0;
    bool negative = false;
    if (text[0] == u'+' || text[0] == u'-') {
        negative = text[0] == u'-';
        i = 1;
    }
    // A lone sign such as "-" has no digits and is rejected.
    if (i == text.size())
        return std::nullopt;
    qint64 value = 0;
    for (; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        if (c < u'0' || c > u'9')
            return std::nullopt;
        // Stops before value * 10 + 9 could pass the qint64 maximum, so a too-long run of digits
        // gives nothing rather than a wrapped value.
        if (value > (std::numeric_limits<qint64>::max() - 9) / 10)
            return std::nullopt;
        value = value * 10 + (c - u'0');
    }
    return negative ? -value : value;
}

// The first `count` characters (code points) of `text`.
QString leadingCharacters(const QString& text, qsizetype count)
{
    qsizetype units = 0;
    // Steps two UTF-16 units over a surrogate pair and one otherwise, so a pair is never split:
    // for a text that starts with one character outside the BMP followed by "ab", count 1 takes 2
    // units; an unpaired surrogate counts as one character.
    for (qsizetype seen = 0; units < text.size() && seen < count; ++seen)
        units += (text[units].isHighSurrogate() && units + 1 < text.size() && text[units + 1].isLowSurrogate()) ? 2 : 1;
    return text.left(units);
}

// The number of characters (code points) of `text`.
qsizetype characterCount(const QString& text)
{
    qsizetype n = 0;
    for (qsizetype i = 0; i < text.size(); ++i)
        if (!text[i].isLowSurrogate() || i == 0 || !text[i - 1].isHighSurrogate())
            ++n;
    return n;
}

// The first character upper-cased (fully: one character may become several).
QString capitalised(const QString& text)
{
    if (text.isEmpty())
        return text;
    // Taking the first code point, not the first UTF-16 unit, keeps a surrogate pair whole before
    // it is upper-cased.
    const QString first = leadingCharacters(text, 1);
    return first.toUpper() + text.mid(first.size());
}

// Code-point order (UTF-16 order differs from it above the surrogates).
bool codePointLess(const QList<uint>& a, const QList<uint>& b)
{
    // For example U+FF5E sorts before U+1F600 by code point, though the latter's UTF-16 high
    // surrogate (0xD83D) sorts first.
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
}

// Every entry of one column, once, sorted by code point after NFC.
QStringList sortedColumn(QStringList Scene::*column)
{
    // Duplicates are found after NFC; the first occurrence in crate order is the one kept, in its
    // normalised form.
    QSet<QString> seen;
    QList<std::pair<QList<uint>, QString>> entries;
    for (const Scene& scene : crate()) {
        for (const QString& entry : scene.*column) {
            const QString text = nfc(entry);
            if (seen.contains(text))
                continue;
            seen.insert(text);
            entries.append({ text.toUcs4(), text });
        }
    }
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return codePointLess(a.first, b.first); });
    QStringList out;
    out.reserve(entries.size());
    for (const auto& e : entries)
        out.append(e.second);
    return out;
}

// Copies `count` UTF-8 strings from the generated table; a count of zero gives an empty list.
QStringList listOf(const detail::CrateList& list)
{
    QStringList out;
    out.reserve(list.count);
    for (int i = 0; i < list.count; ++i)
        out.append(QString::fromUtf8(list.items[i]));
    return out;
}

// Classifies each voice afresh with kindOfVoice; the authored voice kinds of the rows are not
// consulted.
bool hasVoiceOfKind(const Scene& scene, const QString& kind)
{
    return std::any_of(scene.voices.begin(), scene.voices.end(),
                       [&](const QString& v) { return kindOfVoice(v) == kind; });
}

// The band index comes from the position of `band` in tempos(), so bounds must stay in that order.
// A range of 85–95 touches both the first and second band; a text that is not a band, or an
// inverted range, touches none.
bool touchesBand(const Scene& scene, const QString& band)
{
    // The bands are four fixed intervals: a range touches a band when they overlap.
    static const std::array<std::pair<qint64, qint64>, 4> bounds { {
        { std::numeric_limits<qint64>::min(), 89 },
        { 90, 119 },
        { 120, 139 },
        { 140, std::numeric_limits<qint64>::max() },
    } };
    const qsizetype index = tempos().indexOf(band);
    if (index < 0 || scene.bpmLow > scene.bpmHigh)
        return false;
    const auto& [low, high] = bounds[std::size_t(index)];
    return scene.bpmLow <= high && scene.bpmHigh >= low;
}

// Draws one element of `list` with the pick rule; an empty list gives the
// empty text and consumes no draw.
QString draw(const QStringList& list, const Source& source)
{
    // Otherwise exactly one draw is taken, which keeps compose's draw order countable.
    if (list.isEmpty())
        return {};
    return list[pickIndex(source(), list.size())];
}

} // namespace

// ---- Records ------------------------------------------------------------------

int Locks::count() const
{
    return int(genre.has_value()) + int(mood.has_value()) + int(era.has_value()) + int(voice.has_value())
        + int(tempo.has_value());
}

QString Result::full() const
{
    if (idea.isEmpty())
        return style;
    return style + QStringLiteral("\n\n") + idea;
}

// ---- Vocabularies -------------------------------------------------------------

const QStringList& voiceKinds()
{
    // "a single voice" has no rule in kindRules; it is only kindOfVoice's fallback.
    static const QStringList kinds {
        QStringLiteral("female voice"),   QStringLiteral("male voice"),     QStringLiteral("several voices"),
        QStringLiteral("spoken or rapped"), QStringLiteral("a single voice"), QStringLiteral("no voice"),
    };
    return kinds;
}

const QStringList& tempos()
{
    // The same order and boundaries as touchesBand and tempoBand use.
    static const QStringList bands {
        QStringLiteral("under 90 BPM"),
        QStringLiteral("90\u2013120 BPM"),
        QStringLiteral("120\u2013140 BPM"),
        QStringLiteral("over 140 BPM"),
    };
    return bands;
}

QString kindOfVoice(const QString& description)
{
    // Lower-casing makes the keywords case-blind; the spaces let word keywords such as " man "
    // match at either end.
    const QString padded = QLatin1Char(' ') + description.toLower() + QLatin1Char(' ');
    for (const KindRule& rule : kindRules()) {
        for (const char* keyword : rule.keywords) {
            if (padded.contains(QString::fromUtf8(keyword)))
                return QString::fromUtf8(rule.kind);
        }
    }
    // A description matching no keyword at all lands here.
    return QStringLiteral("a single voice");
}

QString decadeOf(const QString& year)
{
    // "1986" reads as 1986 and gives 1980s; "19" gives 1 * 10, "10s"; "-195" gives -19 * 10,
    // "-190s" (division toward zero); "198x" does not read and is returned as it is.
    const QString head = leadingCharacters(year, 4);
    if (head.isEmpty())
        return year;
    const std::optional<qint64> n = wholeNumber(head);
    if (!n)
        return year;
    return QString::number(*n / 10 * 10) + QLatin1Char('s');
}

QString tempoBand(qint64 bpm)
{
    const QStringList& bands = tempos();
    // Each boundary value (90, 120, 140) falls into the higher band, as touchesBand's intervals
    // also place it.
    if (bpm <= 89)
        return bands[0];
    if (bpm <= 119)
        return bands[1];
    if (bpm <= 139)
        return bands[2];
    return bands[3];
}

// ---- Crate --------------------------------------------------------------------

const QList<Scene>& crate()
{
    // Built once on first call; the rows' voice kinds are not copied into Scene.
    static const QList<Scene> scenes = [] {
        QList<Scene> out;
        out.reserve(detail::crateRowCount);
        for (int i = 0; i < detail::crateRowCount; ++i) {
            const detail::CrateRow& row = detail::crateRows[i];
            Scene scene;
            scene.id = QString::fromUtf8(row.id);
            scene.family = QString::fromUtf8(row.family);
            scene.place = QString::fromUtf8(row.place);
            scene.year = QString::fromUtf8(row.year);
            scene.genres = listOf(row.genres);
            scene.bpmLow = row.bpmLow;
            scene.bpmHigh = row.bpmHigh;
            scene.keys = listOf(row.keys);
            scene.moods = listOf(row.moods);
            scene.voices = listOf(row.voices);
            scene.details = listOf(row.details);
            scene.motions = listOf(row.motions);
            scene.subjects = listOf(row.subjects);
            out.append(scene);
        }
        return out;
    }();
    return scenes;
}

// Each call walks the whole crate and sorts again.
QStringList genres() { return sortedColumn(&Scene::genres); }
QStringList moods() { return sortedColumn(&Scene::moods); }
QStringList voices() { return sortedColumn(&Scene::voices); }

QStringList eras()
{
    QStringList labels;
    // Duplicates are dropped keeping the first label seen in crate order.
    for (const Scene& scene : crate()) {
        const QString label = decadeOf(scene.year);
        if (!labels.contains(label))
            labels.append(label);
    }
    // The key is the label minus its last character read as a number ("1980s" gives 1980); a label
    // that does not read counts as 0, and the stable sort keeps such labels in crate order ahead
    // of the positive decades.
    const auto key = [](const QString& label) { return wholeNumber(QStringView(label).chopped(label.isEmpty() ? 0 : 1)).value_or(0); };
    std::stable_sort(labels.begin(), labels.end(), [&](const QString& a, const QString& b) { return key(a) < key(b); });
    return labels;
}

std::optional<QString> familyOfGenre(const QString& genre)
{
    const QString wanted = nfc(genre);
    for (const Scene& scene : crate()) {
        if (scene.genres.contains(wanted))
            return scene.family;
    }
    return std::nullopt;
}

// ---- Lock filter, count, batch ------------------------------------------------

Candidates candidatesAndBends(const Locks& locks)
{
    // Each lock narrows the survivors of the locks before it, in the fixed order below.
    Candidates result;
    result.scenes = crate();

    const auto narrow = [&](const std::optional<QString>& lock, const QString& name, auto matches) {
        if (!lock)
            return;
        const QString value = nfc(*lock);
        QList<Scene> kept;
        for (const Scene& scene : result.scenes) {
            if (matches(scene, value))
                kept.append(scene);
        }
        // A lock that matches none of the current survivors leaves them unchanged: with a genre
        // lock leaving three scenes and an era lock matching none of those, "era" is bent and the
        // three scenes stay.
        if (kept.isEmpty())
            result.bent.append(name);
        else
            result.scenes = kept;
    };

    narrow(locks.genre, kGenre, [](const Scene& s, const QString& v) { return s.genres.contains(v); });
    narrow(locks.era, kEra, [](const Scene& s, const QString& v) { return decadeOf(s.year) == v; });
    narrow(locks.voice, kVoice, [](const Scene& s, const QString& v) { return hasVoiceOfKind(s, v); });
    narrow(locks.mood, kMood, [](const Scene& s, const QString& v) { return s.moods.contains(v); });
    // A scene passes the tempo lock when its range merely overlaps the band, not when it lies
    // inside it.
    narrow(locks.tempo, kTempo, [](const Scene& s, const QString& v) { return touchesBand(s, v); });
    return result;
}

QList<Scene> candidates(const Locks& locks) { return candidatesAndBends(locks).scenes; }

qint64 combinations()
{
    qint64 sum = 0;
    for (const Scene& s : crate()) {
        // Two different details are drawn in order, giving d(d − 1) ordered pairs: 3 details give
        // 6; fewer than two count as 1, as does an empty or inverted tempo range.
        const qint64 d = s.details.size();
        const qint64 width = s.bpmHigh - s.bpmLow + 1;
        sum += qint64(s.genres.size()) * s.voices.size() * s.motions.size() * s.keys.size() * s.subjects.size()
            * s.moods.size() * std::max<qint64>(d * (d - 1), 1) * std::max<qint64>(width, 1);
    }
    // 7 style templates times 4 idea openings.
    return sum * 7 * 4;
}

QList<Result> batch(qint64 n, const Locks& locks)
{
    QList<Result> results;
    if (n <= 0)
        return results;
    // 14 × n attempts, capped at the qint64 maximum instead of overflowing for huge n.
    const qint64 attempts = n > std::numeric_limits<qint64>::max() / 14 ? std::numeric_limits<qint64>::max() : 14 * n;
    QSet<QString> seen;
    QStringList recent;
    for (qint64 attempt = 0; attempt < attempts; ++attempt) {
        if (results.size() >= n)
            break;
        // `recent` holds the families of the last two accepted prompts, so each new prompt steers
        // away from them when other scenes qualify.
        const Result prompt = make(locks, {}, QSet<QString>(recent.begin(), recent.end()));
        // An empty style means make found no scene at all; further attempts could not do better.
        if (prompt.style.isEmpty())
            break;
        const QString text = prompt.full();
        // A repeat still uses up an attempt, which is what bounds the loop when the locks allow
        // few texts.
        if (seen.contains(text))
            continue;
        seen.insert(text);
        results.append(prompt);
        const std::optional<QString> family = prompt.locks.genre ? familyOfGenre(*prompt.locks.genre) : std::nullopt;
        recent.append(family.value_or(QString()));
        if (recent.size() > 2)
            recent.removeFirst();
    }
    return results;
}

// ---- Composition --------------------------------------------------------------

double systemDraw() { return QRandomGenerator::system()->generateDouble(); }

qint64 systemTempo(qint64 low, qint64 high)
{
    // Also covers an inverted range by answering its low end.
    if (low >= high)
        return low;
    // bounded's upper bound is exclusive, hence high + 1.
    return QRandomGenerator::system()->bounded(low, high + 1);
}

qsizetype pickIndex(double r, qsizetype n)
{
    // Traces: r = 0.5, n = 3 gives x = 1.5, index 1; r = 1.0 gives x = 3, clamped to 2; r = −0.2
    // gives 0; +∞ gives n − 1.
    if (n <= 0 || std::isnan(r))
        return 0;
    const double x = r * double(n);
    if (!(x > 0))
        return 0;
    if (x >= double(n))
        return n - 1;
    return std::min(qsizetype(x), n - 1);
}

Result make(const Locks& locks, const Source& source, const QSet<QString>& avoiding, const TempoSource& rawTempo)
{
    const Source next = source ? source : Source(systemDraw);

    const Candidates found = candidatesAndBends(locks);
    QList<Scene> pool;
    for (const Scene& scene : found.scenes) {
        // Avoided families are only a preference: if they empty the pool, all candidates come
        // back.
        if (!avoiding.contains(scene.family))
            pool.append(scene);
    }
    if (pool.isEmpty())
        pool = found.scenes;
    // Only an empty crate reaches this; the result echoes the requested locks with no text.
    if (pool.isEmpty())
        return Result { {}, {}, {}, locks };

    // The scene costs exactly one draw.
    const Scene& scene = pool[pickIndex(next(), pool.size())];
    // The bent names become a set, so the order they were dropped in is lost here.
    return compose(scene, locks, QSet<QString>(found.bent.begin(), found.bent.end()), next, rawTempo);
}

Result compose(const Scene& scene, const Locks& locks, const QSet<QString>& bent, const Source& source,
               const TempoSource& rawTempo)
{
    const Source next = source ? source : Source(systemDraw);
    // A lock the scene does not list (a bent one) is drawn over instead; a held lock takes no
    // draw, which shifts every later draw along the Source.
    const QString genre = (locks.genre && scene.genres.contains(*locks.genre)) ? *locks.genre : draw(scene.genres, next);
    const QString mood = (locks.mood && scene.moods.contains(*locks.mood)) ? *locks.mood : draw(scene.moods, next);

    QStringList voiceList = scene.voices;
    if (locks.voice) {
        QStringList narrowed;
        for (const QString& v : scene.voices) {
            if (kindOfVoice(v) == *locks.voice)
                narrowed.append(v);
        }
        // If none of the scene's voices is of the locked kind, any of its voices may be drawn.
        if (!narrowed.isEmpty())
            voiceList = narrowed;
    }
    const QString voice = draw(voiceList, next);
    const QString motion = draw(scene.motions, next);
    const QString key = draw(scene.keys, next);
    const QString subject = draw(scene.subjects, next);
    const QString detail1 = draw(scene.details, next);
    QStringList rest = scene.details;
    // Every copy equal to the first detail is removed, so the two differ; with a single detail the
    // second is empty and takes no draw.
    rest.removeAll(detail1);
    const QString detail2 = draw(rest, next);

    qint64 bpm = rawTempo ? rawTempo(scene.bpmLow, scene.bpmHigh) : systemTempo(scene.bpmLow, scene.bpmHigh);
    // Keeps a raw tempo inside the scene's range; for an inverted range both bounds are bpmLow.
    bpm = std::clamp(bpm, scene.bpmLow, std::max(scene.bpmLow, scene.bpmHigh));
    if (locks.tempo) {
        QList<qint64> inBand;
        for (qint64 b = scene.bpmLow; b <= scene.bpmHigh; ++b) {
            if (tempoBand(b) == *locks.tempo)
                inBand.append(b);
        }
        // Re-draws among the range's values in the locked band: range 85–130 with "90–120 BPM"
        // gives 90…119, and r = 0.5 picks index 15, 105 BPM. No such values leaves the raw tempo
        // and takes no draw.
        if (!inBand.isEmpty())
            bpm = inBand[pickIndex(next(), inBand.size())];
    }

    QStringList parts = scene.place.split(QLatin1Char(','), Qt::SkipEmptyParts);
    const QString head = parts.isEmpty() ? scene.place : parts.first();
    const QString lowerHead = head.toLower();
    const bool article = lowerHead.startsWith(QLatin1String("a ")) || lowerHead.startsWith(QLatin1String("an "))
        || lowerHead.startsWith(QLatin1String("the "));
    // A head opening with an article names a setting, not a town, so the last comma part is used:
    // "a church hall, Kingston" gives head "a church hall" and town "Kingston".
    const QString town = article ? (parts.isEmpty() ? scene.place : parts.last()).trimmed() : head;

    const QString& place = scene.place;
    const QString& year = scene.year;
    const QString tempo = QString::number(bpm);
    const QString dash = QStringLiteral(" \u2014 ");

    QStringList templates {
        capitalised(genre) + " from " + head + ", " + year + ": " + voice + ", " + detail1 + ", " + detail2 + ". "
            + tempo + " BPM, " + motion + ".",
        "Cut in " + head + ", " + year + dash + detail1 + ", " + detail2 + ", " + voice + ". " + capitalised(motion)
            + ", " + tempo + " BPM.",
        capitalised(detail1) + " and " + detail2 + dash + genre + ", " + year + ", " + voice + ". " + tempo
            + " BPM in " + key + ".",
        capitalised(genre) + " the way it sounded in " + place + ", " + year + ": " + tempo + " BPM, " + detail1
            + ", " + motion + ", " + voice + ".",
        "Play it like a " + year + " " + town + " record nobody reissued: " + detail1 + ", " + detail2 + ", " + voice
            + ". " + capitalised(motion) + ", " + tempo + " BPM.",
        capitalised(mood) + " " + genre + " from " + place + ", " + year + ". " + capitalised(detail1) + ", "
            + detail2 + ", " + voice + ". " + tempo + " BPM, " + key + ".",
        capitalised(genre) + ", " + year + ", " + head + ". " + capitalised(voice) + " over " + detail1 + " and "
            + detail2 + ". " + capitalised(motion) + ". " + tempo + " BPM, " + key + ".",
    };
    // Dropping the last template changes which template a draw lands on: r = 0.9 picks index 6 of
    // 7 but index 5 of 6.
    if (characterCount(voice) + characterCount(detail1) + characterCount(detail2) >= 119)
        templates.removeLast();
    const QString style = draw(templates, next);

    QString idea;
    // Without a subject the idea stays empty and the opening takes no draw.
    if (!subject.isEmpty()) {
        const QStringList openings {
            "A song about " + subject + ".",
            "About " + subject + ".",
            "Write it about " + subject + ".",
            "The song is about " + subject + ".",
        };
        idea = draw(openings, next);
    }

    Result result;
    result.style = style;
    result.idea = idea;
    result.bent = bent;
    // Era and tempo are always set; genre, mood and voice only when drawn non-empty, the voice as
    // its kind, so the result's locks can be passed straight back as locks.
    if (!genre.isEmpty())
        result.locks.genre = genre;
    if (!mood.isEmpty())
        result.locks.mood = mood;
    result.locks.era = decadeOf(scene.year);
    if (!voice.isEmpty())
        result.locks.voice = kindOfVoice(voice);
    result.locks.tempo = tempoBand(bpm);
    return result;
}

} // namespace Prompt
