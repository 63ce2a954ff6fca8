// Socket output of a fuzz target, kept in memory: every send, sendto and
// sendmsg of the process is recorded here and never reaches the network.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace fuzz {

struct Sent {
  int fd = -1;
  uint16_t port = 0;  // destination port (host order); 0 without an address
  std::vector<uint8_t> bytes;
};

// Everything sent since the last call, in order.
std::vector<Sent> TakeSent();
// Sends on fd beyond the first `succeed` ones fail with EPIPE (a client
// that went away); -1 lets every send succeed. Cleared by ForgetFd.
void SetSendBudget(int fd, int succeed);
void ForgetFd(int fd);

}  // namespace fuzz

// A broken invariant: say what and stop, so that libFuzzer keeps the input.
#define FUZZ_CHECK(cond, ...)                                \
  do {                                                       \
    if (!(cond)) {                                           \
      std::fprintf(stderr, "invariant broken: %s: ", #cond); \
      std::fprintf(stderr, __VA_ARGS__);                     \
      std::fprintf(stderr, "\n");                            \
      std::abort();                                          \
    }                                                        \
  } while (0)
