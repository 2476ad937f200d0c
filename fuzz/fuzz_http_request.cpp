// Any bytes as what clients send the status server, cut into reads at
// places the input chooses: the parser holds no more than its limits, and
// the same bytes give the same outcome however they are cut.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "exporter/http_request.hpp"

namespace {

using torvi::exporter::RequestLimits;
using torvi::exporter::RequestParser;

// Feeds the stream as the server does: request after request until one
// fails or the bytes run out. Returns the outcomes, one per request.
std::vector<std::string> run(std::string_view stream, size_t cut) {
  const RequestLimits limits{.maxHead = 1024, .maxBody = 2048};
  RequestParser p(limits);
  std::vector<std::string> outcomes;
  while (!stream.empty()) {
    const size_t n = p.Consume(stream.substr(0, cut));
    if (n > std::min(cut, stream.size())) std::abort();
    stream.remove_prefix(n);
    if (p.Buffered() > limits.maxHead) std::abort();
    if (p.state() == RequestParser::State::kComplete) {
      outcomes.push_back(p.Request().method + " " + p.Request().path + " " + p.Request().accept +
                         (p.Request().keepAlive ? " k" : " c"));
      p.Reset();
    } else if (p.state() == RequestParser::State::kError) {
      const int s = p.ErrorStatus();
      if (s != 400 && s != 413 && s != 431 && s != 505) std::abort();
      outcomes.push_back(std::to_string(s));
      break;
    } else if (n == 0) {
      std::abort();  // took nothing while wanting more
    }
  }
  return outcomes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t cut = 1 + data[0] % 64;
  const std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);
  if (run(stream, cut) != run(stream, stream.size() + 1)) std::abort();
  return 0;
}
