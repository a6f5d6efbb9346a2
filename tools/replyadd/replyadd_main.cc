// replyadd: copies one message from its input into the reply packet of the
// offline reader yarn.

#include <string>
#include <vector>

#include "base/program.h"
#include "tools/replyadd/replyadd_run.h"

int main(int argc, char** argv) {
  reserveStandardDescriptors();
  installOutOfMemoryHandler();
  setProgramName(argc > 0 ? argv[0] : "replyadd", /*dropExtension=*/true);
  std::vector<std::string> args(argv, argv + argc);
  if (args.empty()) args.push_back("replyadd");
  return runReplyadd(args, processEnvironment());
}
