/*
 * Parses one HTTP/1.x request at a time from bytes that arrive in pieces. Consume splits the input
 * into lines kept in line_, sends head lines to headLine and chunk-framing lines to bodyLine, and
 * counts length-framed or chunk payload bytes off through consumeBody without storing them.
 * headLine checks the request line, header records framing, connection, Accept and Expect facts,
 * and the blank line calls endOfHead, which picks the body framing or completes the request. Any
 * violation goes through fail, which sets kError with a status, and Reset clears per-request state
 * before the next request on the connection.
 */
#include "exporter/http_request.hpp"

#include <algorithm>

#include "base/strings.hpp"

namespace torvi::exporter {

namespace {

// A chunk-size line is a hex number and perhaps an extension; anything
// longer is not a client worth reading.
constexpr size_t kMaxChunkLine = 256;

bool isTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // OR-ing 0x20 folds ASCII upper case to lower, so one range test covers both: 'G' (0x47) becomes
  // 'g' (0x67).
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool isToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return isTokenChar(static_cast<unsigned char>(c));
  });
}

// Only s is folded, so lower must already be all lower case.
bool equalsLower(std::string_view s, std::string_view lower) {
  if (s.size() != lower.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != lower[i]) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Returns 0 to 15, or -1 for a non-hex character; the version check also uses it, accepting only
// results below 10.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') return (c | 0x20) - 'a' + 10;
  return -1;
}

// Calls f for every comma-separated, trimmed, non-empty element.
template <class F>
void forEachListElement(std::string_view value, F f) {
  // For "gzip, , chunked" this yields "gzip" and then "chunked"; the empty middle element is
  // skipped.
  while (!value.empty()) {
    const size_t comma = value.find(',');
    const std::string_view item = trim(value.substr(0, comma));
    if (!item.empty()) f(item);
    // Without this break, remove_prefix(npos + 1) would remove nothing and the loop would never
    // end.
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
}

}  // namespace

std::string_view ReasonPhrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 413:
      return "Content Too Large";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 503:
      return "Service Unavailable";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "Error";
  }
}

// Keeps limits_; everything else returns to a new parser's values so the connection can take its
// next request.
void RequestParser::Reset() {
  state_ = State::kHead;
  errorStatus_ = 0;
  request_ = ParsedRequest{};
  started_ = false;
  sawRequestLine_ = false;
  http10_ = false;
  connectionClose_ = false;
  connectionKeepAlive_ = false;
  chunked_ = false;
  hasLength_ = false;
  hasTransferEncoding_ = false;
  contentLength_ = 0;
  line_.clear();
  // An idle connection should not keep a large line's allocation.
  if (line_.capacity() > 1024) line_.shrink_to_fit();
  headBytes_ = 0;
  body_ = Body::kNone;
  bodyLeft_ = 0;
  bodyTotal_ = 0;
}

// Unlike Reset, this frees line_'s storage outright, because a failed parser reads no further
// lines.
void RequestParser::fail(int status) {
  state_ = State::kError;
  errorStatus_ = status;
  line_.clear();
  line_.shrink_to_fit();
}

size_t RequestParser::Consume(std::string_view data) {
  size_t i = 0;
  if (!data.empty()) started_ = true;
  // Stops at kComplete or kError, so bytes after a finished request stay unconsumed and the
  // returned count excludes them.
  while (i < data.size() && (state_ == State::kHead || state_ == State::kBody)) {
    // Payload bytes are counted off without splitting them into lines.
    if (state_ == State::kBody && (body_ == Body::kLength || body_ == Body::kChunkData)) {
      i += consumeBody(data.substr(i));
      continue;
    }
    const bool headLike = state_ == State::kHead || body_ == Body::kTrailer;
    const size_t limit =
        headLike ? limits_.maxHead - std::min(headBytes_, limits_.maxHead) : kMaxChunkLine;
    const size_t nl = data.find('\n', i);
    const size_t end = nl == std::string_view::npos ? data.size() : nl;
    // The line end counts too, so a head of exactly the limit is the largest.
    if (line_.size() + (end - i) + (nl == std::string_view::npos ? 0 : 1) > limit) {
      // Returns the offset of the offending newline, or the end of data; nothing after it is read.
      fail(headLike ? 431 : 400);
      return end;
    }
    line_.append(data.substr(i, end - i));
    // A line without its newline stays in line_ and is completed by the next call.
    if (nl == std::string_view::npos) return data.size();
    i = nl + 1;
    // Counts the '\n' as well; a '\r' is already part of line_.
    if (headLike) headBytes_ += line_.size() + 1;
    std::string_view line = line_;
    // The CR is optional, so a bare LF also ends a line.
    if (line.ends_with('\r')) line.remove_suffix(1);
    const bool ok = state_ == State::kHead ? headLine(line) : bodyLine(line);
    // On failure, fail has already cleared line_.
    if (ok) line_.clear();
  }
  return i;
}

