/*
 * Builds the single settings window: a tab bar over a scroll area that holds a General pane and an
 * About pane. show() creates the window once, keeps it in a shared QPointer and deletes it at
 * aboutToQuit. It also remembers the menu's Receiver, so the buttons can send zoom, quit and
 * reload commands back through send(). refresh() rereads the session token, save folder, output
 * choices and stored zoom, and rewrites every label from them. It runs on showing and closing, on
 * token and destination changes, and after most actions. The values themselves live in Session,
 * Settings and L10n.
 */
#include "app/SettingsWindow.h"

#include "ui/Alerts.h"
#include "app/AppDelegate.h"
#include "app/SaveFolder.h"
#include "app/SunoTab.h"
#include "app/WelcomeSheet.h"
#include "app/WindowPlacement.h"
#include "platform/DesktopHook.h"
#include "platform/Endpoints.h"
#include "platform/Graphemes.h"
#include "platform/L10n.h"
#include "platform/Settings.h"
#include "platform/WebProfile.h"
#include "service/Session.h"
#include "ui/AppInfo.h"
#include "ui/ChipButton.h"
#include "ui/CursorOverlay.h"
#include "ui/FlowStack.h"
#include "ui/Labels.h"
#include "ui/PartnerBar.h"
#include "ui/PopUpButton.h"
#include "ui/SlimScrollBar.h"
#include "ui/TabBar.h"
#include "ui/Theme.h"
#include "video/StoredAspect.h"

#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QAbstractItemView>
#include <QComboBox>
#include <QDir>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QShortcut>
#include <QTimer>
#include <QVBoxLayout>

#include <cmath>
#include <limits>

namespace {

using L10n::Key;

// The mask character used by masked() for each hidden grapheme.
const QString bullet = QStringLiteral("\u2022");

// Section heading: muted, and its text cannot be selected.
QLabel* header(const QString& text)
{
    QLabel* label = Labels::themed(text, 11, QFont::Bold, Theme::textMuted());
    label->setTextInteractionFlags(Qt::NoTextInteraction);
    return label;
}

// Wrapped, muted explanation placed under a section.
QLabel* note(const QString& text)
{
    QLabel* label = Labels::themed(text, 11, QFont::Normal, Theme::textMuted());
    label->setWordWrap(true);
    return label;
}

// The object name lets the style sheet and lookups by name find the button. Auto-default is off,
// so it never acts as a default button.
QPushButton* button(const QString& title, const char* name)
{
    auto* b = new QPushButton(title);
    b->setObjectName(QString::fromLatin1(name));
    b->setCursor(Qt::PointingHandCursor);
    b->setAutoDefault(false);
    return b;
}

QHBoxLayout* row(int spacing)
{
    auto* layout = new QHBoxLayout;
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    return layout;
}

// The window's own look for push buttons, the pop-up and the token box. They
// show the focus as the kit's pop-ups and fields do, with a border in the
// accent colour.
QString windowStyle()
{
    // The stylesheet's placeholders are %1 card, %2 border, %3 text, %4 muted, %5 hover, %6 accent
    // and %7 accent at 70% alpha, written as #AARRGGBB.
    const QString card = Theme::card().name(), border = Theme::cardBorder().name();
    const QString text = Theme::textPrimary().name(), muted = Theme::textMuted().name();
    // The hover border is the card border made 25% lighter.
    const QString hover = Theme::cardBorder().lighter(125).name();
    return QStringLiteral(
               "QPushButton { background: %1; border: 1px solid %2; border-radius: 6px; color: %3;"
               " padding: 3px 12px; min-height: 20px; }"
               "QPushButton:hover { border-color: %5; }"
               "QPushButton:pressed { background: %2; }"
               "QPushButton:focus { border-color: %6; }"
               "QPushButton:disabled { color: %4; }"
               "QPushButton#changeOutput { background: transparent; border: none; padding: 0;"
               " color: %6; font-weight: 600; }"
               "QComboBox { background: %1; border: 1px solid %2; border-radius: 6px; color: %3;"
               " padding: 3px 10px; min-height: 20px; min-width: 150px; }"
               "QComboBox:hover { border-color: %5; }"
               "QComboBox:focus { border-color: %6; }"
               "QPlainTextEdit#tokenField { background: %1; border: 1px solid %2; border-radius: 10px;"
               " color: %3; padding: 4px; }"
               "QPlainTextEdit#tokenField:focus { border-color: %7; }")
        .arg(card, border, text, muted, hover, Theme::accent().name(),
             Theme::withAlpha(Theme::accent(), 0.7).name(QColor::HexArgb));
}

// The logo in a rounded square.
class LogoView : public QWidget {
public:
    // A fixed square that lets mouse events pass through to the widget beneath it.
    explicit LogoView(int side)
    {
        setFixedSize(side, side);
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        const QImage& logo = AppInfo::logo();
        // Without a logo image the square stays empty.
        if (logo.isNull())
            return;
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        QPainterPath clip;
        clip.addRoundedRect(QRectF(rect()), 22, 22);
        p.setClipPath(clip);
        // Fits the logo inside the square keeping its aspect ratio, then centres it. For example,
        // a 512×256 logo in the 132 square becomes 132×66 and is drawn from y 33.
        QSizeF size = logo.size();
        size.scale(QSizeF(this->size()), Qt::KeepAspectRatio);
        QRectF target(QPointF(), size);
        target.moveCenter(QRectF(rect()).center());
        p.drawImage(target, logo);
    }
};

} // namespace

