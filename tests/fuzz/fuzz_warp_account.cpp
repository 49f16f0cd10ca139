// The stored WARP account as read back from preferences, which another
// version of the app or a hand edit may have written. Whatever reads as an
// account must write back to the same account.
#include <nlohmann/json.hpp>

#include "fuzz_support.h"
#include "services/warp_service.h"
#include "core/json_depth.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = orvufuzz::asText(data, size);
  if (orvu::nestsDeeperThan(text)) return 0;
  const auto json = nlohmann::ordered_json::parse(text, nullptr, false);
  const auto account = orvu::WarpAccount::fromJson(json, "162.159.192.1:2408");
  if (!account) return 0;
  for (int r : account->reserved) ORVU_FUZZ_CHECK(r >= 0 && r <= 255, text);
  const auto again = orvu::WarpAccount::fromJson(account->toJson(), "unused:1");
  ORVU_FUZZ_CHECK(again && *again == *account, text);
  return 0;
}
