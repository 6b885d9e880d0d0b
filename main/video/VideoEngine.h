#pragma once
// The video renderer's shared vocabulary. For now this holds the three video
// shapes every part of the application names (the first-run sheet, the
// settings summary, the visualizer style); the renderer itself joins it here.
#include <QSizeF>
#include <QString>

#include <array>
#include <optional>

class VideoEngine {
public:
    // The look of a rendered video.
    struct Look {
        // The three frame shapes, in the order of every shape picker.
        class Aspect {
        public:
            enum Value { portrait, square, landscape };
            constexpr Aspect(Value v) : m_value(v) {}
            constexpr operator Value() const { return m_value; }

            // "9:16", "1:1", "16:9".
            QString rawValue() const;
            // The frame in pixels: 1080 × 1920, 1080 × 1080, 1920 × 1080.
            QSizeF size() const;

            static const std::array<Aspect, 3>& allCases();
            // Exactly one of the three raw values, else none.
            static std::optional<Aspect> fromRawValue(const QString& text);

        private:
            Value m_value;
        };
    };
};
