// The provider backend's replies: the package offer, the server list, a slip
// answer and inbox messages. The first byte picks the reader, the rest is the
// body. A reply is read whole or refused; nothing it holds may crash a reader.
#include <QUrl>
#include <nlohmann/json.hpp>

#include "fuzz_support.h"
#include "services/provider_replies.h"
#include "core/json_depth.h"

namespace {

void checkInbox(const QByteArray& body, std::string_view text) {
  if (orvu::nestsDeeperThan(text)) return;
  const auto json = nlohmann::json::parse(text, nullptr, false);
  const auto item = orvu::InboxItem::tryParse(json);
  if (!item) return;
  ORVU_FUZZ_CHECK(json.is_object() && json["id"].is_number_integer(), text);
  ORVU_FUZZ_CHECK(!item->lang.isEmpty() && item->lang == item->lang.trimmed(), text);
  ORVU_FUZZ_CHECK(item->createdAt.isValid(), text);
  // A kept link always names its scheme, so the link button knows how to open it.
  if (item->link) ORVU_FUZZ_CHECK(!QUrl(*item->link).scheme().isEmpty(), text);
  for (const auto* value : {&item->titleEn, &item->bodyEn, &item->linkLabel, &item->linkLabelEn}) {
    if (*value) ORVU_FUZZ_CHECK(!(*value)->isEmpty() && **value == (*value)->trimmed(), text);
  }
  if (item->isBilingual()) ORVU_FUZZ_CHECK(item->bodyEn.has_value(), text);
  (void)item->shownTitle();
  (void)item->shownBody();
  (void)item->shownLinkLabel();
  (void)body;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text = orvufuzz::asText(data + 1, size - 1);
  const QByteArray body(text.data(), qsizetype(text.size()));
  switch (data[0] % 4) {
    case 0:
      if (const auto offer = orvu::readPackageOffer(body)) {
        for (const orvu::OrvuPackage& p : offer->packages) {
          const QString tier = p.tier();
          if (p.popular()) ORVU_FUZZ_CHECK(tier == "Gold" || tier == "Diamond", text);
        }
      }
      break;
    case 1:
      if (const auto list = orvu::readAppServerList(body)) {
        for (const orvu::AppServer& s : list->servers) ORVU_FUZZ_CHECK(!s.flag.isNull(), text);
      }
      break;
    case 2: {
      const orvu::SlipResult r = orvu::readSlipReply(200, body);
      // Only the local failures leave out "warn"; a read reply always has it.
      if (!r.warn) ORVU_FUZZ_CHECK(r == orvu::SlipResult::networkError(), text);
      break;
    }
    default:
      checkInbox(body, text);
  }
  return 0;
}