// A guarded pointer: if the receiver is destroyed it reads null, and send() then does nothing.
QPointer<MainMenu::Receiver> SettingsWindow::s_commands;

namespace {
// The one window shared by show() and instance(). The QPointer empties itself when the window is
// deleted, so the next show() builds a new one.
QPointer<SettingsWindow>& sharedWindow()
{
    static QPointer<SettingsWindow> window;
    return window;
}
} // namespace

// ---- Texts -----------------------------------------------------------------

QString SettingsWindow::masked(const QString& token)
{
    // Works in graphemes, not UTF-16 units, so a character made of several code units becomes one
    // bullet and is never split at the shown ends.
    const QStringList chars = Graphemes::split(token);
    if (chars.isEmpty())
        return {};
    // Short tokens are hidden entirely: 10 graphemes become 10 bullets.
    if (chars.size() < 25)
        return bullet.repeated(chars.size());
    // Longer tokens show their first 8 and last 6 graphemes around a fixed 18 bullets. A
    // 40-grapheme token therefore reads as 32 characters, and the shown length does not reveal the
    // real one.
    return chars.mid(0, 8).join(QString()) + bullet.repeated(18) + chars.mid(chars.size() - 6).join(QString());
}

QString SettingsWindow::zoomText()
{
    // 80% is shown when no finite zoom is stored.
    int percent = 80;
    // The NaN default makes a missing key fail the isfinite test below.
    const double zoom = Settings::number(SunoTab::zoomKey, std::numeric_limits<double>::quiet_NaN());
    if (std::isfinite(zoom)) {
        const double scaled = std::round(zoom * 100); // halves away from zero
        // Only magnitudes under 1e9 are converted, so the int cast cannot overflow. A stored 1.25
        // gives 125, shown as "125%".
        if (std::abs(scaled) < 1e9)
            percent = int(scaled);
    }
    return QString::number(percent) + QLatin1Char('%');
}

QString SettingsWindow::outputSummaryText()
{
    // The stored sound format and video aspect, joined by a spaced middle dot.
    return Sound::Format::stored().rawValue() + QStringLiteral("  \u00B7  ")
        + StoredAspect::read().rawValue();
}

// ---- The window ------------------------------------------------------------

void SettingsWindow::show(MainMenu::Receiver* commands)
{
    // A null receiver keeps the one remembered from an earlier call.
    if (commands)
        s_commands = commands;
    QPointer<SettingsWindow>& window = sharedWindow();
    if (!window) {
        window = new SettingsWindow;
        // The window lives as long as the application; it goes before the
        // application object (with its cursor override and web profile use).
        QObject::connect(qApp, &QCoreApplication::aboutToQuit, window, [] { delete sharedWindow(); });
    }
    // Only a hidden window is re-placed; an open one stays where it is.
    if (!window->isVisible())
        window->placeOnScreen();
    // Qualified so that it calls the widget's own show, not this static show.
    window->QWidget::show();
    window->refresh();
    window->raise();
    window->activateWindow();
}

