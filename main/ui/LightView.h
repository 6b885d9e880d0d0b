#pragma once
// One status light of a StepsView: a 9 px dot or ring in the middle of a
// 14 × 14 view, coloured by its state. Lights are static (no animation).
#include <QWidget>

class LightView : public QWidget {
    Q_OBJECT
public:
    enum class State { waiting, running, done, failed, skipped };

    explicit LightView(QWidget* parent = nullptr);

    static constexpr int extent = 14;

    State state() const { return state_; }
    // Repaints on every call, also when the state does not change.
    void setState(State state);

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    State state_ = State::waiting;
};
