#pragma once
// A pane that turns compact when it is shorter than its full layout needs
// (fullHeight(), isCompact(), compactSlack): compact one point below that
// height, full at it, and full again only compactSlack points above it, so a
// size near the threshold never flips the layout back and forth.
#include <QTest>

#include <optional>

template <typename Pane>
void checkCompactThreshold()
{
    Pane pane;
    pane.resize(380, 900);
    pane.show();
    QVERIFY(QTest::qWaitForWindowExposed(&pane));
    // Whether the pane is compact at `height`, once its new size has
    // landed; nothing when it never does.
    const auto compactAt = [&pane](int height) -> std::optional<bool> {
        pane.resize(380, height);
        if (!QTest::qWaitFor([&pane, height] { return pane.height() == height; }, 30000))
            return std::nullopt;
        return pane.isCompact();
    };
    const int full = pane.fullHeight();
    QVERIFY(!pane.isCompact());
    QVERIFY(compactAt(full) == false);
    QVERIFY(compactAt(full - 1) == true);
    QCOMPARE(pane.fullHeight(), full); // measured alike in either layout
    QVERIFY(compactAt(full + Pane::compactSlack - 1) == true);
    QVERIFY(compactAt(full + Pane::compactSlack) == false);
}
