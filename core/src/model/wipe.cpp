/*
 * Zeroes every string value inside a JSON value, descending through arrays and objects; object
 * keys and values of other kinds stay as they are.
 */
#include "pemberdax/model/wipe.hpp"

namespace pemberdax::model {

void wipe_value(json::Value& v) noexcept {
  switch (v.kind()) {
    case json::Value::Kind::string:
      zeroize_string(v.as_string());
      break;
    case json::Value::Kind::array:
      for (json::Value& x : v.as_array()) wipe_value(x);
      break;
    case json::Value::Kind::object:
      for (auto& member : v.as_object()) wipe_value(member.second);
      break;
    default:
      break;
  }
}

}  // namespace pemberdax::model
