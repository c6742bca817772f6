#pragma once

#include <functional>

#include "common/clock.hpp"

// Random spreads for retries: a fleet whose devices fail together must not retry together.
namespace kelposmgr::jitter {

// A uniform draw in [0, 1); tests replace it (nullptr restores the real one). With
// KELPOS_TEST_NO_JITTER set (the fleet bench's baseline) every draw is 1: each back-off is its
// ceiling, each stretched wait its longest, the same on every device.
double Uniform();
void Replace(std::function<double()> source);

// The back-off ceiling of an attempt: base doubled per attempt (0 first), at most cap.
clock::Duration Ceiling(clock::Duration base, clock::Duration cap, int attempt);
// Full jitter: a wait drawn uniformly from [floor, ceiling] (floor keeps a retry from being
// immediate; a ceiling below it gives the ceiling).
clock::Duration Full(clock::Duration ceiling, clock::Duration floor = clock::Duration(100));
// A fixed wait made longer by a random share of at most `fraction` of it: [wait, wait * (1 +
// fraction)]. For waits whose length is printed or agreed: the printed value stays the least.
clock::Duration Stretch(clock::Duration wait, double fraction);

}  // namespace kelposmgr::jitter
