/*
 * Runs the body of an async JavaScript function in a web page and hands its outcome to a callback.
 * call() checks the argument names, makes a random id and builds the start script with
 * startScript(); a Call object runs that script, which parks the outcome as JSON text in a page
 * global keyed by the id, holding '' while pending. The Call then polls with a second script that
 * reads and deletes the slot, turns the record into a PageResult and reports once: on an outcome,
 * a failure, the time-out or the page's destruction. A destroyed context drops the callback unrun.
 */
#include "platform/PageFunction.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QPointer>
#include <QRegularExpression>
#include <QTimer>
#include <QUuid>
#include <QWebEnginePage>
#include <QWebEngineScript>

namespace {

// The poll timer is single-shot and restarted only after each 'pending' answer, so polls never
// overlap however slow a round trip is.
constexpr std::chrono::milliseconds pollInterval { 40 };

// A JSON text that is also a valid JavaScript expression on every engine: the
// two line separators that older engines refuse inside string literals are
// escaped.
QString jsLiteral(const QJsonValue& value)
{
    // QJsonDocument cannot hold a bare value, so the value is wrapped in an array and the brackets
    // cut off: "ab" serialises as ["ab"], and mid(1, 6 - 2) leaves "ab" with its quotes.
    QJsonArray wrapper { value };
    QString text = QString::fromUtf8(QJsonDocument(wrapper).toJson(QJsonDocument::Compact));
    text = text.mid(1, text.size() - 2); // drop the wrapping [ ]
    text.replace(QChar(0x2028), QLatin1String("\\u2028"));
    text.replace(QChar(0x2029), QLatin1String("\\u2029"));
    return text;
}

// The start and poll scripts must agree on this global; it holds the slots of every call in flight
// on the page.
const char* const slotsName = "__veloranPageCalls";

// One call in flight: starts the script, polls for its outcome, enforces the
// time-out and reports exactly once.
class Call : public QObject {
public:
    // m_watchContext tells a context that was destroyed from none given, since the QPointer is
    // null either way.
    Call(QWebEnginePage* page, QObject* context, PageFunction::Done done)
        : m_page(page)
        , m_context(context)
        , m_watchContext(context != nullptr)
        , m_done(std::move(done))
    {
        m_poll.setSingleShot(true);
        m_deadline.setSingleShot(true);
        connect(&m_poll, &QTimer::timeout, this, [this] { poll(); });
        connect(&m_deadline, &QTimer::timeout, this, [this] { timeOut(); });
        if (page)
            connect(page, &QObject::destroyed, this, [this] { fail(QStringLiteral("the page was closed")); });
        if (context)
            connect(context, &QObject::destroyed, this, [this] {
                m_finished = true;
                m_done = nullptr;
                m_poll.stop();
                m_deadline.stop();
                deleteLater();
            });
    }

    void start(const QString& id, const QString& script, std::chrono::milliseconds timeout)
    {
        m_id = id;
        // The deadline starts before the script, so a page that never answers the start still
        // times out.
        m_deadline.start(timeout);
        // The answer may come after this Call is deleted; the QPointer then reads null.
        QPointer<Call> self(this);
        m_page->runJavaScript(script, QWebEngineScript::MainWorld, [self](const QVariant& started) {
            if (!self || self->m_finished)
                return;
            // Only the script's final `return true` yields a bool; a syntax error in the body
            // gives no value and counts as a failure to start.
            if (started.typeId() == QMetaType::Bool && started.toBool())
                self->m_poll.start(pollInterval);
            else
                self->fail(QStringLiteral("the page function could not start"));
        });
    }

