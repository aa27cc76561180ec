// The random run of a seed: a small disk, the unit's behaviour and faults,
// the network's faults per direction, the host's receive buffer and pace,
// and a few whole operations with cancels and replacements at random
// moments. Everything is drawn from the seed, so the seed is the run.
#pragma once

#include <cstdint>
#include <string>

#include "sim/simulation.h"

namespace sim {

RunSpec RandomRun(uint64_t seed);

// The read of the recovery table: 8 MiB (16,384 sectors) from a unit that
// sends 20,000 datagrams of 1 KiB a second, `delay` each way and `loss` on
// both paths, the host's buffer large enough to never overflow.
RunSpec RecoveryRun(Micros delay, double loss, uint64_t seed);

// One line saying what a run's spec is (unit, link, host), for a report.
std::string DescribeRun(const RunSpec& spec);

}  // namespace sim
