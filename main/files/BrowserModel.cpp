#include "files/BrowserModel.h"

#include "files/BrowserTab.h"
#include "files/TileView.h"
#include "platform/L10n.h"
#include "service/Session.h"
#include "ui/Symbols.h"
#include "ui/Theme.h"

#include <QFileInfo>
#include <QLocale>
#include <QMimeData>

#include <algorithm>

using Library::Asset;
using Library::Entry;

namespace {

QString haveToolTip(const Entry& e)
{
    QStringList labels;
    for (Asset kind : e.has())
        labels << Library::AssetInfo::label(kind);
    labels.sort(Qt::CaseSensitive);
    return labels.join(QStringLiteral(", "));
}

} // namespace

BrowserModel::BrowserModel(QObject* parent)
    : QAbstractTableModel(parent)
{
}

void BrowserModel::setRows(QList<Entry> rows)
{
    beginResetModel();
    m_rows = std::move(rows);
    endResetModel();
}

void BrowserModel::appendRows(const QList<Entry>& more)
{
    if (more.isEmpty())
        return;
    const int first = int(m_rows.size());
    beginInsertRows({}, first, first + int(more.size()) - 1);
    m_rows += more;
    endInsertRows();
}

void BrowserModel::thumbnailChanged(int row)
{
    Q_EMIT dataChanged(index(row, 0), index(row, 0), {TileView::thumbnailRole});
}

QString BrowserModel::byteCount(qint64 bytes)
{
    return QLocale().formattedDataSize(bytes, 1, QLocale::DataSizeSIFormat);
}

Qt::ItemFlags BrowserModel::flags(const QModelIndex& index) const
{
    Qt::ItemFlags f = QAbstractTableModel::flags(index);
    return index.isValid() ? f | Qt::ItemIsDragEnabled : f;
}

QStringList BrowserModel::mimeTypes() const { return {QStringLiteral("text/uri-list")}; }

Qt::DropActions BrowserModel::supportedDragActions() const { return Qt::CopyAction; }

// A dragged tile carries one file: a folder's own URL, a track's first file.
QMimeData* BrowserModel::mimeData(const QModelIndexList& indexes) const
{
    QList<int> rows;
    for (const QModelIndex& i : indexes)
        if (!rows.contains(i.row()))
            rows << i.row();
    std::sort(rows.begin(), rows.end());
    QList<QUrl> urls;
    for (int r : rows) {
        const std::optional<Entry> e = safeAt(m_rows, r);
        if (!e)
            continue;
        if (e->kind == Entry::Kind::folder) {
            urls << e->url;
        } else {
            const QList<QUrl> files = e->allFiles();
            if (!files.isEmpty())
                urls << files.first();
        }
    }
    if (urls.isEmpty())
        return nullptr;
    auto* data = new QMimeData;
    data->setUrls(urls);
    return data;
}

int BrowserModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : int(m_rows.size()); }

int BrowserModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : 4; }

QVariant BrowserModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    static const QStringList titles{"Name", "Have", "Size", "Added"};
    if (orientation == Qt::Horizontal && role == Qt::DisplayRole && section >= 0 && section < 4)
        return titles[section];
    return QAbstractTableModel::headerData(section, orientation, role);
}

QVariant BrowserModel::data(const QModelIndex& index, int role) const
{
    const std::optional<Entry> found = safeAt(m_rows, index.row());
    if (!found)
        return {};
    const Entry& e = *found;
    const bool folder = e.kind == Entry::Kind::folder;
    if (role == TileView::entryRole)
        return QVariant::fromValue(e);
    if (role == TileView::thumbnailRole) {
        // Only looked up here; the pane's passes ask for pictures.
        const QUrl source = BrowserTab::pictureSource(e);
        const QImage* image = source.isEmpty() || !thumbnail ? nullptr : thumbnail(source);
        return image ? QVariant::fromValue(*image) : QVariant();
    }
    switch (index.column()) {
    case 0:
        if (role == Qt::DisplayRole)
            return L10n::isolated(e.name);
        if (role == Qt::DecorationRole) {
            if (folder)
                return Symbols::pixmap(Symbols::Name::folderFill, 15, Theme::accent(), QFont::Normal, 2.0);
            const QList<QUrl> files = e.allFiles();
            return m_icons.icon(QFileInfo(files.isEmpty() ? QString() : files.first().toLocalFile()));
        }
        if (role == Qt::FontRole)
            return Theme::font(11.5);
        if (role == Qt::ForegroundRole)
            return Theme::textPrimary();
        return {};
    case 1:
        if (role == Qt::ToolTipRole && !folder)
            return haveToolTip(e);
        if (role == Qt::DisplayRole && folder)
            return QStringLiteral("—");
        break;
    case 2:
        if (role == Qt::DisplayRole)
            // Numbers with their units read "1.9 MB" and "2 items" in a
            // right-to-left list too.
            return L10n::ltr(folder ? QStringLiteral("%1 items").arg(e.childCount) : byteCount(e.bytes));
        break;
    default:
        if (role == Qt::DisplayRole)
            return e.modified == Library::distantPast() || !e.modified.isValid()
                ? QStringLiteral("—")
                : L10n::ltr(QLocale().toString(e.modified.toLocalTime().date(), QLocale::ShortFormat));
        break;
    }
    if (role == Qt::FontRole)
        return Theme::mono(10.5);
    if (role == Qt::ForegroundRole)
        return Theme::textSecond();
    return {};
}
