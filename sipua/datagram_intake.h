// A way into an instance's intake without a socket, for the fuzz targets and their corpus
// replays: a datagram takes the path the internal thread gives one it has read (parse, checks,
// transactions, dialogs, events), then osip's passes and the layer's timers run once.
//
// The instance must be initialised and never listening. What it sends is built and serialised
// as usual, then discarded: nothing leaves the process, and no host name is ever resolved. Its
// tags and branches are drawn from a fixed seed, so that a run repeats exactly.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string_view>

#include "sipua/sipua.h"

namespace sipua {

class DatagramIntake {
  public:
    DatagramIntake(Stack &stack, uint64_t seed);

    // Ignores what no socket would deliver: an empty datagram, or one past the UDP maximum.
    void feed(std::string_view datagram, const sockaddr_in &source);

  private:
    Stack &stack;
};

}  // namespace sipua
