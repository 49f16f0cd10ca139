// The Windows commands of the tunnel's network changes. Built on every
// platform: it only makes command lines and reads their output, so tests can
// check both anywhere.
#include <charconv>
#include <functional>
#include <sstream>
#include <vector>

#include "netconfig.h"

namespace orvusvc {

using netparse::decimal;
using netparse::fields;
using netparse::lines;

namespace {

const char* const kGatewayScript =
    "(Get-NetRoute -DestinationPrefix '0.0.0.0/0' -ErrorAction SilentlyContinue | Where-Object { "
    "$_.NextHop -ne '0.0.0.0' } | Sort-Object RouteMetric | Select-Object -First 1).NextHop";

const char* const kProbeScript =
    "(Find-NetRoute -RemoteIPAddress 8.8.8.8 -ErrorAction SilentlyContinue | Select-Object -First "
    "1).InterfaceAlias";

const char* const kBlockIPv6Script =
    "try { Remove-NetFirewallRule -DisplayName 'OrvuVPN-Block-IPv6' -ErrorAction Stop } catch {}; "
    "New-NetFirewallRule -DisplayName 'OrvuVPN-Block-IPv6' -Direction Outbound -Action Block "
    "-RemoteAddress ::/1,8000::/1 -Profile Any | Out-Null; if (Get-NetFirewallRule -DisplayName "
    "'OrvuVPN-Block-IPv6' -ErrorAction SilentlyContinue) { 'ON' } else { 'FAILED' }";

// Inside a single-quoted PowerShell string a quote is written twice; without
// that, a quote in the path would end the string and run the rest as script.
std::string psQuoted(const std::string& text) {
  std::string out;
  for (char c : text) {
    out += c;
    if (c == '\'') out += c;
  }
  return out;
}

std::string sweepScript(const std::string& dataDir) {
  return "foreach ($p in '0.0.0.0/1','128.0.0.0/1','::/1','8000::/1') { Get-NetRoute "
         "-DestinationPrefix $p -ErrorAction SilentlyContinue | Remove-NetRoute -Confirm:$false "
         "-ErrorAction SilentlyContinue }; try { Remove-NetFirewallRule -DisplayName "
         "'OrvuVPN-Block-IPv6' -ErrorAction Stop } catch {}; Get-CimInstance Win32_Process -Filter "
         "\"Name='xray.exe'\" -ErrorAction SilentlyContinue | Where-Object { $_.CommandLine -like "
         "'*" +
         psQuoted(dataDir) +
         "*' } | ForEach-Object { Stop-Process -Id $_.ProcessId -Force -ErrorAction "
         "SilentlyContinue }; Get-CimInstance Win32_Process -Filter \"Name='tun2socks.exe'\" "
         "-ErrorAction SilentlyContinue | Where-Object { $_.CommandLine -like '*tun://Orvu*' } | "
         "ForEach-Object { Stop-Process -Id $_.ProcessId -Force -ErrorAction SilentlyContinue }";
}

class WindowsNetConfig : public NetConfig {
 public:
  WindowsNetConfig(CommandRunner& runner, std::string dataDir, std::function<bool()> adapterExists)
      : m_run(runner), m_dataDir(std::move(dataDir)), m_adapterExists(std::move(adapterExists)) {}

  bool adapterExists() override { return !m_adapterExists || m_adapterExists(); }

  bool setAdapterAddress() override {
    return m_run
        .run("netsh",
             {"interface", "ip", "set", "address", "name=Orvu", "source=static",
              std::string("addr=") + kAdapterAddress, "mask=255.255.255.0", "gateway=none"},
             {"already exists"})
        .ok;
  }

  void cleanupSweep() override { powershell(sweepScript(m_dataDir)); }

  std::string readDefaultGateway() override {
    std::string gw =
        gatewayFromNetsh(m_run.runOut("netsh", {"interface", "ipv4", "show", "route"}));
    if (!gw.empty()) return gw;
    return ipv4Literal(trimmed(powershell(kGatewayScript))).value_or("");
  }

  std::pair<int64_t, int64_t> readAdapterBytes() override {
    return adapterBytesFromNetsh(
        m_run.runOut("netsh", {"interface", "ipv4", "show", "subinterfaces"}));
  }

  std::string leakProbe() override { return trimmed(powershell(kProbeScript)); }

