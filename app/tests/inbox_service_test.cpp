// The inbox's messages, its service against a local backend, and the opt-in.
#include "services/inbox_service.h"
#include "services/push_service.h"

#include <gtest/gtest.h>

#include "local_http.h"
#include "qt_wait.h"
#include "support/recording_backend.h"

using namespace std::chrono_literals;
using nlohmann::json;
using orvu::InboxItem;
using orvu::InboxService;

namespace {

// A fixed time of reading, so a createdAt that falls back to it can be compared exactly.
const QDateTime kNow = QDateTime::fromString("2026-12-15T10:00:00Z", Qt::ISODate);

std::optional<InboxItem> parse(const char* text) {
  return InboxItem::tryParse(json::parse(text), kNow);
}

TEST(InboxItem, ReadingAMessage) {
  // An id must be a whole JSON number: text, a fraction or no id at all drops the message.
  EXPECT_FALSE(parse(R"({"id":"5","title":"t"})")) << "an id written as text is dropped";
  EXPECT_FALSE(parse(R"({"id":5.5})"));
  EXPECT_FALSE(parse(R"({"title":"no id"})"));

  const auto plain = parse(R"({"id":5})");
  ASSERT_TRUE(plain);
  // An id alone is enough for a message; kind and language then take these defaults.
  EXPECT_EQ(plain->kind, "admin");
  EXPECT_EQ(plain->lang, "my");
  EXPECT_FALSE(plain->read);
  EXPECT_EQ(plain->createdAt, kNow) << "no time given: the time of reading";
  EXPECT_EQ(plain->title, "");

  const auto full = parse(R"({"id":6,"title":"  ခေါင်းစဉ် ","body":12,"titleEn":"  Hello ",
      "bodyEn":"   ","kind":"expiry","readAt":"2026-12-01T00:00:00Z","lang":" EN ",
      "createdAt":"2026-12-01T08:30:00+06:30","linkLabel":"","linkLabelEn":" Open "})");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->title, "  ခေါင်းစဉ် ") << "title and body are not trimmed";
  EXPECT_EQ(full->body, "12") << "the text form of a number";
  EXPECT_EQ(full->titleEn, QString("Hello"));
  EXPECT_FALSE(full->bodyEn) << "blank is none";
  EXPECT_FALSE(full->linkLabel);
  EXPECT_EQ(full->linkLabelEn, QString("Open"));
  EXPECT_EQ(full->lang, "EN") << "trimmed, case kept";
  EXPECT_EQ(full->kind, "expiry");
  EXPECT_TRUE(full->read);
  // 08:30 at +06:30 is 02:00 UTC. Comparing in UTC keeps the result free of the machine's time
  // zone, while the next check wants the value held as local time.
  EXPECT_EQ(full->createdAt.toUTC(), QDateTime::fromString("2026-12-01T02:00:00Z", Qt::ISODate));
  EXPECT_EQ(full->createdAt.timeSpec(), Qt::LocalTime);

  // A null readAt counts as unread, and a time that cannot be read falls back like a missing one.
  EXPECT_FALSE(parse(R"({"id":7,"readAt":null})")->read);
  EXPECT_EQ(parse(R"({"id":7,"createdAt":"yesterday"})")->createdAt, kNow);
}