SettingsWindow* SettingsWindow::instance() { return sharedWindow(); }

SettingsWindow::SettingsWindow()
    : QWidget(nullptr, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint)
{
    setObjectName(QStringLiteral("settingsWindow"));
    setWindowTitle(L10n::t(Key::settings));
    // Closing only hides the window; it is kept for the next show() and deleted at quit.
    setAttribute(Qt::WA_DeleteOnClose, false);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, Theme::bg());
    setPalette(pal);
    setAutoFillBackground(true);
    setStyleSheet(windowStyle());
    WebProfile::watchServiceCookies();

    auto* content = new QVBoxLayout(this);
    content->setContentsMargins(0, 0, 0, 0);
    content->setSpacing(0);

    m_tabs = new TabBar({ L10n::t(Key::general), L10n::t(Key::about) });
    m_tabs->setFixedHeight(TabBar::fixedHeight);
    QPointer<SettingsWindow> self(this);
    // Guarded by a QPointer so that a selection arriving after the window is gone does nothing.
    m_tabs->onSelect = [self](int index) {
        if (self)
            self->showPane(index);
    };
    content->addWidget(m_tabs);

    m_generalPane = buildGeneral();
    m_aboutPane = buildAbout();
    // The sections scroll under the tab bar when the screen is too short for
    // them (a large interface scale): the tabs always stay in reach.
    auto* sections = new QWidget;
    sections->setObjectName(QStringLiteral("settingsSections"));
    auto* sectionStack = new QVBoxLayout(sections);
    sectionStack->setContentsMargins(0, 0, 0, 0);
    sectionStack->setSpacing(0);
    sectionStack->addWidget(m_generalPane, 1);
    sectionStack->addWidget(m_aboutPane, 1);
    m_scroll = new QScrollArea;
    m_scroll->setObjectName(QStringLiteral("settingsScroll"));
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setFocusPolicy(Qt::NoFocus); // not a control: Tab goes through it to the controls it holds
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The sections follow the viewport's width, and only vertical scrolling remains.
    m_scroll->setWidgetResizable(true);
    m_scroll->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }") + Theme::scrollBarSheet());
    SlimScrollBar::fit(m_scroll);
    m_scroll->setWidget(sections);
    // Neither the viewport nor the sections fill a background, so the window's themed colour shows
    // through.
    m_scroll->viewport()->setAutoFillBackground(false);
    sections->setAutoFillBackground(false);
    content->addWidget(m_scroll, 1);
    showPane(0);

    // The window is as large as its General section needs, never smaller
    // than its design size, unless the screen is smaller (placeOnScreen()).
    content->activate();
    // The height is the larger of the design height and the tab bar plus the General pane; the
    // About pane is not measured.
    m_wantedHeight = std::max(windowHeight, TabBar::fixedHeight + m_generalPane->sizeHint().height());
    setFixedSize(windowWidth, m_wantedHeight);

    // The overlay covers the whole window and sits above its contents. placeOnScreen() resizes it
    // with the window.
    m_cursor = new CursorOverlay(this);
    m_cursor->setGeometry(rect());
    m_cursor->raise();

    // Escape closes the window, as it closes a dialog (an open pop-up list
    // takes its own Escape first).
    auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    escape->setContext(Qt::WindowShortcut);
    connect(escape, &QShortcut::activated, this, &QWidget::close);

    // Token and destination changes redraw everything; output changes redraw only the summary.
    connect(&Session::shared(), &Session::tokenChanged, this, &SettingsWindow::refresh);
    connect(&Session::shared(), &Session::destinationChanged, this, &SettingsWindow::refresh);
    connect(&Session::shared(), &Session::outputSettingsChanged, this, &SettingsWindow::refreshOutputSummary);

    placeOnScreen();
    refresh();
}

void SettingsWindow::placeOnScreen()
{
    // Centred in the screen's free area, cut to it where it is smaller: the
    // sections then scroll. The size stays fixed for the user.
    setMinimumSize(minimumSizeHint().boundedTo(QSize(windowWidth, m_wantedHeight)));
    setMaximumSize(windowWidth, m_wantedHeight);
    WindowPlacement::place(this, QRect(), QSize(windowWidth, m_wantedHeight));
    setFixedSize(size());
    m_cursor->setGeometry(rect());
}

