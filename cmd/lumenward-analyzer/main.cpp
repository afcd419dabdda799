// lumenward-analyzer: the analytics worker (see analyzer.h for its channels).

#include <iostream>

#include "cmd/lumenward-analyzer/analyzer.h"

// Takes the worker from flags to exit: the options are parsed, the source URL is read from
// standard input if they ask for it, and run does the rest. Exit status 2 means unusable options
// or URL, 1 a failed run, 0 a run that ended without error.
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto cfg = lw::analyzer::parseFlags(args, std::cerr);
  if (!cfg) {
    std::cerr << "lumenward-analyzer: " << cfg.error().message() << "\n";
    return 2;
  }
  if (cfg->URL == lw::analyzer::kURLFromStdin) {
    auto url = lw::analyzer::readURLLine(0);
    if (!url) {
      std::cerr << "lumenward-analyzer: " << url.error().message() << "\n";
      return 2;
    }
    cfg->URL = std::move(*url);
  }
  lw::analyzer::RunOptions opts{.build = lw::analyzer::defaultBuilder()};
  if (auto err = lw::analyzer::run(1, *cfg, opts)) {
    std::cerr << "lumenward-analyzer: " << err.message() << "\n";
    return 1;
  }
  return 0;
}
