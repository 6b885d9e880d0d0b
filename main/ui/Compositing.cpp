/*
 * Probes the OpenGL renderer through a throwaway context on an offscreen surface and checks its
 * name against known software rasterisers. When it matches, QT_QUICK_BACKEND is set to software,
 * and softwareSceneGraph later reads the same variables back.
 */
#include "ui/Compositing.h"

#include <QGuiApplication>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFunctions>

namespace Compositing {

QString openGLRenderer()
{
    // Without the application object no context is attempted, and the empty name that comes back
    // counts as software.
    if (!QGuiApplication::instance())
        return {};
    QOpenGLContext context;
    if (!context.create())
        return {};
    QOffscreenSurface surface;
    // The surface takes the context's format so that makeCurrent can pair the two.
    surface.setFormat(context.format());
    surface.create();
    if (!surface.isValid() || !context.makeCurrent(&surface))
        return {};
    const auto* name = reinterpret_cast<const char*>(context.functions()->glGetString(GL_RENDERER));
    const QString renderer = name ? QString::fromLatin1(name) : QString();
    context.doneCurrent();
    return renderer;
}

bool isSoftwareRenderer(const QString& renderer)
{
    // A blank name, including every failure in openGLRenderer, is treated as a software renderer.
    if (renderer.trimmed().isEmpty())
        return true;
    for (const char* word : { "llvmpipe", "softpipe", "swrast", "software", "swiftshader", "lavapipe" }) {
        if (renderer.contains(QLatin1String(word), Qt::CaseInsensitive))
            return true;
    }
    return false;
}

bool chooseSceneGraph()
{
    // A backend the user has set is kept as it is, and no context is probed.
    if (qEnvironmentVariableIsSet("QT_QUICK_BACKEND") || qEnvironmentVariableIsSet("QMLSCENE_DEVICE"))
        return softwareSceneGraph();
    if (!isSoftwareRenderer(openGLRenderer()))
        return false;
    // Read by the scene graph when the first web view is made, and by the web
    // engine, which then composes its pages in software too.
    qputenv("QT_QUICK_BACKEND", "software");
    return true;
}

bool softwareSceneGraph()
{
    return qEnvironmentVariable("QT_QUICK_BACKEND") == QLatin1String("software")
        || qEnvironmentVariable("QMLSCENE_DEVICE") == QLatin1String("software");
}

} // namespace Compositing
