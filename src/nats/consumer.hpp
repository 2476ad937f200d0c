// The reading side of the telemetry stream: a durable pull consumer that
// several processes share, each fetching batches of messages and
// acknowledging them once they are stored elsewhere. A message fetched and
// not acknowledged within the acknowledgement wait (its process died, its
// store failed) goes to whichever process fetches next.
//
//   auto consumer = Consumer::Open(cfg);
//   auto batch = (*consumer)->Fetch(500, 1s);       // empty when nothing came
//   ... store the frames of batch ...
//   (*consumer)->Ack(*batch);                       // only after they are stored
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.hpp"
#include "base/error.hpp"
#include "base/logger.hpp"
#include "nats/config.hpp"

struct __natsConnection;
struct __jsCtx;
struct __natsSubscription;
struct __natsMsg;

namespace torvi::nats {

struct ConsumerConfig {
  // Server URLs, stream, subject and authentication, as the sink takes them.
  Config Conn;
  std::string Durable = "torvi-ingest";  // the consumer's name, shared by every ingest process
  // How long a fetched message may stay unacknowledged before the server
  // gives it to another fetch.
  Duration AckWait = std::chrono::seconds(30);
  // Messages fetched and not yet acknowledged, across all processes.
  int64_t MaxAckPending = 20000;
};

// One fetched message. Owns the library's message; move-only.
class Message {
 public:
  Message() = default;
  explicit Message(__natsMsg* msg);
  Message(Message&& other) noexcept;
  Message& operator=(Message&& other) noexcept;
  ~Message();

  std::string_view Subject() const;
  std::string_view Data() const;
  // How many times the server has handed this message out (1: the first).
  uint64_t Delivered() const { return delivered_; }
  // Messages of the stream still to be delivered to the consumer after this
  // one: the consumer's lag when it was sent.
  uint64_t PendingAfter() const { return pending_; }
  uint64_t StreamSequence() const { return streamSeq_; }
  __natsMsg* Raw() const { return msg_; }

 private:
  __natsMsg* msg_ = nullptr;
  uint64_t delivered_ = 1;
  uint64_t pending_ = 0;
  uint64_t streamSeq_ = 0;
};

// Not thread-safe: one thread fetches and acknowledges.
class Consumer {
 public:
  // Connects (in the background when no server answers yet), then binds to
  // the durable consumer, creating it when it does not exist. Fails for bad
  // options or refused credentials; a stream that does not exist yet is
  // waited for by Fetch.
  static Result<std::unique_ptr<Consumer>> Open(ConsumerConfig cfg, Logger& log = StdLogger());
  ~Consumer();
  Consumer(const Consumer&) = delete;
  Consumer& operator=(const Consumer&) = delete;

  // Up to max messages, waiting at most `wait` for them; an empty list when
  // none came. Fails when the server is away or the consumer cannot be
  // bound (the caller pauses and tries again).
  Result<std::vector<Message>> Fetch(int max, Duration wait);
  // Acknowledges every message and waits until the server has them
  // (bounded by `wait`). A failure leaves them to be delivered again.
  Status Ack(std::span<Message> messages, Duration wait);
  // Gives messages back for another delivery at once (a batch that could
  // not be stored and will not be retried by this process).
  void Nak(std::span<Message> messages);
  // The consumer's lag: messages of the stream not yet delivered to it.
  // From the server; fails when it cannot be asked.
  Result<uint64_t> Lag();

  const ConsumerConfig& Settings() const { return cfg_; }

 private:
  struct State;
  // Closes the connection and frees the handles (the connection keeps what
  // the library may still call back into alive).
  struct StateCloser {
    void operator()(State* state) const;
  };
  using StatePtr = std::unique_ptr<State, StateCloser>;
  Consumer(ConsumerConfig cfg, Logger& log, StatePtr state);
  Status bind();

  const ConsumerConfig cfg_;
  Logger& log_;
  StatePtr state_;
};

// The session identifier a message's subject carries, for the subject (or
// template) the sink publishes on; empty when the subject carries none (a
// message published before the session was known).
std::string SessionIDFromSubject(std::string_view configured, std::string_view subject);

}  // namespace torvi::nats
