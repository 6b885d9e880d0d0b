#pragma once
// A picture file in the user's folders (a track's artwork, a picture a page
// or the service gave), the one way the app reads one. Only the raster kinds
// a library takes as artwork are read (extensions(): jpg and jpeg as JPEG,
// png, webp, gif), each only as the kind its name gives and only when its
// content begins as that kind does; Qt's reader never picks a format from
// the content, since a vector picture (SVG) under any name would be drawn by
// a reader that opens whatever other file it names.
//
// Read through the regular file ReadFile::open opened (a link at its name
// followed), never by its name: a pipe, a socket or a device under a
// picture's name is refused at once, and never holds the reader. Any thread;
// one reader per object.
#include "platform/ReadFile.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QFile>
#include <QIODevice>
#include <QImageReader>
#include <QString>
#include <QStringList>

class PictureFile {
public:
    explicit PictureFile(const QString& path);
    PictureFile(const PictureFile&) = delete;
    PictureFile& operator=(const PictureFile&) = delete;

    bool isOpen() const { return m_file.isOpen(); }
    // Why it is not open (ReadFile's words: "not a regular file", …, or
    // "not a PNG picture" and the like); empty when it is.
    const QString& error() const { return m_error; }
    // The reader over the open file, set to the one format its name gives.
    // Reads nothing when the file is not open.
    QImageReader& reader() { return m_reader; }

    // The extensions of the picture kinds read (lower case, no dot): "jpg",
    // "jpeg", "png", "webp", "gif".
    static const QStringList& extensions();
    // The reader's format for a file named `name` ("jpeg", "png", "webp",
    // "gif"); empty when its extension is of no kind read here.
    static QByteArray formatFor(const QString& name);
    // Whether `head`, the first bytes of a file (12 are enough), begins as
    // a picture of `format` (as formatFor() answers) does.
    static bool beginsAs(QByteArrayView head, const QByteArray& format);
    // Why the open file `file`, named `name`, is not read as a picture
    // ("not a PNG picture" and the like: its name is of no kind read here,
    // or its first bytes are not of the kind its name gives); empty when it
    // is read. Looks at the first bytes without taking them.
    static QString refusal(const QString& name, QIODevice& file);
    // For a picture held in memory (a cover for a tag): its MIME type
    // ("image/jpeg", "image/png", "image/webp", "image/gif") when `bytes`
    // are a picture of the kind the name `name` gives; empty otherwise.
    static QString mimeType(const QString& name, QByteArrayView bytes);

private:
    QFile m_file;
    QImageReader m_reader;
    QString m_error;
};
