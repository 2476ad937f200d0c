// Incremental HTTP/1.x request parsing for the status server. Nothing here
// keeps more than a few kilobytes per connection: the head is held up to a
// limit, a body is framed (Content-Length or chunked) and thrown away as it
// arrives, never decoded, and a body over its limit is an error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace torvi::exporter {

struct RequestLimits {
  size_t maxHead = 8 * 1024;   // request line, headers and chunked trailers
  size_t maxBody = 16 * 1024;  // framed body bytes, whatever the encoding
};

// What the server uses of one request.
struct ParsedRequest {
  std::string method;
  std::string path;    // percent-decoded, without query or fragment
  std::string query;   // as sent, without "?" and fragment
  std::string accept;  // every Accept header, joined with ", "
  bool keepAlive = true;
  bool expectContinue = false;
};

// Not thread-safe; one per connection.
class RequestParser {
 public:
  enum class State {
    kHead,      // reading the request line and headers
    kBody,      // head complete, body bytes still to come
    kComplete,  // a whole request: take it, then Reset for the next one
    kError,     // malformed or too large: answer ErrorStatus() and close
  };

  explicit RequestParser(RequestLimits limits = {}) : limits_(limits) {}

  // Consumes bytes until the request is complete or fails, and returns how
  // many it took; bytes after a complete request belong to the next one.
  size_t Consume(std::string_view data);
  State state() const { return state_; }
  // 400, 413, 431, 501 or 505 once in kError.
  int ErrorStatus() const { return errorStatus_; }
  const ParsedRequest& Request() const { return request_; }
  // True once any byte of the current request has arrived.
  bool Started() const { return started_; }
  // Bytes held right now: never more than the head limit.
  size_t Buffered() const { return line_.size(); }
  void Reset();

 private:
  enum class Body { kNone, kLength, kChunkSize, kChunkData, kChunkDataEnd, kTrailer };

  void fail(int status);
  // One complete line of the head (without its line end); false after an error.
  bool headLine(std::string_view line);
  bool header(std::string_view name, std::string_view value);
  void endOfHead();
  size_t consumeBody(std::string_view data);
  bool bodyLine(std::string_view line);

  RequestLimits limits_;
  State state_ = State::kHead;
  int errorStatus_ = 0;
  ParsedRequest request_;
  bool started_ = false;
  bool sawRequestLine_ = false;
  bool http10_ = false;
  bool connectionClose_ = false;
  bool connectionKeepAlive_ = false;
  bool chunked_ = false;
  bool hasLength_ = false;
  bool hasTransferEncoding_ = false;
  uint64_t contentLength_ = 0;
  std::string line_;      // a partial line
  size_t headBytes_ = 0;  // of the head and trailers so far
  Body body_ = Body::kNone;
  uint64_t bodyLeft_ = 0;   // of the current length-framed body or chunk
  uint64_t bodyTotal_ = 0;  // body bytes of this request so far
};

// The reason phrase of the statuses the server sends.
std::string_view ReasonPhrase(int status);

}  // namespace torvi::exporter
