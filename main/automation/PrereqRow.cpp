/*
 * Builds one checklist row: a mark, a title, an elided detail and a fix button laid out left to
 * right. The constructor creates the widgets, then calls update(), which asks the prerequisite's
 * isMet and detail functions once each and copies the title, fix text and pane into the row.
 * markRefused() recolours an unmet row until the next update resets the colours. fix() hands the
 * stored pane to the callback given at construction.
 */
#include "automation/PrereqRow.h"

#include "ui/ElidedLabel.h"
#include "ui/Labels.h"
#include "ui/TextButton.h"
#include "ui/Theme.h"

#include <QHBoxLayout>
#include <QLabel>

PrereqRow::PrereqRow(const Prerequisite& prereq, std::function<void(int)> onFix, QWidget* parent)
    : QWidget(parent)
    , m_onFix(std::move(onFix))
{
    m_mark = new QLabel(QStringLiteral("○"));
    m_mark->setFont(Theme::font(13, QFont::Bold));
    m_mark->setFixedWidth(16);
    m_title = new QLabel;
    m_title->setTextFormat(Qt::PlainText);
    m_title->setFont(Theme::font(12, QFont::DemiBold));
    Labels::setColour(m_title, Theme::textPrimary());
    m_detail = new ElidedLabel(QString(), Qt::ElideRight);
    m_detail->setFont(Theme::mono(10));
    Labels::setColour(m_detail, Theme::textMuted());
    // An Ignored horizontal policy lets the detail shrink below its text's width, so long text is
    // elided instead of widening the row.
    m_detail->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    // The detail is data (a folder's name, the kinds of file picked): cut to
    // the room left, whole in its tool tip.
    m_detail->setObjectName(QStringLiteral("mayTruncate"));
    m_fixButton = new TextButton;
    connect(m_fixButton, &QPushButton::clicked, this, [this] { fix(); });

    setMinimumHeight(22);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    row->addWidget(m_mark, 0, Qt::AlignVCenter);
    row->addSpacing(6);
    row->addWidget(m_title, 0, Qt::AlignVCenter);
    row->addSpacing(10);
    // Only the detail stretches, so it takes all spare width and keeps the fix button at the right
    // edge.
    row->addWidget(m_detail, 1, Qt::AlignVCenter);
    row->addSpacing(8);
    row->addWidget(m_fixButton, 0, Qt::AlignVCenter);
    update(prereq);
}

void PrereqRow::update(const Prerequisite& prereq)
{
    // A missing isMet counts as unmet; a missing detail shows empty text.
    const bool met = prereq.isMet ? prereq.isMet() : false;
    m_met = met;
    const QString detail = prereq.detail ? prereq.detail() : QString();
    m_mark->setText(met ? QStringLiteral("●") : QStringLiteral("○"));
    Labels::setColour(m_mark, met ? Theme::ok() : Theme::textMuted());
    // Reset here so that markRefused's colour lasts only until the next update.
    Labels::setColour(m_title, Theme::textPrimary());
    m_title->setText(prereq.title);
    m_detail->setText(detail);
    m_detail->setToolTip(detail);
    m_tab = prereq.tab;
    m_fixButton->setText(met ? QString() : prereq.fix);
    // The button shows only while the prerequisite is unmet and has a pane, the same case in which
    // fix() acts.
    m_fixButton->setVisible(!met && prereq.tab.has_value());
}

void PrereqRow::markRefused()
{
    if (m_met)
        return;
    Labels::setColour(m_mark, Theme::bad());
    Labels::setColour(m_title, Theme::bad());
}

void PrereqRow::fix()
{
    if (m_tab && m_onFix)
        m_onFix(*m_tab);
}