TEST(InboxItem, Links) {
  struct Case {
    // Raw JSON pasted into the message, quotes included, so that null can be a case too.
    const char* link;
    std::optional<QString> result;
  } cases[] = {
      {R"("example.test/renew")", "https://example.test/renew"},
      {R"("  tg://resolve?domain=orvu  ")", "tg://resolve?domain=orvu"},
      {R"("HTTP://Example.test/A")", "HTTP://Example.test/A"},
      {R"("mailto:help@example.test")", "mailto:help@example.test"},
      {R"("    ")", std::nullopt},
      {R"(null)", std::nullopt},
      {R"("exa mple.test/%zz")", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto item =
        InboxItem::tryParse(json::parse(std::string(R"({"id":1,"link":)") + c.link + "}"));
    ASSERT_TRUE(item) << c.link;
    EXPECT_EQ(item->link, c.result) << c.link;
  }
}

TEST(InboxItem, WhichLanguageIsShown) {
  // English is asked for but there is no titleEn, so the title is shown and not an empty string.
  const auto enNoEnglish = parse(R"({"id":1,"lang":"en","title":"မင်္ဂလာပါ","body":"b"})");
  EXPECT_EQ(enNoEnglish->shownTitle(), "မင်္ဂလာပါ");
  const auto en = parse(R"({"id":1,"lang":"en","title":"t","titleEn":"T","body":"b",
      "bodyEn":"B","linkLabel":"l","linkLabelEn":"L"})");
  EXPECT_EQ(en->shownTitle(), "T");
  EXPECT_EQ(en->shownBody(), "B");
  EXPECT_EQ(en->shownLinkLabel(), QString("L"));
  // English texts alone do not make a message bilingual; lang must be "both" as well, and at least
  // one English text must not be empty.
  EXPECT_FALSE(en->isBilingual());
  const auto my = parse(R"({"id":1,"title":"t","titleEn":"T","linkLabelEn":"L"})");
  EXPECT_EQ(my->shownTitle(), "t");
  // The fallback does not run the other way: a message in the default language with only an
  // English label shows no label.
  EXPECT_FALSE(my->shownLinkLabel());
  EXPECT_FALSE(parse(R"({"id":1,"lang":"both","bodyEn":""})")->isBilingual());
  EXPECT_TRUE(parse(R"({"id":1,"lang":"both","bodyEn":"B"})")->isBilingual());
}

class InboxTest : public ::testing::Test {
 protected:
  InboxTest() {
    orvu::AppSettings s = orvu::AppSettings::compiled();
    s.backendBaseUrl = QString::fromStdString(web.http());
    inbox = std::make_unique<InboxService>(http, s);
    QObject::connect(inbox.get(), &InboxService::unreadChanged,
                     [this](int n) { told.push_back(n); });
  }

  // Members are destroyed in reverse order, so the inbox goes before the HTTP client it was given,
  // and the web server before the backend whose routes it serves.
  orvu::test::RecordingBackend backend;
  LocalHttp web{[this](httplib::Server& s) { backend.route(s); }};
  orvu::HttpClient http;
  std::unique_ptr<InboxService> inbox;
  // Each count sent by unreadChanged, in order, so a test can also see values that were shown only
  // briefly.
  std::vector<int> told;
};

TEST_F(InboxTest, FollowsTheSubscription) {
  // The bare string and the message with a text id are skipped, leaving ids 1 and 3. The unread
  // count 2.9 is cut to 2, and is taken from the reply, not counted from the items.
  backend.set("/app/inbox/sub1", 200, R"({"items":[{"id":1,"title":"a"},"junk",{"id":"2"},
      {"id":3,"title":"c"}],"unread":2.9})");
  inbox->setSubId(QString("sub1"));
  ASSERT_TRUE(spinUntil([&] { return inbox->unread() == 2; }));
  ASSERT_EQ(inbox->items().size(), 2u);
  EXPECT_EQ(inbox->items()[1].title, "c");

  inbox->setSubId(QString("  sub1 "));
  inbox->setSubId(QString("sub1"));
  spinFor(100ms);
  // taken() also empties the record, so the later check sees only requests made after this one.
  EXPECT_EQ(backend.taken(), std::vector<std::string>{"GET /app/inbox/sub1"})
      << "the same id, spaces or not, fetches once";

  inbox->setSubId(QString("   "));
  EXPECT_FALSE(inbox->subId());
  EXPECT_TRUE(inbox->items().empty());
  EXPECT_EQ(inbox->unread(), 0);
  QCoro::waitFor(inbox->refresh());
  EXPECT_TRUE(backend.taken().empty()) << "no subscription, no request";
  // Setting the same id again sent no signal, and clearing it sent a single 0.
  EXPECT_EQ(told, (std::vector<int>{2, 0}));
}

