// The one rule for "this host is that domain or a subdomain of it", and the
// hosts the session token may travel to. A wrong answer here sends a
// credential to someone else's server.
#include "platform/Endpoints.h"
#include "support/TestMain.h"

class EndpointsTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void withinDomain_data()
    {
        QTest::addColumn<QString>("host");
        QTest::addColumn<QString>("domain");
        QTest::addColumn<bool>("within");
        QTest::addColumn<bool>("subdomain");

        QTest::newRow("itself") << "suno.com" << "suno.com" << true << false;
        QTest::newRow("subdomain") << "studio.suno.com" << "suno.com" << true << true;
        QTest::newRow("deep subdomain") << "a.b.c.suno.com" << "suno.com" << true << true;
        QTest::newRow("host upper case") << "WWW.Suno.COM" << "suno.com" << true << true;
        QTest::newRow("domain upper case") << "www.suno.com" << "SUNO.Com" << true << true;
        QTest::newRow("host trailing dot") << "suno.com." << "suno.com" << true << false;
        QTest::newRow("domain trailing dot") << "cdn.suno.com" << "suno.com." << true << true;
        QTest::newRow("two trailing dots") << "suno.com.." << "suno.com" << false << false;
        QTest::newRow("surrounding space") << " suno.com " << "suno.com" << true << false;
        QTest::newRow("look-alike prefix") << "evilsuno.com" << "suno.com" << false << false;
        QTest::newRow("domain as a label") << "suno.com.evil.net" << "suno.com" << false << false;
        QTest::newRow("dash look-alike") << "evil-suno.com" << "suno.com" << false << false;
        QTest::newRow("parent of the domain") << "com" << "suno.com" << false << false;
        QTest::newRow("sibling") << "suno.ai" << "suno.com" << false << false;
        QTest::newRow("leading dot") << ".suno.com" << "suno.com" << false << false;
        QTest::newRow("empty label") << "a..suno.com" << "suno.com" << false << false;
        QTest::newRow("empty host") << "" << "suno.com" << false << false;
        QTest::newRow("empty domain") << "suno.com" << "" << false << false;
        QTest::newRow("both empty") << "" << "" << false << false;
        QTest::newRow("only a dot") << "." << "." << false << false;
        QTest::newRow("path inside") << "suno.com/x" << "suno.com" << false << false;
        QTest::newRow("same IPv4") << "127.0.0.1" << "127.0.0.1" << true << false;
        QTest::newRow("IPv4 suffix") << "127.0.0.1" << "0.0.1" << false << false;
        QTest::newRow("IPv4 look-alike") << "127.0.0.1" << "27.0.0.1" << false << false;
        QTest::newRow("IPv4 under a name") << "10.0.0.1" << "suno.com" << false << false;
        QTest::newRow("name under an IPv4") << "x.127.0.0.1" << "127.0.0.1" << false << false;
        QTest::newRow("IPv4 as a label") << "1.2.3.4.5" << "2.3.4.5" << false << false;
        QTest::newRow("other IPv4") << "127.0.0.2" << "127.0.0.1" << false << false;
        QTest::newRow("IPv6 in brackets") << "[::1]" << "::1" << true << false;
        QTest::newRow("IPv6 spelt out") << "0:0:0:0:0:0:0:1" << "::1" << true << false;
        QTest::newRow("IPv6 other") << "::2" << "::1" << false << false;
        QTest::newRow("IDN host, ACE domain") << QString::fromUtf8("bücher.example") << "xn--bcher-kva.example" << true
                                              << false;
        QTest::newRow("IDN subdomain") << QString::fromUtf8("shop.bücher.example") << "xn--bcher-kva.example" << true
                                       << true;
        QTest::newRow("ACE host, IDN domain") << "XN--BCHER-KVA.example" << QString::fromUtf8("BÜCHER.example") << true
                                              << false;
        QTest::newRow("IDN look-alike") << QString::fromUtf8("bucher.example") << QString::fromUtf8("bücher.example")
                                        << false << false;
        // Cyrillic "о" in place of the Latin one.
        QTest::newRow("homograph") << QString::fromUtf8("sun\u043e.com") << "suno.com" << false << false;
    }

    void withinDomain()
    {
        QFETCH(QString, host);
        QFETCH(QString, domain);
        QFETCH(bool, within);
        QFETCH(bool, subdomain);
        QCOMPARE(Endpoints::isWithinDomain(host, domain), within);
        QCOMPARE(Endpoints::isSubdomainOf(host, domain), subdomain);
    }

    // The web domain and its subdomains, the media domain's subdomains only.
    void serviceHost_data()
    {
        QTest::addColumn<QString>("web");
        QTest::addColumn<QString>("media");
        QTest::addColumn<QString>("host");
        QTest::addColumn<bool>("isService");

        QTest::newRow("web domain") << "suno.com" << "suno.ai" << "suno.com" << true;
        QTest::newRow("web subdomain") << "suno.com" << "suno.ai" << "studio-api.prod.suno.com" << true;
        QTest::newRow("web upper case, trailing dot") << "suno.com" << "suno.ai" << "Studio.SUNO.com." << true;
        QTest::newRow("media subdomain") << "suno.com" << "suno.ai" << "cdn1.suno.ai" << true;
        QTest::newRow("media domain itself") << "suno.com" << "suno.ai" << "suno.ai" << false;
        QTest::newRow("media domain with a dot") << "suno.com" << "suno.ai" << "suno.ai." << false;
        QTest::newRow("media look-alike") << "suno.com" << "suno.ai" << "cdnsuno.ai" << false;
        QTest::newRow("web look-alike") << "suno.com" << "suno.ai" << "evilsuno.com" << false;
        QTest::newRow("web as a label") << "suno.com" << "suno.ai" << "suno.com.evil.net" << false;
        QTest::newRow("foreign") << "suno.com" << "suno.ai" << "example.org" << false;
        QTest::newRow("empty") << "suno.com" << "suno.ai" << "" << false;
        QTest::newRow("loopback service") << "127.0.0.1" << "media.invalid" << "127.0.0.1" << true;
        QTest::newRow("loopback other") << "127.0.0.1" << "media.invalid" << "localhost" << false;
        QTest::newRow("address as media") << "suno.com" << "127.0.0.1" << "127.0.0.1" << false;
    }

    void serviceHost()
    {
        QFETCH(QString, web);
        QFETCH(QString, media);
        QFETCH(QString, host);
        QFETCH(bool, isService);
        qputenv("VELORAN_SERVICE_DOMAIN", web.toUtf8());
        qputenv("VELORAN_MEDIA_DOMAIN", media.toUtf8());
        QCOMPARE(Endpoints::isServiceHost(host), isService);
    }

    // Without a web domain of its own, the service's domain is its home page's host.
    void webDomainFollowsHome_data()
    {
        QTest::addColumn<QString>("home");
        QTest::addColumn<QString>("domain");
        QTest::newRow("real service") << "" << "suno.com";
        QTest::newRow("test server") << "http://127.0.0.1:8080/home" << "127.0.0.1";
        QTest::newRow("upper case") << "https://Staging.Example/" << "staging.example";
    }

    void webDomainFollowsHome()
    {
        QFETCH(QString, home);
        QFETCH(QString, domain);
        qunsetenv("VELORAN_SERVICE_DOMAIN");
        qputenv("VELORAN_SERVICE_HOME", home.toUtf8());
        QCOMPARE(Endpoints::serviceDomain(), domain);
        QVERIFY(Endpoints::isServiceHost(domain));
        qputenv("VELORAN_SERVICE_DOMAIN", "elsewhere.example");
        QCOMPARE(Endpoints::serviceDomain(), QStringLiteral("elsewhere.example"));
        QVERIFY(!Endpoints::isServiceHost(domain));
        qunsetenv("VELORAN_SERVICE_HOME");
    }
};

VELORAN_TEST_MAIN(EndpointsTest)
#include "tst_endpoints.moc"
