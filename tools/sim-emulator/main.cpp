// sim-emulator: plays a telemetry file into shared memory the way the
// simulator lays it out, so the live reader can be tried without it.
//
//   sim-emulator [-speed X] [-loop] [-ticks N] [-rename-track-after N NAME] FILE.ibt
//
// Header with Status 1, descriptors, the session text, three rotating record
// buffers each stamped with its tick, the data-valid event signalled per
// tick; SessionInfoUpdate raised when the session text changes; Status
// cleared on exit (Ctrl+C, the end of a non-looping file, or -ticks).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "base/terminal_text.hpp"
#include "irsdk/layout.hpp"
#include "sim_region.hpp"

namespace {

using namespace torvi::irsdk;
namespace off = header_offset;

volatile std::sig_atomic_t gStop = 0;
extern "C" void OnStop(int) { gStop = 1; }

constexpr int32_t kBuffers = 3;
constexpr size_t kInfoSpare = 4096;  // room for a changed session text

int Usage() {
  std::fprintf(stderr,
               "Usage: sim-emulator [-speed X] [-loop] [-ticks N] [-rename-track-after N NAME] "
               "FILE.ibt\n");
  return 2;
}

void StoreTick(uint8_t* p, int32_t v) {
  __atomic_store(reinterpret_cast<int32_t*>(p), &v, __ATOMIC_RELEASE);
}

std::string RenameTrack(std::string text, const std::string& name) {
  const std::string key = "TrackDisplayName:";
  size_t at = text.find(key);
  if (at == std::string::npos) return text + "\nWeekendInfo:\n TrackDisplayName: " + name + "\n";
  size_t end = text.find('\n', at);
  return text.substr(0, at + key.size()) + " " + name +
         (end == std::string::npos ? "" : text.substr(end));
}

}  // namespace

