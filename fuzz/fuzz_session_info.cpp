// Any text as session information, and as a driver's name.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "irsdk/session_info.hpp"
#include "irsdk/session_patterns.hpp"
#include "telemetry/frame_json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  torvi::irsdk::SessionMetadata m = torvi::irsdk::ParseSessionInfo(text);
  (void)m.CarSummary();
  (void)m.DriverLastName();
  (void)torvi::telemetry::ExtractLastName(text);
  torvi::telemetry::Frame f;
  m.PopulateFrame(&f);
  std::string json;
  (void)torvi::telemetry::AppendFrameJSON(f, json);
  // The hand matcher of the Windows build must agree with RE2.
  for (int k = 0; k <= static_cast<int>(torvi::irsdk::SessionKey::kSubSessionID); ++k) {
    auto key = static_cast<torvi::irsdk::SessionKey>(k);
    if (torvi::irsdk::FindSessionValue(text, key) !=
        torvi::irsdk::FindSessionValuePlain(text, key)) {
      std::abort();
    }
  }
  return 0;
}
