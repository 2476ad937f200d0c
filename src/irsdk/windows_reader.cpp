/*
 * Attaches to the simulator's named shared-memory region through SharedMemoryOS. Connect checks
 * the header and decodes the variable descriptors. Each ReadFrame waits for the data-valid event
 * holding no lock, picks the buffer slot with the highest tick, copies it into localBuf_ until the
 * slot's tick holds still across the copy, and turns the copy into a frame filled in with parsed
 * session metadata. When no new tick comes for stallLimit_, RecheckLocked lets the region go and
 * opens it again by name, so it can tell a paused simulator from a dead or restarted one.
 */
#include "irsdk/windows_reader.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

namespace torvi::irsdk {
namespace {

namespace off = header_offset;

// The simulator rewrites these while we read; an atomic load keeps the
// compiler from tearing or caching them.
int32_t LoadTick(const uint8_t* p) {
  int32_t v;
  // An acquire load, so reads made after it cannot be moved before it.
  __atomic_load(reinterpret_cast<const int32_t*>(p), &v, __ATOMIC_ACQUIRE);
  return v;
}

// Keeps the copy's reads before the second tick read. ThreadSanitizer does
// not model fences (GCC refuses them under it); the region is written by
// another process there anyway, out of its sight.
inline void ReadFence() {
#if defined(__SANITIZE_THREAD__)
  // A compiler-only barrier: it stops the compiler from reordering the copy, but puts no ordering
  // in the hardware.
  __asm__ __volatile__("" ::: "memory");
#else
  std::atomic_thread_fence(std::memory_order_acquire);
#endif
}

}  // namespace

WindowsReader::WindowsReader(std::shared_ptr<SharedMemoryOS> os, uint32_t waitTimeoutMs,
                             std::chrono::milliseconds stallLimit)
    : os_(std::move(os)), waitTimeout_(waitTimeoutMs), stallLimit_(stallLimit) {}

// No bounds check here: callers rely on the view being at least kHeaderSize, which Connect and
// RecheckLocked both check.
int32_t WindowsReader::LiveInt(size_t offset) const { return LoadTick(view_.data + offset); }

bool WindowsReader::TextInside(int32_t offset, int32_t len) const {
  // An offset of 0 counts as absent; the sum is taken in 64 bits so a large offset plus length
  // cannot wrap past the view's size.
  return offset > 0 && len > 0 &&
         static_cast<uint64_t>(offset) + static_cast<uint64_t>(len) <= view_.size;
}

Status WindowsReader::Connect(const Context&) {
  std::unique_lock lock(mu_);
  // Calling it again while connected does nothing and keeps the current view.
  if (connected_) return {};

  auto mapping = os_->OpenMapping(kMemMapFileName);
  if (!mapping) {
    return Fail("iRacing memory map not available (is simulator running?)", mapping.error());
  }
  auto view = os_->MapView(*mapping);
  if (!view) {
    os_->CloseHandle(*mapping);
    return Fail("failed to map view of file", view.error());
  }
  auto release = [&] {
    os_->Unmap(*view);
    os_->CloseHandle(*mapping);
  };
  if (view->size < kHeaderSize) {
    release();
    return Fail(
        fmt::format("iRacing memory map is too small for its header ({} bytes)", view->size));
  }
  Header header = Header::Decode(view->data);
  if (header.Status == 0) {
    release();
    return Fail("iRacing memory mapped header status is disconnected");
  }
  // A header that points outside the region is never read through: the
  // region is treated as not (yet) readable, and the next read tries again.
  const uint64_t varsEnd = static_cast<uint64_t>(std::max(header.VarHeaderOffset, 0)) +
                           static_cast<uint64_t>(std::max(header.NumVars, 0)) * kVarHeaderSize;
  if (header.NumVars < 0 || header.VarHeaderOffset < 0 || header.BufLen < 0 ||
      varsEnd > view->size) {
    release();
    return Fail(
        "iRacing memory map layout is invalid: variable descriptors or buffer length outside the "
        "region");
  }
  std::vector<VarHeader> vars;
  vars.reserve(static_cast<size_t>(header.NumVars));
  for (int32_t i = 0; i < header.NumVars; ++i) {
    vars.push_back(VarHeader::Decode(view->data + header.VarHeaderOffset +
                                     static_cast<size_t>(i) * kVarHeaderSize));
  }

  // Fields are set only after every check has passed, so a failed Connect leaves the reader fully
  // disconnected with no half-set state.
  hMap_ = *mapping;
  regionIdentity_ = os_->RegionIdentity(*mapping);
  lastProgress_ = std::chrono::steady_clock::now();
  view_ = *view;
  header_ = header;
  if (TextInside(header.SessionInfoOffset, header.SessionInfoLen)) {
    // The version grows before metadata_ changes; a caller that sees a new version then takes the
    // lock in Metadata() to read the text.
    metadataVersion_.fetch_add(1, std::memory_order_relaxed);
    metadata_ = ParseSessionInfo(
        std::string_view(reinterpret_cast<const char*>(view_.data + header.SessionInfoOffset),
                         static_cast<size_t>(header.SessionInfoLen)));
  }
  varMap_ = VarMap(vars);
  varHeaders_ = std::move(vars);
  hEvent_ = os_->OpenEvent(kDataValidEventName);
  // The local buffer never exceeds the view; ReadFrame grows it later if a record's length needs
  // more.
  localBuf_.assign(std::min<size_t>(static_cast<size_t>(header.BufLen), view_.size), 0);
  // -1 makes the first record with any tick of 0 or more count as new.
  lastTick_ = -1;
  connected_ = true;
  return {};
}

void WindowsReader::ReleaseLocked() {
  connected_ = false;
  // A simulator started again counts its session-text updates from the
  // start: a counter kept from the last run would hide its first texts.
  lastSessionInfoUpdate_ = -1;
  // Handles and view are zeroed after release, so a second ReleaseLocked closes nothing twice.
  if (view_.data != nullptr) os_->Unmap(view_);
  view_ = {};
  if (hEvent_ != 0) os_->CloseHandle(hEvent_);
  hEvent_ = 0;
  if (hMap_ != 0) os_->CloseHandle(hMap_);
  hMap_ = 0;
}

std::string WindowsReader::Seconds() const {
  // 3000 ms prints as "3" and 1500 ms as "1.5".
  return fmt::format("{:g}", static_cast<double>(stallLimit_.count()) / 1000);
}

Status WindowsReader::RecheckLocked() {
  // lastTick_ and lastSessionInfoUpdate_ are saved because ReleaseLocked resets the update
  // counter, and both are restored when the region turns out unchanged.
  const uint64_t before = regionIdentity_;
  const int32_t tick = lastTick_;
  const int32_t update = lastSessionInfoUpdate_;
  // Closing first lets a dead simulator's region go: this reader's handles
  // are the last that keep it.
  ReleaseLocked();
  auto mapping = os_->OpenMapping(kMemMapFileName);
  if (!mapping) {
    return Fail(fmt::format("no new data for {} s, and its shared memory is gone", Seconds()));
  }
  const uint64_t now = os_->RegionIdentity(*mapping);
  // An identity of 0 on either side means it could not be read, and then the comparison is
  // skipped.
  if (before != 0 && now != 0 && now != before) {
    os_->CloseHandle(*mapping);
    return Fail(fmt::format(
        "no new data for {} s, and its shared memory was made anew: it was started again",
        Seconds()));
  }
  if (!os_->MappedElsewhere(*mapping)) {
    os_->CloseHandle(*mapping);
    return Fail(fmt::format(
        "no new data for {} s, and the program that made its shared memory is gone", Seconds()));
  }
  // The same region: a simulator that is paused or loading. Mapped again as
  // it was, so nothing already read comes twice and the session stays.
  auto view = os_->MapView(*mapping);
  // A view smaller than before could put offsets already read outside it, so it is rejected;
  // header_, varMap_, localBuf_ and metadata_ stay as they were.
  if (!view || view->size < view_.size || view->size < kHeaderSize) {
    if (view) os_->Unmap(*view);
    os_->CloseHandle(*mapping);
    return Fail("its shared memory can no longer be mapped");
  }
  hMap_ = *mapping;
  view_ = *view;
  // May be 0, in which case ReadFrame polls without waiting.
  hEvent_ = os_->OpenEvent(kDataValidEventName);
  lastTick_ = tick;
  lastSessionInfoUpdate_ = update;
  lastProgress_ = std::chrono::steady_clock::now();
  connected_ = true;
  return {};
}

Status WindowsReader::Close() {
  std::unique_lock lock(mu_);
  ReleaseLocked();
  return {};
}

Result<telemetry::FramePtr> WindowsReader::ReadFrame(const Context& ctx) {
  OsHandle event = 0;
  {
    // Connect takes the exclusive lock itself, and a shared_mutex cannot be upgraded, so the
    // shared lock is dropped around the call.
    std::shared_lock lock(mu_);
    if (!connected_) {
      lock.unlock();
      if (auto s = Connect(ctx); !s) return std::unexpected(s.error());
      lock.lock();
    }
    event = hEvent_;
  }
  bool timedOut = false;
  // Only a timeout matters here: a signal or a failed wait both go on to look at the ticks.
  if (event != 0) timedOut = os_->Wait(event, waitTimeout_) == WaitResult::kTimeout;

  std::unique_lock lock(mu_);
  // A Close from another thread during the wait leaves nothing to read, so an empty frame comes
  // back.
  if (!connected_) return telemetry::FramePtr{};
  if (LiveInt(off::kStatus) == 0) {
    ReleaseLocked();
    return Fail("simulator disconnected");
  }
  const auto stalled = [&] {
    return std::chrono::steady_clock::now() - lastProgress_ >= stallLimit_;
  };
  if (timedOut) {
    if (stalled()) {
      if (auto s = RecheckLocked(); !s) return std::unexpected(s.error());
    }
    return telemetry::FramePtr{};
  }

  int32_t n = LiveInt(off::kNumBuf);
  // A count outside 1..kMaxBufs falls back to kMaxBufs, so the loop stays within the slot table.
  if (n < 1 || n > static_cast<int32_t>(kMaxBufs)) n = kMaxBufs;
  int slot = -1;
  int32_t best = -1;
  // With ticks 10, 12 and 11 the loop picks slot 1 with best = 12.
  for (int32_t i = 0; i < n; ++i) {
    int32_t tick = LiveInt(off::kVarBuf + static_cast<size_t>(i) * off::kVarBufSize);
    if (tick > best) {
      best = tick;
      slot = i;
    }
  }
  // A best tick no newer than the one already delivered means no new record.
  if (slot < 0 || lastTick_ >= best) {
    if (stalled()) {
      if (auto s = RecheckLocked(); !s) return std::unexpected(s.error());
    }
    return telemetry::FramePtr{};
  }
  lastProgress_ = std::chrono::steady_clock::now();

  const size_t slotAt = off::kVarBuf + static_cast<size_t>(slot) * off::kVarBufSize;
  const int32_t len = LiveInt(off::kBufLen);
  const int32_t bufOffset = LiveInt(slotAt + 4);
  if (len < 0 || bufOffset < 0 ||
      static_cast<uint64_t>(bufOffset) + static_cast<uint64_t>(len) > view_.size) {
    // Never read past the region: treat it as gone and attach afresh.
    ReleaseLocked();
    return Fail("iRacing memory map layout is invalid: record buffer outside the region");
  }
  if (localBuf_.size() < static_cast<size_t>(len)) localBuf_.assign(static_cast<size_t>(len), 0);
  const size_t copy = std::min(static_cast<size_t>(len), localBuf_.size());
  int32_t accepted = best;
  // If the tick before and after the copy match, the simulator did not rewrite the slot in
  // between. For example, t1 = 12 and t2 = 13 causes a retry. After three mismatches the last copy
  // is kept, labelled with best.
  for (int attempt = 0; attempt < 3; ++attempt) {
    const int32_t t1 = LiveInt(slotAt);
    std::memcpy(localBuf_.data(), view_.data + bufOffset, copy);
    ReadFence();
    const int32_t t2 = LiveInt(slotAt);
    if (t1 == t2) {
      accepted = t1;
      break;
    }
  }
  lastTick_ = accepted;

  const int32_t update = LiveInt(off::kSessionInfoUpdate);
  const int32_t infoLen = LiveInt(off::kSessionInfoLen);
  const int32_t infoOffset = LiveInt(off::kSessionInfoOffset);
  // Reparsed when the update counter grew, or while no driver name has been parsed yet.
  if ((lastSessionInfoUpdate_ < update || metadata_.DriverUserName.empty()) &&
      TextInside(infoOffset, infoLen)) {
    metadataVersion_.fetch_add(1, std::memory_order_relaxed);
    metadata_ = ParseSessionInfo(std::string_view(
        reinterpret_cast<const char*>(view_.data + infoOffset), static_cast<size_t>(infoLen)));
    lastSessionInfoUpdate_ = update;
  }

  // Only the copied bytes are passed, so variables beyond them read as 0.
  auto frame = varMap_.ExtractFrame(Bytes(localBuf_.data(), copy), accepted);
  metadata_.PopulateFrame(frame.get());
  return telemetry::FramePtr(std::move(frame));
}

bool WindowsReader::IsConnected() const {
  std::shared_lock lock(mu_);
  return connected_;
}

SessionMetadata WindowsReader::Metadata() const {
  std::shared_lock lock(mu_);
  return metadata_;
}

std::vector<VarHeader> WindowsReader::VarHeaders() const {
  std::shared_lock lock(mu_);
  return varHeaders_;
}

}  // namespace torvi::irsdk
