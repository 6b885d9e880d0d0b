/*
 * Opens a picture through ReadFile and checks two things before an image reader is bound to it:
 * that its name gives a kind read here, and that its first bytes match that kind. Each failure
 * leaves m_error set, and past the open the file is closed again. formatFor, beginsAs and refusal
 * also serve callers holding only a name and bytes, as mimeType does.
 */
#include "platform/PictureFile.h"

namespace {

// A kind's words for a file that is not of it.
QString notA(const QByteArray& format)
{
    if (format == "jpeg")
        return QStringLiteral("not a JPEG picture");
    if (format == "png")
        return QStringLiteral("not a PNG picture");
    if (format == "webp")
        return QStringLiteral("not a WebP picture");
    if (format == "gif")
        return QStringLiteral("not a GIF picture");
    // Reached when formatFor found no kind, so the format is empty and the words list every kind.
    return QStringLiteral("not a JPEG, PNG, WebP or GIF picture");
}

} // namespace

PictureFile::PictureFile(const QString& path)
{
    ReadFile::Opened file = ReadFile::open(path, ReadFile::Links::follow);
    if (!file.ok()) {
        m_error = file.error();
        return;
    }
    // The descriptor goes to the QFile, which closes it.
    const int fd = file.release();
    if (!m_file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        m_error = m_file.errorString();
        return;
    }
    // refusal only peeks, so the reader still starts at the first byte.
    if (QString refused = refusal(path, m_file); !refused.isEmpty()) {
        m_error = std::move(refused);
        m_file.close();
        return;
    }
    // The name's format and no other: no reader is chosen by the content.
    m_reader.setDevice(&m_file);
    m_reader.setDecideFormatFromContent(false);
    m_reader.setAutoDetectImageFormat(false);
    m_reader.setFormat(formatFor(path));
}

const QStringList& PictureFile::extensions()
{
    static const QStringList list { "jpg", "jpeg", "png", "webp", "gif" };
    return list;
}

QByteArray PictureFile::formatFor(const QString& name)
{
    const qsizetype slash = name.lastIndexOf(QLatin1Char('/'));
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    // A name with no dot after its last slash, or whose only dot begins it, has no extension:
    // "/a/.png" gives slash 2, dot 3, and 3 <= 3 answers empty.
    if (dot <= slash + 1)
        return {};
    const QString ext = name.sliced(dot + 1).toLower();
    if (!extensions().contains(ext))
        return {};
    // "Photo.JPG" lowers to "jpg" and is answered as "jpeg", one format for both extensions.
    return ext == QLatin1String("jpg") ? QByteArray("jpeg") : ext.toLatin1();
}

bool PictureFile::beginsAs(QByteArrayView head, const QByteArray& format)
{
    if (format == "jpeg")
        return head.startsWith("\xFF\xD8\xFF");
    if (format == "png")
        return head.startsWith("\x89PNG\r\n\x1A\n");
    if (format == "gif")
        return head.startsWith("GIF87a") || head.startsWith("GIF89a");
    // A RIFF header holds a four-byte size at bytes 4 to 7, so "WEBP" is looked for at offset 8;
    // fewer than 12 bytes never match.
    if (format == "webp")
        return head.size() >= 12 && head.startsWith("RIFF") && head.sliced(8).startsWith("WEBP");
    return false;
}

QString PictureFile::refusal(const QString& name, QIODevice& file)
{
    const QByteArray format = formatFor(name);
    if (format.isEmpty() || !beginsAs(file.peek(12), format))
        return notA(format);
    return {};
}

QString PictureFile::mimeType(const QString& name, QByteArrayView bytes)
{
    const QByteArray format = formatFor(name);
    // The same test as refusal, on bytes in memory rather than peeked from a file.
    if (format.isEmpty() || !beginsAs(bytes, format))
        return {};
    return QStringLiteral("image/") + QString::fromLatin1(format);
}