 private:
  void addHostRoute(const std::string& server, const std::string& gateway) override {
    m_run.run("route", {"add", server, "mask", "255.255.255.255", gateway, "metric", "1"});
  }

  void setAdapterMetric() override {
    m_run.run("netsh", {"interface", "ipv4", "set", "interface", "interface=Orvu", "metric=1",
                        "dadtransmits=0", "store=active"});
  }

  void setAdapterDns() override {
    m_run.run("netsh", {"interface", "ipv4", "set", "dnsservers", "name=Orvu", "static", "1.1.1.1",
                        "primary", "validate=no"});
  }

  bool addHalfDefault(const std::string& prefix) override {
    return m_run
        .run("netsh", {"interface", "ipv4", "add", "route", "prefix=" + prefix, "interface=Orvu",
                       std::string("nexthop=") + kAdapterAddress, "metric=1", "store=active"})
        .ok;
  }

  void deleteHalfDefaults() override {
    for (const char* prefix : {kHalfDefaultLow, kHalfDefaultHigh}) {
      m_run.run("netsh",
                {"interface", "ipv4", "delete", "route", std::string("prefix=") + prefix,
                 "interface=Orvu", std::string("nexthop=") + kAdapterAddress, "store=active"});
    }
    for (const char* gateway : {kAdapterAddress, kAdapterPeerAddress}) {
      m_run.run("route", {"delete", "0.0.0.0", "mask", "128.0.0.0", gateway});
      m_run.run("route", {"delete", "128.0.0.0", "mask", "128.0.0.0", gateway});
    }
  }

  void deleteHostRoute(const std::string& server) override {
    m_run.run("route", {"delete", server});
  }

  std::string applyIPv6Block() override { return trimmed(powershell(kBlockIPv6Script)); }

  std::string powershell(const std::string& script) {
    return m_run.runOut("powershell", {"-NoProfile", "-Command", script});
  }

  static std::string trimmed(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return "";
    return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
  }

  CommandRunner& m_run;
  std::string m_dataDir;
  std::function<bool()> m_adapterExists;
};

}  // namespace

namespace netparse {

std::vector<std::string> fields(std::string_view line) {
  std::vector<std::string> out;
  std::istringstream in{std::string(line)};
  for (std::string f; in >> f;) out.push_back(f);
  return out;
}

std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    size_t end = text.find('\n');
    out.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

std::optional<int64_t> decimal(std::string_view s) {
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s[0] == '-') return std::nullopt;
  }
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace netparse

std::optional<std::string> ipv4Literal(std::string_view text) {
  std::string out;
  int parts = 0;
  while (true) {
    size_t dot = text.find('.');
    std::string_view part = text.substr(0, dot);
    if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return std::nullopt;
    int v = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + (c - '0');
    }
    if (v > 255) return std::nullopt;
    if (++parts > 4) return std::nullopt;
    out += (parts > 1 ? "." : "") + std::to_string(v);
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  if (parts != 4) return std::nullopt;
  return out;
}

std::string gatewayFromNetsh(std::string_view routeListing) {
  std::string best;
  int64_t bestMetric = 0;
  for (std::string_view line : lines(routeListing)) {
    std::vector<std::string> f = fields(line);
    if (f.size() < 6 || f[3] != "0.0.0.0/0") continue;
    auto gw = ipv4Literal(f[5]);
    if (!gw || *gw == "0.0.0.0") continue;
    int64_t metric = decimal(f[2]).value_or(0);
    if (best.empty() || metric < bestMetric) {
      best = *gw;
      bestMetric = metric;
    }
  }
  return best;
}

std::pair<int64_t, int64_t> adapterBytesFromNetsh(std::string_view subinterfaces) {
  for (std::string_view line : lines(subinterfaces)) {
    std::vector<std::string> f = fields(line);
    if (f.size() < 5) continue;
    std::string name = f[4];
    for (size_t i = 5; i < f.size(); ++i) name += " " + f[i];
    if (name != kAdapterName) continue;
    return {decimal(f[2]).value_or(0), decimal(f[3]).value_or(0)};
  }
  return {0, 0};
}

std::unique_ptr<NetConfig> makeWindowsNetConfig(CommandRunner& runner, std::string dataDir,
                                                std::function<bool()> adapterExists) {
  return std::make_unique<WindowsNetConfig>(runner, std::move(dataDir), std::move(adapterExists));
}

}  // namespace orvusvc
