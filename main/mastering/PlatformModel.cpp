/*
 * Turns one loudness reading into a read-only table with three columns: platform name, the gain
 * change that platform applies, and how sure that figure is. setReading builds one row per
 * platform, clear empties the table, and data chooses text, font and colour for each cell and
 * role.
 */
#include "mastering/PlatformModel.h"

#include "platform/L10n.h"
#include "ui/Theme.h"

#include <cmath>

using L10n::isolated;

PlatformModel::PlatformModel(QObject* parent)
    : QAbstractTableModel(parent)
{
}

// Resets the whole model with one row per entry of Master::platforms(), in that order, and works
// out each penalty once here so data() only formats the stored numbers.
void PlatformModel::setReading(const Sound::Reading& reading)
{
    beginResetModel();
    rows_.clear();
    for (const Master::Platform& p : Master::platforms())
        rows_.push_back({p, Master::penalty(p, reading)});
    endResetModel();
}

void PlatformModel::clear()
{
    beginResetModel();
    rows_.clear();
    endResetModel();
}

// A flat table: a valid parent asks for children, which no row has.
int PlatformModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : int(rows_.size()); }
int PlatformModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : 3; }

QVariant PlatformModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    // Only the three horizontal headers exist; DisplayRole gives the shown titles and UserRole the
    // identifiers, both indexed by section.
    if (orientation != Qt::Horizontal || section < 0 || section >= 3)
        return {};
    if (role == Qt::DisplayRole)
        return titles().at(section);
    if (role == Qt::UserRole)
        return identifiers().at(section);
    return {};
}

Qt::ItemFlags PlatformModel::flags(const QModelIndex& index) const
{
    // Cells are enabled but cannot be selected or edited.
    return index.isValid() ? Qt::ItemIsEnabled : Qt::NoItemFlags;
}

QVariant PlatformModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() < 0 || index.row() >= int(rows_.size()))
        return {};
    const Row& row = rows_[size_t(index.row())];
    const int column = index.column();
    if (role == Qt::FontRole)
        return column == 1 ? Theme::mono(11) : Theme::font(11);
    if (role == Qt::TextAlignmentRole)
        return int(Qt::AlignLeft | Qt::AlignVCenter);
    // The tooltip repeats the cell's text, so a cut-short cell can still be read whole.
    const bool display = role == Qt::DisplayRole || role == Qt::ToolTipRole;
    if (column == 0) {
        // An English name, read left to right in any layout: cut short right
        // to left, "YouTube / YouTube Mu…" ends on its own side.
        if (display)
            return L10n::isolated(row.platform.name);
        if (role == Qt::ForegroundRole)
            return Theme::textPrimary();
    } else if (column == 1) {
        const double d = row.change;
        // Changes under 0.05 dB would print as "+0.0 dB" or "-0.0 dB", so they read as no change
        // instead, or as "plays as is" on a platform without normalisation. For example, 0.04
        // counts as none and -3.26 shows "-3.3 dB" in the bad colour.
        const bool none = std::fabs(d) < 0.05;
        if (display) {
            if (none)
                return L10n::t(row.platform.normalisation == Master::Normalisation::none
                                   ? L10n::Key::playsAsIs
                                   : L10n::Key::noChange);
            return isolated(QString::asprintf("%+.1f dB", d));
        }
        if (role == Qt::ForegroundRole)
            return none ? Theme::textMuted() : d < 0 ? Theme::bad() : Theme::ok();
    } else {
        const Master::Confidence c = row.platform.confidence;
        if (display)
            return Master::text(c);
        if (role == Qt::ForegroundRole)
            return c == Master::Confidence::official || c == Master::Confidence::standard
                ? Theme::textSecond()
                : Theme::textMuted();
    }
    return {};
}
