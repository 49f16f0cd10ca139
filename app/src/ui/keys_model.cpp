/*
 * Mirrors the controller's keys and servers as plain rows and passes the screens' actions back to
 * it. Changes in keys, usage or language all lead to refresh(), which rebuilds the rows and
 * compares them with the last ones before signalling. Actions name a key or server by id, which is
 * looked up again in the controller's current lists, so an id from an outdated row does nothing
 * when selecting. The two slow actions return a ticket first and answer by signal.
 */
#include "ui/keys_model.h"

#include "core/display.h"
#include "core/key_parser.h"
#include "services/lang.h"
#include "ui/screen_support.h"

namespace orvu {

namespace {
// When a key whose latest refresh failed last got its servers; empty otherwise.
QString staleLabel(const KeyFreshness& fresh) {
  if (!fresh.lastRefreshFailed || !fresh.updatedAt) return {};
  // Digits and separators read the same in both languages.
  const QString when = fresh.updatedAt->toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm"));
  return Lang::I().t(QStringLiteral("keys.lastUpdated"), {{QStringLiteral("when"), when}});
}

std::optional<std::string> titleText(const std::optional<QString>& title) {
  return title ? std::optional<std::string>(title->toStdString()) : std::nullopt;
}
}  // namespace

KeysModel::KeysModel(VpnController& controller, QObject* parent)
    : QObject(parent), m_controller(controller) {
  connect(&m_controller.keys(), &KeysController::changed, this, &KeysModel::refresh);
  // A row shows its subscription's title and whether its plan has ended.
  connect(&m_controller.usage(), &UsageController::changed, this, &KeysModel::refresh);
  // The default name and the stale label are translated while the rows are built, so a new
  // language needs new rows.
  connect(&Lang::I(), &Lang::languageChanged, this, &KeysModel::refresh);
  refresh();
}

void KeysModel::refresh() {
  const KeysController& c = m_controller.keys();
  const UsageController& usage = m_controller.usage();
  Scalars next;
  next.hasKeys = c.hasKeys();
  next.keyCount = static_cast<int>(c.keys().size());
  next.autoFastest = c.autoFastest();
  next.protocolLabel = qs(orvu::protocolLabel(c.protocol()));
  // The new state is stored before the signal, because bindings read the getters while it is being
  // sent. The rows are still the old ones at this point; they follow with their own signals.
  if (!(next == m_state)) {
    m_state = std::move(next);
    emit changed();
  }

  const VpnKey* selectedKey = c.selectedKey();
  const QString fallbackName = Lang::I().t(QStringLiteral("keys.defaultName"));
  QVariantList keyRows;
  keyRows.reserve(static_cast<qsizetype>(c.keys().size()));
  for (const VpnKey& key : c.keys()) {
    // Null when the key has nothing to stand for it, so each use below checks it first: such a row
    // has level 0 and hasServer false.
    const VpnServer* rep = representativeServer(key, c.protocol());
    // While autoFastest is on no row is marked selected, even if the controller still holds a
    // selected key; the server rows below follow the same rule.
    keyRows.append(
        QVariantMap{{"id", qs(key.id)},
                    {"displayName", qs(keyDisplayName(key, c.protocol(), fallbackName.toStdString(),
                                                      titleText(usage.title(key.source))))},
                    {"protocolLabel", qs(orvu::protocolLabel(key.protocol))},
                    {"expired", usage.ended(key.source)},
                    {"staleLabel", staleLabel(c.freshness(key.source))},
                    {"latencyLabel", qs(latencyLabel(rep ? rep->latencyMs : std::nullopt))},
                    {"hasServer", rep != nullptr},
                    {"level", rep ? rep->signalLevel() : 0},
                    {"color", qs(signalColorHex(rep ? rep->latencyMs : std::nullopt))},
                    {"selected", !c.autoFastest() && selectedKey && selectedKey->id == key.id}});
  }
  // Compared by content, as a view bound to a plain list rebuilds its items whenever it gets a new
  // one. A key or server change that alters no shown value stops here.
  if (keyRows != m_keyRows) {
    m_keyRows = std::move(keyRows);
    emit keyRowsChanged();
  }

  const std::vector<VpnServer> offered = c.serversForProtocol();
  const std::optional<VpnServer>& sel = c.selectedServer();
  QVariantList serverRows;
  serverRows.reserve(static_cast<qsizetype>(offered.size()));
  for (const VpnServer& s : offered)
    serverRows.append(serverRow(s, !c.autoFastest() && sel && sel->id == s.id));
  if (serverRows != m_serverRows) {
    m_serverRows = std::move(serverRows);
    emit serverRowsChanged();
  }
}

void KeysModel::selectKey(const QString& id) {
  for (const VpnKey& key : m_controller.keys().keys()) {
    if (key.id == id.toStdString()) {
      detach(m_controller.selectKey(key));
      // Leaves the loop straight away, since the selection just started may change the list being
      // walked.
      return;
    }
  }
}

void KeysModel::setAutoFastest() { m_controller.keys().setAutoFastest(true); }

void KeysModel::removeKey(const QString& id) { m_controller.keys().removeKey(id.toStdString()); }

// Returns a copy, so the caller's server stays valid even if the action it starts changes the
// controller's lists.
std::optional<VpnServer> KeysModel::findOffered(const QString& id) const {
  for (const VpnServer& s : m_controller.keys().serversForProtocol())
    if (s.id == id.toStdString()) return s;
  return std::nullopt;
}

void KeysModel::selectServer(const QString& id) {
  if (std::optional<VpnServer> s = findOffered(id)) detach(m_controller.selectServer(*s));
}

void KeysModel::removeKeyContaining(const QString& serverId) {
  if (std::optional<VpnServer> s = findOffered(serverId))
    m_controller.keys().removeKeyContaining(*s);
}

int KeysModel::importFromRaw(const QString& text) {
  const int ticket = ++m_lastTicket;
  // The text is taken by value: the caller's string may be gone by the time the import ends, and
  // the refusal check still needs it.
  [](KeysModel* self, QString text, int ticket) -> QCoro::Task<> {
    QPointer<KeysModel> alive(self);
    const bool ok = co_await self->m_controller.keys().importFromRaw(text);
    if (!alive) co_return;
    const auto& keys = self->m_controller.keys().keys();
    // A successful import is the list's last key.
    const int count = ok && !keys.empty() ? int(keys.back().servers.size()) : 0;
    const QString protocols =
        ok && !keys.empty() ? QString::fromStdString(keyProtocolsLabel(keys.back())) : QString();
    // Imported stands unless a later test replaces it: expiry is looked at only after a success,
    // the refusal text only after a failure. That text is matched by its opening words, so
    // rewording it in KeyParser would turn PluginRefused into KeyRefused.
    Vpn::ImportOutcome outcome = Vpn::ImportOutcome::Imported;
    if (ok && self->m_controller.keys().lastImportExpired()) {
      outcome = Vpn::ImportOutcome::ImportedExpired;
    } else if (!ok) {
      // The one refusal the user can act on by asking for another key.
      outcome = KeyParser::refusal(text.toStdString()).starts_with("Shadowsocks plugins")
                    ? Vpn::ImportOutcome::PluginRefused
                    : Vpn::ImportOutcome::KeyRefused;
    }
    // The task starts running inside importFromRaw() and can finish before the ticket is returned.
    // Posting the answer keeps imported() from reaching a screen that does not know its ticket
    // yet. Count and protocols are captured as values, so a key list changed in the meantime does
    // not alter them.
    answerLater(self, [self, ticket, outcome, count, protocols] {
      emit self->imported(ticket, outcome, count, protocols);
    });
  }(this, text, ticket);
  return ticket;
}

int KeysModel::updateSubscriptions() {
  const int ticket = ++m_lastTicket;
  [](KeysModel* self, int ticket) -> QCoro::Task<> {
    QPointer<KeysModel> alive(self);
    co_await self->m_controller.keys().updateSubscriptions();
    // The model is tested after the wait, before self is used to post the answer.
    if (alive) answerLater(self, [self, ticket] { emit self->subscriptionsUpdated(ticket); });
  }(this, ticket);
  return ticket;
}

QString KeysModel::beginPairing() { return m_controller.provider().beginPairing(); }

}  // namespace orvu
