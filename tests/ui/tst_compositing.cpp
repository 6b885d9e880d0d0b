// How windows are composed: software rasterisers are told from GPUs by their
// renderer names, the user's own choice of scene graph is kept, and where
// OpenGL would be drawn by the CPU the web views are composed in software.
#include "support/TestMain.h"

#include "ui/Compositing.h"

#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QRegularExpression>

class TestCompositing : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void cleanup()
    {
        qunsetenv("QT_QUICK_BACKEND");
        qunsetenv("QMLSCENE_DEVICE");
    }

    void softwareRenderers_data()
    {
        QTest::addColumn<QString>("renderer");
        QTest::addColumn<bool>("software");
        QTest::newRow("llvmpipe") << "llvmpipe (LLVM 15.0.6, 256 bits)" << true;
        QTest::newRow("softpipe") << "softpipe" << true;
        QTest::newRow("swrast") << "Mesa swrast" << true;
        QTest::newRow("SwiftShader") << "Google SwiftShader" << true;
        QTest::newRow("generic software") << "Software Rasterizer" << true;
        QTest::newRow("no OpenGL") << "" << true;
        QTest::newRow("Intel") << "Mesa Intel(R) UHD Graphics 620 (KBL GT2)" << false;
        // A GPU driver built with LLVM is still a GPU.
        QTest::newRow("AMD through LLVM") << "AMD Radeon RX 6600 (radeonsi, navi23, LLVM 15.0.6, DRM 3.49)" << false;
        QTest::newRow("NVIDIA") << "NVIDIA GeForce GTX 1060/PCIe/SSE2" << false;
        QTest::newRow("virtual GPU") << "virgl (AMD Radeon RX 6600)" << false;
    }
    void softwareRenderers()
    {
        QFETCH(QString, renderer);
        QFETCH(bool, software);
        QCOMPARE(Compositing::isSoftwareRenderer(renderer), software);
    }

    void userChoiceIsKept_data()
    {
        QTest::addColumn<QByteArray>("variable");
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<bool>("software");
        QTest::newRow("rhi") << QByteArray("QT_QUICK_BACKEND") << QByteArray("rhi") << false;
        QTest::newRow("software") << QByteArray("QT_QUICK_BACKEND") << QByteArray("software") << true;
        QTest::newRow("older variable") << QByteArray("QMLSCENE_DEVICE") << QByteArray("software") << true;
    }
    void userChoiceIsKept()
    {
        QFETCH(QByteArray, variable);
        QFETCH(QByteArray, value);
        QFETCH(bool, software);
        qputenv(variable.constData(), value);
        QCOMPARE(Compositing::chooseSceneGraph(), software);
        QCOMPARE(qgetenv(variable.constData()), value);
        if (variable != "QT_QUICK_BACKEND")
            QVERIFY(!qEnvironmentVariableIsSet("QT_QUICK_BACKEND"));
    }

    // On this machine, against the renderer of an OpenGL context the test
    // makes itself: the renderer is read right, and the web views are composed
    // in software exactly when that renderer is a CPU rasteriser (or there is
    // no OpenGL at all).
    void softwareOnlyWhereOpenGLIsSoftware()
    {
        QString renderer;
        QOffscreenSurface surface;
        surface.create();
        QOpenGLContext context;
        if (context.create() && context.makeCurrent(&surface)) {
            if (const GLubyte* name = context.functions()->glGetString(GL_RENDERER))
                renderer = QString::fromLatin1(reinterpret_cast<const char*>(name));
            context.doneCurrent();
        }
        QCOMPARE(Compositing::openGLRenderer(), renderer);
        static const QRegularExpression rasterisers(
            QStringLiteral("llvmpipe|softpipe|swrast|SwiftShader|Software Rasterizer"),
            QRegularExpression::CaseInsensitiveOption);
        const bool software = renderer.isEmpty() || rasterisers.match(renderer).hasMatch();
        qInfo("OpenGL renderer: \"%s\"", qPrintable(renderer));
        QCOMPARE(Compositing::chooseSceneGraph(), software);
        QCOMPARE(qgetenv("QT_QUICK_BACKEND"), software ? QByteArray("software") : QByteArray());
    }
};

VELORAN_TEST_MAIN(TestCompositing)
#include "tst_compositing.moc"
