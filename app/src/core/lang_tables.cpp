/*
 * Holds the interface texts in English and Burmese and turns a language code and a text key into
 * the string to show. The two tables are constant arrays; the first lookup builds a hash index
 * over each, and later lookups only read them. A request runs from the index choice, through a
 * fallback from Burmese to English to the bare key, to the bot name and then the named values.
 * Burmese texts are indexed in a copy with syllable breaks added, so a looked-up Burmese text can
 * differ in its bytes from the table entry.
 */
#include "core/lang_tables.h"

#include <string>
#include <unordered_map>
#include <vector>

#include "core/myanmar_breaks.h"

namespace orvu {
namespace {

// "[bot]" is kBotUserNameToken.
constexpr LangEntry kEnglish[] = {
    {"nav.home", "Home"},
    {"nav.servers", "Servers"},
    {"nav.keys", "Keys"},
    {"nav.account", "Account"},

    {"common.cancel", "Cancel"},
    {"common.close", "Close"},
    {"common.save", "Save"},
    {"common.retry", "Try again"},
    {"common.notNow", "Not now"},
    {"common.done", "Done"},
    {"common.copy", "Copy"},
    {"common.copied", "Copied"},
    {"common.delete", "Delete"},
    {"common.loading", "Loading..."},
    {"common.error", "Something went wrong"},
    {"common.noInternet", "No internet connection"},

    {"settings.title", "Settings"},
    {"settings.sec.connection", "Connection"},
    {"settings.sec.account", "Account"},
    {"settings.sec.about", "About"},
    {"settings.sec.app", "App"},
    {"settings.language", "Language"},
    {"settings.language.sub", "Choose your app language"},
    {"settings.language.en", "English"},
    {"settings.language.my", "မြန်မာ"},
    {"settings.fragment", "TLS fragment"},
    {"settings.fragment.sub", "Helps get past blocking (keep this on)"},
    {"settings.autoWifi", "Auto-connect on Wi-Fi"},
    {"settings.autoWifi.sub", "Connect by itself when you join Wi-Fi"},
    {"settings.noti", "Notifications"},
    {"settings.noti.sub", "News, expiry and data reminders"},
    {"settings.killSwitch", "Block traffic without VPN"},
    {"settings.killSwitch.sub",
     "If the VPN drops, nothing goes out until you reconnect. Starts at your next connect."},
    {"settings.protocol", "Protocol"},
    {"settings.routing", "Routing"},
    {"settings.dns", "DNS"},
    {"settings.warp", "WARP"},
    {"settings.refer", "Refer a friend"},
    {"settings.bot", "VPN Key Bot"},
    {"settings.support", "Support"},
    {"settings.version", "Version"},
    {"settings.core", "Core"},

    {"plans.title", "💎 Packages"},
    {"plans.plan", "⏱ Plan"},
    {"plans.tier", "💎 Tier"},
    {"plans.buy", "💳 Buy"},
    {"plans.popular", "⭐ POPULAR"},
    {"plans.empty", "No packages yet"},
    {"plans.loadFail", "Could not load the plans. Check that your key is added, then try again."},
    {"plans.lifetime", "♾️ Lifetime"},
    {"plans.plus", "⭐ Plus · 30 Days"},
    {"plans.pro", "🚀 Pro · 90 Days"},
    {"plans.max", "👑 Max · 180 Days"},
    {"plans.nDays", "{n} Days"},

    {"feat.data", "{gb} GB Premium data"},
    {"feat.allServers", "🌍 All servers included"},
    {"feat.dualProtocol", "🔀 Dual protocol & feature protocol"},
    {"feat.noLog", "🔒 No-log policy"},
    {"feat.refund", "💰 Refund policy (7 days / under 20% used)"},
    {"feat.devices13", "📱 Unlimited devices (1–3 is best)"},
    {"feat.devices35", "📱 Unlimited devices (3–5 is best)"},
    {"feat.devicesAll", "📱 Unlimited devices"},
    {"feat.speedHigh", "⚡ High speed"},
    {"feat.speedPrivate", "⚡ High speed, private"},
    {"feat.speedFastest", "⚡ Fastest, top priority"},
    {"feat.streaming", "🎬 Streaming works"},
    {"feat.streamingSpecial", "🎬 Special streaming"},
    {"feat.gaming", "🎮 Low ping for gaming"},
    {"feat.durLifetime", "📅 Lifetime — never expires"},
    {"feat.durDays", "📅 {n} days"},

    {"pay.title", "💳 Payment"},
    {"pay.method", "📲 Payment method"},
    {"pay.slipLabel", "📷 Upload your payment slip"},
    {"pay.pickSlip", "📷 Choose slip photo"},
    {"pay.aiNote", "Our system checks your slip and adds the data to your key automatically."},
    {"pay.submit", "💳 Send slip and confirm"},
    {"pay.noAccount", "No payment account is set yet"},
    {"pay.phone", "📱 Phone"},
    {"pay.name", "👤 Name"},
    {"pay.note", "📝 Note"},
    {"pay.copied", "✅ Phone number copied"},
    {"pay.ok", "✅ Renewed — GB and days added"},
    {"pay.okWarn", "✅ Received — an admin will check the extra amount"},
    {"pay.fail", "That slip did not pass the check. Please look at it again and upload once more."},
    {"pay.slipUnreadable", "Could not read that image. Choose another one."},

    {"account.title", "Account"},
    {"account.guest", "Guest"},
    {"account.dataLeft", "Data left"},
    {"account.expires", "Expires {date}"},
    {"account.active", "Active"},
    {"account.noPlan", "No active plan"},
    {"account.daysLeft", "{n} days left"},
    {"account.renew", "Renew or Upgrade"},
    {"account.refer", "Refer a friend"},
    {"account.refer.sub", "Get free GB for every friend who joins"},
    {"account.invite", "Invite friends"},
    {"account.invite.sub", "Share Orvu on Telegram"},
    {"account.keys", "My Keys"},
    {"account.keys.sub", "{n} added · Outline + VLESS"},
    {"account.settings", "Settings"},
    {"account.settings.sub", "Language, DNS, protocol"},
    {"account.bot", "VPN Key Bot"},
    {"account.bot.sub", "Get your key from @[bot]"},
    {"account.support", "Support"},
    {"account.support.sub", "Chat with us on Telegram"},
    {"account.shareText", "Orvu VPN — fast and easy. Get it here:"},

    {"home.renewTitle", "Renew or Upgrade"},
    {"home.updating", "Updating servers…"},
    {"home.updated", "Servers updated"},
    {"home.noKey", "No key yet"},
    {"home.noKey.sub", "Add your Orvu key to start.\nOne key gives you Outline + VLESS."},
    {"home.addKey", "Add your key"},
    {"home.freeKey", "Get a free key"},
    {"home.tgFail", "Could not open Telegram"},
    {"home.tgFail.sub", "Install Telegram, or add your key by hand"},
    {"home.botHint", "opens @[bot] · your key is added for you"},
    {"home.connectFail", "Could not connect — try another server"},
    {"home.blocked", "Traffic is blocked. Connect again, or turn off blocking in Settings."},
    {"home.warp", "Secured by WARP"},
    {"home.warpDetour", "Secured by WARP · detour"},
    {"home.noProtoKey", "No {p} key yet"},
    {"home.expired", "Your plan has ended"},
    {"home.expired.sub",
     "Your key is still here. Renew it and it starts working again — nothing to add back."},
    {"home.expired.subNoBuy", "Your key is still here. Renew it and it starts working again."},
    {"home.details", "Details"},
    {"home.detailsTitle", "What went wrong"},
    {"home.detailsSub",
     "The service's own words. If the problem stays, copy them and send them to support."},
    {"home.tapToConnect", "Tap to connect"},
    {"home.connectingSub", "Setting up a secure tunnel…"},
    {"home.fragmentOn", " · fragment on"},
    {"home.data", "Data"},
    {"home.time", "Time"},

    {"status.disconnected", "Not connected"},
    {"status.connecting", "Connecting…"},
    {"status.connected", "Connected"},
    {"status.error", "Connection failed"},

    {"inbox.title", "Notifications"},
    {"inbox.empty", "No messages yet.\nExpiry and data reminders will show up here."},
    {"inbox.needKey", "Add your key first.\nThen your messages will show up here."},
    {"inbox.open", "Open link"},
    {"inbox.openFail", "Could not open this link"},
    {"inbox.kind.admin", "Orvu VPN"},
    {"inbox.kind.expiry", "Your plan is ending soon"},
    {"inbox.kind.data", "Your data is running low"},

    {"time.now", "now"},
    {"time.min", "{n} min ago"},
    {"time.hour", "{n} hr ago"},
    {"time.day", "{n} d ago"},

    {"keys.title", "Keys"},
    {"keys.updating", "Updating…"},
    {"keys.updated", "Keys updated"},
    {"keys.auto", "Auto — fastest"},
    {"keys.auto.sub", "Picks the best line for you"},
    {"keys.defaultName", "Orvu VPN key"},
    {"keys.removeTitle", "Remove key?"},
    {"keys.removeBody", "Remove \"{name}\" from the app?"},
    {"keys.lastUpdated", "Could not refresh · last updated {when}"},
    // The remove dialog's button, kept beside the dialog's other texts.
    {"common.remove", "Remove"},

    {"imp.title", "Add your key"},
    {"imp.sub", "One key gives you both Outline and VLESS lines."},
    {"imp.tg", "Open from Telegram"},
    {"imp.tg.badge", "1 tap"},
    {"imp.tg.sub", "Adds Outline + VLESS for you"},
    {"imp.paste", "Paste link or key"},
    {"imp.paste.sub", "vless:// · ss:// · subscription"},
    {"imp.qr", "Scan QR code"},
    {"imp.qr.sub", "Point at the code from the bot"},
    {"imp.noKeyQ", "No key yet? "},
    {"imp.noKeyA", "Get one free from @[bot]"},
    {"imp.dialog", "Paste key"},
    {"imp.import", "Add"},
    {"imp.ok", "Key added ✓"},
    {"imp.ok.one", "{p} server ready — tap Connect"},
    {"imp.ok.many", "{n} servers ({p}) ready — tap Connect"},
    {"imp.okExpired", "Key added — plan has ended"},
    {"imp.okExpired.sub", "Renew it and this key starts working again"},
    {"imp.badKey", "Could not read that key"},
    {"imp.badKey.sub", "Check the key and try again"},
    {"imp.badKey.plugin",
     "This Shadowsocks key needs a plugin, which Orvu VPN does not support. Ask your provider "
     "for a key without one."},
    {"imp.badQr", "Could not read that QR code"},
    {"imp.badQr.sub", "Point at the QR code from @[bot]"},

    {"qr.title", "Scan QR code"},
    {"qr.hint", "Point at the QR code from @[bot]"},

    {"adv.saved", "Saved — reconnect to apply"},
    {"adv.reload", "Reload"},

    {"rt.title", "Routing"},
    {"rt.perApp", "Per-app proxy"},
    {"rt.perApp.sub", "Choose which apps use the VPN"},
    {"rt.ads", "Block ads"},
    {"rt.ads.sub", "Blocks known ad and tracker sites"},
    {"rt.lan", "Bypass LAN"},
    {"rt.lan.sub", "Local network traffic skips the VPN"},
    {"rt.resolve", "Resolve destination"},
    {"rt.resolve.sub", "Turn site names into IPs before routing"},
    {"rt.ipv6", "IPv6 route"},
    {"rt.ipv6.disable", "Disable"},
    {"rt.ipv6.enable", "Enable"},
    {"rt.ipv6.prefer", "Prefer"},
    {"rt.notice",
     "Changes take effect the next time you connect. Keep Bypass LAN on and IPv6 disabled unless "
     "you know you need otherwise."},

    {"pap.title", "Per-app proxy"},
    {"pap.search", "Search apps"},
    {"pap.pickMode", "Turn on a mode to pick apps"},
    {"pap.off", "All apps use the VPN."},
    {"pap.include", "Only the checked apps use the VPN."},
    {"pap.exclude", "The checked apps do not use the VPN."},
    {"pap.noApps", "No apps found.\nRemove Orvu VPN and install it again so it can see your apps."},

    {"dns.title", "DNS"},
    {"dns.remote", "Remote DNS"},
    {"dns.direct", "Direct DNS"},
    {"dns.fake", "Turn on fake DNS"},
    {"dns.reset", "Reset to default"},
    {"dns.hint",
     "Remote DNS looks up website names inside the VPN. Direct DNS looks up the server address "
     "before the VPN starts, so keep it a real resolver, not \"local\"."},

    {"warp.title", "WARP"},
    {"warp.enable", "Turn on WARP"},
    {"warp.detour", "Detour (key → WARP)"},
    {"warp.full", "Full (WARP only)"},
    {"warp.gen", "Create WARP config"},
    {"warp.registered", "Ready ✓"},
    {"warp.notSet", "Not set"},
    {"warp.set", "Set"},
    {"warp.license", "License key (WARP+)"},
    {"warp.cleanIp", "Clean IP / Endpoint"},
    {"warp.auto", "auto"},
    {"warp.mode", "Mode"},
    {"warp.account", "Account"},
    {"warp.detour.sub", "Your key connects first, then goes out through WARP. Best for Myanmar."},
    {"warp.full.sub", "Goes out through WARP only. May be blocked in Myanmar."},
    {"warp.ok", "WARP is ready"},
    {"warp.failed", "Could not set up WARP"},
    {"warp.info",
     "WARP adds a Cloudflare WireGuard layer. Detour keeps your key as the entry (works in "
     "Myanmar) and exits via a Cloudflare IP — useful to reach services that block datacenter IPs. "
     "Full WARP may be blocked on Myanmar networks."},
    {"warp.licensePrompt", "License key (WARP+)"},
    {"warp.licenseHint", "26 characters"},
    {"warp.licenseOk", "License applied"},
    {"warp.licenseFailed", "Could not apply license"},
    {"warp.cleanIpPrompt", "Clean IP / Endpoint"},
    {"warp.cleanIpHint", "e.g. 162.159.192.1:2408  (blank = auto)"},

    {"srv.premium.title", "Premium server"},
    {"srv.premium.body", "This server is for Premium members. Upgrade to use it."},
    {"srv.premium.buy", "Buy Premium"},
    {"srv.premium.locked", "This server is for Premium members."},
    {"srv.switching", "Switching to {name}…"},
    {"srv.switched", "Connected via {name}"},
    {"srv.switchFailed", "Couldn't switch — try again"},
    {"srv.freeServers", "Free servers"},
    {"srv.premiumByCountry", "Premium · by country"},
    {"srv.noneForProtocol", "No servers for this protocol yet"},
    {"srv.free", "Free"},
    {"srv.premium", "Premium"},
    {"srv.removeBody", "Remove \"{name}\" ({p})?"},
    {"srv.remove", "Remove"},

    {"error.serviceNotRunning",
     "The Orvu VPN service is not running. Reinstall Orvu VPN or start the service."},
    {"error.accessDenied",
     "The Orvu VPN service refused this user account. Reinstall Orvu VPN, or ask your "
     "administrator for access."},
    {"error.notOurService",
     "Another program is posing as the Orvu VPN service, so nothing was sent to it. Reinstall Orvu "
     "VPN and restart the computer."},
    {"error.coreMissing", "Part of Orvu VPN (the Xray core) is missing. Reinstall Orvu VPN."},
    {"error.tun2socksMissing", "Part of Orvu VPN (tun2socks) is missing. Reinstall Orvu VPN."},
    {"error.coreExited",
     "The VPN engine stopped while starting. Try again, or try another server."},
    {"error.coreNeverAccepted", "The VPN engine did not start in time. Try again."},
    {"error.adapterNoAddress",
     "The VPN network adapter could not be set up. Restart the computer and try again."},
    {"error.leakFound",
     "Traffic was leaving outside the VPN, so the VPN was stopped to protect you. Connect again."},
    {"error.tunnelDied", "The VPN stopped unexpectedly. Connect again."},
    {"error.configRefused",
     "The service refused this server's settings. Try another server, or update your key."},
    {"error.linkInvalid", "This key could not be read. Update your key, or add it again."},
    {"error.serverUnresolved",
     "The server's address could not be found. Check your internet connection."},
    {"error.timedOut",
     "Still not connected after waiting. Check your internet connection, or try another server."},
    {"error.serviceFailed", "This server refused the connection. Try another server."},
    // Failures a service of protocol 1.2.0 names.
    {"error.portInUse",
     "Another program is using the port Orvu VPN needs (10087). Close it, or restart the "
     "computer, and connect again."},
    {"error.serverAddressRefused",
     "This server's address belongs to your own network, so it cannot be used. Try another "
     "server, or update your key."},
    {"error.killSwitchFailed",
     "Traffic could not be blocked, so Orvu VPN did not connect. Restart the computer, or turn "
     "off blocking in Settings."},
    {"error.dnsGuardFailed",
     "Name lookups could not be kept inside the VPN, so it was stopped. Restart the computer "
     "and connect again."},
    // WARP chaining that could not be set up.
    {"error.warpFailed",
     "WARP could not be set up, so Orvu VPN did not connect. Check your internet connection and "
     "try again, or turn WARP off."},
    {"error.noServerAnswers",
     "No server of this key answers. Update the key, or try again later."},
    {"error.transportUnsupported",
     "This server uses a transport or cipher that this Xray core no longer supports. Choose "
     "another server, or ask your provider for an updated key."},

    {"diag.copy", "Copy diagnostics"},
    {"diag.copy.sub",
     "For support: the app's and the service's state and the recent log, without your keys"},
    {"diag.save", "Save diagnostics…"},
    {"diag.copied", "Diagnostics copied. Paste them into your message to support."},
    {"diag.saved", "Diagnostics saved"},
    {"diag.saveFailed", "Could not save the diagnostics. Try another folder."},

    // The notification area, starting with the session, and system notices.
    {"tray.tip.disconnected", "Orvu VPN — Not connected"},
    {"tray.tip.connecting", "Orvu VPN — Connecting to {server}…"},
    {"tray.tip.connected", "Orvu VPN — Connected to {server}"},
    {"tray.tip.blocked", "Orvu VPN — Traffic blocked until the VPN connects"},
    {"tray.tip.failed", "Orvu VPN — Connection failed"},
    {"tray.connect", "Connect"},
    {"tray.disconnect", "Disconnect"},
    {"tray.server", "Server: {server}"},
    {"tray.noKey", "No key added yet"},
    {"tray.open", "Open Orvu VPN"},
    {"tray.quit", "Quit"},
    {"tray.hidden.title", "Orvu VPN is still running"},
    {"tray.hidden.body",
     "It stays in the notification area. To close it, choose Quit from the icon's menu."},
    {"tray.connected.title", "Connected to {server}"},
    {"tray.connected.body", "Your traffic now goes through Orvu VPN."},
    {"tray.dropped.title", "The VPN connection was lost"},
    {"tray.failed.title", "Could not connect"},
    {"tray.blocked.title", "Traffic blocked"},
    {"tray.blocked.body",
     "\"Block traffic without VPN\" keeps internet traffic blocked until the VPN is connected "
     "again."},
    {"tray.switched.title", "Switched to {server}"},
    {"tray.switched.body", "Orvu VPN moved your connection to another server."},
    {"tray.notices", "System notices"},
    {"tray.notices.sub", "Tell me when the VPN connects, drops or blocks traffic"},
    {"startup.signIn", "Start Orvu VPN when I sign in"},
    {"startup.signIn.sub", "Opens in the notification area"},
    {"startup.connect", "Connect when Orvu VPN starts"},
    {"startup.connect.sub", "Connects to the last server"},
    {"failover.setting", "Switch servers automatically"},
    {"failover.setting.sub",
     "When a server stops carrying traffic, connect the next server of the same key"},
    {"failover.switched", "{from} stopped answering — switched to {to}"},
    {"failover.blocked", "Not answering"},
};

// Key and Server stay English words, as the tab names have them.
constexpr LangEntry kBurmese[] = {
    {"nav.home", "ပင်မ"},
    {"nav.servers", "ဆာဗာ"},
    {"nav.keys", "ကီး"},
    {"nav.account", "အကောင့်"},

    {"common.cancel", "ပယ်ဖျက်ရန်"},
    {"common.close", "ပိတ်ရန်"},
    {"common.save", "သိမ်းရန်"},
    {"common.retry", "ထပ်ကြိုးစားပါ"},
    {"common.notNow", "နောက်မှ"},
    {"common.done", "ပြီးပါပြီ"},
    {"common.copy", "ကူးယူရန်"},
    {"common.copied", "ကူးယူပြီးပါပြီ"},
    {"common.delete", "ဖျက်ရန်"},
    {"common.loading", "ဖွင့်နေပါသည်..."},
    {"common.error", "တစ်ခုခု မှားယွင်းသွားပါသည်"},
    {"common.noInternet", "အင်တာနက် ချိတ်ဆက်မှု မရှိပါ"},

    {"settings.title", "ဆက်တင်များ"},
    {"settings.sec.connection", "ချိတ်ဆက်မှု"},
    {"settings.sec.account", "အကောင့်"},
    {"settings.sec.about", "အကြောင်း"},
    {"settings.sec.app", "အက်ပ်"},
    {"settings.language", "ဘာသာစကား"},
    {"settings.language.sub", "အက်ပ်၏ ဘာသာစကားကို ရွေးချယ်ပါ"},
    {"settings.language.en", "English"},
    {"settings.language.my", "မြန်မာ"},
    {"settings.fragment", "TLS ခွဲပို့ခြင်း"},
    {"settings.fragment.sub", "ပိတ်ဆို့မှုများကို ကျော်ရန် ကူညီသည် (ဖွင့်ထားပါ)"},
    {"settings.autoWifi", "Wi-Fi တွင် အလိုအလျောက် ချိတ်ဆက်ရန်"},
    {"settings.autoWifi.sub", "Wi-Fi ချိတ်လိုက်သည်နှင့် အလိုအလျောက် ချိတ်ဆက်ပါမည်"},
    {"settings.noti", "အသိပေးချက်များ"},
    {"settings.noti.sub", "သတင်း၊ သက်တမ်းကုန်ခြင်းနှင့် ဒေတာ သတိပေးချက်များ"},
    {"settings.killSwitch", "VPN မရှိချိန် အသွားအလာ ပိတ်ရန်"},
    {"settings.killSwitch.sub",
     "VPN ပြတ်သွားလျှင် ပြန်ချိတ်ဆက်သည်အထိ အင်တာနက်ကို ပိတ်ထားပါမည်။ နောက်တစ်ကြိမ် "
     "ချိတ်ဆက်မှ စတင်ပါမည်။"},
    {"settings.protocol", "ပရိုတိုကော"},
    {"settings.routing", "လမ်းကြောင်း သတ်မှတ်ခြင်း"},
    {"settings.dns", "DNS"},
    {"settings.warp", "WARP"},
    {"settings.refer", "သူငယ်ချင်းကို မိတ်ဆက်ပါ"},
    {"settings.bot", "VPN Key ရယူရန် Bot"},
    {"settings.support", "အကူအညီ"},
    {"settings.version", "ဗားရှင်း"},
    {"settings.core", "အင်ဂျင်"},

    {"plans.title", "💎 ပက်ကေ့ချ်များ"},
    {"plans.plan", "⏱ အစီအစဉ်"},
    {"plans.tier", "💎 အဆင့်"},
    {"plans.buy", "💳 ဝယ်ယူရန်"},
    {"plans.popular", "⭐ လူကြိုက်အများဆုံး"},
    {"plans.empty", "ပက်ကေ့ချ် မရှိသေးပါ"},
    {"plans.loadFail", "အစီအစဉ်များကို ဖွင့်၍ မရပါ။ သင့် Key ထည့်ထားကြောင်း စစ်ဆေးပြီး ထပ်ကြိုးစားပါ။"},
    {"plans.lifetime", "♾️ တစ်သက်တာ"},
    {"plans.plus", "⭐ Plus · 30 ရက်"},
    {"plans.pro", "🚀 Pro · 90 ရက်"},
    {"plans.max", "👑 Max · 180 ရက်"},
    {"plans.nDays", "{n} ရက်"},

    {"feat.data", "Premium ဒေတာ {gb} GB"},
    {"feat.allServers", "🌍 Server အားလုံး ပါဝင်သည်"},
    {"feat.dualProtocol", "🔀 ပရိုတိုကော နှစ်မျိုးနှင့် အထူး ပရိုတိုကော"},
    {"feat.noLog", "🔒 မှတ်တမ်း မသိမ်းသည့် မူဝါဒ"},
    {"feat.refund", "💰 ငွေပြန်အမ်း မူဝါဒ (7 ရက်အတွင်း / 20% အောက်သာ သုံးထားလျှင်)"},
    {"feat.devices13", "📱 စက် အရေအတွက် အကန့်အသတ်မရှိ (1–3 လုံး အကောင်းဆုံး)"},
    {"feat.devices35", "📱 စက် အရေအတွက် အကန့်အသတ်မရှိ (3–5 လုံး အကောင်းဆုံး)"},
    {"feat.devicesAll", "📱 စက် အရေအတွက် အကန့်အသတ်မရှိ"},
    {"feat.speedHigh", "⚡ မြန်နှုန်းမြင့်"},
    {"feat.speedPrivate", "⚡ မြန်နှုန်းမြင့်၊ သီးသန့်"},
    {"feat.speedFastest", "⚡ အမြန်ဆုံး၊ ဦးစားပေး အမြင့်ဆုံး"},
    {"feat.streaming", "🎬 Streaming ကြည့်နိုင်သည်"},
    {"feat.streamingSpecial", "🎬 အထူး Streaming"},
    {"feat.gaming", "🎮 ဂိမ်းအတွက် Ping နည်း"},
    {"feat.durLifetime", "📅 တစ်သက်တာ — သက်တမ်း မကုန်ပါ"},
    {"feat.durDays", "📅 {n} ရက်"},

    {"pay.title", "💳 ငွေပေးချေမှု"},
    {"pay.method", "📲 ငွေပေးချေမည့် နည်းလမ်း"},
    {"pay.slipLabel", "📷 ငွေလွှဲ ပြေစာ တင်ပါ"},
    {"pay.pickSlip", "📷 ပြေစာ ဓာတ်ပုံ ရွေးပါ"},
    {"pay.aiNote",
     "ကျွန်ုပ်တို့၏ စနစ်က သင့်ပြေစာကို စစ်ဆေးပြီး ဒေတာကို သင့် Key ထဲသို့ အလိုအလျောက် "
     "ထည့်ပေးပါမည်။"},
    {"pay.submit", "💳 ပြေစာ ပို့ပြီး အတည်ပြုရန်"},
    {"pay.noAccount", "ငွေလက်ခံမည့် အကောင့် မသတ်မှတ်ရသေးပါ"},
    {"pay.phone", "📱 ဖုန်း"},
    {"pay.name", "👤 အမည်"},
    {"pay.note", "📝 မှတ်ချက်"},
    {"pay.copied", "✅ ဖုန်းနံပါတ် ကူးယူပြီးပါပြီ"},
    {"pay.ok", "✅ သက်တမ်းတိုးပြီးပါပြီ — GB နှင့် ရက်များ ထည့်ပြီးပါပြီ"},
    {"pay.okWarn", "✅ လက်ခံရရှိပါပြီ — ပိုလွှဲထားသော ပမာဏကို Admin က စစ်ဆေးပေးပါမည်"},
    {"pay.fail", "ထိုပြေစာသည် စစ်ဆေးမှု မအောင်မြင်ပါ။ ပြန်စစ်ကြည့်ပြီး ထပ်မံ တင်ပေးပါ။"},
    {"pay.slipUnreadable", "ထိုပုံကို ဖတ်၍ မရပါ။ အခြားပုံတစ်ပုံ ရွေးပါ။"},

    {"account.title", "အကောင့်"},
    {"account.guest", "ဧည့်သည်"},
    {"account.dataLeft", "ကျန်ရှိသော ဒေတာ"},
    {"account.expires", "{date} တွင် သက်တမ်းကုန်မည်"},
    {"account.active", "အသက်ဝင်နေသည်"},
    {"account.noPlan", "အသုံးပြုနေသော အစီအစဉ် မရှိပါ"},
    {"account.daysLeft", "{n} ရက် ကျန်သည်"},
    {"account.renew", "သက်တမ်းတိုး သို့မဟုတ် အဆင့်မြှင့်ရန်"},
    {"account.refer", "သူငယ်ချင်းကို မိတ်ဆက်ပါ"},
    {"account.refer.sub", "ဝင်ရောက်လာသော သူငယ်ချင်းတိုင်းအတွက် အခမဲ့ GB ရယူပါ"},
    {"account.invite", "သူငယ်ချင်းများကို ဖိတ်ခေါ်ပါ"},
    {"account.invite.sub", "Orvu ကို Telegram တွင် မျှဝေပါ"},
    {"account.keys", "ကျွန်ုပ်၏ Key များ"},
    {"account.keys.sub", "{n} ခု ထည့်ထားသည် · Outline + VLESS"},
    {"account.settings", "ဆက်တင်များ"},
    {"account.settings.sub", "ဘာသာစကား၊ DNS၊ ပရိုတိုကော"},
    {"account.bot", "VPN Key ရယူရန် Bot"},
    {"account.bot.sub", "@[bot] ထံမှ သင့် Key ကို ရယူပါ"},
    {"account.support", "အကူအညီ"},
    {"account.support.sub", "Telegram တွင် ကျွန်ုပ်တို့နှင့် စကားပြောပါ"},
    {"account.shareText", "Orvu VPN — မြန်ဆန်ပြီး လွယ်ကူသည်။ ဤနေရာတွင် ရယူပါ:"},

    {"home.renewTitle", "သက်တမ်းတိုး သို့မဟုတ် အဆင့်မြှင့်ရန်"},
    {"home.updating", "Server များကို အပ်ဒိတ်လုပ်နေသည်…"},
    {"home.updated", "Server များ အပ်ဒိတ်ဖြစ်ပြီးပါပြီ"},
    {"home.noKey", "Key မရှိသေးပါ"},
    {"home.noKey.sub", "စတင်ရန် သင့် Orvu Key ကို ထည့်ပါ။\nKey တစ်ခုဖြင့် Outline + VLESS နှစ်မျိုးလုံး ရပါမည်။"},
    {"home.addKey", "သင့် Key ကို ထည့်ပါ"},
    {"home.freeKey", "အခမဲ့ Key ရယူပါ"},
    {"home.tgFail", "Telegram ကို ဖွင့်၍ မရပါ"},
    {"home.tgFail.sub", "Telegram ကို ထည့်သွင်းပါ၊ သို့မဟုတ် Key ကို ကိုယ်တိုင် ထည့်ပါ"},
    {"home.botHint", "@[bot] ကို ဖွင့်ပါမည် · သင့် Key ကို အလိုအလျောက် ထည့်ပေးပါမည်"},
    {"home.connectFail", "ချိတ်ဆက်၍ မရပါ — အခြား Server တစ်ခုကို စမ်းကြည့်ပါ"},
    {"home.blocked",
     "အင်တာနက် အသွားအလာကို ပိတ်ထားပါသည်။ ပြန်ချိတ်ဆက်ပါ၊ သို့မဟုတ် ဆက်တင်တွင် "
     "ပိတ်ဆို့ခြင်းကို ပိတ်ပါ။"},
    {"home.warp", "WARP ဖြင့် လုံခြုံထားသည်"},
    {"home.warpDetour", "WARP ဖြင့် လုံခြုံထားသည် · ကွေ့ပတ်"},
    {"home.noProtoKey", "{p} Key မရှိသေးပါ"},
    {"home.expired", "သင့်အစီအစဉ် သက်တမ်းကုန်သွားပါပြီ"},
    {"home.expired.sub",
     "သင့် Key သည် ဤနေရာတွင် ရှိနေဆဲဖြစ်သည်။ သက်တမ်းတိုးလိုက်သည်နှင့် ပြန်အလုပ်လုပ်ပါမည် — "
     "ပြန်ထည့်စရာ မလိုပါ။"},
    {"home.expired.subNoBuy", "သင့် Key သည် ဤနေရာတွင် ရှိနေဆဲဖြစ်သည်။ သက်တမ်းတိုးလိုက်သည်နှင့် ပြန်အလုပ်လုပ်ပါမည်။"},
    {"home.details", "အသေးစိတ်"},
    {"home.detailsTitle", "ဘာဖြစ်သွားသလဲ"},
    {"home.detailsSub", "Service ၏ မူရင်း စာသား ဖြစ်ပါသည်။ ပြဿနာ ဆက်ရှိနေလျှင် ကူးယူပြီး အကူအညီထံ ပို့ပါ။"},
    {"home.tapToConnect", "ချိတ်ဆက်ရန် နှိပ်ပါ"},
    {"home.connectingSub", "လုံခြုံသော ချိတ်ဆက်မှုကို ပြင်ဆင်နေသည်…"},
    {"home.fragmentOn", " · ခွဲပို့ခြင်း ဖွင့်ထားသည်"},
    {"home.data", "ဒေတာ"},
    {"home.time", "အချိန်"},

    {"status.disconnected", "ချိတ်ဆက်မထားပါ"},
    {"status.connecting", "ချိတ်ဆက်နေသည်…"},
    {"status.connected", "ချိတ်ဆက်ပြီးပါပြီ"},
    {"status.error", "ချိတ်ဆက်မှု မအောင်မြင်ပါ"},

    {"inbox.title", "အသိပေးချက်များ"},
    {"inbox.empty", "စာ မရှိသေးပါ။\nသက်တမ်းကုန်ခြင်းနှင့် ဒေတာ သတိပေးချက်များ ဤနေရာတွင် ပေါ်လာပါမည်။"},
    {"inbox.needKey", "ပထမဦးစွာ သင့် Key ကို ထည့်ပါ။\nထို့နောက် သင့်စာများ ဤနေရာတွင် ပေါ်လာပါမည်။"},
    {"inbox.open", "လင့်ခ် ဖွင့်ရန်"},
    {"inbox.openFail", "ဤလင့်ခ်ကို ဖွင့်၍ မရပါ"},
    {"inbox.kind.admin", "Orvu VPN"},
    {"inbox.kind.expiry", "သင့်အစီအစဉ် မကြာမီ သက်တမ်းကုန်တော့မည်"},
    {"inbox.kind.data", "သင့်ဒေတာ နည်းလာပါပြီ"},

    {"time.now", "ယခု"},
    {"time.min", "{n} မိနစ်က"},
    {"time.hour", "{n} နာရီက"},
    {"time.day", "{n} ရက်က"},

    {"keys.title", "Key များ"},
    {"keys.updating", "အပ်ဒိတ်လုပ်နေသည်…"},
    {"keys.updated", "Key များ အပ်ဒိတ်ဖြစ်ပြီးပါပြီ"},
    {"keys.auto", "အလိုအလျောက် — အမြန်ဆုံး"},
    {"keys.auto.sub", "သင့်အတွက် အကောင်းဆုံး လိုင်းကို ရွေးပေးသည်"},
    {"keys.defaultName", "Orvu VPN Key"},
    {"keys.removeTitle", "Key ကို ဖယ်ရှားမလား?"},
    {"keys.removeBody", "\"{name}\" ကို အက်ပ်မှ ဖယ်ရှားမလား?"},
    {"keys.lastUpdated", "ပြန်လည် မရယူနိုင်ပါ · နောက်ဆုံး အပ်ဒိတ် {when}"},
    {"common.remove", "ဖယ်ရှားရန်"},

    {"imp.title", "သင့် Key ကို ထည့်ပါ"},
    {"imp.sub", "Key တစ်ခုဖြင့် Outline နှင့် VLESS လိုင်း နှစ်မျိုးလုံး ရပါမည်။"},
    {"imp.tg", "Telegram မှ ဖွင့်ရန်"},
    {"imp.tg.badge", "တစ်ချက်နှိပ်ရုံ"},
    {"imp.tg.sub", "Outline + VLESS ကို အလိုအလျောက် ထည့်ပေးသည်"},
    {"imp.paste", "လင့်ခ် သို့မဟုတ် Key ကို ကူးထည့်ပါ"},
    {"imp.paste.sub", "vless:// · ss:// · subscription လင့်ခ်"},
    {"imp.qr", "QR ကုဒ် စကင်ဖတ်ရန်"},
    {"imp.qr.sub", "Bot မှ ပေးသော ကုဒ်ကို ချိန်ပါ"},
    {"imp.noKeyQ", "Key မရှိသေးဘူးလား? "},
    {"imp.noKeyA", "@[bot] ထံမှ အခမဲ့ ရယူပါ"},
    {"imp.dialog", "Key ကူးထည့်ရန်"},
    {"imp.import", "ထည့်ရန်"},
    {"imp.ok", "Key ထည့်ပြီးပါပြီ ✓"},
    {"imp.ok.one", "{p} Server အသင့်ဖြစ်ပါပြီ — ချိတ်ဆက်ရန် နှိပ်ပါ"},
    {"imp.ok.many", "Server {n} ခု ({p}) အသင့်ဖြစ်ပါပြီ — ချိတ်ဆက်ရန် နှိပ်ပါ"},
    {"imp.okExpired", "Key ထည့်ပြီးပါပြီ — အစီအစဉ် သက်တမ်းကုန်နေပါသည်"},
    {"imp.okExpired.sub", "သက်တမ်းတိုးလိုက်လျှင် ဤ Key ပြန်အလုပ်လုပ်ပါမည်"},
    {"imp.badKey", "ထို Key ကို ဖတ်၍ မရပါ"},
    {"imp.badKey.sub", "Key ကို စစ်ဆေးပြီး ထပ်ကြိုးစားပါ"},
    {"imp.badKey.plugin",
     "ဤ Shadowsocks Key သည် plugin လိုအပ်ပြီး Orvu VPN က မပံ့ပိုးပါ။ plugin မပါသော Key ကို "
     "သင့်ဝန်ဆောင်မှုပေးသူထံ တောင်းပါ။"},
    {"imp.badQr", "ထို QR ကုဒ်ကို ဖတ်၍ မရပါ"},
    {"imp.badQr.sub", "@[bot] မှ QR ကုဒ်ကို ချိန်ပါ"},

    {"qr.title", "QR ကုဒ် စကင်ဖတ်ရန်"},
    {"qr.hint", "@[bot] မှ QR ကုဒ်ကို ချိန်ပါ"},

    {"adv.saved", "သိမ်းပြီးပါပြီ — အသက်ဝင်ရန် ပြန်ချိတ်ဆက်ပါ"},
    {"adv.reload", "ပြန်ဖွင့်ရန်"},

    {"rt.title", "လမ်းကြောင်း သတ်မှတ်ခြင်း"},
    {"rt.perApp", "အက်ပ်အလိုက် Proxy"},
    {"rt.perApp.sub", "VPN သုံးမည့် အက်ပ်များကို ရွေးပါ"},
    {"rt.ads", "ကြော်ငြာများ ပိတ်ရန်"},
    {"rt.ads.sub", "သိရှိထားသော ကြော်ငြာနှင့် ခြေရာခံ ဆိုက်များကို ပိတ်သည်"},
    {"rt.lan", "LAN ကို ကျော်ရန်"},
    {"rt.lan.sub", "ဒေသတွင်း ကွန်ရက် အသွားအလာများ VPN ကို ဖြတ်မသွားပါ"},
    {"rt.resolve", "ဦးတည်ရာ လိပ်စာကို ကြိုရှာရန်"},
    {"rt.resolve.sub", "လမ်းကြောင်း မသတ်မှတ်မီ ဆိုက်အမည်များကို IP အဖြစ် ပြောင်းသည်"},
    {"rt.ipv6", "IPv6 လမ်းကြောင်း"},
    {"rt.ipv6.disable", "ပိတ်ရန်"},
    {"rt.ipv6.enable", "ဖွင့်ရန်"},
    {"rt.ipv6.prefer", "ဦးစားပေး"},
    {"rt.notice",
     "ပြောင်းလဲမှုများသည် နောက်တစ်ကြိမ် ချိတ်ဆက်သည့်အခါမှ သက်ရောက်ပါမည်။ လိုအပ်ကြောင်း သေချာမသိလျှင် Bypass LAN ကို ဖွင့်ထားပြီး "
     "IPv6 ကို ပိတ်ထားပါ။"},

    {"pap.title", "အက်ပ်အလိုက် Proxy"},
    {"pap.search", "အက်ပ်များ ရှာရန်"},
    {"pap.pickMode", "အက်ပ်များ ရွေးရန် မုဒ်တစ်ခုကို ဖွင့်ပါ"},
    {"pap.off", "အက်ပ်အားလုံး VPN ကို သုံးသည်။"},
    {"pap.include", "အမှန်ခြစ်ထားသော အက်ပ်များသာ VPN ကို သုံးသည်။"},
    {"pap.exclude", "အမှန်ခြစ်ထားသော အက်ပ်များ VPN ကို မသုံးပါ။"},
    {"pap.noApps", "အက်ပ် မတွေ့ပါ။\nသင့်အက်ပ်များကို မြင်နိုင်ရန် Orvu VPN ကို ဖယ်ရှားပြီး ပြန်ထည့်သွင်းပါ။"},

    {"dns.title", "DNS"},
    {"dns.remote", "အဝေး DNS"},
    {"dns.direct", "တိုက်ရိုက် DNS"},
    {"dns.fake", "Fake DNS ကို ဖွင့်ရန်"},
    {"dns.reset", "မူလအတိုင်း ပြန်ထားရန်"},
    {"dns.hint",
     "အဝေး DNS သည် ဝက်ဘ်ဆိုက်အမည်များကို VPN အတွင်းမှ ရှာဖွေသည်။ တိုက်ရိုက် DNS သည် VPN "
     "မစတင်မီ Server လိပ်စာကို ရှာဖွေသောကြောင့် \"local\" မဟုတ်ဘဲ တကယ့် Resolver တစ်ခုကို "
     "ထားပါ။"},

    {"warp.title", "WARP"},
    {"warp.enable", "WARP ကို ဖွင့်ရန်"},
    {"warp.detour", "ကွေ့ပတ် (Key → WARP)"},
    {"warp.full", "အပြည့် (WARP သာ)"},
    {"warp.gen", "WARP config ဖန်တီးရန်"},
    {"warp.registered", "အသင့်ဖြစ်ပါပြီ ✓"},
    {"warp.notSet", "မသတ်မှတ်ရသေးပါ"},
    {"warp.set", "သတ်မှတ်ထားပြီး"},
    {"warp.license", "လိုင်စင် Key (WARP+)"},
    {"warp.cleanIp", "Clean IP / Endpoint လိပ်စာ"},
    {"warp.auto", "အလိုအလျောက်"},
    {"warp.mode", "မုဒ်"},
    {"warp.account", "အကောင့်"},
    {"warp.detour.sub", "သင့် Key က အရင်ချိတ်ဆက်ပြီးမှ WARP မှတစ်ဆင့် ထွက်သည်။ မြန်မာနိုင်ငံအတွက် အကောင်းဆုံး။"},
    {"warp.full.sub", "WARP မှတစ်ဆင့်သာ ထွက်သည်။ မြန်မာနိုင်ငံတွင် ပိတ်ဆို့ခံရနိုင်သည်။"},
    {"warp.ok", "WARP အသင့်ဖြစ်ပါပြီ"},
    {"warp.failed", "WARP ကို စီစဉ်သတ်မှတ်၍ မရပါ"},
    {"warp.info",
     "WARP သည် Cloudflare WireGuard အလွှာတစ်ထပ်ကို ထပ်ထည့်ပေးသည်။ ကွေ့ပတ်မုဒ်တွင် သင့် Key က အဝင်အဖြစ် ရှိနေဆဲဖြစ်ပြီး "
     "(မြန်မာနိုင်ငံတွင် အလုပ်လုပ်သည်) Cloudflare IP မှတစ်ဆင့် ထွက်သည် — datacenter IP များကို ပိတ်ထားသော ဝန်ဆောင်မှုများကို "
     "သုံးရန် အသုံးဝင်သည်။ အပြည့် WARP ကို မြန်မာ ကွန်ရက်များတွင် ပိတ်ဆို့ထားနိုင်သည်။"},
    {"warp.licensePrompt", "လိုင်စင် Key (WARP+)"},
    {"warp.licenseHint", "စာလုံး 26 လုံး"},
    {"warp.licenseOk", "လိုင်စင်ကို အသုံးပြုပြီးပါပြီ"},
    {"warp.licenseFailed", "လိုင်စင်ကို အသုံးပြု၍ မရပါ"},
    {"warp.cleanIpPrompt", "Clean IP / Endpoint လိပ်စာ"},
    {"warp.cleanIpHint", "ဥပမာ 162.159.192.1:2408  (အလွတ်ထားလျှင် အလိုအလျောက်)"},

    {"srv.premium.title", "Premium အဆင့် Server"},
    {"srv.premium.body", "ဤ Server သည် Premium အသင်းဝင်များအတွက် ဖြစ်သည်။ အသုံးပြုရန် အဆင့်မြှင့်ပါ။"},
    {"srv.premium.buy", "Premium ဝယ်ရန်"},
    {"srv.premium.locked", "ဤ Server သည် Premium အသင်းဝင်များအတွက် ဖြစ်သည်။"},
    {"srv.switching", "{name} သို့ ပြောင်းနေသည်…"},
    {"srv.switched", "{name} မှတစ်ဆင့် ချိတ်ဆက်ပြီးပါပြီ"},
    {"srv.switchFailed", "ပြောင်း၍ မရပါ — ထပ်ကြိုးစားပါ"},
    {"srv.freeServers", "အခမဲ့ Server များ"},
    {"srv.premiumByCountry", "Premium · နိုင်ငံအလိုက်"},
    {"srv.noneForProtocol", "ဤပရိုတိုကောအတွက် Server မရှိသေးပါ"},
    {"srv.free", "အခမဲ့"},
    {"srv.premium", "Premium"},
    {"srv.removeBody", "\"{name}\" ({p}) ကို ဖယ်ရှားမလား?"},
    {"srv.remove", "ဖယ်ရှားရန်"},

    {"error.serviceNotRunning",
     "Orvu VPN service အလုပ်မလုပ်နေပါ။ Orvu VPN ကို ပြန်ထည့်သွင်းပါ၊ သို့မဟုတ် service ကို စတင်ပါ။"},
    {"error.accessDenied",
     "ဤအသုံးပြုသူ အကောင့်ကို Orvu VPN service က ခွင့်မပြုပါ။ Orvu VPN ကို ပြန်ထည့်သွင်းပါ၊ သို့မဟုတ် စီမံခန့်ခွဲသူထံ ခွင့်တောင်းပါ။"},
    {"error.notOurService",
     "အခြားပရိုဂရမ်တစ်ခုက Orvu VPN service အယောင်ဆောင်နေသဖြင့် ၎င်းထံ ဘာမျှ မပို့ပါ။ Orvu VPN ကို ပြန်ထည့်သွင်းပြီး "
     "ကွန်ပျူတာကို ပြန်စပါ။"},
    {"error.coreMissing", "Orvu VPN ၏ အစိတ်အပိုင်း (Xray core) ပျောက်နေပါသည်။ Orvu VPN ကို ပြန်ထည့်သွင်းပါ။"},
    {"error.tun2socksMissing",
     "Orvu VPN ၏ အစိတ်အပိုင်း (tun2socks) ပျောက်နေပါသည်။ Orvu VPN ကို ပြန်ထည့်သွင်းပါ။"},
    {"error.coreExited",
     "VPN အင်ဂျင် စတင်နေစဉ် ရပ်သွားပါသည်။ ထပ်ကြိုးစားပါ၊ သို့မဟုတ် အခြား Server တစ်ခုကို စမ်းကြည့်ပါ။"},
    {"error.coreNeverAccepted", "VPN အင်ဂျင် အချိန်မီ မစတင်နိုင်ပါ။ ထပ်ကြိုးစားပါ။"},
    {"error.adapterNoAddress", "VPN ကွန်ရက် adapter ကို သတ်မှတ်၍ မရပါ။ ကွန်ပျူတာကို ပြန်စပြီး ထပ်ကြိုးစားပါ။"},
    {"error.leakFound", "VPN အပြင်ဘက်မှ အသွားအလာ ထွက်နေသဖြင့် သင့်ကို ကာကွယ်ရန် VPN ကို ရပ်လိုက်ပါသည်။ ပြန်ချိတ်ဆက်ပါ။"},
    {"error.tunnelDied", "VPN မမျှော်လင့်ဘဲ ရပ်သွားပါသည်။ ပြန်ချိတ်ဆက်ပါ။"},
    {"error.configRefused",
     "ဤ Server ၏ ဆက်တင်များကို service က လက်မခံပါ။ အခြား Server တစ်ခုကို စမ်းကြည့်ပါ၊ သို့မဟုတ် Key ကို အပ်ဒိတ်လုပ်ပါ။"},
    {"error.linkInvalid", "ဤ Key ကို ဖတ်၍ မရပါ။ Key ကို အပ်ဒိတ်လုပ်ပါ၊ သို့မဟုတ် ပြန်ထည့်ပါ။"},
    {"error.serverUnresolved", "Server ၏ လိပ်စာကို ရှာမတွေ့ပါ။ သင့် အင်တာနက် ချိတ်ဆက်မှုကို စစ်ဆေးပါ။"},
    {"error.timedOut",
     "စောင့်ပြီးသည့်တိုင် ချိတ်ဆက်၍ မရသေးပါ။ အင်တာနက် ချိတ်ဆက်မှုကို စစ်ဆေးပါ၊ သို့မဟုတ် အခြား Server တစ်ခုကို စမ်းကြည့်ပါ။"},
    {"error.serviceFailed", "ဤ Server က ချိတ်ဆက်မှုကို ငြင်းပယ်ပါသည်။ အခြား Server တစ်ခုကို စမ်းကြည့်ပါ။"},
    // Failures a service of protocol 1.2.0 names.
    {"error.portInUse",
     "Orvu VPN လိုအပ်သော port (10087) ကို အခြားပရိုဂရမ်တစ်ခုက သုံးနေပါသည်။ ၎င်းကို ပိတ်ပါ၊ "
     "သို့မဟုတ် ကွန်ပျူတာကို ပြန်စပြီး ပြန်ချိတ်ဆက်ပါ။"},
    {"error.serverAddressRefused",
     "ဤ Server ၏ လိပ်စာသည် သင့်ကိုယ်ပိုင် ကွန်ရက်ထဲမှ ဖြစ်သဖြင့် အသုံးပြု၍ မရပါ။ အခြား Server "
     "တစ်ခုကို စမ်းကြည့်ပါ၊ သို့မဟုတ် Key ကို အပ်ဒိတ်လုပ်ပါ။"},
    {"error.killSwitchFailed",
     "အသွားအလာကို ပိတ်၍ မရသဖြင့် Orvu VPN မချိတ်ဆက်ပါ။ ကွန်ပျူတာကို ပြန်စပါ၊ သို့မဟုတ် "
     "ဆက်တင်တွင် ပိတ်ဆို့ခြင်းကို ပိတ်ပါ။"},
    {"error.dnsGuardFailed",
     "အမည်ရှာဖွေမှုများကို VPN အတွင်း ထား၍ မရသဖြင့် VPN ကို ရပ်လိုက်ပါသည်။ ကွန်ပျူတာကို "
     "ပြန်စပြီး ပြန်ချိတ်ဆက်ပါ။"},
    // WARP chaining that could not be set up.
    {"error.warpFailed",
     "WARP ကို သတ်မှတ်၍ မရသဖြင့် Orvu VPN မချိတ်ဆက်ပါ။ အင်တာနက် ချိတ်ဆက်မှုကို စစ်ဆေးပြီး "
     "ထပ်ကြိုးစားပါ၊ သို့မဟုတ် WARP ကို ပိတ်ပါ။"},
    {"error.noServerAnswers",
     "ဤ Key ၏ မည်သည့် Server မှ မတုံ့ပြန်ပါ။ Key ကို အပ်ဒိတ်လုပ်ပါ၊ သို့မဟုတ် နောက်မှ ထပ်ကြိုးစားပါ။"},
    {"error.transportUnsupported",
     "ဤ Server သည် ဤ Xray core က မပံ့ပိုးတော့သော transport သို့မဟုတ် cipher ကို သုံးထားပါသည်။ "
     "အခြား Server တစ်ခုကို ရွေးပါ၊ သို့မဟုတ် သင့်ဝန်ဆောင်မှုပေးသူထံမှ အပ်ဒိတ်လုပ်ထားသော Key ကို "
     "တောင်းပါ။"},

    {"diag.copy", "ပြဿနာရှာဖွေရေး အချက်အလက် ကူးယူရန်"},
    {"diag.copy.sub",
     "အကူအညီဌာနအတွက် — အက်ပ်နှင့် ဝန်ဆောင်မှု၏ အခြေအနေ၊ မကြာသေးမီက မှတ်တမ်းများ (သင့် Key များ မပါဝင်ပါ)"},
    {"diag.save", "ပြဿနာရှာဖွေရေး အချက်အလက် သိမ်းရန်…"},
    {"diag.copied", "ကူးယူပြီးပါပြီ။ အကူအညီဌာနသို့ ပို့မည့် စာထဲတွင် ထည့်ပေးပါ။"},
    {"diag.saved", "ပြဿနာရှာဖွေရေး အချက်အလက် သိမ်းပြီးပါပြီ"},
    {"diag.saveFailed", "သိမ်း၍ မရပါ။ အခြားဖိုင်တွဲတစ်ခုကို ရွေးကြည့်ပါ။"},

    // The notification area, starting with the session, and system notices.
    {"tray.tip.disconnected", "Orvu VPN — ချိတ်ဆက်မထားပါ"},
    {"tray.tip.connecting", "Orvu VPN — {server} သို့ ချိတ်ဆက်နေသည်…"},
    {"tray.tip.connected", "Orvu VPN — {server} သို့ ချိတ်ဆက်ထားသည်"},
    {"tray.tip.blocked", "Orvu VPN — VPN ချိတ်ဆက်သည်အထိ အသွားအလာ ပိတ်ထားသည်"},
    {"tray.tip.failed", "Orvu VPN — ချိတ်ဆက်၍ မရပါ"},
    {"tray.connect", "ချိတ်ဆက်ရန်"},
    {"tray.disconnect", "ချိတ်ဆက်မှု ဖြတ်ရန်"},
    {"tray.server", "လက်ရှိ Server: {server}"},
    {"tray.noKey", "Key မထည့်ရသေးပါ"},
    {"tray.open", "Orvu VPN ကို ဖွင့်ရန်"},
    {"tray.quit", "ထွက်ရန်"},
    {"tray.hidden.title", "Orvu VPN ဆက်လက် အလုပ်လုပ်နေပါသည်"},
    {"tray.hidden.body", "အသိပေးချက် နေရာတွင် ရှိနေပါမည်။ ပိတ်လိုပါက icon ၏ menu မှ ထွက်ရန် ကို ရွေးပါ။"},
    {"tray.connected.title", "{server} သို့ ချိတ်ဆက်ပြီးပါပြီ"},
    {"tray.connected.body", "သင့် အသွားအလာများ Orvu VPN မှတစ်ဆင့် သွားနေပါပြီ။"},
    {"tray.dropped.title", "VPN ချိတ်ဆက်မှု ပြတ်သွားပါသည်"},
    {"tray.failed.title", "ချိတ်ဆက်၍ မရပါ"},
    {"tray.blocked.title", "အသွားအလာ ပိတ်ထားသည်"},
    {"tray.blocked.body",
     "\"VPN မရှိချိန် အသွားအလာ ပိတ်ရန်\" ဖွင့်ထားသဖြင့် VPN ပြန်ချိတ်ဆက်သည်အထိ အင်တာနက် အသွားအလာကို ပိတ်ထားပါသည်။"},
    {"tray.switched.title", "{server} သို့ ပြောင်းပြီးပါပြီ"},
    {"tray.switched.body", "Orvu VPN က သင့်ချိတ်ဆက်မှုကို အခြား Server တစ်ခုသို့ ပြောင်းလိုက်ပါသည်။"},
    {"tray.notices", "စနစ် အသိပေးချက်များ"},
    {"tray.notices.sub", "VPN ချိတ်ဆက်၊ ပြတ်တောက် သို့မဟုတ် အသွားအလာ ပိတ်သည့်အခါ အသိပေးရန်"},
    {"startup.signIn", "ကွန်ပျူတာ ဝင်သည့်အခါ Orvu VPN ကို စတင်ရန်"},
    {"startup.signIn.sub", "အသိပေးချက် နေရာတွင် ဖွင့်ထားပါမည်"},
    {"startup.connect", "Orvu VPN စတင်သည့်အခါ ချိတ်ဆက်ရန်"},
    {"startup.connect.sub", "နောက်ဆုံးသုံးခဲ့သော Server သို့ ချိတ်ဆက်ပါမည်"},
    {"failover.setting", "Server ကို အလိုအလျောက် ပြောင်းရန်"},
    {"failover.setting.sub",
     "Server တစ်ခု အသွားအလာ မသယ်ဆောင်တော့သည့်အခါ တူညီသော Key ၏ နောက် Server ကို ချိတ်ဆက်ရန်"},
    {"failover.switched", "{from} မတုံ့ပြန်တော့ပါ — {to} သို့ ပြောင်းလိုက်ပါသည်"},
    {"failover.blocked", "မတုံ့ပြန်ပါ"},
};

using Index = std::unordered_map<std::string_view, std::string_view>;

// Builds a hash map from key to text whose views point at the table's own literals, so nothing is
// copied and the map is valid only as long as those characters are. That holds for kEnglish, whose
// literals live for the whole program; a table built at run time would have to outlive the
// returned index. The Burmese table does not go through here, because its texts are changed first
// and need an owner.
Index indexOf(std::span<const LangEntry> table) {
  Index index;
  // Sizes the buckets for the whole table up front, so filling the map causes no rehash. This
  // saves work only; the result would be the same without it.
  index.reserve(table.size());
  // emplace leaves an existing entry alone, so if a key stands twice in the table the first text
  // wins and the later one is silently ignored. A changed text therefore has to replace the old
  // line, since a second line further down has no effect on lookups. Keys are compared byte for
  // byte, including case and dots.
  for (const auto& entry : table) index.emplace(entry.key, entry.text);
  return index;
}

// The Burmese texts with their syllable breaks, made once; the index points
// into them.
const Index& burmeseIndex() {
  // Owns the altered Burmese strings for the rest of the program, because the index stores only
  // views and withMyanmarBreaks gives a new string for each text. The lambda is called on the
  // spot, so the vector can be filled in a loop and still be const afterwards. It has to stay
  // above the index: that one reads it while being built, and as statics are destroyed in reverse
  // order the views go before the strings they point to.
  static const std::vector<std::string> texts = [] {
    std::vector<std::string> out;
    // One slot per table entry, so the strings are not moved while the vector grows. The views do
    // not depend on this, as they are taken only after the vector is complete.
    out.reserve(std::size(kBurmese));
    // Pushes exactly one string for each entry, in table order and with no entry skipped, which is
    // what lets the index below pair texts[i] with kBurmese[i]. Filtering or sorting here would
    // attach texts to the wrong keys. Placeholders are later searched for as exact bytes, so marks
    // such as {n} and [bot] have to come through withMyanmarBreaks in one piece.
    for (const auto& entry : kBurmese) out.push_back(withMyanmarBreaks(entry.text));
    return out;
  }();
  // Built only once texts is finished and const. Taking views while the vector was still growing
  // could leave them dangling: a reallocation moves the string objects, and a short string may
  // keep its characters inside the object itself. Like any function-local static, it is
  // initialised by the first call, and other threads arriving meanwhile wait for it.
  static const Index index = [] {
    Index out;
    out.reserve(std::size(kBurmese));
    // Position ties the two sources together: at i = 0 the key "nav.home" comes from the table's
    // literal and its text from texts[0], the same entry after the breaks were added. The value
    // stored is a view of that string, not a copy. As in indexOf, the first entry of a repeated
    // key is kept.
    for (size_t i = 0; i < std::size(kBurmese); ++i) out.emplace(kBurmese[i].key, texts[i]);
    return out;
  }();
  // Returned by reference to a static, so callers can keep the reference or a pointer to the map
  // without copying it.
  return index;
}

// Maps a language code to its index, or to null when there is no table for it. The pointer refers
// to a static map, so the caller must not free it and may hold on to it. A further language needs
// a static and a branch here, and also its own lookup step in lookupLangText, which names "my"
// explicitly.
const Index* indexFor(std::string_view code) {
  // Filled on the first call and reused afterwards. It needs no separate store of strings as the
  // Burmese index does, because the English texts are served exactly as they stand in the table.
  static const Index english = indexOf(kEnglish);
  // Binds to the map inside burmeseIndex instead of copying it. Since this line runs before the
  // code is looked at, the first call for any language, even "en" or an unknown one, also pays for
  // adding breaks to the whole Burmese table; later calls skip both initialisations.
  static const Index& burmese = burmeseIndex();
  // The comparison is exact, so "EN", "en-US" and an empty code do not match and end at the null
  // below. Region suffixes or different case have to be reduced to the plain code before the call.
  if (code == "en") return &english;
  if (code == "my") return &burmese;
  // Null means an unknown language, as distinct from a known language that lacks a key. The choice
  // of a fallback is left to the caller: findLangText reports nothing found, while lookupLangText
  // goes on to English.
  return nullptr;
}

// Scans on after each inserted value, so a value holding its own
// placeholder is not replaced again.
void replaceAll(std::string& text, std::string_view from, std::string_view to) {
  // An empty search string matches at every position, including the end of the text, so the loop
  // would never reach npos: it would grow the text without limit, or spin in place when the new
  // value is empty too. Returning here leaves the text untouched.
  if (from.empty()) return;
  // With text "{n} d ago", from "{n}" and to "12", the match at 0 turns the text into "12 d ago"
  // and the search resumes at 0 + 2, just after the inserted value. An empty value resumes at the
  // same position, which is right because the characters after the mark have moved there. The
  // resume point cannot pass the end of the text. Both views must refer to storage outside text,
  // as replace may move or overwrite its characters.
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

}  // namespace

// Gives the entries in the order they are written, repeated keys included, which the hash index
// would not preserve. The span covers a constant array with static storage, so it stays valid for
// the whole program and owns nothing. Texts still contain their raw marks, such as {n} and [bot].
std::span<const LangEntry> englishTable() { return kEnglish; }
// These are the texts as written, before withMyanmarBreaks. A comparison with what findLangText
// gives for "my" can therefore fail on texts that gained breaks; compare keys, or pass the table
// text through the same function first. Reading the span does not build the index.
std::span<const LangEntry> burmeseTable() { return kBurmese; }

// Strict lookup in one language, with no fallback and no replacement of marks. That lets a caller
// tell a missing translation from a present one, which lookupLangText hides by falling back. The
// returned view points into static storage, either an English literal or a string held by
// burmeseIndex, so it needs no copy for use while the program runs but must not be kept for use
// after statics are destroyed at exit.
std::optional<std::string_view> findLangText(std::string_view code, std::string_view key) {
  const Index* index = indexFor(code);
  // An unknown language and a missing key give the same empty result, so the caller cannot tell
  // from it which of the two happened.
  if (!index) return std::nullopt;
  // The map's keys are views, so the search hashes the caller's characters directly and makes no
  // temporary string. The key need not be null-terminated and is not kept after the call.
  auto found = index->find(key);
  if (found == index->end()) return std::nullopt;
  // Copies the view, not the characters. A text that is present but empty would still come back as
  // a filled optional, so test the optional itself and not the length of its content.
  return found->second;
}

// Gives a string for every input: the text in the wanted language, else the English one, else the
// key. The result is an owned string because the bot name is written into it, while the indexed
// texts are shared and must stay unchanged. Named marks such as {n} are left in place for
// fillPlaceholders.
std::string lookupLangText(std::string_view code, std::string_view key,
                           std::string_view botUserName) {
  // Starts empty so that the two steps below can share one test: the English lookup runs whenever
  // the Burmese one was skipped or found nothing.
  std::optional<std::string_view> text;
  // Only Burmese gets a lookup of its own, since English is the fallback anyway. Another language
  // would be served in English until it had a step here, even if indexFor already knew it.
  if (code == "my") text = findLangText("my", key);
  // Reached for "en", for unknown codes and for Burmese gaps alike. A key present only in kEnglish
  // thus shows in English inside a Burmese interface, while a key present only in kBurmese is not
  // found when the code is "en".
  if (!text) text = findLangText("en", key);
  // With no text in either table the key itself is returned, for example "nav.hoem" for a mistyped
  // "nav.home", so the mistake is visible on screen instead of leaving a blank. The return comes
  // before the bot step, so a key is handed back exactly as it was passed in.
  if (!text) return std::string(key);
  // Makes a private copy before editing. The view refers to a literal or to a string shared by all
  // later lookups, so the replacement below must not touch it.
  std::string result(*text);
  // Replaces every occurrence of the token, so with the bot name "demo" the text "Get your key
  // from @[bot]" becomes "Get your key from @demo". The @ belongs to the text, so the name has to
  // be passed without one or it would appear twice. An empty name just removes the token and
  // leaves the @ behind. Texts without the token pass through unchanged.
  replaceAll(result, kBotUserNameToken, botUserName);
  return result;
}

// Takes the text by value, so it edits its own copy; a caller that passes a temporary, as
// translate does, hands over the string without copying its characters. A mark with no matching
// value stays visible: "{n} Days" without an n is returned as "{n} Days". A value whose mark is
// not in the text has no effect, and empty values return the text as it came.
std::string fillPlaceholders(std::string text, const LangValues& values) {
  // The braces are added here, so callers pass plain names: n = 4 and p = VLESS turn "{n} servers
  // ({p}) ready" into "4 servers (VLESS) ready". They also keep the search string from being empty
  // even for an empty name. Each value gets its own pass over the whole text, in the order values
  // yields them, and a later pass also reads what an earlier one inserted. The joined string is a
  // temporary that lives until the call returns, which is as long as replaceAll needs it.
  for (const auto& [name, value] : values) replaceAll(text, "{" + name + "}", value);
  // Returning the by-value parameter moves it out, so the finished text is not copied again.
  return text;
}

// Does the whole job in one call, for texts with named values. Because lookupLangText does not
// fail, this gives a string for any code and key too. For "en", "time.min" and n = 5 it finds "{n}
// min ago" and returns "5 min ago"; for "my" the same mark is filled in the Burmese text, where it
// may stand at another place in the sentence, which is why values go by name and not by position.
std::string translate(std::string_view code, std::string_view key, const LangValues& values,
                      std::string_view botUserName) {
  // The inner call runs first, so the bot name is in place before any value is inserted. A value
  // that happens to contain [bot], such as a server name, therefore keeps it as written. Swapping
  // the two steps would rewrite such a value. If the key was not found, the key itself goes
  // through the value step.
  return fillPlaceholders(lookupLangText(code, key, botUserName), values);
}

}  // namespace orvu
