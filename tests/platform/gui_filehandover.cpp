// Files handed to a site page through the application's own scheme: what a
// page may read (its own offer, once, while it lasts) and what it may not
// (a second read, an unknown token, a path, another origin's page, a
// withdrawn or expired offer), and a push that puts a large file into the
// page's input as a File with the same bytes.
#include "platform/FileHandover.h"
#include "platform/PageFunction.h"
#include "platform/WebProfile.h"
#include "support/TestMain.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QWebEnginePage>
#include <QWebEngineScript>

#include <memory>
#include <utility>
#include <optional>

using namespace std::chrono_literals;

namespace {

// Drives FileHandover through three live pages loaded from the same HTML: the site over http, the
// site over https and localhost as a foreign origin, with VELORAN_SITE_ORIGIN set to the http site
// first. Each test writes a file to a temporary folder and offers it. A page then either reads the
// offer with an XMLHttpRequest run through PageFunction or receives it in its file input through
// FileHandover::push, and the test compares SHA-256 digests of the bytes sent and received. Every
// successful offer is recorded in made and withdrawn in cleanup, and init requires that no offer
// is open. The http page below is the site's own origin.
const QUrl sitePage(QStringLiteral("http://127.0.0.1/visualizer/"));
// The site over https (an https page may only read a secure scheme).
const QUrl secureSitePage(QStringLiteral("https://127.0.0.1/visualizer/"));
// This computer, but not the site's host.
const QUrl foreignPage(QStringLiteral("http://localhost/visualizer/"));

// A page with one file input; every "change" of it records the file's name,
// type, size and SHA-256 (hex) in window.got.
const char* pageHtml = R"HTML(<!doctype html><html><body>
<input type="file" id="audioInput">
<script>
window.changes = 0;
window.got = null;
const hex = (buffer) => Array.from(new Uint8Array(buffer)).map((b) => b.toString(16).padStart(2, '0')).join('');
document.getElementById('audioInput').addEventListener('change', async (e) => {
  window.changes++;
  const f = e.target.files[0];
  const sha = hex(await crypto.subtle.digest('SHA-256', await f.arrayBuffer()));
  window.got = { name: f.name, type: f.type, size: f.size, sha };
});
</script></body></html>)HTML";

// Reads an address as the page's own request would: the SHA-256 of what
// came, or "error".
const char* readScript = R"JS(
return await new Promise((resolve) => {
  const request = new XMLHttpRequest();
  request.open('GET', address);
  request.responseType = 'arraybuffer';
  request.onload = async () => {
    if (request.status !== 200) return resolve('status ' + request.status);
    const digest = new Uint8Array(await crypto.subtle.digest('SHA-256', request.response));
    resolve(Array.from(digest).map((b) => b.toString(16).padStart(2, '0')).join(''));
  };
  request.onerror = () => resolve('error');
  request.send();
});
)JS";

// QByteArray::toHex gives lowercase hex, the same form the page scripts build with toString(16)
// and padStart, so the digests compare as plain strings.
QString sha256(const QByteArray& bytes) { return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex()); }

// Fills whole 32-bit words and keeps the first size bytes: 70000 gives 17500 words; 5 gives 2
// words (8 bytes) cut to 5; 0 gives an empty array. The fixed seed 22 makes the bytes the same on
// every run.
QByteArray randomBytes(qint64 size)
{
    QList<quint32> words((size + 3) / 4);
    QRandomGenerator(22).fillRange(words.data(), words.size());
    return QByteArray(reinterpret_cast<const char*>(words.constData()), size);
}

} // namespace

class FileHandoverTest : public QObject {
    Q_OBJECT

    QTemporaryDir work;
    // The three pages are created with this as parent and deleted in cleanupTestCase.
    QWebEnginePage* site = nullptr;
    QWebEnginePage* secureSite = nullptr;
    QWebEnginePage* foreign = nullptr;
    QList<QUrl> made; // every offer of the running test, ended after it whatever happened

    // Records only offers that succeeded, because a failed offer has no address to withdraw.
    FileHandover::Offer offerFile(const QString& path, const QUrl& page, std::chrono::milliseconds lifetime)
    {
        const FileHandover::Offer o = FileHandover::offer(path, page, lifetime);
        if (o.ok())
            made.append(o.address);
        return o;
    }

