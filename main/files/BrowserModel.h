#pragma once
// The rows of the folder the Files pane shows, for both its views: the grid
// reads column 0 (the entry under TileView::entryRole, its thumbnail under
// TileView::thumbnailRole), the list all four columns (name, which kinds of
// file a track has, size, date added). Names are left-to-right isolates for
// right-to-left text. A row drags as one file: a folder's own address, a
// track's first file. The model keeps its own copy of the rows; thumbnails it
// only looks up. Main thread only.
#include "service/Library.h"

#include <QAbstractTableModel>
#include <QFileIconProvider>
#include <QImage>
#include <QList>

#include <functional>

class BrowserModel : public QAbstractTableModel {
public:
    explicit BrowserModel(QObject* parent = nullptr);

    // The thumbnail already made for a picture source, or null (none is asked for here).
    std::function<const QImage*(const QUrl& source)> thumbnail;

    // Replaces the rows.
    void setRows(QList<Library::Entry> rows);
    // Adds rows at the end, as a listing read in batches delivers them.
    void appendRows(const QList<Library::Entry>& more);
    const QList<Library::Entry>& rows() const { return m_rows; }
    // One tile's thumbnail arrived: only that tile is built again.
    void thumbnailChanged(int row);

    // A size as the list shows it ("1.2 MB").
    static QString byteCount(qint64 bytes);

    Qt::ItemFlags flags(const QModelIndex& index) const override;
    QStringList mimeTypes() const override;
    Qt::DropActions supportedDragActions() const override;
    QMimeData* mimeData(const QModelIndexList& indexes) const override;
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;

private:
    QList<Library::Entry> m_rows;
    QFileIconProvider m_icons;
};