bool RequestParser::headLine(std::string_view line) {
  if (!sawRequestLine_) {
    if (line.empty()) return true;  // stray line ends between requests
    const size_t sp1 = line.find(' ');
    const size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    // Exactly two spaces are required: "GET /metrics HTTP/1.1" splits into three parts, and a
    // missing or extra space is a 400.
    if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) {
      fail(400);
      return false;
    }
    const std::string_view method = line.substr(0, sp1);
    const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    const std::string_view version = line.substr(sp2 + 1);
    // The target must be non-empty and contain no control character, space or DEL.
    if (!isToken(method) || target.empty() || std::any_of(target.begin(), target.end(), [](char c) {
          return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f;
        })) {
      fail(400);
      return false;
    }
    if (version == "HTTP/1.0") {
      http10_ = true;
    } else if (version != "HTTP/1.1") {
      // A well-formed but other version, such as "HTTP/2.0", gets 505; anything else malformed
      // gets 400.
      const bool wellFormed = version.size() == 8 && version.starts_with("HTTP/") &&
                              hexValue(version[5]) >= 0 && hexValue(version[5]) < 10 &&
                              version[6] == '.' && hexValue(version[7]) >= 0 &&
                              hexValue(version[7]) < 10;
      fail(wellFormed ? 505 : 400);
      return false;
    }
    std::string_view path = target;
    if (target == "*") {
      path = target;
    } else if (!target.starts_with('/')) {
      // Absolute form: scheme://authority/path.
      const size_t scheme = target.find("://");
      if (scheme == std::string_view::npos || scheme == 0) {
        fail(400);
        return false;
      }
      const size_t slash = target.find('/', scheme + 3);
      path = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    }
    // "/m?a=1#f" gives query "a=1" and path "/m"; a fragment alone is just dropped.
    const size_t end = path.find_first_of("?#");
    if (end != std::string_view::npos && path[end] == '?') {
      std::string_view query = path.substr(end + 1);
      request_.query = std::string(query.substr(0, query.find('#')));
    }
    path = path.substr(0, end);
    request_.method = std::string(method);
    // Decoding happens only after the query and fragment are cut off, so decoded characters cannot
    // start either.
    request_.path = PercentDecode(path);
    sawRequestLine_ = true;
    return true;
  }
  if (line.empty()) {
    endOfHead();
    // endOfHead may fail, for example with 413, and then this line reports false.
    return state_ != State::kError;
  }
  if (line.front() == ' ' || line.front() == '\t') {  // folded lines are obsolete
    fail(400);
    return false;
  }
  const size_t colon = line.find(':');
  // The name must be a token, so a space before the colon is a 400.
  if (colon == std::string_view::npos || !isToken(line.substr(0, colon))) {
    fail(400);
    return false;
  }
  const std::string_view value = trim(line.substr(colon + 1));
  // Tab is allowed in values, while other control characters and DEL are refused; bytes of 0x80
  // and above pass.
  if (std::any_of(value.begin(), value.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return (u < 0x20 && u != '\t') || u == 0x7f;
      })) {
    fail(400);
    return false;
  }
  return header(line.substr(0, colon), value);
}

