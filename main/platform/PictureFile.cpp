#include "platform/PictureFile.h"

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
    m_reader.setDevice(&m_file);
}
