// The files pane as it is drawn on a real display: tiles show the pictures
// made from each track's artwork (or video) in their picture square, a track
// without one shows its note, and the list draws its rows. With
// VELORAN_SHOTS set to a folder, both looks are saved there as PNGs.
#include "support/Modals.h"
#include "support/TestMain.h"

#include "files/BrowserTab.h"
#include "files/KeyedCollectionView.h"
#include "files/Thumbnailer.h"
#include "service/Session.h"
#include "ui/Theme.h"

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QPainter>
#include <QProcess>
#include <QTableView>
#include <QTemporaryDir>
#include <QVBoxLayout>

#include <cmath>

namespace {

QUrl url(const QString& path) { return QUrl::fromLocalFile(path); }

// A 600 × 600 cover: a diagonal blend of two colours with a lighter disc in
// the middle, like a record sleeve; the centre keeps colour `middle`.
bool writeCover(const QString& path, const QColor& edge, const QColor& middle)
{
    QImage image(600, 600, QImage::Format_RGB32);
    QPainter p(&image);
    QLinearGradient g(0, 0, 600, 600);
    g.setColorAt(0, edge);
    g.setColorAt(1, edge.darker(220));
    p.fillRect(image.rect(), g);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(middle);
    p.drawEllipse(QPointF(300, 300), 170, 170);
    p.end();
    return image.save(path, "JPG", 90);
}

bool writeBytes(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

bool near(const QColor& c, const QColor& want, int slack)
{
    return std::abs(c.red() - want.red()) <= slack && std::abs(c.green() - want.green()) <= slack
        && std::abs(c.blue() - want.blue()) <= slack;
}

} // namespace

class TestBrowserLook : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;

    void save(const QImage& image, const QString& name)
    {
        const QString folder = qEnvironmentVariable("VELORAN_SHOTS");
        if (!folder.isEmpty())
            QVERIFY(image.save(QDir(folder).filePath(name)));
    }

private Q_SLOTS:
    void gridAndList()
    {
        QVERIFY(m_dir.isValid());
        const QString dir = m_dir.path();
        const QList<QPair<QString, QColor>> covers{
            {"Afterglow", QColor(230, 90, 40)},     {"Blue Hour", QColor(40, 110, 230)},
            {"Cinder Lane", QColor(200, 40, 90)},   {"Daybreak", QColor(240, 190, 40)},
            {"Echo Park", QColor(40, 180, 150)},    {"Fever Dream", QColor(150, 60, 220)},
            {"Glasshouse", QColor(90, 200, 70)},    {"Harbour Lights", QColor(230, 130, 170)},
        };
        for (const auto& [name, colour] : covers) {
            QVERIFY(writeCover(dir + "/" + name + ".jpg", colour, colour.lighter(140)));
            QVERIFY(writeBytes(dir + "/" + name + ".mp3", QByteArray(180000, 'a')));
            QVERIFY(writeBytes(dir + "/" + name + " lyrics.txt", "la la"));
        }
        QVERIFY(writeBytes(dir + "/Instrumental sketch.mp3", QByteArray(90000, 'a')));
        QProcess ffmpeg;
        ffmpeg.start("ffmpeg", {"-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=s=640x360:d=1:r=10", "-c:v",
                                "libx264", "-pix_fmt", "yuv420p", dir + "/Night Clip.mp4"});
        QVERIFY(ffmpeg.waitForFinished(90000) && ffmpeg.exitCode() == 0);
        QVERIFY(QDir().mkpath(dir + "/Live Sessions"));
        QVERIFY(QDir().mkpath(dir + "/Mastered"));
        Session::shared().setDestination(url(dir));

        QWidget window;
        window.setAutoFillBackground(true);
        QPalette pal = window.palette();
        pal.setColor(QPalette::Window, Theme::bg());
        window.setPalette(pal);
        auto* layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        auto* pane = new BrowserTab(&window);
        layout->addWidget(pane);
        window.resize(1100, 820);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        pane->reload(); // as the main window does on each showing
        QTRY_COMPARE_WITH_TIMEOUT(pane->thumbnailer()->outstanding(), 0, 60000);

        KeyedCollectionView* grid = pane->grid();
        QAbstractItemModel* model = grid->model();
        // Each cover's tile shows the cover in its picture square: sampled at
        // the centre of the square, the cover's middle colour.
        QImage shot;
        for (int row = 0; row < model->rowCount(); ++row) {
            const Library::Entry& e = pane->shown()[row];
            const auto it = std::find_if(covers.begin(), covers.end(), [&](const auto& c) { return c.first == e.name; });
            if (it == covers.end())
                continue;
            const QRect tile = grid->visualRect(model->index(row, 0));
            if (!grid->viewport()->rect().contains(tile))
                continue;
            const qreal side = std::round(tile.width() * 0.46);
            const QPoint centre = grid->viewport()->mapTo(&window, QPoint(tile.center().x(), int(tile.top() + 14 + side / 2)));
            const QColor want = it->second.lighter(140);
            QTRY_VERIFY2_WITH_TIMEOUT(near((shot = window.grab().toImage()).pixelColor(centre), want, 40),
                                      qPrintable(e.name + ": " + shot.pixelColor(centre).name()), 20000);
        }
        save(window.grab().toImage(), "files-grid.png");

        // The end of the grid: the video's frame and a track without a picture.
        grid->scrollToBottom();
        const int clip = int(std::find_if(pane->shown().begin(), pane->shown().end(),
                                          [](const Library::Entry& e) { return e.name == "Night Clip"; })
                             - pane->shown().begin());
        QTRY_VERIFY_WITH_TIMEOUT(!pane->cachedThumbnail(url(dir + "/Night Clip.mp4")).isNull(), 30000);
        QTRY_COMPARE_WITH_TIMEOUT(pane->thumbnailer()->outstanding(), 0, 60000);
        QVERIFY(grid->viewport()->rect().intersects(grid->visualRect(model->index(clip, 0))));
        save(window.grab().toImage(), "files-grid-end.png");

        pane->setMode(BrowserTab::Mode::list);
        QTRY_VERIFY(pane->table()->isVisible());
        const QRect firstRow = pane->table()->visualRect(pane->table()->model()->index(0, 0));
        QVERIFY(firstRow.height() >= 24);
        save(window.grab().toImage(), "files-list.png");

        // The name prompt: the field sits under the message, above the buttons.
        bool looked = false;
        Modals::answerNext<QMessageBox>([&](QMessageBox* box) {
            auto* field = box->findChild<QLineEdit*>("alertField");
            QVERIFY(field);
            QTRY_VERIFY(field->isVisible() && field->hasFocus());
            const QLabel* message = nullptr;
            for (QLabel* l : box->findChildren<QLabel*>())
                if (l->text() == "New folder")
                    message = l;
            QVERIFY(message);
            const QRect fieldAt(field->mapTo(box, QPoint()), field->size());
            const QRect messageAt(message->mapTo(box, QPoint()), message->size());
            QAbstractButton* create = box->buttons().value(0);
            QVERIFY(create);
            const QRect buttonAt(create->mapTo(box, QPoint()), create->size());
            QVERIFY2(fieldAt.top() >= messageAt.bottom(), "under the message");
            QCOMPARE(fieldAt.left(), messageAt.left());
            QVERIFY2(fieldAt.bottom() < buttonAt.top(), "above the buttons");
            save(box->grab().toImage(), "files-prompt.png");
            looked = true;
            box->reject();
        });
        pane->makeFolder();
        QVERIFY(looked);
    }
};

VELORAN_TEST_MAIN(TestBrowserLook)
#include "gui_browserlook.moc"
