// Shared test helpers; the sandbox helpers join this library.
#include "support/fake_clock.hpp"
