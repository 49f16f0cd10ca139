// The packet filter on Linux: one nftables table of ours, replaced whole with
// `nft -f` and removed by deleting it.
#include "data_file.h"
#include "firewall.h"
#include "firewall_rules.h"
#include "netconfig.h"
#include "paths_log.h"

namespace orvusvc {

namespace {

constexpr const char* kTable = "orvuvpn";

std::string joinSet(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) out += (out.empty() ? "" : ", ") + item;
  return out;
}

// What nft said, for an error: its output on one line, or nothing (an nft
// that could not be started prints nothing).
std::string nftReason(const std::string& output) {
  std::string why = oneLine(output);
  if (why.rfind("  ->  ", 0) == 0) why = why.substr(6);
  return why.empty() ? std::string() : ": " + why;
}

class LinuxFirewall : public Firewall {
 public:
  LinuxFirewall(CommandRunner& runner, std::string dataDir)
      : m_run(runner), m_rulesPath(std::move(dataDir) + "/firewall.nft") {}

  std::optional<Error> engage(const BlockPolicy& policy) override {
    // Written to a file of the service's own directory: the runner passes
    // arguments, not input, and the log then shows what was loaded.
    if (auto err = replaceFile(m_rulesPath, nftRuleset(policy))) return err;
    CommandOutcome loaded = m_run.run("nft", {"-f", m_rulesPath});
    if (!loaded.ok) return Error("nft -f failed" + nftReason(loaded.output));
    return std::nullopt;
  }

  // One command: a table that is not there is already lifted.
  std::optional<Error> lift() override {
    CommandOutcome out =
        m_run.run("nft", {"delete", "table", "inet", kTable}, {"No such file or directory"});
    if (!out.ok) return Error("nft delete table failed" + nftReason(out.output));
    return std::nullopt;
  }

  // An nft that cannot be run or asked leaves the state unknown.
  FilterState state() override {
    constexpr const char* kMissing = "No such file or directory";
    CommandOutcome listed = m_run.run("nft", {"list", "table", "inet", kTable}, {kMissing});
    if (!listed.ok)
      return {FilterState::Unknown, "nft list table failed" + nftReason(listed.output)};
    if (listed.output.find(kMissing) != std::string::npos) return {FilterState::Off, {}};
    return {FilterState::On, {}};
  }

 private:
  CommandRunner& m_run;
  std::string m_rulesPath;
};

}  // namespace

std::string nftRuleset(const BlockPolicy& policy) {
  const std::string tun = std::string("\"") + kAdapterName + "\"";
  std::vector<std::string> endpoints;
  for (const std::string& e : policy.endpoints) {
    if (auto v4 = ipv4Literal(e)) endpoints.push_back(*v4);
  }
  const std::string dns = "meta l4proto { udp, tcp } th dport 53";
  std::string r;
  // Declaring the table first makes the delete succeed on a machine without
  // it, so the load replaces the whole table in one transaction.
  r += "table inet orvuvpn\n";
  r += "delete table inet orvuvpn\n";
  r += "table inet orvuvpn {\n";
  // Name queries that would leave by another adapter (the home router's
  // DNS, a second network card) go to the tunnel's resolver instead, the
  // machine's own and those it forwards alike (a query to the machine itself
  // is its own resolver's, which asks on its own behalf).
  // Only once the tunnel carries traffic: before that (or after a crash) the
  // redirected queries would leave in the clear.
  if (policy.adapterUp) {
    const std::string redirect = "meta nfproto ipv4 " + dns + " dnat ip to " + kTunnelDns + "\n";
    r += "  chain dns_redirect {\n";
    r += "    type nat hook output priority -100; policy accept;\n";
    r += "    oifname != { \"lo\", " + tun + " } " + redirect;
    r += "  }\n";
    r += "  chain dns_redirect_forwarded {\n";
    r += "    type nat hook prerouting priority -100; policy accept;\n";
    r += "    iifname != { \"lo\", " + tun + " } fib daddr type != local " + redirect;
    r += "  }\n";
    // Where the redirect found no route into the tunnel yet (the routes go
    // in just after this table), the query goes nowhere rather than out.
    r += "  chain dns_redirected {\n";
    r += "    type filter hook postrouting priority 0; policy accept;\n";
    r += "    ct status dnat oifname != " + tun + " " + dns + " drop\n";
    r += "  }\n";
  }
  r += "  chain output {\n";
  r += "    type filter hook output priority 0; policy accept;\n";
  // The privileged core's SOCKS port is for the service and tun2socks (root)
  // only: any other user would get a proxy that no firewall rule of theirs
  // applies to.
  r += "    oifname \"lo\" tcp dport " + std::to_string(policy.corePort) +
       " meta skuid != 0 reject with tcp reset\n";
  r += "    oifname \"lo\" accept\n";
  r += "    oifname " + tun + " accept\n";
  if (policy.adapterUp) {
    // A redirected query still names its first device here; the redirect
    // re-routed it into the tunnel.
    r += "    ct status dnat " + dns + " accept\n";
  }
  r += "    " + dns + " drop\n";
  if (policy.killSwitch) {
    if (!endpoints.empty()) r += "    ip daddr { " + joinSet(endpoints) + " } accept\n";
    r += "    udp sport 68 udp dport 67 accept\n";
    r += "    udp sport 546 udp dport 547 accept\n";
    if (policy.allowLan) {
      r += "    ip daddr { " + joinSet(lanRangesV4()) + " } accept\n";
      r += "    ip6 daddr { " + joinSet(lanRangesV6()) + " } accept\n";
    }
    r += "    drop\n";
  }
  r += "  }\n";
  // What the machine routes for a container, a VM or a shared connection
  // meets the same guard and block as its own traffic.
  r += "  chain forward {\n";
  r += "    type filter hook forward priority 0; policy accept;\n";
  r += "    iifname " + tun + " accept\n";
  r += "    oifname " + tun + " accept\n";
  r += "    " + dns + " drop\n";
  if (policy.killSwitch) {
    if (policy.allowLan) {
      r += "    ip daddr { " + joinSet(lanRangesV4()) + " } accept\n";
      r += "    ip6 daddr { " + joinSet(lanRangesV6()) + " } accept\n";
    }
    r += "    drop\n";
  }
  r += "  }\n";
  if (policy.killSwitch) {
    r += "  chain input {\n";
    r += "    type filter hook input priority 0; policy accept;\n";
    r += "    iifname \"lo\" accept\n";
    r += "    iifname " + tun + " accept\n";
    if (!endpoints.empty()) r += "    ip saddr { " + joinSet(endpoints) + " } accept\n";
    r += "    udp sport 67 udp dport 68 accept\n";
    r += "    udp sport 547 udp dport 546 accept\n";
    if (policy.allowLan) {
      r += "    ip saddr { " + joinSet(lanRangesV4()) + " } accept\n";
      r += "    ip6 saddr { " + joinSet(lanRangesV6()) + " } accept\n";
    }
    r += "    drop\n";
    r += "  }\n";
  }
  r += "}\n";
  return r;
}

std::unique_ptr<Firewall> makeLinuxFirewall(CommandRunner& runner, std::string dataDir) {
  return std::make_unique<LinuxFirewall>(runner, std::move(dataDir));
}

}  // namespace orvusvc
