/*
 * Keeps a snapshot of the service's messages for the screen, and a live unread count beside it.
 * open() and reload() wait for the service and then call reread(), which replaces the snapshot;
 * refresh() updates the service alone. The unread count follows the service's signal at any time.
 */
#include "ui/inbox_model.h"

#include <QPointer>

#include "core/display.h"
#include "ui/screen_support.h"

namespace orvu {

InboxModel::InboxModel(InboxService& inbox, QObject* parent) : QObject(parent), m_inbox(inbox) {
  connect(&m_inbox, &InboxService::unreadChanged, this, [this](int unread) {
    if (unread == m_unread) return;
    m_unread = unread;
    emit unreadChanged();
  });
  // The signal reports only later changes, so the starting count is fetched here.
  m_unread = m_inbox.unread();
}

QString InboxModel::unreadBadgeText() const { return qs(unreadBadge(m_unread)); }

void InboxModel::reread() {
  QVariantList out;
  for (const InboxItem& item : m_inbox.items()) {
    out.append(QVariantMap{{"kind", item.kind},
                           {"title", item.shownTitle()},
                           {"body", item.shownBody()},
                           {"bilingual", item.isBilingual()},
                           {"titleEn", item.titleEn.value_or(QString())},
                           {"bodyEn", item.bodyEn.value_or(QString())},
                           {"link", item.link.value_or(QString())},
                           {"linkLabel", item.shownLinkLabel().value_or(QString())},
                           {"read", item.read},
                           {"createdAt", double(item.createdAt.toMSecsSinceEpoch())}});
  }
  m_items = std::move(out);
  m_hasSubId = m_inbox.subId().has_value();
  // Always sent: the screen reads its list at this moment, even when it is the same.
  emit itemsChanged();
}

void InboxModel::open() {
  // A second open() makes the first one's round out of date: the first still marks the messages
  // read, but leaves the list and the loading flag to the newer one.
  const int round = ++m_openRound;
  if (!m_loading) {
    m_loading = true;
    emit loadingChanged();
  }
  // The data goes in as parameters because a coroutine copies those into its frame; captures would
  // die with the temporary lambda.
  [](InboxModel* self, int round) -> QCoro::Task<> {
    QPointer<InboxModel> alive(self);
    co_await self->m_inbox.refresh();
    // The model may be destroyed during a wait, so self must not be touched before this test.
    if (!alive) co_return;
    co_await self->m_inbox.markRead();
    if (!alive || round != self->m_openRound) co_return;
    self->reread();
    self->m_loading = false;
    emit self->loadingChanged();
  }(this, round);
}

void InboxModel::reload() {
  if (m_refreshing) return;
  m_refreshing = true;
  emit loadingChanged();
  [](InboxModel* self) -> QCoro::Task<> {
    QPointer<InboxModel> alive(self);
    co_await self->m_inbox.refresh();
    if (!alive) co_return;
    self->m_refreshing = false;
    emit self->loadingChanged();
    self->reread();
  }(this);
}

void InboxModel::refresh() { detach(m_inbox.refresh()); }

QVariantMap InboxModel::when(double createdAtMs) const {
  const QDateTime created = QDateTime::fromMSecsSinceEpoch(qint64(createdAtMs)).toLocalTime();
  const QDate date = created.date();
  // Counted from the message to now, so one created five minutes ago gives 300.
  const AgeText age = ageText(created.secsTo(m_now()), date.day(), date.month());
  QVariantMap values;
  if (!age.key.empty()) values.insert(QStringLiteral("n"), QString::number(age.n));
  return {{"key", qs(age.key)}, {"values", values}, {"text", qs(age.text)}};
}

}  // namespace orvu
