/*
 * Holds the prompt history as a flat, newest-first list model whose rows are replaced wholesale
 * through model resets, not row-by-row inserts. keep() both deduplicates and trims to the limit
 * given at construction. data() serves the style as display text, the full prompt as tool tip and
 * the idea as user data.
 */
#include "prompt/PromptHistoryModel.h"

PromptHistoryModel::PromptHistoryModel(int limit, QObject* parent)
    : QAbstractListModel(parent)
    , limit_(limit)
{
}

void PromptHistoryModel::keep(const Prompt::Result& prompt)
{
    // A reset makes attached views rebuild and drop their selection. That is simpler than
    // signalling a move, a removal and an insert separately.
    beginResetModel();
    // Uses Prompt::Result's equality, so an equal prompt anywhere in the list is removed before
    // being put back first. Keeping the same prompt twice leaves one row.
    rows_.removeAll(prompt);
    rows_.prepend(prompt);
    // With a limit of 200 and 200 rows, a new distinct prompt makes 201 rows, and the resize drops
    // the oldest one at the end.
    if (rows_.size() > limit_)
        rows_.resize(limit_);
    endResetModel();
}

void PromptHistoryModel::setRows(QList<Prompt::Result> rows)
{
    beginResetModel();
    rows_ = std::move(rows);
    endResetModel();
}

void PromptHistoryModel::clear() { setRows({}); }

// A flat list: only the invisible root has children.
int PromptHistoryModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : int(rows_.size()); }

QVariant PromptHistoryModel::data(const QModelIndex& index, int role) const
{
    // Out-of-range rows answer an empty QVariant rather than reading past the list.
    if (!index.isValid() || index.row() < 0 || index.row() >= rows_.size())
        return {};
    const Prompt::Result& r = rows_.at(index.row());
    if (role == Qt::DisplayRole || role == Qt::ToolTipRole)
        return role == Qt::DisplayRole ? r.style : r.full();
    if (role == Qt::UserRole)
        return r.idea;
    return {};
}
