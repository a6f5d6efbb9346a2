// kelpie: transfers POP3 mail and NNTP news into a SOUP packet and sends
// the packet's replies.

#include "driver/kelpie_run.h"

int main(int argc, char** argv) { return runKelpie(argc, argv); }
