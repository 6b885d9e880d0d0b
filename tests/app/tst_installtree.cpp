// The install tree as a user gets it from `cmake --install <build> --prefix <folder>`:
// the program, a menu entry that starts it by that name and names its icon,
// and the icon at every size in the hicolor theme. A plain install carries no
// package manifest, so the self-update never takes a prefix for its own tree.
#include "support/TestMain.h"

#include "app/Installer.h"

#include <QCryptographicHash>
#include <QImage>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

namespace {

QByteArray sha256(const QString& path)
{
    QFile f(path);
    QCryptographicHash hash(QCryptographicHash::Sha256);
    return f.open(QIODevice::ReadOnly) && hash.addData(&f) ? hash.result().toHex() : QByteArray();
}

// The keys of a desktop entry's [Desktop Entry] group.
QHash<QString, QString> desktopEntry(const QString& path)
{
    QHash<QString, QString> keys;
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly | QIODevice::Text))
        return keys;
    bool inGroup = false;
    for (const QString& line : QString::fromUtf8(f.readAll()).split('\n')) {
        if (line.startsWith('['))
            inGroup = line == "[Desktop Entry]";
        else if (inGroup && line.contains('=') && !line.startsWith('#'))
            keys.insert(line.section('=', 0, 0).trimmed(), line.section('=', 1).trimmed());
    }
    return keys;
}

} // namespace

class TestInstallTree : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void programAndMenuEntry();
    void iconInTheHicolorTheme_data();
    void iconInTheHicolorTheme();
    void aPrefixIsNotAPackageTree();

private:
    QTemporaryDir m_prefix;
};

void TestInstallTree::initTestCase()
{
    QVERIFY(m_prefix.isValid());
    const QString build = QFileInfo(QStringLiteral(VELORAN_BINARY)).absolutePath();
    QProcess install;
    install.setProcessChannelMode(QProcess::MergedChannels);
    install.start("cmake", { "--install", build, "--prefix", m_prefix.path() });
    QVERIFY(install.waitForFinished(90000));
    QVERIFY2(install.exitStatus() == QProcess::NormalExit && install.exitCode() == 0, install.readAll().constData());
}

void TestInstallTree::programAndMenuEntry()
{
    const QString program = m_prefix.filePath("bin/veloran");
    QVERIFY(QFileInfo(program).isExecutable());
    QCOMPARE(sha256(program), sha256(QStringLiteral(VELORAN_BINARY)));

    const QString entryFile = m_prefix.filePath("share/applications/veloran.desktop");
    const QHash<QString, QString> entry = desktopEntry(entryFile);
    QCOMPARE(entry.value("Type"), QString("Application"));
    QCOMPARE(entry.value("Name"), QString("Veloran"));
    // Started by the installed program's name, found on the PATH.
    QCOMPARE(entry.value("Exec").section(' ', 0, 0), QFileInfo(program).fileName());
    QCOMPARE(entry.value("Icon"), QString("veloran"));
    QCOMPARE(entry.value("Terminal"), QString("false"));
    QVERIFY(entry.value("Categories").split(';').contains("AudioVideo"));
    // The freedesktop validator, where it is installed, has the last word.
    const QString validator = QStandardPaths::findExecutable("desktop-file-validate");
    if (!validator.isEmpty()) {
        QProcess check;
        check.setProcessChannelMode(QProcess::MergedChannels);
        check.start(validator, { entryFile });
        QVERIFY(check.waitForFinished(60000));
        const QByteArray said = check.readAll();
        QVERIFY2(check.exitCode() == 0 && said.trimmed().isEmpty(), said.constData());
    }
}

void TestInstallTree::iconInTheHicolorTheme_data()
{
    QTest::addColumn<int>("size");
    for (int size : { 48, 64, 128, 256, 512 })
        QTest::newRow(qPrintable(QString("%1x%1").arg(size))) << size;
}

void TestInstallTree::iconInTheHicolorTheme()
{
    QFETCH(int, size);
    const QImage icon(m_prefix.filePath(QString("share/icons/hicolor/%1x%1/apps/veloran.png").arg(size)));
    QCOMPARE(icon.size(), QSize(size, size));
    // The logo's warm mark, not an empty square.
    const QColor middle = icon.pixelColor(size / 4, size / 2);
    QVERIFY2(middle.alpha() == 255 && middle.red() > 150, qPrintable(middle.name(QColor::HexArgb)));
}

void TestInstallTree::aPrefixIsNotAPackageTree()
{
    QVERIFY(!QFileInfo::exists(m_prefix.filePath(Installer::manifestName)));
    QVERIFY(!Installer::isOwnTree(m_prefix.path()));
}

VELORAN_TEST_MAIN(TestInstallTree)
#include "tst_installtree.moc"
