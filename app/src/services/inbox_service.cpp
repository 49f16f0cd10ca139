/*
 * Keeps the items and the unread count of one subscription in step with the backend. setSubId
 * empties both and starts refresh, which replaces the items first and the count second; markRead
 * clears the count here and then tells the backend. Requests suspend, so refresh checks afterwards
 * that the object still exists and the subscription is unchanged before it touches a member.
 */
#include "services/inbox_service.h"

#include <QPointer>
#include <QUrl>
#include <cmath>
#include <limits>

namespace orvu {

namespace {

constexpr std::chrono::seconds kRefreshLimit{12};
constexpr std::chrono::seconds kMarkReadLimit{10};

// A JSON number truncated to an int; none for any other type.
std::optional<int> truncatedCount(const nlohmann::json& value) {
  if (value.is_number_integer() || value.is_number_unsigned() || value.is_number_float()) {
    // The range is tested as a double, because casting an out-of-range double to int is undefined:
    // 3.9 gives 3 and 1e12 gives the largest int.
    const double d = value.get<double>();
    if (!std::isfinite(d)) return std::nullopt;
    const double t = std::trunc(d);
    if (t > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
    if (t < std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
    return int(t);
  }
  return std::nullopt;
}

}  // namespace

InboxService::InboxService(HttpClient& http, AppSettings settings, QObject* parent)
    : QObject(parent), m_http(http), m_settings(std::move(settings)) {}

void InboxService::setUnread(int value) {
  if (value == m_unread) return;
  m_unread = value;
  emit unreadChanged(value);
}

void InboxService::setSubId(std::optional<QString> subId) {
  if (subId) {
    *subId = subId->trimmed();
    if (subId->isEmpty()) subId.reset();
  }
  // Compared after trimming, so " abc " while "abc" is held neither clears nor fetches.
  if (subId == m_subId) return;
  m_subId = subId;
  // Must come before refresh below, which captures the number its reply is checked against.
  ++m_generation;
  const bool hadItems = !m_items.empty();
  m_items.clear();
  if (hadItems) emit itemsChanged();
  setUnread(0);
  if (m_subId) refresh();
}

QCoro::Task<> InboxService::refresh() {
  if (!m_subId) co_return;
  const quint64 generation = m_generation;
  QPointer<InboxService> self(this);
  const QUrl url(m_settings.backendBaseUrl + QStringLiteral("/app/inbox/") + *m_subId);
  const HttpResult answer = co_await m_http.get(url, {}, kRefreshLimit);
  // self is tested first, since reading m_generation needs a live object.
  if (!self || generation != m_generation) co_return;
  if (!answer.ok || answer.status != 200) co_return;
  const std::optional<nlohmann::json> object = readJsonObject(answer.body);
  if (!object) co_return;
  const nlohmann::json& reply = *object;

  auto items = reply.find("items");
  // An "items" of the wrong type drops the whole reply, count included. A missing or null one
  // reads as an empty list and clears the items.
  if (items != reply.end() && !items->is_null() && !items->is_array()) co_return;
  std::vector<InboxItem> parsed;
  if (items != reply.end() && items->is_array()) {
    for (const auto& element : *items) {
      // An unreadable element is skipped and the others stay.
      if (!element.is_object()) continue;
      if (std::optional<InboxItem> item = InboxItem::tryParse(element)) {
        parsed.push_back(std::move(*item));
      }
    }
  }
  m_items = std::move(parsed);
  emit itemsChanged();

  // A count of the wrong type keeps the last one; the items are already in.
  auto count = reply.find("unread");
  if (count == reply.end() || count->is_null()) {
    setUnread(0);
  } else if (const std::optional<int> value = truncatedCount(*count)) {
    setUnread(*value);
  }
}

QCoro::Task<> InboxService::markRead() {
  if (!m_subId || m_unread == 0) co_return;
  // Cleared before the post, so a second call made while it runs returns at the check above.
  setUnread(0);
  const QUrl url(m_settings.backendBaseUrl + QStringLiteral("/app/inbox/") + *m_subId +
                 QStringLiteral("/read"));
  // The answer does not matter: the next refresh shows the backend's view.
  co_await m_http.post(url, {}, HttpBody(), kMarkReadLimit);
}

}  // namespace orvu
