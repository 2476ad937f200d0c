// ibt-dump: prints every frame of a telemetry file, unpaced, as one JSON
// object per line.
#include <cstdint>
#include <cstdio>
#include <string>

#include "base/terminal_text.hpp"
#include "irsdk/replay_reader.hpp"
#include "telemetry/frame_json.hpp"

namespace {

// Messages carry the file's name: made safe for the terminal.
std::string Shown(const std::string& message) { return torvi::TerminalSafe(message); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || std::string(argv[1]) == "-h" || std::string(argv[1]) == "--help") {
    std::fprintf(stderr,
                 "Usage: ibt-dump FILE.ibt\nPrints every frame as one JSON object per line.\n");
    return argc == 2 ? 0 : 2;
  }
  torvi::irsdk::ReplayReader reader(argv[1], /*loop=*/false, torvi::irsdk::ReplayReader::kUnpaced);
  auto ctx = torvi::Context::Background();
  if (auto s = reader.Connect(ctx); !s) {
    std::fprintf(stderr, "ibt-dump: %s\n", Shown(s.error().Message()).c_str());
    return 1;
  }
  std::string line;
  int status = 0;
  int64_t nulls = 0;
  while (true) {
    auto frame = reader.ReadFrame(ctx);
    if (!frame) {
      if (!frame.error().Is(torvi::ErrorKind::kEndOfStream)) {
        std::fprintf(stderr, "ibt-dump: %s\n", Shown(frame.error().Message()).c_str());
        status = 1;
      }
      break;
    }
    nulls += torvi::telemetry::NonFiniteValues(**frame);
    line.clear();
    if (auto s = torvi::telemetry::AppendFrameJSON(**frame, line); !s) {
      std::fprintf(stderr, "ibt-dump: frame %d: %s\n", (*frame)->SessionTick,
                   Shown(s.error().Message()).c_str());
      status = 1;
      continue;
    }
    line.push_back('\n');
    if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size()) return 1;
  }
  (void)reader.Close();
  if (nulls > 0) {
    // JSON has no NaN or infinity: the frames are all there, those values
    // are null.
    std::fprintf(stderr, "ibt-dump: %lld NaN or infinite values written as null\n",
                 static_cast<long long>(nulls));
  }
  return std::fflush(stdout) == 0 ? status : 1;
}
