// Any bytes as a telemetry file: connect, replay a few records (looping, so
// short files wrap), encode each frame; the same stamped with the
// recording's own time, as an import reads it. Nothing may crash, hang or allocate
// by the size an absurd header field claims.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "irsdk/replay_reader.hpp"
#include "telemetry/frame_json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const int fd = memfd_create("ibt", 0);
  if (fd < 0) return 0;
  if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) return 0;
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  using Stamp = torvi::irsdk::ReplayReader::Stamp;
  for (Stamp stamp : {Stamp::kWallClock, Stamp::kRecording}) {
    torvi::irsdk::ReplayReader reader(path, /*loop=*/true, torvi::irsdk::ReplayReader::kUnpaced,
                                      stamp);
    auto ctx = torvi::Context::Background();
    if (!reader.Connect(ctx)) return 0;
    (void)reader.Summary();
    std::string json;
    for (int i = 0; i < 8; ++i) {
      auto frame = reader.ReadFrame(ctx);
      if (!frame) continue;
      json.clear();
      (void)torvi::telemetry::AppendFrameJSON(**frame, json);
    }
    (void)reader.Close();
  }
  return 0;
}
