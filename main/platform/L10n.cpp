#include "platform/L10n.h"

#include "platform/Endpoints.h"
#include "platform/L10nData.h"
#include "platform/Settings.h"

#include <QCoreApplication>
#include <QHash>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <vector>

namespace L10n {
namespace {

// Constant-initialised (no constructor runs), so these are usable even from
// other static initialisers.
constexpr QLatin1String kLanguageSetting("appLanguage");
constexpr QLatin1String kSiteMarker("{site}");

static_assert(keyCount > 0);

// The key names, languages and table index as QStrings, built once on the
// first lookup (a function-local static: concurrent first lookups wait for
// the one build) and read-only after. The texts of a table are made
// QStrings on the first lookup in that table, once (a launch reads one or
// two of them, not all).
struct Tables {
    QList<Language> languages;
    QList<QString> keyNames;
    QHash<QString, int> keyByName;
    QHash<QString, int> tableByCode;
    std::vector<bool> hasSite; // [key]: some table's text names the site
};

const Tables& tables()
{
    static const Tables built = [] {
        Tables t;
        Q_ASSERT(Data::keyCountInData == keyCount);
        for (int i = 0; i < Data::languageCount; ++i)
            t.languages.append({QString::fromUtf8(Data::languageRows[i].code),
                                QString::fromUtf8(Data::languageRows[i].name)});
        for (int k = 0; k < keyCount; ++k) {
            t.keyNames.append(QString::fromUtf8(Data::keyNames[k]));
            t.keyByName.insert(t.keyNames.back(), k);
        }
        t.hasSite.assign(keyCount, false);
        for (int i = 0; i < Data::tableCount; ++i) {
            t.tableByCode.insert(QString::fromUtf8(Data::tables[i].code), i);
            // The marker is ASCII: found in the UTF-8 text as it stands.
            for (int k = 0; k < keyCount; ++k)
                if (std::strstr(Data::tables[i].texts[k], kSiteMarker.data()))
                    t.hasSite[k] = true;
        }
        return t;
    }();
    return built;
}

// The texts of table `table`, in key order.
const std::vector<QString>& texts(int table)
{
    struct Texts {
        std::once_flag made;
        std::vector<QString> texts;
    };
    static std::vector<Texts> all(size_t(Data::tableCount));
    Texts& t = all[size_t(table)];
    std::call_once(t.made, [&t, table] {
        t.texts.reserve(keyCount);
        for (int k = 0; k < keyCount; ++k)
            t.texts.push_back(QString::fromUtf8(Data::tables[table].texts[k]));
    });
    return t.texts;
}

bool isCode(const QString& code)
{
    for (int i = 0; i < Data::languageCount; ++i)
        if (code == QLatin1String(Data::languageRows[i].code))
            return true;
    return false;
}

std::mutex providerLock;
// Rises with every change of the provider (see code()).
std::atomic<quint64> providerChanges { 0 };
std::function<QStringList()>& provider()
{
    static std::function<QStringList()> p;
    return p;
}

int index(Key key) { return static_cast<int>(key); }
bool valid(Key key) { return index(key) >= 0 && index(key) < keyCount; }

// ---- formatting helpers ----

QString integerText(const Arg::Value& v)
{
    if (const auto* n = std::get_if<long long>(&v))
        return QString::number(*n);
    if (const auto* u = std::get_if<unsigned long long>(&v))
        return QString::number(*u);
    if (const auto* x = std::get_if<double>(&v)) {
        const double r = std::round(*x);
        if (std::isfinite(r) && r >= -9.2e18 && r <= 9.2e18)
            return QString::number(static_cast<long long>(r));
        return QString::number(*x, 'f', 0); // "inf", "-inf", "nan" or a huge number
    }
    return std::get<QString>(v);
}

QString decimalText(const Arg::Value& v, int decimals)
{
    if (const auto* n = std::get_if<long long>(&v))
        return QString::number(static_cast<double>(*n), 'f', decimals);
    if (const auto* u = std::get_if<unsigned long long>(&v))
        return QString::number(static_cast<double>(*u), 'f', decimals);
    if (const auto* x = std::get_if<double>(&v))
        return QString::number(*x, 'f', decimals);
    return std::get<QString>(v);
}

QString anyText(const Arg::Value& v)
{
    if (const auto* x = std::get_if<double>(&v)) {
        if (std::isfinite(*x) && std::trunc(*x) == *x && std::fabs(*x) < 1e15)
            return QString::number(static_cast<long long>(*x));
        return QString::number(*x, 'g', QLocale::FloatingPointShortest);
    }
    if (std::holds_alternative<QString>(v))
        return std::get<QString>(v);
    return integerText(v);
}

} // namespace

const QList<Language>& languages() { return tables().languages; }

QStringList systemLanguages()
{
    {
        std::lock_guard lock(providerLock);
        if (provider())
            return provider()();
    }
    return QLocale::system().uiLanguages();
}

void setSystemLanguagesProvider(std::function<QStringList()> p)
{
    {
        std::lock_guard lock(providerLock);
        provider() = std::move(p);
    }
    providerChanges.fetch_add(1, std::memory_order_acq_rel);
}

namespace {

QString readCode()
{
    const QString stored = Settings::string(kLanguageSetting);
    if (isCode(stored))
        return stored;
    const QStringList preferred = systemLanguages();
    const QString candidate = preferred.isEmpty() ? QStringLiteral("en") : preferred.first().left(2).toLower();
    return isCode(candidate) ? candidate : QStringLiteral("en");
}

// Every text lookup asks for the language, many per painted frame: it is read
// from the settings file again only after a setting (or the system languages'
// provider) changed.
std::mutex codeLock;
quint64 codeGeneration = 0; // 0: not read yet
QString cachedCode;
} // namespace

QString code()
{
    const quint64 generation = Settings::generation() + providerChanges.load(std::memory_order_acquire);
    std::lock_guard lock(codeLock);
    if (codeGeneration != generation) {
        cachedCode = readCode();
        codeGeneration = generation;
    }
    return cachedCode;
}

void setCode(const QString& code) { Settings::setValue(kLanguageSetting, code); }

QString name()
{
    const QString c = code();
    for (const Language& l : languages())
        if (l.code == c)
            return l.name;
    return QStringLiteral("English");
}

bool isRightToLeft() { return code() == QLatin1String("ar"); }

bool installQtTranslations(const QString& folder)
{
    QCoreApplication* app = QCoreApplication::instance();
    if (!app)
        return false;
    // One translator for the process: a second call replaces the first.
    static QTranslator* installed = nullptr;
    if (installed) {
        QCoreApplication::removeTranslator(installed);
        delete installed;
        installed = nullptr;
    }
    const QString dir = folder.isEmpty() ? QLibraryInfo::path(QLibraryInfo::TranslationsPath) : folder;
    auto* translator = new QTranslator(app);
    // QLocale gives each language its usual territory ("pt" → pt_BR, "zh" →
    // zh_CN), and the load tries the file names from the most specific down.
    if (code() == QLatin1String("en")
        || !translator->load(QLocale(code()), QStringLiteral("qtbase"), QStringLiteral("_"), dir)) {
        delete translator;
        return false;
    }
    QCoreApplication::installTranslator(translator);
    installed = translator;
    return true;
}

QString keyName(Key key)
{
    if (!valid(key))
        return QString::number(index(key));
    return tables().keyNames[index(key)];
}

std::optional<Key> keyFromName(QStringView name)
{
    const auto& t = tables();
    const auto it = t.keyByName.constFind(name.toString());
    if (it == t.keyByName.constEnd())
        return std::nullopt;
    return static_cast<Key>(*it);
}

std::optional<QString> storedText(const QString& code, Key key)
{
    if (!valid(key))
        return std::nullopt;
    const auto& t = tables();
    const auto it = t.tableByCode.constFind(code);
    if (it == t.tableByCode.constEnd())
        return std::nullopt;
    return texts(*it)[index(key)];
}

QStringList codesWithTables()
{
    QStringList out;
    for (const Language& l : languages())
        if (tables().tableByCode.contains(l.code))
            out << l.code;
    return out;
}

QString lookup(const TextSource& source, const QString& code, Key key)
{
    if (source) {
        if (auto text = source(code, key))
            return *text;
        if (code != QLatin1String("en"))
            if (auto text = source(QStringLiteral("en"), key))
                return *text;
    }
    return keyName(key);
}

QString t(Key key)
{
    QString text = lookup(storedText, code(), key);
    if (valid(key) && tables().hasSite[index(key)])
        text.replace(kSiteMarker, Endpoints::siteHost());
    return text;
}

namespace {

QString fill(const QString& text, const Arg* first, const Arg* last)
{
    QString out;
    out.reserve(text.size() + 16 * (last - first));
    const Arg* next = first;
    const qsizetype n = text.size();
    qsizetype i = 0;
    while (i < n) {
        const QChar c = text[i];
        if (c != u'%') {
            out += c;
            ++i;
            continue;
        }
        const QStringView rest = QStringView(text).mid(i);
        qsizetype length = 0;
        enum { Any, Integer, Decimal1, Decimal0, Percent, None } kind = None;
        if (rest.startsWith(u"%%")) {
            kind = Percent, length = 2;
        } else if (rest.startsWith(u"%@")) {
            kind = Any, length = 2;
        } else if (rest.startsWith(u"%d")) {
            kind = Integer, length = 2;
        } else if (rest.startsWith(u"%.1f")) {
            kind = Decimal1, length = 4;
        } else if (rest.startsWith(u"%.0f")) {
            kind = Decimal0, length = 4;
        }
        if (kind == None) { // a "%" that starts no placeholder is just a character
            out += c;
            ++i;
            continue;
        }
        if (kind == Percent) {
            out += u'%';
        } else if (next == last) {
            out += rest.left(length); // no argument left: the placeholder stays
        } else {
            const Arg::Value& v = (next++)->value();
            switch (kind) {
            case Any: out += anyText(v); break;
            case Integer: out += integerText(v); break;
            case Decimal1: out += decimalText(v, 1); break;
            case Decimal0: out += decimalText(v, 0); break;
            default: break;
            }
        }
        i += length;
    }
    return out;
}

} // namespace

QString format(const QString& text, std::initializer_list<Arg> args)
{
    return fill(text, args.begin(), args.end());
}

QString formatWith(const QString& text, const QList<Arg>& args)
{
    return fill(text, args.constData(), args.constData() + args.size());
}

QString tf(Key key, std::initializer_list<Arg> args) { return format(t(key), args); }

QString ltr(const QString& text)
{
    if (text.isEmpty())
        return text;
    // The marks inside the isolate give its numbers a strong left-to-right
    // neighbour: Qt's bidi pass does not take an isolate's own direction as
    // the start of its runs, so "1080 × 1920" and "-0.4 dBTP" alone would
    // still come out reversed.
    return QString(QChar(0x2066)) + QChar(0x200E) + text + QChar(0x200E) + QChar(0x2069);
}

QString isolated(const QString& text) { return ltr(text); }

namespace {

struct Step {
    double size;
    QString unit;
};

// One decimal below ten, a whole number from ten on; no ".0".
QString eastAsianCount(double n, const QList<Step>& steps)
{
    // From the largest step down; a value that rounds up to the next step's
    // size (9999.6万) is written in that step (1億).
    for (qsizetype i = 0; i < steps.size(); ++i) {
        const Step& step = steps.at(i);
        if (n < step.size && i + 1 < steps.size())
            continue;
        const double v = n / step.size;
        QString digits;
        if (v < 10) {
            const double tenths = std::round(v * 10) / 10;
            digits = tenths == std::trunc(tenths) ? QString::number(qint64(tenths)) : QString::number(tenths, 'f', 1);
        } else {
            digits = QString::number(qint64(std::round(v)));
        }
        if (i > 0 && std::round(v) * step.size >= steps.at(i - 1).size)
            return eastAsianCount(steps.at(i - 1).size, steps);
        return digits + step.unit;
    }
    return QString::number(qint64(n));
}

QString wordCount(double n, const QList<Step>& steps, QChar decimalSign)
{
    for (const Step& step : steps) {
        if (n < step.size)
            continue;
        QString digits = QString::number(n / step.size, 'f', 1);
        digits.replace(QLatin1Char('.'), decimalSign);
        return digits + QLatin1Char(' ') + step.unit;
    }
    return QString::number(qint64(n));
}

} // namespace

QString largeCount(qint64 n, const QString& code)
{
    if (n < 0 && n != std::numeric_limits<qint64>::min())
        return QLatin1Char('-') + largeCount(-n, code);
    const double x = double(n);
    // Below a million every language writes the count out.
    if (x < 1e6)
        return QString::number(n);
    if (code == QLatin1String("ja"))
        return eastAsianCount(x, { { 1e12, QStringLiteral("兆") }, { 1e8, QStringLiteral("億") }, { 1e4, QStringLiteral("万") } });
    if (code == QLatin1String("zh"))
        return eastAsianCount(x, { { 1e12, QStringLiteral("万亿") }, { 1e8, QStringLiteral("亿") }, { 1e4, QStringLiteral("万") } });
    if (code == QLatin1String("ko"))
        return eastAsianCount(x, { { 1e12, QStringLiteral("조") }, { 1e8, QStringLiteral("억") }, { 1e4, QStringLiteral("만") } });
    if (code == QLatin1String("hi"))
        return wordCount(x,
                         { { 1e11, QStringLiteral("खरब") }, { 1e9, QStringLiteral("अरब") },
                           { 1e7, QStringLiteral("करोड़") }, { 1e5, QStringLiteral("लाख") } },
                         QLatin1Char('.'));
    const auto word = [&code](Key key) { return lookup(storedText, code, key); };
    // The decimal comma where the language writes one; Western digits always.
    const QChar sign = QLocale(code).decimalPoint() == QLatin1String(",") ? QLatin1Char(',') : QLatin1Char('.');
    return wordCount(x, { { 1e12, word(Key::pmTrillion) }, { 1e9, word(Key::pmBillion) }, { 1e6, word(Key::pmMillion) } },
                     sign);
}

QString largeCount(qint64 n) { return largeCount(n, code()); }

} // namespace L10n