// Headers not named here are ignored; it returns false only after fail.
bool RequestParser::header(std::string_view name, std::string_view value) {
  if (equalsLower(name, "content-length")) {
    if (value.empty() ||
        !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      fail(400);
      return false;
    }
    // Saturates: anything past the body limit is refused alike.
    uint64_t n = 0;
    // A 20-digit value stops at 1099511627776 instead of overflowing, which then exceeds maxBody
    // and gets 413.
    for (const char c : value)
      n = std::min<uint64_t>(n * 10 + static_cast<uint64_t>(c - '0'), 1ULL << 40);
    // A repeated Content-Length is accepted only when it carries the same value.
    if (hasLength_ && n != contentLength_) {
      fail(400);
      return false;
    }
    hasLength_ = true;
    contentLength_ = n;
  } else if (equalsLower(name, "transfer-encoding")) {
    bool bad = false;
    // chunked_ ends true only if chunked is the last coding: "chunked, gzip" sets bad on gzip. The
    // flag also carries across repeated Transfer-Encoding headers.
    forEachListElement(value, [&](std::string_view coding) {
      if (chunked_) bad = true;  // chunked must be the last coding
      chunked_ = equalsLower(coding, "chunked");
    });
    hasTransferEncoding_ = true;
    if (bad) {
      fail(400);
      return false;
    }
  } else if (equalsLower(name, "connection")) {
    forEachListElement(value, [&](std::string_view option) {
      if (equalsLower(option, "close")) connectionClose_ = true;
      if (equalsLower(option, "keep-alive")) connectionKeepAlive_ = true;
    });
  } else if (equalsLower(name, "accept")) {
    // Values that would push the joined text past maxHead are dropped.
    if (request_.accept.size() + value.size() <= limits_.maxHead) {
      if (!request_.accept.empty()) request_.accept += ", ";
      request_.accept += value;
    }
  } else if (equalsLower(name, "expect")) {
    if (equalsLower(value, "100-continue")) request_.expectContinue = true;
  }
  return true;
}

void RequestParser::endOfHead() {
  // HTTP/1.0 persists only with keep-alive and no close; HTTP/1.1 persists unless close is sent.
  request_.keepAlive = http10_ ? connectionKeepAlive_ && !connectionClose_ : !connectionClose_;
  if (hasTransferEncoding_) {
    // A body whose end cannot be found, or one framed two ways at once
    // (the classic way to smuggle a second request), is refused.
    if (!chunked_ || hasLength_) return fail(400);
    state_ = State::kBody;
    body_ = Body::kChunkSize;
    return;
  }
  // An absent or zero length means no body, so the request completes at once.
  if (hasLength_ && contentLength_ > 0) {
    // Checked before any body byte is read.
    if (contentLength_ > limits_.maxBody) return fail(413);
    state_ = State::kBody;
    body_ = Body::kLength;
    bodyLeft_ = contentLength_;
    return;
  }
  state_ = State::kComplete;
}

size_t RequestParser::consumeBody(std::string_view data) {
  // Takes at most what the current body or chunk still needs; the rest of data goes back to
  // Consume.
  const size_t take = static_cast<size_t>(std::min<uint64_t>(bodyLeft_, data.size()));
  bodyLeft_ -= take;
  if (bodyLeft_ == 0) {
    if (body_ == Body::kLength) {
      state_ = State::kComplete;
    } else {
      // A chunk's payload must be followed by its own empty line, which bodyLine checks.
      body_ = Body::kChunkDataEnd;
    }
  }
  return take;
}

bool RequestParser::bodyLine(std::string_view line) {
  switch (body_) {
    case Body::kChunkSize: {
      uint64_t size = 0;
      size_t digits = 0;
      // For "1a;ext" this reads 26 and leaves ";ext", which is allowed as an extension.
      while (digits < line.size() && hexValue(line[digits]) >= 0) {
        size = std::min<uint64_t>(size * 16 + static_cast<uint64_t>(hexValue(line[digits])),
                                  1ULL << 40);
        ++digits;
      }
      const std::string_view rest = trim(line.substr(digits));
      if (digits == 0 || (!rest.empty() && rest.front() != ';')) {
        fail(400);
        return false;
      }
      // The zero-size chunk ends the data; trailer lines follow and count against the head limit.
      if (size == 0) {
        body_ = Body::kTrailer;
        return true;
      }
      // The limit applies to the running total of every chunk, not to each one.
      if (bodyTotal_ + size > limits_.maxBody) {
        fail(413);
        return false;
      }
      bodyTotal_ += size;
      bodyLeft_ = size;
      body_ = Body::kChunkData;
      return true;
    }
    case Body::kChunkDataEnd:
      if (!line.empty()) {
        fail(400);
        return false;
      }
      body_ = Body::kChunkSize;
      return true;
    case Body::kTrailer:
      // Trailer lines are read and dropped until the empty line ends the request.
      if (line.empty()) state_ = State::kComplete;
      return true;
    default:
      return true;
  }
}

}  // namespace torvi::exporter
