/*
 * Maps the views' named colours, playback modes and transition kinds to the colours, German titles
 * and symbol names they are drawn with. The palette-bound colours are read from the palette passed
 * in; the fixed hues are literal RGB values.
 */
#include "ui/shell/PlayerVocabulary.h"

#include "ui/shell/ViewSupport.h"

namespace velvora {

QColor namedColour(NamedColour colour, const QPalette& palette)
{
    switch (colour) {
    case NamedColour::primary:
        return palette.color(QPalette::WindowText);
    case NamedColour::secondary:
        return secondaryColour(palette);
    case NamedColour::accent:
        return palette.color(QPalette::Highlight);
    case NamedColour::indigo:
        return {88, 86, 214};
    case NamedColour::teal:
        return {48, 176, 199};
    case NamedColour::orange:
        return {255, 149, 0};
    case NamedColour::pink:
        return {255, 45, 85};
    case NamedColour::green:
        return {52, 199, 89};
    }
    // Reached only for a value outside the enum's named cases, which then draws like primary.
    return palette.color(QPalette::WindowText);
}

const QList<ModeLabel>& modeLabels()
{
    // Built once, on the first call; every caller holds a reference to this one list.
    static const QList<ModeLabel> labels{
        {PlaybackMode::once, QStringLiteral("Einmal"), QStringLiteral("1.circle")},
        {PlaybackMode::repeatAll, QStringLiteral("Wiederholen"), QStringLiteral("repeat")},
        {PlaybackMode::dj, QStringLiteral("DJ-Modus"), QStringLiteral("slider.horizontal.3")},
        {PlaybackMode::danceSchool, QStringLiteral("Tanzschule"), QStringLiteral("figure.dance")},
    };
    return labels;
}

KindStyle kindStyle(TransitionKind kind)
{
    switch (kind) {
    case TransitionKind::ambient:
        return {QStringLiteral("wind"), NamedColour::indigo, QStringLiteral("Ambient-Brücke")};
    case TransitionKind::volume:
        return {QStringLiteral("slider.horizontal.3"), NamedColour::teal,
            QStringLiteral("Volume-Crossfade")};
    case TransitionKind::overlap:
        return {QStringLiteral("timer"), NamedColour::orange,
            QStringLiteral("5-s-Overlap (Apple-Grenze)")};
    case TransitionKind::sequential:
        break;
    }
    // Sequential and any value outside the named cases share this style.
    return {
        QStringLiteral("forward.end.fill"), NamedColour::secondary, QStringLiteral("Nacheinander")};
}

} // namespace velvora
