// What the desktop does for every screen: opening links and the clipboard.
#pragma once

#include <QFont>
#include <QObject>
#include <QString>
#include <functional>

namespace orvu {

class DesktopModel : public QObject {
  Q_OBJECT

 public:
  // Opens a URL; false when nothing could. Tests and the screenshot run put a
  // recorder here so nothing outside is launched.
  using UrlOpener = std::function<bool(const QString&)>;
  // The ways a link can be handed on, tried in this order by launchLink.
  enum class LaunchMode { externalApplication, platformDefault, inAppBrowserView };
  using LinkLauncher = std::function<bool(const QString&, LaunchMode)>;

  explicit DesktopModel(QObject* parent = nullptr);

  void setUrlOpener(UrlOpener opener) { m_openUrl = std::move(opener); }
  // By default the desktop's one opener serves the first two modes; there is
  // no in-app browser.
  void setLinkLauncher(LinkLauncher launcher) { m_launch = std::move(launcher); }

  Q_INVOKABLE bool openUrl(const QString& url);
  // Tries every launch mode in turn, on the next turn of the event loop so the
  // caller's busy state shows first; linkLaunched() answers with the returned
  // ticket.
  Q_INVOKABLE int launchLink(const QString& url);
  Q_INVOKABLE void copyText(const QString& text);
  // Burmese broken into lines that fit `width` in `font` (see text_fit.h);
  // other text as it is.
  Q_INVOKABLE QString fitLines(const QString& text, const QFont& font, qreal width) const;

 signals:
  // The ticket tells apart the buttons that asked.
  void linkLaunched(int ticket, bool opened);

 private:
  UrlOpener m_openUrl;
  LinkLauncher m_launch;
  int m_lastTicket = 0;
};

}  // namespace orvu
