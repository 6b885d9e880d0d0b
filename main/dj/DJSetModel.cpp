/*
 * Shows its own copy of the set as a flat five-column table. setTracks replaces the copy inside a
 * model reset, and data answers each role from the stored Analysis, judging the key column against
 * the row above.
 */
#include "dj/DJSetModel.h"

#include "dj/SetOrder.h"

#include "platform/L10n.h"
#include "ui/Theme.h"

using L10n::Key;
using L10n::isolated;

DJSetModel::DJSetModel(QObject* parent)
    : QAbstractTableModel(parent)
{
}

QFont DJSetModel::cellFont(int column) { return column == 1 ? Theme::font(11) : Theme::mono(10); }

// The reset tells every attached view to drop its rows, so it has to bracket the swap of tracks_.
void DJSetModel::setTracks(std::vector<DJ::Analysis> tracks)
{
    beginResetModel();
    tracks_ = std::move(tracks);
    endResetModel();
}

// A valid parent has no children, so the model stays a flat list.
int DJSetModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : int(tracks_.size()); }
int DJSetModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : 5; }

QVariant DJSetModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || section < 0 || section >= 5)
        return {};
    if (role == Qt::DisplayRole) {
        switch (section) {
        case 0: return QStringLiteral("#");
        case 1: return L10n::t(Key::djTrack);
        case 2: return QStringLiteral("BPM");
        case 3: return L10n::t(Key::djKey);
        default: return L10n::t(Key::djEnergy);
        }
    }
    // Gives the section's fixed identifier, which stays the same in every language, unlike the
    // display title.
    if (role == Qt::UserRole)
        return identifiers().at(section);
    return {};
}

Qt::ItemFlags DJSetModel::flags(const QModelIndex& index) const
{
    return index.isValid() ? Qt::ItemIsEnabled : Qt::NoItemFlags;
}

QVariant DJSetModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() < 0 || index.row() >= int(tracks_.size()))
        return {};
    const std::size_t row = std::size_t(index.row());
    const DJ::Analysis& track = tracks_[row];
    const int column = index.column();
    if (role == Qt::FontRole)
        return cellFont(column);
    if (role == Qt::TextAlignmentRole)
        return int(Qt::AlignLeft | Qt::AlignVCenter);
    // The title column also gives its full text as a tool tip; the other columns give none.
    if (role == Qt::DisplayRole || (role == Qt::ToolTipRole && column == 1)) {
        switch (column) {
        case 0: return QString::number(index.row() + 1);
        case 1: return isolated(track.title);
        case 2: return DJ::tempoText(track.bpm);
        case 3: return track.key.camelot();
        // Shows energy as a whole percentage: 0.734 prints as 73%.
        default: return QString::asprintf("%.0f%%", track.energy * 100);
        }
    }
    if (role == Qt::ForegroundRole) {
        switch (column) {
        case 0: return Theme::textMuted();
        case 1: return Theme::textPrimary();
        case 3:
            // The first row has no track before it, so its key gets the neutral colour. Any other
            // row is compared with the row above: a distance of 1 gives ok, and 2 gives accent.
            if (row == 0)
                return Theme::textSecond();
            return track.key.distance(tracks_[row - 1].key) <= 1 ? Theme::ok() : Theme::accent();
        default: return Theme::textSecond();
        }
    }
    return {};
}
