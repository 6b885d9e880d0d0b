#pragma once
// Invented track titles from the namer page of the product web site
// (origin + "/namer/"). The page defines generateUniqueTrackName(genre,
// index, used) and formatWithPattern(base, index, pattern); the bridge keeps
// the page out of sight, loads it on the first request that needs it, lets
// every request wait for that one load, asks the page for the names and
// checks the answer before handing it back.
//
// The load happens once: after a failed load every request fails at once with
// notLoaded, and only a new bridge tries again. Main thread only.
#include <QList>
#include <QObject>
#include <QString>
#include <QJsonValue>
#include <QStringList>

#include <functional>
#include <optional>

class HiddenPage;

class NamerBridge : public QObject {
    Q_OBJECT
public:
    struct Failure {
        enum class Kind { badResult, notLoaded, missingGenerator };
        Kind kind = Kind::notLoaded;
        QString detail; // what was unusable (badResult only)

        // The text shown to the user.
        QString text() const;

        static Failure badResult(const QString& detail) { return { Kind::badResult, detail }; }
        static Failure notLoaded() { return { Kind::notLoaded, {} }; }
        static Failure missingGenerator() { return { Kind::missingGenerator, {} }; }
    };

    // One request's outcome: the names, or why there are none.
    struct Outcome {
        QStringList names;
        std::optional<Failure> failure;
        bool ok() const { return !failure; }
    };
    using Done = std::function<void(const Outcome&)>;

    struct Genre {
        QString id;    // passed to the page
        QString label; // the genre picker's English text
    };
    // The 20 genres, "fusion" first (the choice when none is valid).
    static const QList<Genre>& genres();

    // The page's path on the site.
    static QString path() { return QStringLiteral("/namer/"); }

    explicit NamerBridge(QObject* parent = nullptr);
    ~NamerBridge() override;

    // Asks the page for `count` names of `genre` in `pattern` (an id of
    // TrackNamer's patterns). `done` runs once on the main thread with
    // exactly `count` texts in the page's order, or the failure; a count
    // below 1 answers an empty list before this returns, loading nothing.
    // After a failed load the answer also comes before this returns. Never
    // runs after the bridge is gone.
    void names(int count, const QString& genre, const QString& pattern, Done done);

    // The page the names come from (for tests and the owner's diagnostics).
    HiddenPage* hiddenPage() const { return m_page; }

    // The page script: the body of an async function of count, genre and pattern.
    static const QString& script();

    // The outcome a page answer makes: `value` when the script ran, else the
    // error text of the failed run.
    static Outcome outcomeOf(int count, bool ran, const QJsonValue& value, const QString& error);

private:
    HiddenPage* m_page = nullptr;
};
