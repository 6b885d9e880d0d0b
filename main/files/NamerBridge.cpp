/*
 * Runs a fixed script in a hidden copy of the namer page and turns what it returns into an
 * Outcome. names() waits for the page to load, then calls script() through PageFunction with
 * count, genre and pattern as arguments. The raw answer goes through outcomeOf, which is static
 * and needs no page, so its checks can be exercised on their own. Failure::text words each kind of
 * failure for the user, and genres() is the fixed table behind the genre picker.
 */
#include "files/NamerBridge.h"

#include "platform/Endpoints.h"
#include "platform/HiddenPage.h"
#include "platform/PageFunction.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QPointer>

QString NamerBridge::Failure::text() const
{
    // Only badResult carries a detail; the other two kinds are fixed sentences, and notLoaded
    // names the site host from Endpoints.
    switch (kind) {
    case Kind::badResult:
        return QStringLiteral("The name generator returned something unusable: ") + detail;
    case Kind::notLoaded:
        return QStringLiteral("Could not load the name generator from ") + Endpoints::siteHost() + QStringLiteral(".");
    case Kind::missingGenerator:
        return QStringLiteral("The page loaded but the name generator was not on it \u2014 the site may have changed.");
    }
    // Reached only for a value outside the three kinds, and then gives empty text.
    return {};
}

const QList<NamerBridge::Genre>& NamerBridge::genres()
{
    // A function-local static, built on the first call and shared by every caller afterwards. Its
    // order is the picker's order, so index 0, "fusion", is the fallback.
    static const QList<Genre> table {
        { QStringLiteral("fusion"), QStringLiteral("Fusion (mixes genres)") },
        { QStringLiteral("cyberpunk"), QStringLiteral("Cyberpunk") },
        { QStringLiteral("lofi"), QStringLiteral("Lo-fi") },
        { QStringLiteral("edm"), QStringLiteral("EDM") },
        { QStringLiteral("rock"), QStringLiteral("Rock") },
        { QStringLiteral("hiphop"), QStringLiteral("Hip-hop") },
        { QStringLiteral("cinematic"), QStringLiteral("Cinematic") },
        { QStringLiteral("phonk"), QStringLiteral("Phonk") },
        { QStringLiteral("pop"), QStringLiteral("Pop") },
        { QStringLiteral("rnb"), QStringLiteral("R&B") },
        { QStringLiteral("ambient"), QStringLiteral("Ambient") },
        { QStringLiteral("citypop"), QStringLiteral("City pop") },
        { QStringLiteral("metal"), QStringLiteral("Metal") },
        { QStringLiteral("acoustic"), QStringLiteral("Acoustic") },
        { QStringLiteral("afrobeat"), QStringLiteral("Afrobeat") },
        { QStringLiteral("nudisco"), QStringLiteral("Nu-disco") },
        { QStringLiteral("darkwave"), QStringLiteral("Darkwave") },
        { QStringLiteral("chiptune"), QStringLiteral("Chiptune") },
        { QStringLiteral("western"), QStringLiteral("Western") },
        { QStringLiteral("psytrance"), QStringLiteral("Psytrance") },
    };
    return table;
}

const QString& NamerBridge::script()
{
    // Returning null when either page function is absent lets outcomeOf tell a page without the
    // generator apart from a run that threw. One `used` set is shared across the loop so each call
    // can see the names already given in this request.
    static const QString body = QStringLiteral(R"JS(
if (typeof generateUniqueTrackName !== 'function' || typeof formatWithPattern !== 'function') return null;
const used = new Set();
const out = [];
for (let i = 0; i < count; i++) {
  const base = generateUniqueTrackName(genre, i, used);
  out.push(formatWithPattern(base, i, pattern));
}
return out;
)JS");
    return body;
}

// The hidden page is a child of the bridge and goes away with it.
NamerBridge::NamerBridge(QObject* parent)
    : QObject(parent)
    , m_page(new HiddenPage(path(), nullptr, this))
{
}

NamerBridge::~NamerBridge() = default;

// Checks are made in order. A run that failed gives badResult with its error text. A non-array
// (the script's null) or any non-string element gives missingGenerator. A wrong length gives
// badResult: count 3 with ["a","b"] reads "asked for 3 names, got 2".
NamerBridge::Outcome NamerBridge::outcomeOf(int count, bool ran, const QJsonValue& value, const QString& error)
{
    if (!ran)
        return { {}, Failure::badResult(error) };
    if (!value.isArray())
        return { {}, Failure::missingGenerator() };
    QStringList names;
    for (const QJsonValue& v : value.toArray()) {
        if (!v.isString())
            return { {}, Failure::missingGenerator() };
        names.append(v.toString());
    }
    if (names.size() != count)
        return { {}, Failure::badResult(QStringLiteral("asked for %1 names, got %2").arg(count).arg(names.size())) };
    return { names, std::nullopt };
}

void NamerBridge::names(int count, const QString& genre, const QString& pattern, Done done)
{
    // The answer is a default Outcome: no names and no failure, so ok() is true.
    if (count < 1) {
        done({});
        return;
    }
    // The guard makes a load that finishes after the bridge is gone do nothing.
    QPointer<NamerBridge> self(this);
    m_page->whenLoaded(this, [self, count, genre, pattern, done](bool loaded) {
        if (!self)
            return;
        if (!loaded) {
            done({ {}, Failure::notLoaded() });
            return;
        }
        // The keys must match the names the script body reads: count, genre and pattern.
        const QJsonObject args { { QStringLiteral("count"), count },
                                 { QStringLiteral("genre"), genre },
                                 { QStringLiteral("pattern"), pattern } };
        // The same count is passed on to outcomeOf, so a page that returns too few or too many
        // names is caught there.
        PageFunction::call(self->m_page->page(), script(), args, self, [count, done](const PageResult& r) {
            done(outcomeOf(count, r.ok(), r.value, r.error));
        });
    });
}