TEST_F(InboxTest, RepliesOfEveryShape) {
  // The rows share one service, so their order matters: a rejected reply leaves the state of the
  // row before. The 500 reply, for example, keeps the 1 item and 0 unread of the second row, and
  // items given as text reject the whole reply, its unread 4 included. Null items are an empty
  // list, and an unread that is not a number is 0.
  struct Case {
    int status;
    const char* body;
    size_t items;
    int unread;
  } cases[] = {
      {200, R"({"items":null,"unread":3})", 0, 3},
      {200, R"({"items":[{"id":1}]})", 1, 0},
      {500, R"({"items":[{"id":1},{"id":2}],"unread":9})", 1, 0},
      {200, "not json", 1, 0},
      {200, R"({"items":"x","unread":4})", 1, 0},
      {200, R"({"items":[{"id":1},{"id":2}],"unread":"4"})", 2, 0},
      {200, R"({"items":[],"unread":5})", 0, 5},
      {200, R"({"items":[{"id":1}],"unread":null})", 1, 0},
  };
  inbox->setSubId(QString("sub1"));
  // Lets the fetch started by setSubId finish, so that it cannot land in the middle of a row.
  spinFor(50ms);
  for (const auto& c : cases) {
    backend.set("/app/inbox/sub1", c.status, c.body);
    QCoro::waitFor(inbox->refresh());
    EXPECT_EQ(inbox->items().size(), c.items) << c.body;
    EXPECT_EQ(inbox->unread(), c.unread) << c.body;
  }
}

TEST_F(InboxTest, ALateReplyForAnEarlierSubscriptionIsDropped) {
  backend.set("/app/inbox/old", 200, R"({"items":[{"id":1,"title":"old"}],"unread":7})", 300ms);
  backend.set("/app/inbox/new", 200, R"({"items":[{"id":2,"title":"new"}],"unread":1})");
  inbox->setSubId(QString("old"));
  // Gives the old request time to leave; its answer is held back 300 ms, so the switch happens
  // while it is under way.
  spinFor(50ms);
  inbox->setSubId(QString("new"));
  ASSERT_TRUE(spinUntil([&] { return inbox->unread() == 1; }));
  spinFor(500ms);  // the old reply has arrived by now
  ASSERT_EQ(inbox->items().size(), 1u);
  EXPECT_EQ(inbox->items()[0].title, "new");
  EXPECT_EQ(inbox->unread(), 1);
  // The final state alone would not show a 7 that was set and then replaced; the record of signals
  // does.
  EXPECT_EQ(std::count(told.begin(), told.end(), 7), 0);
}

TEST_F(InboxTest, MarkReadSendsOnlyWhenThereIsSomethingUnread) {
  backend.set("/app/inbox/sub1", 200, R"({"items":[],"unread":0})");
  inbox->setSubId(QString("sub1"));
  spinFor(100ms);
  // Throws away the record of the first fetch, so the next check sees markRead alone.
  backend.taken();
  QCoro::waitFor(inbox->markRead());
  EXPECT_TRUE(backend.taken().empty());

  backend.set("/app/inbox/sub1", 200, R"({"items":[],"unread":4})");
  QCoro::waitFor(inbox->refresh());
  backend.set("/app/inbox/sub1/read", 500, "");
  backend.taken();
  // The task runs up to its first wait as soon as it is called, so the count can be checked before
  // the event loop turns.
  auto marking = inbox->markRead();
  EXPECT_EQ(inbox->unread(), 0) << "at once, before any answer";
  QCoro::waitFor(std::move(marking));
  EXPECT_EQ(backend.taken(), std::vector<std::string>{"POST /app/inbox/sub1/read"});
  EXPECT_EQ(inbox->unread(), 0) << "a failed mark is not undone";
}

TEST(PushService, OptInAndSubscription) {
  orvu::MemoryPreferences prefs;
  orvu::PushService push(prefs);
  EXPECT_TRUE(push.optIn()) << "missing means yes";
  push.setOptIn(false);
  EXPECT_FALSE(push.optIn());
  prefs.setFailReads(true);
  EXPECT_TRUE(push.optIn()) << "unreadable means yes";
  // Reads must work again here, or the last check would see the default and not the stored choice.
  prefs.setFailReads(false);
  prefs.setFailWrites(true);
  // The stored value is false while both the default and the refused value are true, so reading
  // false proves the store was left as it was.
  push.setOptIn(true);
  EXPECT_FALSE(push.optIn()) << "a failed write keeps the stored choice";

  push.updateSubId(QString("s1"));
  EXPECT_EQ(push.subId(), QString("s1"));
  push.updateSubId(std::nullopt);
  EXPECT_FALSE(push.subId());
}

}  // namespace