QWidget* SettingsWindow::buildGeneral()
{
    auto* pane = new QWidget;
    pane->setObjectName(QStringLiteral("generalPane"));
    auto* stack = new QVBoxLayout(pane);
    stack->setContentsMargins(20, 6, 20, 18);
    stack->setSpacing(10);
    // 22 between sections.
    const auto gap = [stack] { stack->addSpacing(22 - stack->spacing()); };
    addLanguageSection(stack);
    gap();
    addTokenSection(stack);
    gap();
    addFolderSection(stack);
    gap();
    addOutputSection(stack);
    gap();
    addZoomSection(stack);
    stack->addStretch(1);
    return pane;
}

// The interface language and the relaunch that applies it.
void SettingsWindow::addLanguageSection(QVBoxLayout* stack)
{
    stack->addWidget(header(L10n::t(Key::language)));
    auto* languageRow = row(8);
    m_languagePicker = new QComboBox;
    m_languagePicker->setObjectName(QStringLiteral("languagePicker"));
    m_languagePicker->setCursor(Qt::PointingHandCursor);
    PopUpButton::wheelOnlyWithFocus(m_languagePicker);
    m_languagePicker->view()->setStyleSheet(Theme::popUpListSheet());
    const QList<L10n::Language>& languages = L10n::languages();
    // Falls back to the first language when none matches the current code. A match is taken only
    // while current is still 0.
    int current = 0;
    for (int i = 0; i < languages.size(); ++i) {
        m_languagePicker->addItem(languages[i].name);
        if (languages[i].code == L10n::code() && current == 0)
            current = i;
    }
    m_languagePicker->setCurrentIndex(current);
    // activated fires only on the user's choice, not on the setCurrentIndex above, so building the
    // list stores nothing.
    connect(m_languagePicker, &QComboBox::activated, this, &SettingsWindow::languageChanged);
    languageRow->addWidget(m_languagePicker);
    QPushButton* relaunch = button(L10n::t(Key::relaunch), "relaunch");
    connect(relaunch, &QPushButton::clicked, this, &SettingsWindow::relaunchApp);
    languageRow->addWidget(relaunch);
    languageRow->addStretch(1);
    stack->addLayout(languageRow);
    stack->addWidget(note(L10n::t(Key::languageNote)));
}

// The session token: status, the masked token, Reveal, Copy and Sign Out.
void SettingsWindow::addTokenSection(QVBoxLayout* stack)
{
    stack->addWidget(header(QStringLiteral("SUNO SESSION TOKEN")));
    m_status = Labels::themed({}, 12);
    m_status->setObjectName(QStringLiteral("tokenStatus"));
    m_status->setWordWrap(true);
    stack->addWidget(m_status);
    m_tokenField = new QPlainTextEdit;
    m_tokenField->setObjectName(QStringLiteral("tokenField"));
    // Read-only but selectable. A token has no spaces, so it wraps anywhere inside a fixed
    // 72-pixel box with no horizontal scroll.
    m_tokenField->setReadOnly(true);
    m_tokenField->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    m_tokenField->setFont(Theme::mono(11));
    m_tokenField->setWordWrapMode(QTextOption::WrapAnywhere);
    m_tokenField->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_tokenField->setFixedHeight(72);
    m_tokenField->document()->setDocumentMargin(6);
    stack->addWidget(m_tokenField);
    auto* tokenButtons = row(8);
    // refresh() switches this text between Reveal and Hide.
    m_revealButton = button(QStringLiteral("Reveal"), "reveal");
    m_copyButton = button(L10n::t(Key::copy), "copyToken");
    m_signOutButton = button(L10n::t(Key::signOut), "signOut");
    connect(m_revealButton, &QPushButton::clicked, this, &SettingsWindow::toggleReveal);
    connect(m_copyButton, &QPushButton::clicked, this, &SettingsWindow::copyToken);
    connect(m_signOutButton, &QPushButton::clicked, this, &SettingsWindow::signOut);
    tokenButtons->addWidget(m_revealButton);
    tokenButtons->addWidget(m_copyButton);
    tokenButtons->addWidget(m_signOutButton);
    tokenButtons->addStretch(1);
    stack->addLayout(tokenButtons);
    stack->addWidget(note(L10n::t(Key::tokenWarning)));
}

