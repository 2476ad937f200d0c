// Any bytes as a JetStream message's payload, as the ingest command reads
// it: the reader fails cleanly or gives frames that, written again and read
// again, come back as the same text (nothing half-read, nothing invented),
// once bytes that are no UTF-8 have become U+FFFD.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "telemetry/frame_json.hpp"
#include "telemetry/frame_json_read.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace torvi::telemetry;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<FramePtr> frames;
  if (!AppendFramesFromJSON(text, frames)) {
    if (!frames.empty()) std::abort();
    return 0;
  }
  std::string once;
  // A value the writer cannot write (a float read as infinity is refused
  // by the reader) would fail here.
  if (!AppendFramesJSON(frames, once)) std::abort();
  std::vector<FramePtr> again;
  if (!AppendFramesFromJSON(once, again) || again.size() != frames.size()) std::abort();
  std::string twice;
  if (!AppendFramesJSON(again, twice)) std::abort();
  // Bytes that are no UTF-8 are written as "\ufffd" and read back as the
  // character itself, which is then written as it is: the text settles
  // after that one change.
  std::vector<FramePtr> third;
  std::string thrice;
  if (!AppendFramesFromJSON(twice, third) || !AppendFramesJSON(third, thrice) || thrice != twice) {
    std::abort();
  }
  // Only such bytes (written as that escape) may change the text once.
  if (twice != once && once.find("\\ufffd") == std::string::npos) std::abort();
  return 0;
}
