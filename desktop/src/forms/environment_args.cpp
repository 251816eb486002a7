/*
 * Reads an environment change from a JSON value that is either an object with an "operation"
 * member or an array whose first element names the operation. The tag is taken off and turned into
 * an index, the index picks the record type, and the remaining members or elements are read as
 * that record under PageRules. A fault along the way comes out as an invalid_input error. Session
 * contexts are read and written here too, without a tag.
 */
#include "pemberdax/forms/environment_args.hpp"

#include <fmt/format.h>

#include <array>

namespace pemberdax::forms {

namespace {

constexpr std::string_view kTag = "operation";
constexpr std::string_view kExpectMutation = "internally tagged enum EnvironmentMutation";
// The position is the operation's number in content_of: "set" is at 2 and is read by case 2. The
// two must change together.
constexpr std::array<std::string_view, 5> kOperations{"create", "rename", "set", "unset", "delete"};

Result<EnvironmentMutation> refuse(const json::JsonReadError& e) {
  return std::unexpected(Error(std::string(e.kind_text()), ErrorKind::invalid_input));
}

// The variant named by the tag's value.
json::Expected<std::size_t> operation_of(const json::Value& tag) {
  if (!tag.is_string()) {
    return std::unexpected(json::invalid_type(json::found_value(tag), json::expect::variant_identifier));
  }
  for (std::size_t i = 0; i < kOperations.size(); ++i) {
    if (kOperations[i] == tag.as_string()) return i;
  }
  return std::unexpected(json::unknown_variant(tag.as_string(), kOperations));
}

// A variant's content: the members beside the tag, or the elements after
// it. Too many elements is worded as the count against the field count "in
// sequence", once the fields themselves have read.
template <class V>
json::Expected<EnvironmentMutation> content(json::Value&& rest) {
  using Rec = json::Record<V>;
  // For a record of two fields given four elements, the list is cut to two and read first, so a
  // bad field is reported ahead of the count. Only if both fields read does the error give length
  // 4 against "2 elements in sequence".
  if (rest.is_array() && rest.as_array().size() > Rec::size) {
    const std::size_t count = rest.as_array().size();
    rest.as_array().resize(Rec::size);
    PDX_JTRY(Rec::template from_value_by<PageRules>(std::move(rest)));
    return std::unexpected(
        json::invalid_length(count, fmt::format("{} element{} in sequence", Rec::size, Rec::size == 1 ? "" : "s")));
  }
  return EnvironmentMutation(PDX_JTRY(Rec::template from_value_by<PageRules>(std::move(rest))));
}

json::Expected<EnvironmentMutation> content_of(std::size_t operation, json::Value&& rest) {
  switch (operation) {
    case 0:
      return content<CreateEnvironment>(std::move(rest));
    case 1:
      return content<RenameEnvironment>(std::move(rest));
    case 2:
      return content<SetEnvironmentVariable>(std::move(rest));
    case 3:
      return content<UnsetEnvironmentVariable>(std::move(rest));
    // Takes index 4, "delete"; operation_of returns nothing higher.
    default:
      return content<DeleteEnvironment>(std::move(rest));
  }
}

json::Expected<EnvironmentMutation> mutation_from_value(json::Value&& v) {
  if (v.is_object()) {
    json::Object& members = v.as_object();
    const json::Value* tag = members.find(kTag);
    if (tag == nullptr) return std::unexpected(json::missing_field(kTag));
    // Settled before the loop below, which moves the members that tag points into.
    const std::size_t operation = PDX_JTRY(operation_of(*tag));
    json::Object rest;
    for (auto& [key, value] : members) {
      if (key != kTag) rest.append_unsorted(std::move(key), std::move(value));
    }
    return content_of(operation, json::Value(std::move(rest)));
  }
  if (v.is_array()) {
    json::Array& items = v.as_array();
    // An empty array has no place for the tag, so it gets the same error as an object without one.
    if (items.empty()) return std::unexpected(json::missing_field(kTag));
    const std::size_t operation = PDX_JTRY(operation_of(items.front()));
    // With ["rename", x, y] the operation is 1 and the rest is [x, y].
    json::Array rest(std::make_move_iterator(items.begin() + 1), std::make_move_iterator(items.end()));
    return content_of(operation, json::Value(std::move(rest)));
  }
  return std::unexpected(json::invalid_type(json::found_value(v), kExpectMutation));
}

}  // namespace

Result<SessionContext> session_context_from_json_value(json::Value value) {
  return read_page_value<SessionContext>(std::move(value));
}

void write_session_context(const SessionContext& context, std::string& out) {
  json::Codec<SessionContext>::write(out, context);
}

Result<EnvironmentMutation> environment_mutation_from_json_value(json::Value value) {
  auto m = mutation_from_value(std::move(value));
  if (!m) return refuse(m.error());
  return std::move(*m);
}

}  // namespace pemberdax::forms
