// recaster: converts the binary areas of the SOUP packet in the current
// directory to mailbox and USENET batch form. Arguments are ignored.

#include "base/program.h"
#include "tools/recaster/recaster.h"

int main(int argc, char** argv) {
  (void)argc;
  reserveStandardDescriptors();
  installOutOfMemoryHandler();
  setProgramName(argv[0]);
  return recastPacket(".");
}