int main(int argc, char** argv) {
  double speed = 1;
  bool loop = false;
  long long maxTicks = -1;
  long long renameAfter = -1;
  std::string renameTo;
  std::string path;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-speed" && i + 1 < argc) {
      speed = std::atof(argv[++i]);
    } else if (a == "-loop") {
      loop = true;
    } else if (a == "-ticks" && i + 1 < argc) {
      maxTicks = std::atoll(argv[++i]);
    } else if (a == "-rename-track-after" && i + 2 < argc) {
      renameAfter = std::atoll(argv[++i]);
      renameTo = argv[++i];
    } else if (!a.empty() && a[0] != '-' && path.empty()) {
      path = a;
    } else {
      return Usage();
    }
  }
  if (path.empty() || !(speed > 0)) return Usage();

  // The file's name as messages show it: safe for the terminal.
  const std::string shownPath = torvi::TerminalSafe(path);
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "sim-emulator: cannot open %s\n", shownPath.c_str());
    return 1;
  }
  std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), {});
  if (file.size() < kHeaderSize + kDiskSubHeaderSize) {
    std::fprintf(stderr, "sim-emulator: %s is too short\n", shownPath.c_str());
    return 1;
  }
  const Header fh = Header::Decode(file.data());
  const DiskSubHeader sub = DiskSubHeader::Decode(file.data() + kHeaderSize);
  auto inside = [&](int64_t at, int64_t len) {
    return at >= 0 && len >= 0 && at + len <= static_cast<int64_t>(file.size());
  };
  const int64_t varsLen = int64_t{fh.NumVars} * static_cast<int64_t>(kVarHeaderSize);
  if (fh.NumVars <= 0 || fh.BufLen <= 0 || !inside(fh.VarHeaderOffset, varsLen) ||
      !inside(fh.SessionInfoOffset, std::max(fh.SessionInfoLen, 0))) {
    std::fprintf(stderr, "sim-emulator: %s is not a telemetry file\n", shownPath.c_str());
    return 1;
  }
  const int64_t dataStart = fh.VarBuf[0].BufOffset;
  int64_t records = std::max(0, sub.SessionRecordCount);
  records = std::min<int64_t>(records, (static_cast<int64_t>(file.size()) - dataStart) / fh.BufLen);
  if (records <= 0) {
    std::fprintf(stderr, "sim-emulator: %s holds no records\n", shownPath.c_str());
    return 1;
  }
  std::string info(reinterpret_cast<const char*>(file.data() + fh.SessionInfoOffset),
                   static_cast<size_t>(std::max(fh.SessionInfoLen, 0)));

  // Region layout: header, descriptors, session text with spare room, then
  // the record buffers, 16-byte aligned.
  const int32_t varOffset = static_cast<int32_t>(kHeaderSize);
  const int32_t infoOffset = varOffset + static_cast<int32_t>(varsLen);
  const int32_t infoCapacity = static_cast<int32_t>(info.size() + kInfoSpare);
  const int32_t bufStart = (infoOffset + infoCapacity + 15) / 16 * 16;
  const int32_t bufStride = (fh.BufLen + 15) / 16 * 16;
  const size_t size = static_cast<size_t>(bufStart) + static_cast<size_t>(bufStride) * kBuffers;

  std::string error;
  auto region = torvi::tools::CreateSimRegion(size, error);
  if (!region) {
    std::fprintf(stderr, "sim-emulator: %s\n", error.c_str());
    return 1;
  }
  uint8_t* mem = region->Data();
  Header h = fh;
  h.Status = 1;
  h.SessionInfoUpdate = 1;
  h.SessionInfoOffset = infoOffset;
  h.SessionInfoLen = static_cast<int32_t>(info.size());
  h.VarHeaderOffset = varOffset;
  h.NumBuf = kBuffers;
  for (int i = 0; i < static_cast<int>(kMaxBufs); ++i) {
    h.VarBuf[i].TickCount = -1;
    h.VarBuf[i].BufOffset = i < kBuffers ? bufStart + i * bufStride : 0;
  }
  std::memcpy(mem + varOffset, file.data() + fh.VarHeaderOffset, static_cast<size_t>(varsLen));
  std::memcpy(mem + infoOffset, info.data(), info.size());
  h.Status = 0;  // the status goes up last, once everything else is in place
  h.Encode(mem);
  StoreTick(mem + off::kStatus, 1);

  std::signal(SIGINT, OnStop);
  std::signal(SIGTERM, OnStop);
  const double rate = fh.TickRate > 0 ? fh.TickRate : 60;
  const auto interval = std::chrono::duration<double>(1.0 / (rate * speed));
  const auto start = std::chrono::steady_clock::now();
  std::fprintf(stderr, "sim-emulator: playing %lld records of %s at %.0f Hz\n",
               static_cast<long long>(records), shownPath.c_str(), rate * speed);

  long long tick = 0;
  while (!gStop) {
    if (maxTicks >= 0 && tick >= maxTicks) break;
    const int64_t record = tick % records;
    if (tick > 0 && record == 0 && !loop) break;
    if (tick == renameAfter) {
      info = RenameTrack(info, renameTo).substr(0, static_cast<size_t>(infoCapacity));
      std::memset(mem + infoOffset, 0, static_cast<size_t>(infoCapacity));
      std::memcpy(mem + infoOffset, info.data(), info.size());
      StoreTick(mem + off::kSessionInfoLen, static_cast<int32_t>(info.size()));
      int32_t update = torvi::irsdk::LoadLE<int32_t>(mem + off::kSessionInfoUpdate) + 1;
      StoreTick(mem + off::kSessionInfoUpdate, update);
    }
    const int slot = static_cast<int>(tick % kBuffers);
    uint8_t* buf = mem + bufStart + slot * bufStride;
    std::memcpy(buf, file.data() + dataStart + record * fh.BufLen, static_cast<size_t>(fh.BufLen));
    StoreTick(mem + off::kVarBuf + static_cast<size_t>(slot) * off::kVarBufSize,
              static_cast<int32_t>(tick));
    region->Signal();
    ++tick;
    std::this_thread::sleep_until(
        start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(interval * tick));
  }
  StoreTick(mem + off::kStatus, 0);
  region->Signal();
  std::fprintf(stderr, "sim-emulator: stopped after %lld ticks\n", tick);
  // Let a waiting reader see the cleared status before the names go away.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  return 0;
}
