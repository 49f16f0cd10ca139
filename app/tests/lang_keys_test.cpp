// The language tables against the sources that look their keys up: a key the
// screens ask for that a table lacks shows as the bare key, and a key nothing
// asks for is a text nobody maintains. Reads app/qml and app/src from the
// source tree (ORVU_APP_SOURCE_DIR).
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "core/connect_error.h"
#include "core/display.h"
#include "core/lang_tables.h"
#include "core/vpn_models.h"

namespace orvu {
namespace {

namespace fs = std::filesystem;

const fs::path kAppDir = ORVU_APP_SOURCE_DIR;

// Keys looked up through a name the C++ side puts together.
std::set<std::string> builtKeys() {
  std::set<std::string> out;
  // display.cpp: the line under "Connection failed".
  for (int k = 1; k <= static_cast<int>(kLastConnectError); ++k)
    out.insert(failureLineKey(static_cast<ConnectError>(k)));
  // ui/session_model.cpp: "status." and the status's name.
  for (VpnStatus s :
       {VpnStatus::disconnected, VpnStatus::connecting, VpnStatus::connected, VpnStatus::error})
    out.insert("status." + std::string(name(s)));
  // ui/tray_model.cpp: "tray.tip." and the tray's state, one per tray icon.
  for (const char* state : {"disconnected", "connecting", "connected", "blocked", "failed"})
    out.insert(std::string("tray.tip.") + state);
  return out;
}

// Keys both tables hold that nothing looks up. The language picker shows the
// two names fixed, the same in either language; the others are texts of
// features this desktop app does not have (QR import, per-app proxy) or of
// screens it words otherwise. A key that comes into use must leave this list.
const std::set<std::string> kHeldUnused = {
    "adv.reload",
    "common.delete",
    "common.done",
    "common.error",
    "common.loading",
    "common.noInternet",
    "home.expired.subNoBuy",
    "imp.badQr",
    "imp.badQr.sub",
    "imp.qr",
    "imp.qr.sub",
    "pap.exclude",
    "pap.include",
    "pap.noApps",
    "pap.off",
    "pap.pickMode",
    "pap.search",
    "pap.title",
    "qr.hint",
    "qr.title",
    "rt.perApp",
    "rt.perApp.sub",
    "settings.language.en",
    "settings.language.my",
    "srv.premium.locked",
};

struct Literal {
  std::string text;
  int line;
};

// String literals of a QML (JavaScript) or C++ source, comments skipped.
// `firstArgs` gets the literals inside the first argument of every `call(`.
struct Scan {
  std::vector<Literal> literals;
  std::vector<Literal> firstArgs;
};

Scan scan(const std::string& src, std::string_view call, bool cpp) {
  Scan out;
  int line = 1;
  int depth = 0;       // parentheses inside the current call's first argument
  bool inArg = false;  // inside that first argument
  size_t branch = 0;   // firstArgs' size where the argument's current ternary branch began
  const size_t n = src.size();
  for (size_t i = 0; i < n; ++i) {
    const char c = src[i];
    if (c == '\n') {
      ++line;
    } else if (c == '/' && i + 1 < n && src[i + 1] == '/') {
      while (i < n && src[i] != '\n') ++i;
      --i;
    } else if (c == '/' && i + 1 < n && src[i + 1] == '*') {
      for (i += 2; i + 1 < n && !(src[i] == '*' && src[i + 1] == '/'); ++i)
        if (src[i] == '\n') ++line;
      ++i;
    } else if (cpp && c == 'R' && i + 1 < n && src[i + 1] == '"') {
      const size_t open = src.find('(', i + 2);
      const std::string close = ")" + src.substr(i + 2, open - i - 2) + "\"";
      const size_t end = src.find(close, open);
      const std::string text = src.substr(open + 1, end - open - 1);
      out.literals.push_back({text, line});
      line += static_cast<int>(std::count(text.begin(), text.end(), '\n'));
      i = end + close.size() - 1;
    } else if (c == '"' || (c == '\'' && !cpp) || (c == '`' && !cpp)) {
      std::string text;
      const int at = line;
      for (++i; i < n && src[i] != c; ++i) {
        if (src[i] == '\\' && i + 1 < n) ++i;
        if (src[i] == '\n') ++line;
        text += src[i];
      }
      out.literals.push_back({text, at});
      if (inArg) out.firstArgs.push_back({text, at});
    } else if (cpp && c == '\'') {
      for (++i; i < n && src[i] != '\''; ++i)
        if (src[i] == '\\') ++i;
    } else if (inArg) {
      if (c == '(' || c == '[' || c == '{') ++depth;
      if ((c == ')' || c == ']' || c == '}') && depth-- == 0) inArg = false;
      if (c == ',' && depth == 0) inArg = false;
      // `a === "x" ? "key.one" : "key.two"`: what precedes the "?" is the
      // condition, not a key.
      const bool ternary = c == '?' && i + 1 < n && src[i + 1] != '.' && src[i + 1] != '?' &&
                           (i == 0 || src[i - 1] != '?');
      if (ternary && depth == 0) out.firstArgs.resize(branch);
      if (c == ':' && depth == 0) branch = out.firstArgs.size();
    } else if (src.compare(i, call.size(), call) == 0 &&
               (i == 0 || !(std::isalnum(static_cast<unsigned char>(src[i - 1])) ||
                            src[i - 1] == '_' || src[i - 1] == '.'))) {
      i += call.size() - 1;
      inArg = true;
      depth = 0;
      branch = out.firstArgs.size();
    }
  }
  return out;
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<fs::path> sources(const fs::path& dir, const std::set<std::string>& extensions) {
  std::vector<fs::path> out;
  for (const auto& entry : fs::recursive_directory_iterator(dir))
    if (entry.is_regular_file() && extensions.count(entry.path().extension().string()))
      out.push_back(entry.path());
  std::sort(out.begin(), out.end());
  return out;
}

std::set<std::string> tableKeys(std::span<const LangEntry> table) {
  std::set<std::string> out;
  for (const LangEntry& entry : table) out.emplace(entry.key);
  return out;
}

TEST(LangKeys, EveryKeyTheScreensLookUpIsInBothTables) {
  const std::set<std::string> english = tableKeys(englishTable());
  const std::set<std::string> burmese = tableKeys(burmeseTable());
  const std::vector<fs::path> files = sources(kAppDir / "qml", {".qml", ".js"});
  ASSERT_FALSE(files.empty()) << "no QML under " << kAppDir / "qml";
  bool sawLookup = false;
  for (const fs::path& file : files) {
    const Scan found = scan(readFile(file), "Tr.t(", false);
    const std::string where = fs::relative(file, kAppDir).generic_string();
    for (const Literal& key : found.firstArgs) {
      sawLookup = true;
      EXPECT_TRUE(english.count(key.text))
          << where << ":" << key.line << ": \"" << key.text << "\" is not in the English table";
      EXPECT_TRUE(burmese.count(key.text))
          << where << ":" << key.line << ": \"" << key.text << "\" is not in the Burmese table";
    }
  }
  EXPECT_TRUE(sawLookup) << "no Tr.t(\"…\") found: has the lookup been renamed?";
}

TEST(LangKeys, EveryTableKeyIsLookedUp) {
  std::set<std::string> used = builtKeys();
  std::map<std::string, std::string> heldButUsed;  // key -> where
  auto take = [&](const fs::path& file, bool cpp) {
    for (const Literal& literal : scan(readFile(file), "Tr.t(", cpp).literals) {
      used.insert(literal.text);
      if (kHeldUnused.count(literal.text))
        heldButUsed.emplace(literal.text, fs::relative(file, kAppDir).generic_string() + ":" +
                                              std::to_string(literal.line));
    }
  };
  for (const fs::path& file : sources(kAppDir / "qml", {".qml", ".js"})) take(file, false);
  // C++ looks keys up as literals: t(QStringLiteral("tray.open")), or keeps
  // them as data that QML hands to Tr.t (a plan's key, an inbox line's key).
  for (const char* dir : {"src", "cli"})
    for (const fs::path& file : sources(kAppDir / dir, {".cpp", ".h"}))
      if (file.filename() != "lang_tables.cpp") take(file, true);

  const std::set<std::string> english = tableKeys(englishTable());
  for (const std::string& key : english)
    EXPECT_TRUE(used.count(key) || kHeldUnused.count(key))
        << "\"" << key << "\" is in the tables but nothing looks it up";
  for (const std::string& key : kHeldUnused)
    EXPECT_TRUE(english.count(key)) << "\"" << key << "\" is held unused but no table has it";
  for (const auto& [key, where] : heldButUsed)
    ADD_FAILURE() << "\"" << key << "\" is used (" << where << "): take it off kHeldUnused";
  for (const std::string& key : builtKeys())
    EXPECT_TRUE(english.count(key)) << "\"" << key << "\" is put together but no table has it";
}

// The scanner itself, on the shapes the screens use.
TEST(LangKeys, ScannerFindsTheFirstArgumentsLiterals) {
  const std::string qml = R"QML(
    // Tr.t("in.comment")
    text: Tr.t("a.key")
    status: Tr.t(ok ? "b.yes" : "b.no", { n: "not.a.key" })
    line: Tr.t(s !== "" ? s : x === "y" ? "c.x" : "c.other")
    /* Tr.t("in.block") */ label: Tr.t(model.key, model.values)
    other: MyTr.t("d.other")
  )QML";
  const Scan found = scan(qml, "Tr.t(", false);
  std::vector<std::string> keys;
  for (const Literal& key : found.firstArgs) keys.push_back(key.text);
  EXPECT_EQ(keys, (std::vector<std::string>{"a.key", "b.yes", "b.no", "c.x", "c.other"}));
  EXPECT_EQ(found.firstArgs[0].line, 3);
  EXPECT_EQ(found.firstArgs[3].line, 5);
  // Comments skipped: the keys, "not.a.key", the conditions' "" and "y", and "d.other".
  EXPECT_EQ(found.literals.size(), 9u);
}

}  // namespace
}  // namespace orvu
