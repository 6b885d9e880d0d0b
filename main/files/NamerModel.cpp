/*
 * A two-column table over its own copy of the rename plan: the stem a track has now, and the stem
 * it would get. Rows are read through safeAt, so a row index outside the plan gives an empty
 * value. setData leaves the plan untouched; it hands the edit to onEdited in a queued call, and
 * the owner is expected to rebuild the plan and push it back through setPlan.
 */
#include "files/NamerModel.h"

#include "platform/L10n.h"
#include "service/Session.h"
#include "ui/Theme.h"

#include <QPointer>

using Rename = TrackNamer::Rename;

NamerModel::NamerModel(QObject* parent)
    : QAbstractTableModel(parent)
{
}

void NamerModel::setPlan(QList<Rename> plan)
{
    // A full reset, since a new plan may differ in length and order from the old one.
    beginResetModel();
    m_plan = std::move(plan);
    endResetModel();
}

// The table is flat: a valid parent has no rows and no columns.
int NamerModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : int(m_plan.size()); }

int NamerModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : 2; }

QVariant NamerModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    // Only the two horizontal sections have names; everything else falls to the base.
    if (orientation == Qt::Horizontal && role == Qt::DisplayRole && (section == 0 || section == 1))
        return section == 0 ? QStringLiteral("Now") : QStringLiteral("After renaming");
    return QAbstractTableModel::headerData(section, orientation, role);
}

Qt::ItemFlags NamerModel::flags(const QModelIndex& index) const
{
    Qt::ItemFlags f = QAbstractTableModel::flags(index);
    // Only the "to" column is editable; the "from" column keeps the base flags.
    if (index.isValid() && index.column() == 1)
        f |= Qt::ItemIsEditable;
    return f;
}

QVariant NamerModel::data(const QModelIndex& index, int role) const
{
    // A negative or too-large row, such as one from an invalid index, finds nothing here.
    const std::optional<Rename> found = safeAt(m_plan, index.row());
    if (!found || index.column() < 0 || index.column() > 1)
        return {};
    const bool to = index.column() == 1;
    switch (role) {
    case Qt::DisplayRole:
        // Mixed-direction text (numbers, file names) keeps its order inside a
        // right-to-left window.
        return L10n::isolated(to ? found->to : found->from);
    // The edit and tool tip roles give the bare stem, without isolate marks, so the editor starts
    // from the text itself.
    case Qt::EditRole:
    case Qt::ToolTipRole:
        return to ? found->to : found->from;
    case Qt::FontRole:
        return Theme::font(11);
    case Qt::ForegroundRole:
        if (!found->changes())
            return Theme::textMuted();
        return to ? Theme::ok() : Theme::textSecond();
    default:
        return {};
    }
}

bool NamerModel::setData(const QModelIndex& index, const QVariant& value, int role)
{
    // Only EditRole in the "to" column is taken; anything else is refused.
    if (role != Qt::EditRole || index.column() != 1)
        return false;
    const std::optional<Rename> found = safeAt(m_plan, index.row());
    if (!found)
        return false;
    const QPointer<NamerModel> self(this);
    // Both values are copied out so the queued call carries them even if the plan is replaced
    // before it runs.
    const QString from = found->from, text = value.toString();
    QMetaObject::invokeMethod(
        this,
        [self, from, text] {
            if (self && self->onEdited)
                self->onEdited(from, text);
        },
        Qt::QueuedConnection);
    // True is returned although m_plan has not changed; the cell shows the new name only once the
    // owner calls setPlan.
    return true;
}
