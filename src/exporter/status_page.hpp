// The exporter's HTML status page: where the metrics are and the latest
// frame's main channels.
#pragma once

#include <string>
#include <string_view>

#include "telemetry/frame.hpp"

namespace torvi::exporter {

// Escapes &, <, >, " and ' for HTML text and attribute values.
std::string HtmlEscape(std::string_view text);

// The whole page for the metrics path, the latest frame (none before the
// first frame) and the local store the rows go to (none when empty). Pure;
// every inserted text is escaped.
std::string RenderStatusPage(std::string_view metricsPath, const telemetry::Frame* frame,
                             std::string_view store = {});

}  // namespace torvi::exporter