// The save folder.
void SettingsWindow::addFolderSection(QVBoxLayout* stack)
{
    stack->addWidget(header(QStringLiteral("SAVE LOCATION")));
    auto* folderRow = row(10);
    m_destLabel = Labels::themed({}, 11);
    m_destLabel->setObjectName(QStringLiteral("destLabel"));
    m_destLabel->setFont(Theme::mono(11));
    m_destLabel->setMinimumWidth(40);
    // With the Ignored policy a long path cannot widen the row; refresh() elides it to fit
    // instead.
    m_destLabel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    folderRow->addWidget(m_destLabel, 1);
    QPushButton* choose = button(L10n::t(Key::choose), "chooseFolder");
    connect(choose, &QPushButton::clicked, this, &SettingsWindow::chooseFolder);
    folderRow->addWidget(choose);
    stack->addLayout(folderRow);
}

// What comes out: the output sheet's choices and the button that opens it.
void SettingsWindow::addOutputSection(QVBoxLayout* stack)
{
    stack->addWidget(header(L10n::t(Key::outSection)));
    auto* outputRow = row(10);
    QLabel* summary = Labels::themed({}, 11);
    summary->setObjectName(QStringLiteral("outputSummary"));
    m_outputSummary = summary;
    outputRow->addWidget(summary);
    QPushButton* change = button(L10n::t(Key::change), "changeOutput");
    connect(change, &QPushButton::clicked, this, &SettingsWindow::openOutputSettings);
    outputRow->addWidget(change);
    outputRow->addStretch(1);
    stack->addLayout(outputRow);
}

// The service pane's zoom.
void SettingsWindow::addZoomSection(QVBoxLayout* stack)
{
    stack->addWidget(header(QStringLiteral("SUNO PAGE ZOOM")));
    auto* zoomRow = row(8);
    QPushButton* minus = button(QStringLiteral("\u2212"), "zoomDown");
    m_zoomLabel = Labels::themed({}, 12, QFont::Normal, Theme::textPrimary());
    m_zoomLabel->setObjectName(QStringLiteral("zoomLabel"));
    QFont digits = Theme::font(12);
    m_zoomLabel->setFont(digits);
    // The minimum width fits "000%", so the label does not change width between 80% and 125%.
    m_zoomLabel->setMinimumWidth(QFontMetrics(digits).horizontalAdvance(QStringLiteral("000%")));
    m_zoomLabel->setAlignment(Qt::AlignCenter);
    QPushButton* plus = button(QStringLiteral("+"), "zoomUp");
    QPushButton* reset = button(L10n::t(Key::reset), "zoomReset");
    connect(minus, &QPushButton::clicked, this, &SettingsWindow::zoomDown);
    connect(plus, &QPushButton::clicked, this, &SettingsWindow::zoomUp);
    connect(reset, &QPushButton::clicked, this, &SettingsWindow::zoomReset);
    zoomRow->addWidget(minus);
    zoomRow->addWidget(m_zoomLabel);
    zoomRow->addWidget(plus);
    zoomRow->addWidget(reset);
    zoomRow->addStretch(1);
    stack->addLayout(zoomRow);
    stack->addWidget(note(L10n::t(Key::zoomNote)));
}