    void fail(const QString& message)
    {
        PageResult r;
        r.status = PageResult::Status::Failed;
        r.error = message;
        finish(r);
    }

private:
    void poll()
    {
        if (m_finished)
            return;
        if (!m_page) {
            fail(QStringLiteral("the page was closed"));
            return;
        }
        // Answers 'lost' when the slot is gone (globals cleared by navigation, or removed by
        // timeOut()), 'pending' while it is empty, and otherwise the record, deleting it so it is
        // read once.
        const QString script = QStringLiteral(
            "(function () { var s = window[%1]; var id = %2;"
            " if (!s || !Object.prototype.hasOwnProperty.call(s, id)) return 'lost';"
            " var r = s[id]; if (r === '') return 'pending';"
            " delete s[id]; return r; })()")
                                   .arg(jsLiteral(QString::fromLatin1(slotsName)), jsLiteral(m_id));
        QPointer<Call> self(this);
        m_page->runJavaScript(script, QWebEngineScript::MainWorld, [self](const QVariant& answer) {
            if (!self || self->m_finished)
                return;
            self->take(answer);
        });
    }

    void take(const QVariant& answer)
    {
        // A non-string answer becomes empty and, like 'lost', falls to the navigated-away failure
        // below.
        const QString text = answer.typeId() == QMetaType::QString ? answer.toString() : QString();
        if (text == QLatin1String("pending")) {
            m_poll.start(pollInterval);
            return;
        }
        // A record is always JSON.stringify of an object, so it starts with '{'.
        if (!text.startsWith(QLatin1Char('{'))) {
            // The page's globals are gone: it navigated away or was reloaded.
            fail(QStringLiteral("the page navigated away before the function finished"));
            return;
        }
        QJsonParseError error {};
        const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8(), &error);
        if (error.error != QJsonParseError::NoError || !doc.isObject()) {
            fail(QStringLiteral("the page function's outcome could not be read"));
            return;
        }
        const QJsonObject record = doc.object();
        PageResult r;
        if (record.value(QLatin1String("ok")).toBool()) {
            r.status = PageResult::Status::Value;
            // "value" is absent when JSON.stringify dropped it (a function, say); QJsonValue()
            // then reports null.
            r.value = record.contains(QLatin1String("value")) ? record.value(QLatin1String("value")) : QJsonValue();
        } else {
            r.status = PageResult::Status::Thrown;
            r.error = record.value(QLatin1String("error")).toString();
        }
        finish(r);
    }

    void timeOut()
    {
        if (m_finished)
            return;
        // No callback is needed: the page's settle() ignores an outcome whose slot is gone.
        if (m_page) {
            // Forget the slot so a late outcome is dropped instead of parked forever.
            m_page->runJavaScript(QStringLiteral("(function () { var s = window[%1]; if (s) delete s[%2]; })()")
                                      .arg(jsLiteral(QString::fromLatin1(slotsName)), jsLiteral(m_id)),
                                  QWebEngineScript::MainWorld);
        }
        PageResult r;
        r.status = PageResult::Status::TimedOut;
        r.error = QStringLiteral("the page function did not finish in time");
        finish(r);
    }

    void finish(const PageResult& r)
    {
        if (m_finished)
            return;
        m_finished = true;
        m_poll.stop();
        m_deadline.stop();
        // The callback is taken out and the Call marked finished before it runs, so nothing it
        // triggers can report a second time.
        PageFunction::Done done = std::move(m_done);
        m_done = nullptr;
        // Covers a context destroyed before its destroyed handler ran: the outcome is then
        // dropped.
        const bool contextGone = m_watchContext && !m_context;
        deleteLater();
        if (done && !contextGone)
            done(r);
    }

    QPointer<QWebEnginePage> m_page;
    QPointer<QObject> m_context;
    bool m_watchContext;
    PageFunction::Done m_done;
    QString m_id;
    QTimer m_poll;
    QTimer m_deadline;
    bool m_finished = false;
};

} // namespace

