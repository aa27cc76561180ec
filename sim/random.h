// The simulation draws from the same generator as the units it runs.
#pragma once

#include "peer/random.h"

namespace sim {
using peer::Rng;
}  // namespace sim
