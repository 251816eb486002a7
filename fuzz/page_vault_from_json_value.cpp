// The page's vault argument: the input is parsed once and read by the
// page's rules. Errors carry no position; an accepted vault becomes a view
// whose text reads back into the same view and writes the same bytes.

#include <string>

#include "fuzz_support.hpp"
#include "pemberdax/forms/environment_args.hpp"
#include "pemberdax/forms/page_rules.hpp"
#include "pemberdax/forms/vault_view.hpp"
#include "pemberdax/json/reader.hpp"

using namespace pemberdax;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return fuzz::guarded(data, size, [](std::string_view input) {
    auto v = json::json_value_from_slice(input);
    if (!v) return;

    auto vault = forms::from_page_value<model::Vault>(json::Value(*v));
    if (!vault) {
      fuzz::check_value_error(vault.error(), "vault from the page");
    } else {
      const forms::VaultView view = forms::vault_view_from_vault(model::Vault(*vault));
      const std::string text = forms::vault_view_json(view);
      auto parsed = json::json_value_from_slice(text);
      if (!parsed) fuzz::finding("written view is not JSON", parsed.error().text());
      auto back = forms::from_page_value<model::Vault>(std::move(*parsed));
      if (!back) fuzz::finding("written view does not read back", back.error().text());
      forms::VaultView again = forms::vault_view_from_vault(std::move(*back));
      again.environment_revisions = view.environment_revisions;
      fuzz::check(again == view, "view reads back different", text);
      fuzz::check(forms::vault_view_json(again) == text, "second view text differs", text);
    }

    auto context = forms::session_context_from_json_value(json::Value(*v));
    if (!context) fuzz::check(!context.error().message().empty(), "session context error without a message");
    auto mutation = forms::environment_mutation_from_json_value(json::Value(*v));
    if (!mutation) fuzz::check(!mutation.error().message().empty(), "mutation error without a message");
    auto item = forms::from_page_value<model::InboxItem>(json::Value(*v));
    if (!item) fuzz::check_value_error(item.error(), "inbox item from the page");
  });
}
