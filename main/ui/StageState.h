#pragma once
// The state of one stage of a multi-stage run, with the symbol, colour and
// wording every view shows for it.
#include <QColor>
#include <QString>

class StageState {
public:
    enum class Kind { done, failed, skipped, waiting, running };

    // Waiting.
    StageState() = default;
    static StageState done(const QString& text) { return StageState(Kind::done, text); }
    static StageState failed(const QString& text) { return StageState(Kind::failed, text); }
    static StageState skipped(const QString& text) { return StageState(Kind::skipped, text); }
    static StageState waiting() { return StageState(Kind::waiting, {}); }
    static StageState running() { return StageState(Kind::running, {}); }

    Kind kind() const { return kind_; }
    // "●" done, "✕" failed, "–" skipped, "○" waiting, "◐" running.
    QString symbol() const;
    // Theme::ok, bad, textMuted, textMuted, accent.
    QColor colour() const;
    // The text of done/failed/skipped; "waiting"; "running…".
    QString detail() const;
    // Done, failed or skipped.
    bool isFinished() const;

    friend bool operator==(const StageState& a, const StageState& b)
    {
        return a.kind_ == b.kind_ && a.text_ == b.text_;
    }

private:
    StageState(Kind kind, const QString& text)
        : kind_(kind)
        , text_(kind == Kind::done || kind == Kind::failed || kind == Kind::skipped ? text : QString())
    {
    }
    Kind kind_ = Kind::waiting;
    QString text_;
};
