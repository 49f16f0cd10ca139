// The app's two text tables (English "en", Burmese "my") and the lookup that
// screens go through: a dotted key, optional placeholder values.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvu {

struct LangEntry {
  std::string_view key;
  std::string_view text;
};

// Placeholder values in the order they are applied.
using LangValues = std::vector<std::pair<std::string, std::string>>;

// Stands in the table texts where the bot's user name goes. It has no braces,
// so no placeholder value can name it.
inline constexpr std::string_view kBotUserNameToken = "[bot]";

// Both tables hold the same keys in the same order.
std::span<const LangEntry> englishTable();
std::span<const LangEntry> burmeseTable();

// The raw text (bot token still in it) of `key` in the table of `code` ("en"
// or "my"); none for any other code or a key the table lacks.
std::optional<std::string_view> findLangText(std::string_view code, std::string_view key);

// The text shown for `key`: Burmese when `code` is "my" and it has the key,
// else English, else the key itself; the bot token replaced by `botUserName`.
std::string lookupLangText(std::string_view code, std::string_view key,
                           std::string_view botUserName);

// Replaces every "{name}" by its value, entry by entry in `values`' order, each
// over the text the earlier entries left. Placeholders not named stay as they are.
std::string fillPlaceholders(std::string text, const LangValues& values);

// lookupLangText, then fillPlaceholders.
std::string translate(std::string_view code, std::string_view key, const LangValues& values,
                      std::string_view botUserName);

}  // namespace orvu
