#include "pemberdax/base/error.hpp"
