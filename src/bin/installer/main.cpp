#include <cstdio>

// The transactional installer. Its commands are built on the service's protocol and identity
// code; until they land it refuses every command line.
int main(int argc, char** argv) {
  (void)argv;
  std::fprintf(stderr, "zelvor-service-install: no command is available in this build\n");
  (void)argc;
  return 11;
}
