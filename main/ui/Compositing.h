#pragma once
// How the windows reach the screen.
//
// A window that holds a web view is normally composed through OpenGL: every
// repaint of any widget in it, however small, redraws the whole window on the
// GPU. Where OpenGL is a software rasteriser (llvmpipe under Xvfb, in virtual
// machines and remote sessions, on machines without a GPU driver), that means
// the CPU redraws the whole window for every frame of the animated background,
// most of a core while the app sits idle. There the web views are composed in
// software instead: a repaint then only copies the rectangles that changed.
#include <QString>

namespace Compositing {

// The name of the OpenGL renderer (GL_RENDERER), or an empty string when no
// OpenGL context can be made. Needs the application object.
QString openGLRenderer();

// True for renderer names of software rasterisers.
bool isSoftwareRenderer(const QString& renderer);

// Chooses the software scene graph for the web views when OpenGL would be
// drawn by the CPU anyway, unless the user chose a backend (QT_QUICK_BACKEND
// or QMLSCENE_DEVICE). Call after the application object exists and before the
// first web view or web profile is made. Answers whether software was chosen.
bool chooseSceneGraph();

// Whether the web views are composed in software (chosen above or by the
// user). A window composed in software may take its first web view after it
// is shown; one composed through OpenGL switches its whole surface over then,
// so it should hold its web views from the start.
bool softwareSceneGraph();

} // namespace Compositing
