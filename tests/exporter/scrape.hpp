// Reading a scrape back: sample values by series and the metric families.
#pragma once

#include <cmath>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace torvi::exporter::testing {

struct Scrape {
  std::map<std::string, double> samples;  // "name" or "name{labels}" -> value
  std::vector<std::string> types;         // "name kind" of every # TYPE line, in order
  std::vector<std::string> helps;         // "name text" of every # HELP line, in order
};

inline Scrape ParseScrape(const std::string& text) {
  Scrape out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("# TYPE ", 0) == 0) {
      out.types.push_back(line.substr(7));
    } else if (line.rfind("# HELP ", 0) == 0) {
      out.helps.push_back(line.substr(7));
    } else if (!line.empty() && line[0] != '#') {
      const size_t space = line.rfind(' ');
      const std::string value = line.substr(space + 1);
      double v = 0;
      if (value == "+Inf") {
        v = HUGE_VAL;
      } else if (value == "-Inf") {
        v = -HUGE_VAL;
      } else {
        v = std::strtod(value.c_str(), nullptr);  // "NaN" parses too
      }
      out.samples[line.substr(0, space)] = v;
    }
  }
  return out;
}

// The status page's table rows as channel -> value cell.
inline std::map<std::string, std::string> PageCells(const std::string& page) {
  std::map<std::string, std::string> cells;
  const std::string open = "<tr><td>", middle = "</td><td>", close = "</td></tr>";
  for (size_t at = page.find(open); at != std::string::npos; at = page.find(open, at)) {
    at += open.size();
    const size_t mid = page.find(middle, at);
    const size_t end = mid == std::string::npos ? mid : page.find(close, mid);
    if (end == std::string::npos) break;
    cells[page.substr(at, mid - at)] = page.substr(mid + middle.size(), end - mid - middle.size());
    at = end;
  }
  return cells;
}

}  // namespace torvi::exporter::testing
