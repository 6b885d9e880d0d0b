// webview_window URL: the start-up peer of bench_startup. The least a program
// that shows the service's page must do: one main window with a menu bar and a
// web view of the program's launch size, on a named profile that keeps its
// cookies and cache on disk (as the program's does), loading URL.
#include <QApplication>
#include <QMainWindow>
#include <QMenuBar>
#include <QUrl>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineView>

int main(int argc, char** argv)
{
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication::setOrganizationName(QStringLiteral("WebviewWindow"));
    QApplication::setApplicationName(QStringLiteral("WebviewWindow"));
    QApplication app(argc, argv);
    if (argc < 2)
        return 1;

    auto* profile = new QWebEngineProfile(QStringLiteral("Default"), &app);
    profile->setPersistentCookiesPolicy(QWebEngineProfile::AllowPersistentCookies);
    profile->setHttpCacheType(QWebEngineProfile::DiskHttpCache);

    QMainWindow window;
    window.setWindowTitle(QStringLiteral("webview_window"));
    window.menuBar()->addMenu(QStringLiteral("File"));
    auto* view = new QWebEngineView;
    view->setPage(new QWebEnginePage(profile, view));
    window.setCentralWidget(view);
    view->load(QUrl(QString::fromLocal8Bit(argv[1])));
    window.resize(1320, 860 + window.menuBar()->sizeHint().height());
    window.show();
    const int code = app.exec();
    delete window.takeCentralWidget(); // the page goes before its profile
    return code;
}
