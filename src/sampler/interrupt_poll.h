#pragma once

namespace nexagra {

// Called between stretches of sampling work (per edge type and hop, and
// every few tens of thousands of frontier entries and records). It throws to
// abandon the call, for example when the user pressed Ctrl-C; it must not
// touch the sampler.
using InterruptPoll = void (*)();

inline void never_interrupted() {}

}  // namespace nexagra