    // Returns an empty path if the file cannot be opened or the write is short; callers check for
    // that with QVERIFY.
    QString writeFile(const QString& name, const QByteArray& bytes)
    {
        const QString path = QDir(work.path()).filePath(name);
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size())
            return {};
        return path;
    }

    // setHtml with url as the base URL gives the page that URL's origin; waits up to 60 s for
    // loadFinished and requires it to report success.
    static void load(QWebEnginePage* page, const QUrl& url)
    {
        QSignalSpy loaded(page, &QWebEnginePage::loadFinished);
        page->setHtml(QString::fromUtf8(pageHtml), url);
        QTRY_VERIFY_WITH_TIMEOUT(!loaded.isEmpty(), 60000);
        QVERIFY(loaded.first().first().toBool());
    }

    // The result lives in a shared_ptr because the callback may run after this function has
    // returned on timeout. The QTRY macro sits in a lambda because on failure it returns with no
    // value, which only a void function allows. After a timeout a default PageResult is returned.
    static PageResult call(QWebEnginePage* page, const QString& body, const QJsonObject& args)
    {
        auto result = std::make_shared<std::optional<PageResult>>();
        PageFunction::call(page, body, args, nullptr, [result](const PageResult& r) { *result = r; }, 120s);
        [&] { QTRY_VERIFY_WITH_TIMEOUT(result->has_value(), 90000); }();
        return result->value_or(PageResult {});
    }

    // Yields a lowercase digest, "error", "status N" for a non-200 reply, or "call failed: " plus
    // the error if the page call itself failed.
    static QString read(QWebEnginePage* page, const QUrl& address)
    {
        const PageResult r = call(page, QString::fromUtf8(readScript), { { QStringLiteral("address"), address.toString() } });
        return r.ok() ? r.value.toString() : QStringLiteral("call failed: ") + r.error;
    }

    // Runs in the main world, where pageHtml's window.changes and window.got live; returns an
    // invalid QVariant if no answer comes within 60 s.
    static QVariant evaluate(QWebEnginePage* page, const QString& script)
    {
        auto answer = std::make_shared<std::optional<QVariant>>();
        page->runJavaScript(script, QWebEngineScript::MainWorld, [answer](const QVariant& v) { *answer = v; });
        [&] { QTRY_VERIFY_WITH_TIMEOUT(answer->has_value(), 60000); }();
        return answer->value_or(QVariant());
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(work.isValid());
        // Set before any page or offer exists. The https page has the same host but another
        // scheme, and localhost is another host.
        qputenv("VELORAN_SITE_ORIGIN", "http://127.0.0.1");
        site = WebProfile::newPage(this);
        secureSite = WebProfile::newPage(this);
        foreign = WebProfile::newPage(this);
        load(site, sitePage);
        load(secureSite, secureSitePage);
        load(foreign, foreignPage);
    }

    void cleanupTestCase()
    {
        delete site;
        delete secureSite;
        delete foreign;
    }

    // Fails the test if an earlier test left an offer open, so no count below starts from
    // leftovers.
    void init() { QCOMPARE(FileHandover::openOffers(), 0); }

    void cleanup()
    {
        // std::exchange empties made, so each address is withdrawn once and the next test starts
        // with an empty list.
        for (const QUrl& address : std::exchange(made, {}))
            FileHandover::withdraw(address);
    }

    QWebEnginePage* pageNamed(const QString& name) const
    {
        // Any name other than the two site names gives the foreign page.
        return name == QLatin1String("site") ? site : name == QLatin1String("https site") ? secureSite : foreign;
    }

    void anOfferIsReadOnceByItsPageOnly_data()
    {
        // "offered" reads the real address; the other values replace it or withdraw or expire the
        // offer before reading.
        QTest::addColumn<QString>("address");   // offered, unknown, path, withdrawn, expired
        QTest::addColumn<QString>("offeredTo"); // site, https site
        QTest::addColumn<QString>("reader");    // site, https site, foreign
        QTest::addColumn<QStringList>("reads"); // "ok" or "error", one per read in turn
        // Offers still open after all reads. For example, in "read twice" the first read succeeds
        // and uses up the offer, the second gets "error", and 0 remain. When another origin is
        // refused, the offer stays open (1).
        QTest::addColumn<int>("offersLeft");
        QTest::newRow("the site page reads it") << "offered" << "site" << "site" << QStringList { "ok" } << 0;
        QTest::newRow("an https site page reads it")
            << "offered" << "https site" << "https site" << QStringList { "ok" } << 0;
        QTest::newRow("read twice") << "offered" << "site" << "site" << QStringList { "ok", "error" } << 0;
        QTest::newRow("an unknown token") << "unknown" << "site" << "site" << QStringList { "error" } << 1;
        QTest::newRow("a path instead of a token")
            << "path" << "site" << "site" << QStringList { "error", "error" } << 1;
        QTest::newRow("another origin's page")
            << "offered" << "site" << "foreign" << QStringList { "error", "error" } << 1;
        QTest::newRow("the site under the other scheme")
            << "offered" << "site" << "https site" << QStringList { "error" } << 1;
        QTest::newRow("withdrawn") << "withdrawn" << "site" << "site" << QStringList { "error" } << 0;
        QTest::newRow("past its lifetime") << "expired" << "site" << "site" << QStringList { "error" } << 0;
    }

    void anOfferIsReadOnceByItsPageOnly()
    {
        QFETCH(QString, address);
        QFETCH(QString, offeredTo);
        QFETCH(QString, reader);
        QFETCH(QStringList, reads);
        QFETCH(int, offersLeft);
        const QByteArray bytes = randomBytes(70000);
        const QString path = writeFile(QStringLiteral("night drive.mp3"), bytes);
        QVERIFY(!path.isEmpty());
        // The "expired" row gets a 1 ms lifetime; every other row gets 60 s, so the offer lives
        // through all its reads.
        const auto lifetime = address == QLatin1String("expired") ? 1ms : 60s;
        QWebEnginePage* owner = pageNamed(offeredTo);
        const FileHandover::Offer offer = offerFile(path, owner->url(), lifetime);
        QVERIFY2(offer.ok(), qPrintable(offer.error));
        // The address uses the application's own scheme, and the file name does not appear in it.
        QCOMPARE(offer.address.scheme(), QStringLiteral("veloran-file"));
        QVERIFY(!offer.address.toString().contains(QStringLiteral("night")));

        QUrl asked = offer.address;
        if (address == QLatin1String("unknown"))
            asked = QUrl(QStringLiteral("veloran-file:0123456789abcdef0123456789abcdef"));
        else if (address == QLatin1String("path"))
            asked = QUrl(QStringLiteral("veloran-file:") + path);
        else if (address == QLatin1String("withdrawn"))
            FileHandover::withdraw(offer.address);
        else if (address == QLatin1String("expired"))
            QTRY_COMPARE_WITH_TIMEOUT(FileHandover::openOffers(), 0, 60000);

        for (const QString& expected : reads)
            QCOMPARE(read(pageNamed(reader), asked), expected == QLatin1String("ok") ? sha256(bytes) : QStringLiteral("error"));
        QCOMPARE(FileHandover::openOffers(), offersLeft);
        // A refused request took nothing away from the page the file was for.
        if (offersLeft == 1 && address == QLatin1String("offered"))
            QCOMPARE(read(owner, offer.address), sha256(bytes));
        // Covers rows where the offer is still open; the open count must then be 0 in every row.
        FileHandover::withdraw(offer.address);
        QCOMPARE(FileHandover::openOffers(), 0);
    }

    void anUnreadableFileIsNotOffered()
    {
        // A missing file and a folder are both refused: ok() is false, a missing file gets a
        // non-empty error, and no offer is opened.
        const FileHandover::Offer missing =
            offerFile(QDir(work.path()).filePath(QStringLiteral("missing.mp3")), sitePage, 60s);
        QVERIFY(!missing.ok());
        QVERIFY(!missing.error.isEmpty());
        const FileHandover::Offer folder = offerFile(work.path(), sitePage, 60s);
        QVERIFY(!folder.ok());
        QCOMPARE(FileHandover::openOffers(), 0);
    }

    void aPushPutsTheFileIntoTheInput_data()
    {
        QTest::addColumn<qint64>("size");
        QTest::addColumn<QString>("input");
        QTest::addColumn<bool>("withFile");
        QTest::addColumn<int>("answer");
        // 48,000,000 bytes. An answer of 1 means the input took the file; 0 comes from a missing
        // input or from no offer.
        QTest::newRow("a large file") << qint64(48) * 1000 * 1000 << "audioInput" << true << 1;
        QTest::newRow("an empty file") << qint64(0) << "audioInput" << true << 1;
        QTest::newRow("no such input") << qint64(1000) << "missingInput" << true << 0;
        QTest::newRow("no file") << qint64(0) << "audioInput" << false << 0;
    }

    void aPushPutsTheFileIntoTheInput()
    {
        QFETCH(qint64, size);
        QFETCH(QString, input);
        QFETCH(bool, withFile);
        QFETCH(int, answer);
        const QByteArray bytes = randomBytes(size);
        const QString path = writeFile(QStringLiteral("Night Drive (live).wav"), bytes);
        QVERIFY(!path.isEmpty());
        // The same site page serves every row, so its counters are reset first.
        evaluate(site, QStringLiteral("window.changes = 0; window.got = null; true"));
        // The "no file" row passes a default Offer, whose ok() is false.
        const FileHandover::Offer offer = withFile ? offerFile(path, site->url(), 120s) : FileHandover::Offer {};
        QCOMPARE(offer.ok(), withFile);

        auto result = std::make_shared<std::optional<PageResult>>();
        // Plain arguments and offer arguments go separately; the script reaches the offer as
        // fileUrl and hands it, with the name and type, to the page-side push.
        FileHandover::push(site, QStringLiteral("return await push(inputId, fileUrl, filename, 'audio/mpeg');"),
                           { { QStringLiteral("inputId"), input },
                             { QStringLiteral("filename"), QStringLiteral("Night Drive (live).wav") } },
                           { { QStringLiteral("fileUrl"), offer } }, this,
                           [result](const PageResult& r) { *result = r; }, 120s);
        QTRY_VERIFY_WITH_TIMEOUT(result->has_value(), 90000);
        QVERIFY2((*result)->ok(), qPrintable((*result)->error));
        QCOMPARE((*result)->value.toInt(), answer);
        // Settled: nothing is offered any more.
        QCOMPARE(FileHandover::openOffers(), 0);
        // With no file handed over, the input fired no change event.
        if (answer == 0) {
            QCOMPARE(evaluate(site, QStringLiteral("window.changes")).toInt(), 0);
            return;
        }
        // The page's change handler hashes the file asynchronously, so window.got is set some time
        // after the push returns.
        QTRY_VERIFY_WITH_TIMEOUT(evaluate(site, QStringLiteral("window.got !== null")).toBool(), 90000);
        QCOMPARE(evaluate(site, QStringLiteral("window.changes")).toInt(), 1);
        // The name and type come from the push arguments, so the type is audio/mpeg even though
        // the file name ends in .wav.
        QCOMPARE(evaluate(site, QStringLiteral("window.got.name")).toString(), QStringLiteral("Night Drive (live).wav"));
        QCOMPARE(evaluate(site, QStringLiteral("window.got.type")).toString(), QStringLiteral("audio/mpeg"));
        QCOMPARE(evaluate(site, QStringLiteral("window.got.size")).toLongLong(), size);
        QCOMPARE(evaluate(site, QStringLiteral("window.got.sha")).toString(), sha256(bytes));
    }

    // An offer can be made for a foreign page, but the push refuses with Failed, still closes the
    // offer, and the input never changes.
    void nothingGoesToAPageOffTheSite()
    {
        const QString path = writeFile(QStringLiteral("private.mp3"), QByteArray(5000, 'p'));
        const FileHandover::Offer offer = offerFile(path, foreign->url(), 120s);
        QVERIFY(offer.ok());
        evaluate(foreign, QStringLiteral("window.changes = 0; true"));
        auto result = std::make_shared<std::optional<PageResult>>();
        FileHandover::push(foreign, QStringLiteral("return await push('audioInput', fileUrl, 'private.mp3', 'audio/mpeg');"),
                           {}, { { QStringLiteral("fileUrl"), offer } }, this,
                           [result](const PageResult& r) { *result = r; }, 120s);
        QTRY_VERIFY_WITH_TIMEOUT(result->has_value(), 60000);
        QCOMPARE(int((*result)->status), int(PageResult::Status::Failed));
        QCOMPARE((*result)->error, QStringLiteral("The page is not on the site."));
        QCOMPARE(FileHandover::openOffers(), 0);
        QCOMPARE(evaluate(foreign, QStringLiteral("window.changes")).toInt(), 0);
    }

    // A request the page cannot complete makes the push throw with the
    // file's name.
    void aFileThePageCannotReadFailsThePush()
    {
        const QString path = writeFile(QStringLiteral("gone.mp3"), QByteArray(5000, 'g'));
        FileHandover::Offer offer = offerFile(path, site->url(), 120s);
        QVERIFY(offer.ok());
        FileHandover::withdraw(offer.address); // the address now leads nowhere
        auto result = std::make_shared<std::optional<PageResult>>();
        FileHandover::push(site, QStringLiteral("return await push('audioInput', fileUrl, 'gone.mp3', 'audio/mpeg');"), {},
                           { { QStringLiteral("fileUrl"), offer } }, this,
                           [result](const PageResult& r) { *result = r; }, 120s);
        QTRY_VERIFY_WITH_TIMEOUT(result->has_value(), 60000);
        // Here the status is Thrown, while the off-site push above ends as Failed.
        QCOMPARE(int((*result)->status), int(PageResult::Status::Thrown));
        QCOMPARE((*result)->error, QStringLiteral("gone.mp3 could not be handed to the page"));
    }
};

VELORAN_TEST_MAIN(FileHandoverTest)
#include "gui_filehandover.moc"
