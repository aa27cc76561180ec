// The simulator proper: the unit sockets, the event loop that serves every
// request and paces every outgoing datagram, and the units' behaviour.
#pragma once

#include <signal.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "options.h"

namespace zavsim {

struct Unit;

class Sim {
 public:
  explicit Sim(Options options);
  ~Sim();
  Sim(const Sim&) = delete;
  Sim& operator=(const Sim&) = delete;

  enum class SetupResult { Ok, BadFile, SystemError };
  // Opens the disks, binds the sockets and writes the ready file. BadFile:
  // a file named on the command line cannot be used.
  SetupResult Setup(std::string& error);
  // Serves until RequestStop or a stop signal; pollMask, if given, is the
  // signal mask in force while waiting (the stop signals unblocked there).
  void Run(const sigset_t* pollMask);
  // May be called from another thread.
  void RequestStop();
  // Flushes the images; returns false if one failed.
  bool Finish();

  // Set by the stop-signal handler.
  static volatile sig_atomic_t stopSignal;

 private:
  friend struct Unit;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Writes the generated disk of cfg to path; returns false with a message.
bool WriteGeneratedImage(const UnitConfig& cfg, const std::string& path, std::string& error);

}  // namespace zavsim
