#pragma once
// Measuring at twice the scale on a 1920 × 1080 screen (960 × 540 logical).
// The scale and the screen are fixed when the application object is made, so
// a test runs one of its own slots again in a child process on such an
// offscreen screen and reads the child's verdict.
//
//   void measureAtScale2() { QVERIFY2(ScaleChild::passes("GuiX", "measureHere", env), ...); }
#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QString>
#include <QTemporaryDir>

#include <algorithm>

namespace ScaleChild {

// Runs slot `slot` of `testClass` (this test program) in a child with `extra`
// added to its environment. Answers nothing when it passed, else what the
// child said: its first failure and the lines after it, or its last lines.
inline std::optional<QString> failure(const QString& testClass, const QString& slot, const QProcessEnvironment& extra)
{
    QTemporaryDir dir;
    if (!dir.isValid())
        return QStringLiteral("no temporary folder for the screen's description");
    const QString config = dir.filePath(QStringLiteral("screen.json"));
    QFile file(config);
    if (!file.open(QIODevice::WriteOnly))
        return QStringLiteral("the screen's description could not be written");
    file.write(R"({"windowFrameMargins": true, "screens": [{"name": "FullHD", "x": 0, "y": 0,
        "width": 1920, "height": 1080, "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1}]})");
    file.close();
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen:configfile=") + config);
    env.insert(QStringLiteral("QT_SCALE_FACTOR"), QStringLiteral("2"));
    env.insert(extra);
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QCoreApplication::applicationFilePath(), { slot });
    if (!child.waitForStarted())
        return QStringLiteral("the child did not start");
    if (!child.waitForFinished(240000))
        return QStringLiteral("the child did not finish");
    const QString output = QString::fromLocal8Bit(child.readAll());
    // The whole output is too long for a message.
    QStringList lines = output.split(QLatin1Char('\n'));
    const qsizetype failed = lines.indexOf(QRegularExpression(QStringLiteral("^FAIL!.*")));
    lines = failed >= 0 ? lines.mid(failed, 12) : lines.mid(std::max<qsizetype>(0, lines.size() - 12));
    if (child.exitStatus() != QProcess::NormalExit || child.exitCode() != 0
        || !output.contains(QStringLiteral("PASS   : %1::%2()").arg(testClass, slot)))
        return lines.join(QLatin1Char('\n'));
    return std::nullopt;
}

} // namespace ScaleChild
