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

}  // namespace torvi::exporter::testing
