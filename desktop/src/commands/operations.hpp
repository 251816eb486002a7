#pragma once

// The operations the table rows call, one per command, each taking its
// parameters in reading order. Most pass straight through to the session;
// the few conversions a command does itself live here.

#include <string>

#include "pemberdax/base/error.hpp"
#include "pemberdax/base/secret.hpp"

namespace pemberdax::commands::ops {

Result<std::string> get_default_vault_path();
Result<SecretString> generate_secret_key();

}  // namespace pemberdax::commands::ops