QWidget* SettingsWindow::buildAbout()
{
    auto* pane = new QWidget;
    pane->setObjectName(QStringLiteral("aboutPane"));
    // One centred column, 460 wide, 24 below the pane's top.
    auto* stack = new QVBoxLayout(pane);
    // Side margins that leave a 460-wide column; a 620-wide window would get 80 on each side.
    const int side = (windowWidth - 460) / 2;
    stack->setContentsMargins(side, 24, side, 18);
    stack->setSpacing(10);

    stack->addWidget(new LogoView(132), 0, Qt::AlignHCenter);
    // The net gap is 14, because the layout's 10 of spacing is also applied.
    stack->addSpacing(14 - stack->spacing());
    QLabel* name = Labels::themed(QStringLiteral("Veloran"), 22, QFont::DemiBold, Theme::textPrimary());
    stack->addWidget(name, 0, Qt::AlignHCenter);
    stack->addSpacing(18 - stack->spacing());
    QLabel* blurb = Labels::themed(L10n::t(Key::aboutBlurb), 12, QFont::Normal, Theme::textSecond());
    blurb->setWordWrap(true);
    blurb->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    stack->addWidget(blurb);
    stack->addSpacing(18 - stack->spacing());

    // Shows the site's host; the tooltip and the click use its origin with a trailing slash.
    auto* site = new ChipButton(Endpoints::siteHost(), Theme::accent());
    site->setObjectName(QStringLiteral("siteChip"));
    site->setToolTip(Endpoints::siteOrigin() + QLatin1Char('/'));
    connect(site, &ChipButton::clicked, this, &SettingsWindow::openSiteLink);
    stack->addWidget(site, 0, Qt::AlignHCenter);

    m_partnerChips = new FlowStack;
    m_partnerChips->setObjectName(QStringLiteral("partnerChips"));
    m_partnerChips->centresRows = true;
    // Each chip calls openPartner() with its index in the partner list.
    m_partnerChips->setViews(PartnerBar::linkChips(this, [this](int i) { openPartner(i); }));
    stack->addWidget(m_partnerChips);
    stack->addSpacing(18 - stack->spacing());

    QLabel* legal = Labels::themed(L10n::t(Key::aboutLegal), 11, QFont::Normal, Theme::textMuted());
    legal->setObjectName(QStringLiteral("aboutLegal"));
    legal->setWordWrap(true);
    legal->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    // An empty legal text is hidden, so it leaves no blank row.
    legal->setVisible(!legal->text().isEmpty());
    stack->addWidget(legal);
    stack->addStretch(1);
    return pane;
}

void SettingsWindow::showPane(int index)
{
    // Shows the chosen pane and hides the other, then scrolls back to the top so the new pane
    // starts at its beginning.
    m_generalPane->setVisible(index == 0);
    m_aboutPane->setVisible(index == 1);
    m_scroll->verticalScrollBar()->setValue(0);
}

void SettingsWindow::refreshOutputSummary()
{
    // Also reached from signals, which may arrive before the summary label is built.
    if (m_outputSummary)
        m_outputSummary->setText(outputSummaryText());
}

void SettingsWindow::refresh()
{
    // 1. What comes out (the MP3 rate is not part of it).
    refreshOutputSummary();

    // 2.–5. The session.
    const QString token = Session::shared().token();
    const bool present = !token.isEmpty();
    m_status->setText(L10n::t(present ? Key::tokenCaptured : Key::tokenNone));
    Labels::setColour(m_status, present ? Theme::ok() : Theme::textSecond());
    // No token gives an empty field; otherwise the field shows the full token when revealed and
    // the masked one when not.
    m_tokenField->setPlainText(!present ? QString() : m_revealed ? token : masked(token));
    m_revealButton->setText(m_revealed ? QStringLiteral("Hide") : QStringLiteral("Reveal"));
    m_revealButton->setEnabled(present);
    m_copyButton->setEnabled(present);
    // Clearing the flag means the next captured token starts masked.
    if (!present)
        m_revealed = false;

    // 6. The save folder.
    const QString path = QDir::toNativeSeparators(Session::shared().destination().toLocalFile());
    m_destLabel->setToolTip(path);
    m_destLabel->setText(path);
    // A path reads left to right in every language.
    m_destLabel->setText(L10n::ltr(
        QFontMetrics(m_destLabel->font()).elidedText(path, Qt::ElideMiddle, std::max(40, m_destLabel->width()))));

    // 7. The service pane's zoom.
    m_zoomLabel->setText(zoomText());
}

// Each showing rereads the stored values.
void SettingsWindow::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    refresh();
}

void SettingsWindow::closeEvent(QCloseEvent* event)
{
    // The token is masked again whenever the window closes.
    m_revealed = false;
    // The field is masked before the window hides, so reopening never shows the token at first.
    refresh();
    QWidget::closeEvent(event);
}

