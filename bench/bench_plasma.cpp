// Cost of the animated background on the main thread.
//
// Shows a window laid out like the main one (a static left side, a 400-px
// tools column with the animated background behind translucent cards full of
// labels and buttons) on an X server, lets the background animate for 10 s and
// measures the main thread's CPU time and the frames drawn. For comparison the
// same column is then run for 10 s with a plain background that redraws its
// orbs and motes over the whole column every frame.
//
// Last line: our main-thread CPU share ÷ the 10 % budget (lower is better;
// below 1 is within budget).
//
// Without a display it runs itself under xvfb-run.
#include "ui/CardView.h"
#include "ui/PlasmaView.h"
#include "ui/Theme.h"

#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QRadialGradient>
#include <QRandomGenerator>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>

#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr int runSeconds = 10;
constexpr double budget = 0.10;

double threadCpuSeconds()
{
    rusage u {};
    getrusage(RUSAGE_THREAD, &u);
    return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}

// The straightforward way: every frame repaints the whole column, drawing the
// three orb gradients and all motes afresh.
class FullFrameBackground : public QWidget {
public:
    explicit FullFrameBackground(QWidget* parent)
        : QWidget(parent)
    {
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setAttribute(Qt::WA_OpaquePaintEvent);
        auto* rng = QRandomGenerator::global();
        for (int i = 0; i < PlasmaView::moteCount; ++i)
            motes.push_back({ rng->bounded(400.0), rng->bounded(780.0), rng->bounded(0.44) - 0.22,
                rng->bounded(0.44) - 0.22, 0.8 + rng->bounded(1.4), 0.2 + rng->bounded(0.35), double(i), i % 2 == 0 });
        connect(&timer, &QTimer::timeout, this, [this] {
            QList<PlasmaView::Mote> list(motes.begin(), motes.end());
            PlasmaView::stepMotes(list, QSizeF(size()), false, {});
            motes.assign(list.begin(), list.end());
            update();
        });
        timer.start(1000 / PlasmaView::framesPerSecond);
        clock.start();
    }
    int frames = 0;

protected:
    void paintEvent(QPaintEvent*) override
    {
        ++frames;
        QPainter p(this);
        p.fillRect(rect(), Theme::bg());
        const double t = clock.elapsed() / 1000.0;
        const qreal m = std::max(width(), height());
        struct O {
            qreal cx, cy, tx, ty, r, px, py;
            QColor c;
            qreal a;
        };
        const O orbs[3] = { { 0.25, 0.3, 0.15, 0.15, 0.6, 17, 22, Theme::accent(), 0.22 },
            { 0.75, 0.7, 0.18, 0.18, 0.65, 19, 15, Theme::accentEnd(), 0.2 },
            { 0.5, 0.5, 0.2, 0.2, 0.45, 12, 14.5, PlasmaView::gold(), 0.14 } };
        for (const O& o : orbs) {
            const QPointF c(o.cx * width() + o.tx * width() * std::sin(2 * M_PI * t / o.px),
                o.cy * height() + o.ty * height() * std::sin(2 * M_PI * t / o.py));
            QRadialGradient g(c, o.r * m);
            g.setColorAt(0, Theme::withAlpha(o.c, o.a));
            g.setColorAt(1, Theme::withAlpha(o.c, 0));
            p.fillRect(rect(), g);
        }
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        for (const auto& mo : motes) {
            p.setBrush(Theme::withAlpha(Theme::accent(), mo.alpha));
            p.drawEllipse(QPointF(mo.x, mo.y), mo.size, mo.size);
        }
    }

private:
    std::vector<PlasmaView::Mote> motes;
    QTimer timer;
    QElapsedTimer clock;
};

// A tools column: background at the back, a stack of translucent cards on top.
QWidget* makeColumn(QWidget* background, QWidget* column)
{
    background->setParent(column);
    auto* layout = new QVBoxLayout(column);
    layout->setContentsMargins(14, 70, 14, 14);
    layout->setSpacing(12);
    for (int c = 0; c < 4; ++c) {
        auto* content = new QWidget;
        auto* v = new QVBoxLayout(content);
        v->setContentsMargins(0, 0, 0, 0);
        for (int r = 0; r < 3; ++r) {
            auto* row = new QHBoxLayout;
            auto* label = new QLabel(QStringLiteral("Setting %1.%2 — some descriptive text").arg(c).arg(r));
            label->setStyleSheet("color: #9ca3af");
            row->addWidget(label, 1);
            row->addWidget(new QCheckBox);
            v->addLayout(row);
        }
        v->addWidget(new QPushButton(QStringLiteral("Action %1").arg(c)));
        layout->addWidget(CardView::titled(QStringLiteral("Section %1").arg(c), content));
    }
    layout->addStretch(1);
    return column;
}

