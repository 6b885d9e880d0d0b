#pragma once
// The application's one Settings window: a fixed-size window with a tab bar
// over two sections, which scroll when the screen is shorter than they are. General shows and manages the captured service session
// (status, masked token, Reveal, Copy, Sign out), the save folder, the output
// defaults of the output sheet, the zoom of the service pane and the
// interface language; About shows the logo, the product name, a short
// description, the product site and the partner links.
//
// The window owns none of the values it shows: it reads each from its owner
// on every refresh (showing, token and save-folder notices, the reveal
// toggle, the zoom buttons, sign-out and closing). Zoom, reload and quit go
// to the command receiver (the application delegate) as the menu's commands.
#include "app/MainMenu.h"
#include "app/WelcomeSheet.h"

#include <QLabel>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>

class CursorOverlay;
class FlowStack;
class QComboBox;
class QPlainTextEdit;
class QPushButton;
class QScrollArea;
class QVBoxLayout;
class TabBar;

class SettingsWindow : public QWidget {
    Q_OBJECT
public:
    // Creates the one window on first use, then shows it, refreshed, in front.
    // `commands`, when given, becomes the receiver of its zoom, reload and
    // quit commands.
    static void show(MainMenu::Receiver* commands = nullptr);
    // The one window, or nullptr before the first show().
    static SettingsWindow* instance();

    static constexpr int windowWidth = 560;
    static constexpr int windowHeight = 500;

    // The masked form of a token, by user-perceived characters: empty stays
    // empty; under 25 characters one bullet each; otherwise the first 8,
    // 18 bullets and the last 6.
    static QString masked(const QString& token);
    // The zoom label's text for the "sunoZoom" setting: the stored number
    // × 100, rounded, and "%"; 80% when nothing usable is stored.
    static QString zoomText();
    // The output summary: format and video shape of the output sheet.
    static QString outputSummaryText();

    // Fills every shown value from its owner.
    void refresh();
    // Reads the stored output defaults into the summary again.
    void refreshOutputSummary();
    // 0 shows General, 1 About.
    void showPane(int index);

    // Parts, for tests.
    TabBar* tabs() const { return m_tabs; }
    QWidget* generalPane() const { return m_generalPane; }
    QWidget* aboutPane() const { return m_aboutPane; }
    // What holds both sections: it scrolls when the screen is shorter than they are.
    QScrollArea* sectionsScroll() const { return m_scroll; }
    QLabel* status() const { return m_status; }
    QPlainTextEdit* tokenField() const { return m_tokenField; }
    QPushButton* revealButton() const { return m_revealButton; }
    QPushButton* copyButton() const { return m_copyButton; }
    QPushButton* signOutButton() const { return m_signOutButton; }
    QLabel* destLabel() const { return m_destLabel; }
    QComboBox* languagePicker() const { return m_languagePicker; }
    QLabel* zoomLabel() const { return m_zoomLabel; }
    QLabel* outputSummary() const { return m_outputSummary; }
    WelcomeSheet* outputBox() const { return m_outputBox; }
    FlowStack* partnerChips() const { return m_partnerChips; }
    bool isRevealed() const { return m_revealed; }
    // True while a sign-out is still clearing the service's site data.
    bool isSigningOut() const { return m_signingOut > 0; }

    // How long the copy button reads "Copied".
    static constexpr int copiedMs = 1400;

public Q_SLOTS:
    void toggleReveal();
    void copyToken();
    void signOut();
    void chooseFolder();
    void zoomDown();
    void zoomUp();
    void zoomReset();
    void languageChanged(int index);
    void relaunchApp();
    void openOutputSettings();
    void openSiteLink();
    void openPartner(int index);

protected:
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    SettingsWindow();
    QWidget* buildGeneral();
    void addLanguageSection(QVBoxLayout* stack);
    void addTokenSection(QVBoxLayout* stack);
    void addFolderSection(QVBoxLayout* stack);
    void addOutputSection(QVBoxLayout* stack);
    void addZoomSection(QVBoxLayout* stack);
    QWidget* buildAbout();
    void send(MainMenu::Command command);
    // Sizes and places the window inside the available area of its screen.
    void placeOnScreen();

    QLabel* m_status = nullptr;
    QPlainTextEdit* m_tokenField = nullptr;
    QPushButton* m_revealButton = nullptr;
    QPushButton* m_copyButton = nullptr;
    QPushButton* m_signOutButton = nullptr;
    QLabel* m_destLabel = nullptr;
    QComboBox* m_languagePicker = nullptr;
    CursorOverlay* m_cursor = nullptr;
    QLabel* m_zoomLabel = nullptr;
    bool m_revealed = false;
    TabBar* m_tabs = nullptr;
    QWidget* m_generalPane = nullptr;
    QWidget* m_aboutPane = nullptr;
    QScrollArea* m_scroll = nullptr;
    int m_wantedHeight = windowHeight;
    QPointer<QLabel> m_outputSummary;
    QPointer<WelcomeSheet> m_outputBox;
    FlowStack* m_partnerChips = nullptr;
    int m_signingOut = 0;

    static QPointer<MainMenu::Receiver> s_commands;
};