namespace PageFunction {

// Parameter names go into the script text unquoted, so only plain ASCII identifiers outside the
// reserved list pass: "$el" does, "class" and "a-b" do not.
bool isIdentifier(const QString& name)
{
    static const QRegularExpression pattern(QStringLiteral("^[A-Za-z_$][A-Za-z0-9_$]*$"));
    static const QStringList reserved {
        "arguments", "await", "break", "case", "catch", "class", "const", "continue", "debugger", "default",
        "delete", "do", "else", "enum", "eval", "export", "extends", "false", "finally", "for", "function",
        "if", "implements", "import", "in", "instanceof", "interface", "let", "new", "null", "package",
        "private", "protected", "public", "return", "static", "super", "switch", "this", "throw", "true",
        "try", "typeof", "var", "void", "while", "with", "yield",
    };
    return pattern.match(name).hasMatch() && !reserved.contains(name);
}

QString startScript(const QString& id, const QString& body, const QJsonObject& args)
{
    QStringList names;
    QJsonArray values;
    // Names and values come from the same iteration, so the n-th parameter receives the n-th value
    // through run.apply.
    for (auto it = args.begin(); it != args.end(); ++it) {
        names << it.key();
        values.append(it.value());
    }
    // The slot is set to '' to mark it pending. Promise.resolve().then defers the run, so the
    // script returns true first and a synchronous throw in the body also becomes a rejection.
    // settle() ignores an outcome whose slot was deleted, and a value JSON cannot serialise
    // becomes an error record.
    return QStringLiteral(
               "(function () {\n"
               "  var key = %1;\n"
               "  var slots = window[key];\n"
               "  if (!slots || typeof slots !== 'object') {\n"
               "    slots = Object.create(null);\n"
               "    try { Object.defineProperty(window, key, { value: slots, configurable: true }); }\n"
               "    catch (e) { window[key] = slots; }\n"
               "  }\n"
               "  var id = %2;\n"
               "  slots[id] = '';\n"
               "  var settle = function (record) {\n"
               "    if (!Object.prototype.hasOwnProperty.call(slots, id)) return;\n"
               "    var text;\n"
               "    try { text = JSON.stringify(record); }\n"
               "    catch (e) { text = JSON.stringify({ ok: false, error: 'the result cannot be serialised' }); }\n"
               "    slots[id] = text;\n"
               "  };\n"
               "  var describe = function (e) {\n"
               "    try { return (e && typeof e === 'object' && 'message' in e) ? String(e.message) : String(e); }\n"
               "    catch (x) { return 'unknown error'; }\n"
               "  };\n"
               "  var values = %3;\n"
               "  var run = async function (%4) {\n"
               "%5\n"
               "  };\n"
               "  Promise.resolve()\n"
               "    .then(function () { return run.apply(window, values); })\n"
               "    .then(function (v) { settle({ ok: true, value: v === undefined ? null : v }); },\n"
               "          function (e) { settle({ ok: false, error: describe(e) }); });\n"
               "  return true;\n"
               "})()")
        .arg(jsLiteral(QString::fromLatin1(slotsName)), jsLiteral(id), jsLiteral(values), names.join(QLatin1String(", ")),
             body);
}

void call(QWebEnginePage* page, const QString& body, const QJsonObject& args, QObject* context, Done done,
          std::chrono::milliseconds timeout)
{
    auto* c = new Call(page, context, std::move(done));
    if (!page) {
        // Early failures go through a zero timer, so done never runs inside call() itself; the
        // Call is the timer's context and deletes itself in finish().
        QTimer::singleShot(0, c, [c] { c->fail(QStringLiteral("there is no page")); });
        return;
    }
    // Every name is checked before anything runs, so one bad key stops the whole call.
    for (auto it = args.begin(); it != args.end(); ++it) {
        if (!isIdentifier(it.key())) {
            const QString message = QStringLiteral("not a usable argument name: %1").arg(it.key());
            QTimer::singleShot(0, c, [c, message] { c->fail(message); });
            return;
        }
    }
    // The "c" prefix and the 32 hex digits of the uuid give a fresh slot key for each call, so
    // concurrent calls never share a slot.
    const QString id = QStringLiteral("c") + QUuid::createUuid().toString(QUuid::Id128);
    c->start(id, startScript(id, body, args), timeout);
}

} // namespace PageFunction
