// Must not compile: production headers no longer offer the seeded source.
#include "pemberdax/base/random.hpp"
#include "pemberdax/crypto/random.hpp"

pemberdax::SeededRandom seeded_source_reached_from_production(1);
