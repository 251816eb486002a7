// Must not compile: the test support headers are off production's include path.
#include "pemberdax/testing/random.hpp"
