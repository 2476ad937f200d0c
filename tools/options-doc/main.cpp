// Prints the table of every option (environment variable, YAML key,
// default, help) that the README shows, so the README is made from the
// option table and cannot drift from it.
#include <cstdio>
#include <string>

#include "config/config.hpp"

int main() {
  const std::string table = torvi::config::OptionsMarkdown();
  std::fwrite(table.data(), 1, table.size(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}
