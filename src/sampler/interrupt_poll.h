#pragma once

namespace nexagra {

// Called between stretches of sampling work: once per edge type and hop,
// every few thousand frontier entries, and every 65536 records of a long
// entry. It throws to abandon the call,
// for example when the user pressed Ctrl-C; it must not touch the sampler.
using InterruptPoll = void (*)();

inline void never_interrupted() {}

}  // namespace nexagra
