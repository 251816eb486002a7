// The page's vault argument: the input is parsed once and read by the
// page's rules. Errors carry no position; an accepted vault becomes a view
// whose text reads back into the same view and writes the same bytes. The
// same text read straight into records (as the save command reads it) may
// refuse more, but whatever it accepts the value path accepts as the same
// vault.

#include <algorithm>
#include <optional>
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
    std::optional<model::Vault> typed;
    {
      json::Reader r(input);
      typed = forms::read_page_text<model::Vault>(r);
      if (typed && !r.end_document()) typed.reset();
    }
    if (!v) {
      fuzz::check(!typed, "the text read accepts what the generic reader refuses", v.error().text());
      return;
    }

    auto vault = forms::from_page_value<model::Vault>(json::Value(*v));
    if (typed) {
      if (!vault) fuzz::finding("the text read accepts what the page's rules refuse", vault.error().text());
      // A vault list left out is stamped with the time it was read at.
      for (std::size_t i = 0; i < std::min(typed->vaults.size(), vault->vaults.size()); ++i) {
        model::VaultInfo made = model::default_vault_info();
        made.updated_at = vault->vaults[i].updated_at;
        if (vault->vaults[i] == made) typed->vaults[i].updated_at = made.updated_at;
      }
      fuzz::check(*typed == *vault, "the text read gives another vault", json::to_json(*typed));
    }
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
