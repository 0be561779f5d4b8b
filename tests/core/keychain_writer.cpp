// A process that writes one item through Keychain, for tests of writers in several processes:
//   keychain_writer SERVICE ACCOUNT DATA
// It connects to the Secret Service first, prints "ready", then writes once a byte arrives on
// its standard input, so that several writers can be released at the same moment.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "core/client_error.h"
#include "core/keychain.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: keychain_writer SERVICE ACCOUNT DATA\n");
    return 2;
  }
  vz::Keychain store(argv[1]);
  const std::string data = argv[3];
  try {
    (void)store.read("warm-up");  // opens the session to the service
    std::printf("ready\n");
    std::fflush(stdout);
    char go = 0;
    if (::read(STDIN_FILENO, &go, 1) != 1) return 3;
    store.write(vz::Bytes(data.begin(), data.end()), argv[2]);
  } catch (const vz::ClientError& e) {
    std::fprintf(stderr, "keychain_writer: %s\n", e.what());
    return 1;
  }
  return 0;
}
