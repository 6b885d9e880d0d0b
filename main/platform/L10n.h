#pragma once
// Interface texts in 15 languages.
//
// Every visible text is looked up by key: L10n::t(L10n::Key::tabFiles). The keys
// and the tables are generated at build time from resources/l10n/<code>.tsv
// (scripts/gen_l10n.py); the English file is the master list of keys.
//
// The current language is worked out afresh on every lookup: the "appLanguage"
// setting when it holds one of the 15 codes exactly, else the first of the
// system's preferred languages cut to two lower-case letters when that is one of
// them, else English. A text missing from the current language falls back to
// English, then to the key's name. Every function here is safe from any thread,
// except applyLayoutDirection() and setCode(), which belong to the main thread.
#include "platform/L10nKeys.h" // generated: enum class L10n::Key, L10n::keyCount

#include <QList>
#include <QString>
#include <QStringList>
#include <QStringView>

#include <concepts>
#include <functional>
#include <initializer_list>
#include <optional>
#include <variant>

namespace L10n {

struct Language {
    QString code; // "en", "es", … "id"
    QString name; // the language's own name for itself: "Deutsch", "日本語"
};

// The 15 interface languages, in the order the settings window lists them.
const QList<Language>& languages();

// The text of `key` in the current language (see above), with the product web
// site's domain filled in where the text names it.
QString t(Key key);

// The current language code, always one of the 15.
QString code();
// Stores `code` under "appLanguage" unchanged (the settings window's choice;
// it takes full effect at the next start).
void setCode(const QString& code);
// The current language's own name, else "English".
QString name();
// True exactly when the current language is Arabic.
bool isRightToLeft();

// Right-to-left layout for Arabic only. Writes the settings "AppleTextDirection"
// and "NSForceRightToLeftWritingDirection" (true) when the current language is
// "ar" and removes both otherwise, then sets the application-wide layout
// direction to match. main() calls this first thing, before QApplication exists.
void applyLayoutDirection();
// The layout direction the two settings above ask for (right to left when
// either holds true).
bool settingsAskRightToLeft();

// Installs Qt's own translations (the buttons and labels of file dialogs and
// message boxes) for the current language from `folder`, by default Qt's
// translations folder. Needs the application object; main thread. Returns
// false, leaving Qt's English, for English and for a language Qt has no
// translation of. A second call replaces the first one's translator.
bool installQtTranslations(const QString& folder = {});

// A key's name ("tabFiles"): the last fallback of the lookup.
QString keyName(Key key);
// The key with that exact name, or none.
std::optional<Key> keyFromName(QStringView name);

// ---- Formatting ------------------------------------------------------------
// One argument of format(): a text, an integer or a decimal number.
class Arg {
public:
    Arg(const QString& text) : m_value(text) {}
    Arg(QStringView text) : m_value(text.toString()) {}
    Arg(const char* utf8) : m_value(QString::fromUtf8(utf8)) {}
    Arg(const char16_t* utf16) : m_value(QString::fromUtf16(utf16)) {}
    Arg(QLatin1String text) : m_value(QString(text)) {}
    template <std::signed_integral T>
        requires(!std::same_as<T, bool> && !std::same_as<T, char>)
    Arg(T n) : m_value(static_cast<long long>(n)) {}
    template <std::unsigned_integral T>
        requires(!std::same_as<T, bool> && !std::same_as<T, char>)
    Arg(T n) : m_value(static_cast<unsigned long long>(n)) {}
    Arg(double x) : m_value(x) {}
    Arg(float x) : m_value(static_cast<double>(x)) {}
    Arg(bool) = delete; // also catches stray pointers, which would convert to bool

    using Value = std::variant<QString, long long, unsigned long long, double>;
    const Value& value() const { return m_value; }

private:
    Value m_value;
};

// Fills the placeholders of `text` in the order they appear: "%@" (any
// argument as text), "%d" (an integer; a decimal is rounded), "%.1f" and "%.0f"
// (a decimal number with that many decimals); "%%" gives "%". Numbers are
// written with "." and Western digits. A placeholder with no argument left
// stays as it is, spare arguments are ignored, and any other "%" sequence is
// copied unchanged — so no text can make this crash or read past its arguments.
QString format(const QString& text, std::initializer_list<Arg> args);
// The same with the arguments in a list made at run time.
QString formatWith(const QString& text, const QList<Arg>& args);
// format(t(key), args).
QString tf(Key key, std::initializer_list<Arg> args);

// `text` as a left-to-right isolate (U+2066 U+200E … U+200E U+2069, the
// left-to-right marks inside so Qt orders numbers in it left to right too):
// numbers with units,
// paths, file extensions, time stamps and English fixed texts keep their order
// inside right-to-left text, and do not reorder what stands around them.
// Empty text stays empty.
QString ltr(const QString& text);
// A name the interface shows as it is (a file, track, folder or path name; a
// host name; a time stamp): ltr(text) in every layout. A name in a
// right-to-left script is isolated in a left-to-right interface too, or a
// label would take its direction from the name's first letter and show
// "003 - أغنية" as "أغنية - 003". Every place that draws such a name uses
// this, so "001 - Song 1" never reads "Song 1 - 001" in Arabic.
QString isolated(const QString& text);

// The arrow that points along the reading direction: "→", or "←" while the
// interface lays out right to left.
QString forwardArrow();

// A large count written the way `code`'s readers group big numbers: ja and zh
// in 万/億 (zh 万/亿) and ko in 만/억, with no space and a decimal only below
// ten ("24億", "3.2万"); hi in lakh, crore, arab and kharab; every other
// language in million, billion and trillion with its own decimal sign
// ("2.4 billion", "2,4 Mrd."). A count below the first step is written out
// plainly ("999999"). Negative counts are written with a minus sign before
// the same form.
QString largeCount(qint64 n, const QString& code);
// largeCount() in the current language.
QString largeCount(qint64 n);

// ---- Seams for tests -------------------------------------------------------
// The system's preferred languages ("de-AT", "en-US", …), most preferred first.
QStringList systemLanguages();
// Replaces the system's list (tests); an empty function restores it.
void setSystemLanguagesProvider(std::function<QStringList()> provider);

// The lookup order on its own: the text of `key` in `code` from `source`, else
// its English text from `source`, else the key's name. t() is this over the
// built-in tables (plus the site domain).
using TextSource = std::function<std::optional<QString>(const QString& code, Key key)>;
QString lookup(const TextSource& source, const QString& code, Key key);

// The built-in tables: the text of `key` in `code` exactly as stored (the site
// domain marker "{site}" not yet filled in), or none when that language has no
// table.
std::optional<QString> storedText(const QString& code, Key key);
// The codes that have a table in this build (all 15 once every file is written).
QStringList codesWithTables();

} // namespace L10n
