#pragma once
// A picture file in the user's folders (a track's artwork), read by Qt's
// image reader through the regular file ReadFile::open opened (a link at its
// name followed), never by its name: a pipe, a socket or a device under a
// picture's name is refused at once, and never holds the reader. Any thread;
// one reader per object.
#include "platform/ReadFile.h"

#include <QFile>
#include <QImageReader>
#include <QString>

class PictureFile {
public:
    explicit PictureFile(const QString& path);
    PictureFile(const PictureFile&) = delete;
    PictureFile& operator=(const PictureFile&) = delete;

    bool isOpen() const { return m_file.isOpen(); }
    // Why it is not open (ReadFile's words: "not a regular file", …); empty
    // when it is.
    const QString& error() const { return m_error; }
    // The reader over the open file, which knows the picture's format by its
    // content. Reads nothing when the file is not open.
    QImageReader& reader() { return m_reader; }

private:
    QFile m_file;
    QImageReader m_reader;
    QString m_error;
};