void SettingsWindow::send(MainMenu::Command command)
{
    // Without a receiver the command is dropped.
    if (s_commands)
        s_commands->perform(command, nullptr);
}

// ---- Actions ---------------------------------------------------------------

void SettingsWindow::toggleReveal()
{
    m_revealed = !m_revealed;
    refresh();
}

void SettingsWindow::copyToken()
{
    const QString token = Session::shared().token();
    if (token.isEmpty())
        return;
    // The clipboard is cleared first, then given the token as text.
    QGuiApplication::clipboard()->clear();
    QGuiApplication::clipboard()->setText(token);
    // The button reads Copied for copiedMs and then returns to Copy. The guard skips the reset if
    // the window is gone by then.
    m_copyButton->setText(L10n::t(Key::copied));
    QPointer<SettingsWindow> self(this);
    QTimer::singleShot(copiedMs, this, [self] {
        if (self)
            self->m_copyButton->setText(L10n::t(Key::copy));
    });
}

void SettingsWindow::signOut()
{
    // Button 0 is Sign Out; any other choice, or closing the alert, cancels.
    const int choice = Alerts::run({ L10n::t(Key::signOutAsk),
                                     QStringLiteral("This clears the captured token and Suno's cookies, so the "
                                                    "left-hand pane returns to the sign-in page. Downloaded files "
                                                    "are not touched."),
                                     { QStringLiteral("Sign Out"), L10n::t(Key::cancel) },
                                     Alert::Style::warning });
    if (choice != 0)
        return;
    // Clearing the token emits tokenChanged, which is connected to refresh().
    Session::shared().setToken(QString());
    m_revealed = false;

    // m_signingOut counts cookie clears still in progress; each callback takes one off.
    ++m_signingOut;
    WebProfile::clearServiceData(this, [this] {
        --m_signingOut;
        // The service pane shows its sign-in page again.
        send(MainMenu::Command::reloadSuno);
    });
    refresh();
}

void SettingsWindow::chooseFolder()
{
    // No title, a named panel and an accept button reading "Use Folder".
    SaveFolder::choose(this, QString(), QStringLiteral("settingsChooseFolder"), QStringLiteral("Use Folder"));
}

void SettingsWindow::zoomDown()
{
    // The receiver changes and stores the zoom; refresh() then reads the stored value back into
    // the label. With no receiver the label stays the same.
    send(MainMenu::Command::zoomOut);
    refresh();
}

void SettingsWindow::zoomUp()
{
    send(MainMenu::Command::zoomIn);
    refresh();
}

void SettingsWindow::zoomReset()
{
    send(MainMenu::Command::zoomReset);
    refresh();
}

void SettingsWindow::languageChanged(int index)
{
    // Takes effect at the next start, as the note says.
    if (const auto language = safeAt(L10n::languages(), index))
        L10n::setCode(language->code);
}

void SettingsWindow::relaunchApp()
{
    // Only where there is an application to quit and start again.
    if (!s_commands)
        return;
    // The flag is set before quitting, so the quit path can start the application again.
    AppDelegate::relaunchAfterQuit = true;
    send(MainMenu::Command::quit);
}

void SettingsWindow::openOutputSettings()
{
    // Only one output sheet exists at a time: the previous one is deleted later, once its events
    // are done.
    if (m_outputBox)
        m_outputBox->deleteLater();
    m_outputBox = new WelcomeSheet(false, this);
    // The summary follows each choice the moment the sheet stores it.
    connect(m_outputBox, &WelcomeSheet::choiceStored, this, &SettingsWindow::refreshOutputSummary);
    m_outputBox->show();
    m_outputBox->raise();
    m_outputBox->activateWindow();
}

void SettingsWindow::openSiteLink() { DesktopHook::open(QUrl(Endpoints::siteOrigin() + QLatin1Char('/'))); }

void SettingsWindow::openPartner(int index)
{
    const auto partner = safeAt(PartnerBar::partners(), index);
    if (!partner)
        return;
    // Parsed strictly. Invalid, relative or host-less addresses are not opened.
    const QUrl url(partner->url, QUrl::StrictMode);
    if (!url.isValid() || url.isRelative() || url.host().isEmpty())
        return;
    DesktopHook::open(url);
}

