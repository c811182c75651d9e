// hs_gen: the generator of handheld databases and exchange files as a
// program, for the tests and scripts written in Python. See --help.
#include "support/handheld_gen.h"

#include <cstdio>
#include <exception>

int main(int argc, char** argv) {
  try {
    hs::test::GenCommand command = hs::test::parse_gen_args({argv + 1, argv + argc});
    if (command.help) {
      std::fputs(hs::test::gen_usage().c_str(), stdout);
      return 0;
    }
    std::string summary = hs::test::run_gen(command);
    if (!command.quiet) std::printf("%s\n", summary.c_str());
    return 0;
  } catch (const std::invalid_argument& e) {
    std::fprintf(stderr, "hs_gen: %s\n", e.what());
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "hs_gen: %s\n", e.what());
    return 1;
  }
}
