#pragma once
// The prompt pane's history: the prompts kept, newest first, as rows of its
// list. A row shows the style; its tool tip is the whole prompt, and the idea
// is its user data. Keeping a prompt again moves it to the top instead of
// listing it twice, and the oldest fall off past the limit. The model keeps
// its own rows (the pane stores them in the settings). Main thread only.
#include "prompt/Prompt.h"

#include <QAbstractListModel>
#include <QList>

class PromptHistoryModel : public QAbstractListModel {
public:
    explicit PromptHistoryModel(int limit, QObject* parent = nullptr);

    // Puts `prompt` first; an equal one further down goes, and so does the
    // oldest beyond the limit.
    void keep(const Prompt::Result& prompt);
    // Replaces the rows (as read from the settings, newest first).
    void setRows(QList<Prompt::Result> rows);
    void clear();
    const QList<Prompt::Result>& rows() const { return rows_; }

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;

private:
    int limit_;
    QList<Prompt::Result> rows_;
};
