/*
 * Hands links to the desktop and text to the clipboard. openUrl() answers at once, while
 * launchLink() works on a later turn and answers by signal; with the default launcher both end in
 * m_openUrl.
 */
#include "ui/desktop_model.h"

#include <QClipboard>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QUrl>
#include <exception>

#include "ui/screen_support.h"
#include "ui/text_fit.h"

namespace orvu {

DesktopModel::DesktopModel(QObject* parent)
    : QObject(parent),
      m_openUrl([](const QString& url) { return QDesktopServices::openUrl(QUrl(url)); }),
      m_launch([this](const QString& url, LaunchMode mode) {
        // Reads m_openUrl when called, so an opener set later serves this launcher too.
        return mode != LaunchMode::inAppBrowserView && m_openUrl && m_openUrl(url);
      }) {}

bool DesktopModel::openUrl(const QString& url) {
  const QUrl parsed(url, QUrl::StrictMode);
  // The scheme check turns away text such as "example.com", which parses as a valid relative path.
  if (!parsed.isValid() || parsed.scheme().isEmpty()) return false;
  return m_openUrl && m_openUrl(parsed.toString());
}

int DesktopModel::launchLink(const QString& url) {
  const int ticket = ++m_lastTicket;
  answerLater(this, [this, url, ticket] {
    bool opened = false;
    for (LaunchMode mode : {LaunchMode::externalApplication, LaunchMode::platformDefault,
                            LaunchMode::inAppBrowserView}) {
      try {
        opened = m_launch && m_launch(url, mode);
      } catch (const std::exception&) {
        opened = false;
      }
      // Stops at the first mode that works, so one request does not open the link twice.
      if (opened) break;
    }
    emit linkLaunched(ticket, opened);
  });
  return ticket;
}

void DesktopModel::copyText(const QString& text) {
  if (QClipboard* clipboard = QGuiApplication::clipboard()) clipboard->setText(text);
}

QString DesktopModel::fitLines(const QString& text, const QFont& font, qreal width) const {
  return orvu::fitLines(text, font, width);
}

}  // namespace orvu
