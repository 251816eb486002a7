#pragma once

// The two arguments of the environment commands: the session snapshot the
// page got with the environment list and hands back with every change or
// reveal, and the change itself.

#include <string>
#include <string_view>
#include <variant>

#include "pemberdax/base/error.hpp"
#include "pemberdax/base/secret.hpp"
#include "pemberdax/forms/page_rules.hpp"
#include "pemberdax/json/record.hpp"
#include "pemberdax/json/value.hpp"

namespace pemberdax::forms {

// Texts, not numbers: the generations are decimal texts compared byte for
// byte with the live counters, so "007" is not "7".
struct SessionContext {
  std::string auth_generation;
  std::string plaintext_generation;
  std::string email;
  std::string server_url;
  friend bool operator==(const SessionContext&, const SessionContext&) = default;
};

struct CreateEnvironment {
  std::string name;
  friend bool operator==(const CreateEnvironment&, const CreateEnvironment&) = default;
};
struct RenameEnvironment {
  std::string id;
  std::string name;
  friend bool operator==(const RenameEnvironment&, const RenameEnvironment&) = default;
};
struct SetEnvironmentVariable {
  std::string id;
  std::string name;
  SecretString value;  // the plain value; wiped when released
  bool masked = false;
  friend bool operator==(const SetEnvironmentVariable&, const SetEnvironmentVariable&) = default;
};
struct UnsetEnvironmentVariable {
  std::string id;
  std::string name;
  friend bool operator==(const UnsetEnvironmentVariable&, const UnsetEnvironmentVariable&) = default;
};
struct DeleteEnvironment {
  std::string id;
  friend bool operator==(const DeleteEnvironment&, const DeleteEnvironment&) = default;
};

// Variant index = the order create, rename, set, unset, delete.
using EnvironmentMutation = std::variant<CreateEnvironment, RenameEnvironment, SetEnvironmentVariable,
                                         UnsetEnvironmentVariable, DeleteEnvironment>;

// "expectedSession": an object or an array of four texts.
Result<SessionContext> session_context_from_json_value(json::Value value);
// Appends {"auth_generation":...,"plaintext_generation":...,"email":...,"server_url":...}.
void write_session_context(const SessionContext& context, std::string& out);

// "input": an object tagged by "operation" (anywhere among its members) or
// an array whose first element is the tag. The tag is judged before any
// content member is looked at; the texts are taken as they stand (the
// environment operations check names and values).
Result<EnvironmentMutation> environment_mutation_from_json_value(json::Value value);

// Readers as types for the command table.
struct SessionContextArg {
  static Result<SessionContext> read(json::Value&& v) { return session_context_from_json_value(std::move(v)); }
};
struct EnvironmentMutationArg {
  static Result<EnvironmentMutation> read(json::Value&& v) {
    return environment_mutation_from_json_value(std::move(v));
  }
};

}  // namespace pemberdax::forms

namespace pemberdax::json {

template <>
struct RecordTraits<forms::SessionContext> {
  using R = forms::SessionContext;
  static constexpr std::string_view name = "SessionContext";
  static constexpr auto fields = std::tuple{
      field("auth_generation", &R::auth_generation),
      field("plaintext_generation", &R::plaintext_generation),
      field("email", &R::email),
      field("server_url", &R::server_url),
  };
};

// The variants' contents are records of their own; their names give the
// messages' "struct variant EnvironmentMutation::Set with 4 elements".
template <>
struct RecordTraits<forms::CreateEnvironment> {
  using R = forms::CreateEnvironment;
  static constexpr std::string_view name = "variant EnvironmentMutation::Create";
  static constexpr auto fields = std::tuple{field("name", &R::name)};
};
template <>
struct RecordTraits<forms::RenameEnvironment> {
  using R = forms::RenameEnvironment;
  static constexpr std::string_view name = "variant EnvironmentMutation::Rename";
  static constexpr auto fields = std::tuple{field("id", &R::id), field("name", &R::name)};
};
template <>
struct RecordTraits<forms::SetEnvironmentVariable> {
  using R = forms::SetEnvironmentVariable;
  static constexpr std::string_view name = "variant EnvironmentMutation::Set";
  static constexpr auto fields = std::tuple{
      field("id", &R::id),
      field("name", &R::name),
      field("value", &R::value),
      field("masked", &R::masked),
  };
};
template <>
struct RecordTraits<forms::UnsetEnvironmentVariable> {
  using R = forms::UnsetEnvironmentVariable;
  static constexpr std::string_view name = "variant EnvironmentMutation::Unset";
  static constexpr auto fields = std::tuple{field("id", &R::id), field("name", &R::name)};
};
template <>
struct RecordTraits<forms::DeleteEnvironment> {
  using R = forms::DeleteEnvironment;
  static constexpr std::string_view name = "variant EnvironmentMutation::Delete";
  static constexpr auto fields = std::tuple{field("id", &R::id)};
};

}  // namespace pemberdax::json
