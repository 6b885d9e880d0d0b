#pragma once
// The strip along the bottom of the main window: the application's version at
// the left, a row of tinted link chips to partner offers in the middle, and a
// short disclosure that the partner links are affiliate links at the right.
// Chips that do not fit are hidden from the end of the row (never out of
// order; the first chip always shows) and come back when there is room. A
// click on a chip opens its link in the user's browser.
#include <QColor>
#include <QList>
#include <QString>
#include <QWidget>
#include <functional>

class ChipButton;
class QLabel;

struct Partner {
    QString title;
    QString url;
    QColor tint;
    bool isAffiliate = false;
};

class PartnerBar : public QWidget {
    Q_OBJECT
public:
    static constexpr int fixedHeight = 44;
    static constexpr int noteWidth = 272;
    static constexpr int chipSpacing = 8;
    static constexpr int sideInset = 14;

    // The seven partner links, in order (also shown by the About page and the
    // first-run sheet).
    static const QList<Partner>& partners();
    // A chip for each partner link, in order (title, tint, the link as its
    // tool tip), for pages that lay them out themselves; a click on chip i
    // calls open(i) while `context` lives.
    static QList<QWidget*> linkChips(QObject* context, const std::function<void(int)>& open);

    explicit PartnerBar(QWidget* parent = nullptr);

    const QList<ChipButton*>& chips() const { return m_chips; }
    QLabel* versionLabel() const { return m_version; }
    QLabel* noteLabel() const { return m_note; }
    // The link behind chip `index`.
    QString link(int index) const;

    // Opens `link` in the user's browser when it is a well-formed absolute
    // URL; answers whether it did.
    static bool openLink(const QString& link);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

public Q_SLOTS:
    // Opens the link of chip `index`; nothing for an unknown index.
    void open(int index);

protected:
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    bool event(QEvent* event) override;

private:
    void fitChips();

    QList<ChipButton*> m_chips;
    QLabel* m_version;
    QLabel* m_note;
};