struct Result {
    double cpuShare;
    int frames;
};

template <typename MakeBackground, typename Frames>
Result run(MakeBackground makeBackground, Frames frames)
{
    QWidget window;
    window.setWindowTitle("Veloran background benchmark");
    window.resize(1320, 860);
    auto* h = new QHBoxLayout(&window);
    h->setContentsMargins(0, 0, 0, 0);
    h->setSpacing(0);
    auto* left = new QWidget;
    left->setAutoFillBackground(true);
    h->addWidget(left, 1);
    auto* column = new QWidget;
    column->setFixedWidth(400);
    auto* background = makeBackground();
    makeColumn(background, column);
    h->addWidget(column);
    // The background fills the column behind the cards.
    struct Fill : QObject {
        QWidget* bg;
        explicit Fill(QWidget* b) : bg(b) {}
        bool eventFilter(QObject* o, QEvent* e) override
        {
            if (e->type() == QEvent::Resize)
                bg->setGeometry(static_cast<QWidget*>(o)->rect());
            return false;
        }
    } fill(background);
    column->installEventFilter(&fill);
    background->lower();
    window.show();

    // Let the window settle before measuring.
    {
        QEventLoop settle;
        QTimer::singleShot(1500, &settle, &QEventLoop::quit);
        settle.exec();
    }

    const int frames0 = frames(background);
    const double cpu0 = threadCpuSeconds();
    QElapsedTimer wall;
    wall.start();
    {
        QEventLoop loop;
        QTimer::singleShot(runSeconds * 1000, &loop, &QEventLoop::quit);
        loop.exec();
    }
    const double cpu = threadCpuSeconds() - cpu0;
    const double seconds = wall.elapsed() / 1000.0;
    // What the X server shows after all those partial frames, for a look.
    if (const QString shot = qEnvironmentVariable("VELORAN_BENCH_SHOT"); !shot.isEmpty() && window.screen())
        window.screen()->grabWindow(window.winId()).save(shot);
    return { cpu / seconds, frames(background) - frames0 };
}

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("VELORAN_BENCH_UNDER_XVFB")) {
        setenv("VELORAN_BENCH_UNDER_XVFB", "1", 1);
        std::vector<char*> args { const_cast<char*>("xvfb-run"), const_cast<char*>("-a"), const_cast<char*>("-s"),
            const_cast<char*>("-screen 0 1920x1200x24") };
        for (int i = 0; i < argc; ++i)
            args.push_back(argv[i]);
        args.push_back(nullptr);
        execvp("xvfb-run", args.data());
        std::perror("xvfb-run");
        return 1;
    }
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    QApplication app(argc, argv);

    PlasmaView* ours = nullptr;

    const Result mine = run(
        [&] {
            ours = new PlasmaView;
            return ours;
        },
        [](QWidget* w) { return static_cast<PlasmaView*>(w)->framesDrawn(); });
    const int backdrops = ours ? ours->backdropsBuilt() : 0;
    std::printf("backdrop rebuilds: %d\n", backdrops);

    qunsetenv("VELORAN_BENCH_SHOT");
    const Result plain = run([] { return new FullFrameBackground(nullptr); },
        [](QWidget* w) { return static_cast<FullFrameBackground*>(w)->frames; });

    std::printf("animated background, %d s under X (1320x860 window, 400-px column behind 4 cards)\n", runSeconds);
    std::printf("ours:       main-thread CPU %.1f %% of one core, %d frames drawn (%.1f fps)\n", mine.cpuShare * 100,
        mine.frames, mine.frames / double(runSeconds));
    std::printf("full-frame: main-thread CPU %.1f %% of one core, %d frames drawn (%.1f fps)\n", plain.cpuShare * 100,
        plain.frames, plain.frames / double(runSeconds));
    std::printf("ours / full-frame CPU: %.3f\n", plain.cpuShare > 0 ? mine.cpuShare / plain.cpuShare : 0.0);
    std::printf("CPU share / %.0f %% budget:\n%.3f\n", budget * 100, mine.cpuShare / budget);
    return 0;
}
