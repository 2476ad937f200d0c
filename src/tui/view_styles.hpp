// The dashboard's fixed styles, built once at start-up and shared read-only.
#pragma once

#include "tui/style.hpp"

namespace torvi::tui {

// Shared by the panel and log borders and the empty cells of every bar.
inline constexpr const char* borderColor = "#374151";

// Inline const variables have a single instance across translation units, so every file renders
// with the same Style objects.
inline const Style titleStyle =
    Style().Bold().Foreground("#ffffff").Background("#00455f").Padding(0, 1);
inline const Style headerBoxStyle = Style().Border(BorderKind::kRounded, "#00455f").Padding(0, 1);
inline const Style infoBoxStyle =
    Style().Border(BorderKind::kNormal, "#00455f").Background("#0f172a").Padding(0, 1);
inline const Style panelStyle =
    Style().Border(BorderKind::kRounded, borderColor).Background("#1e293b").Padding(0, 1);
inline const Style logBoxStyle =
    Style().Border(BorderKind::kRounded, borderColor).Background("#0f172a").Padding(0, 1);
inline const Style labelStyle = Style().Bold().Foreground("#00f2fe");
inline const Style valueStyle = Style().Bold().Foreground("#ffffff");
// The fill styles also colour the delta bar: throttle for time gained, brake for time lost.
inline const Style throttleFillStyle = Style().Foreground("#22c55e");
inline const Style brakeFillStyle = Style().Foreground("#ef4444");
inline const Style emptyBarStyle = Style().Foreground(borderColor);

}  // namespace torvi::tui
