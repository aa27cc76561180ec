// zavsim: simulated ZAV units for testing the host library on loopback.
#include <signal.h>

#include <cstdio>
#include <string>
#include <vector>

#include "options.h"
#include "sim.h"

namespace {
void OnStopSignal(int) { zavsim::Sim::stopSignal = 1; }
}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  zavsim::Options opt;
  std::string error;
  if (!zavsim::ParseOptions(args, opt, error)) {
    std::fprintf(stderr, "zavsim: %s\n(see zavsim --help)\n", error.c_str());
    return 2;
  }
  if (opt.help) {
    std::fputs(zavsim::UsageText().c_str(), stdout);
    return 0;
  }
  if (!opt.writeImage.empty()) {
    if (!zavsim::WriteGeneratedImage(opt.units[0], opt.writeImage, error)) {
      std::fprintf(stderr, "zavsim: %s\n", error.c_str());
      return 1;
    }
    return 0;
  }

  // The stop signals stay blocked except while the loop waits in ppoll, so
  // a signal can never slip in between the loop's check and its wait.
  sigset_t stopSet, waitMask;
  sigemptyset(&stopSet);
  sigaddset(&stopSet, SIGINT);
  sigaddset(&stopSet, SIGTERM);
  sigprocmask(SIG_BLOCK, &stopSet, &waitMask);
  sigdelset(&waitMask, SIGINT);
  sigdelset(&waitMask, SIGTERM);
  struct sigaction sa {};
  sa.sa_handler = OnStopSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);

  zavsim::Sim sim(std::move(opt));
  if (const auto r = sim.Setup(error); r != zavsim::Sim::SetupResult::Ok) {
    std::fprintf(stderr, "zavsim: %s\n", error.c_str());
    return r == zavsim::Sim::SetupResult::BadFile ? 2 : 1;
  }
  sim.Run(&waitMask);
  const bool flushed = sim.Finish();
  std::fflush(stdout);
  std::fflush(stderr);
  return flushed ? 0 : 1;
}
