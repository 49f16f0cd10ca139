/*
 * Remembers where the main window was and whether it was maximised. restore reads the stored
 * rectangle, fits it to the present screens and returns whether the window was maximised, leaving
 * that to the caller to apply. track then follows the window, and save writes the result when it
 * is hidden; before track, save does nothing.
 */
#include "ui/window_placement.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWindow>
#include <algorithm>

namespace orvu {

namespace {

// Accepts "100,80,900,700" but not three numbers or a width of 0. Negative x and y pass, since a
// screen left of or above the primary one has such coordinates.
std::optional<QRect> parseRect(const QString& text) {
  const QStringList parts = text.split(u',');
  if (parts.size() != 4) return std::nullopt;
  int v[4];
  for (int i = 0; i < 4; ++i) {
    bool ok = false;
    v[i] = parts[i].trimmed().toInt(&ok);
    if (!ok) return std::nullopt;
  }
  if (v[2] <= 0 || v[3] <= 0) return std::nullopt;
  return QRect(v[0], v[1], v[2], v[3]);
}

QString rectText(const QRect& r) {
  return QStringLiteral("%1,%2,%3,%4").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height());
}

}  // namespace

QRect defaultWindowRect(const QRect& available) {
  // The height is held to a share of the screen, but the minimum wins: a cap of 350 under a
  // minimum of 400 would give 400.
  const int cap = static_cast<int>(available.height() * kFirstWindowHeightShare);
  const int height =
      std::max(kMinimumWindowSize.height(), std::min(kDesignWindowSize.height(), cap));
  const int width =
      std::max(kMinimumWindowSize.width(), std::min(kDesignWindowSize.width(), available.width()));
  QRect rect(0, 0, width, height);
  rect.moveCenter(available.center());
  // Taller than a tiny screen: the title bar stays on it.
  if (rect.top() < available.top()) rect.moveTop(available.top());
  if (rect.left() < available.left()) rect.moveLeft(available.left());
  return rect;
}

QRect placeWindow(const QList<QRect>& screens, const std::optional<QRect>& stored) {
  if (screens.isEmpty()) return stored.value_or(QRect(QPoint(0, 0), kDesignWindowSize));
  if (stored) {
    // The middle of the top edge stands for the title bar; if no screen holds it, the stored place
    // is dropped for the default one.
    const QPoint topMiddle(stored->center().x(), stored->top());
    for (const QRect& screen : screens) {
      if (!screen.contains(topMiddle)) continue;
      QRect rect = *stored;
      // Size is settled first because the position limits depend on it. The inner max keeps the
      // upper bound from falling below the lower, which std::clamp does not allow, on a screen
      // smaller than the minimum.
      rect.setWidth(std::clamp(rect.width(), kMinimumWindowSize.width(),
                               std::max(kMinimumWindowSize.width(), screen.width())));
      rect.setHeight(std::clamp(rect.height(), kMinimumWindowSize.height(),
                                std::max(kMinimumWindowSize.height(), screen.height())));
      // QRect's right() is left + width - 1, hence the + 1. On a 1920 wide screen at 0, an 800
      // wide window stored at x 1400 moves to 1120.
      rect.moveLeft(std::clamp(rect.left(), screen.left(),
                               std::max(screen.left(), screen.right() + 1 - rect.width())));
      rect.moveTop(std::clamp(rect.top(), screen.top(),
                              std::max(screen.top(), screen.bottom() + 1 - rect.height())));
      return rect;
    }
  }
  return defaultWindowRect(screens.constFirst());
}

WindowPlacement::WindowPlacement(Preferences& prefs, QObject* parent)
    : QObject(parent), m_prefs(prefs) {}

bool WindowPlacement::restore(QWindow& window) {
  QList<QRect> screens;
  // The primary screen goes first because placeWindow falls back to the first entry; the loop then
  // skips it.
  if (QScreen* primary = QGuiApplication::primaryScreen())
    screens.append(primary->availableGeometry());
  for (QScreen* screen : QGuiApplication::screens()) {
    if (screen != QGuiApplication::primaryScreen()) screens.append(screen->availableGeometry());
  }
  const std::optional<QRect> stored = parseRect(m_prefs.getString(kGeometryPref).valueOr({}));
  window.setMinimumSize(kMinimumWindowSize);
  window.setGeometry(placeWindow(screens, stored));
  // Read back so that a window shown maximised from the start still has a normal rectangle to
  // save.
  m_normal = window.geometry();
  m_maximized = m_prefs.getBool(kMaximizedPref).valueOr(false);
  return m_maximized;
}

void WindowPlacement::track(QWindow& window) {
  m_window = &window;
  const auto follow = [this] {
    // Maximised, minimised or hidden geometry is ignored, so the rectangle stays the one to return
    // to.
    if (m_window->windowStates() == Qt::WindowNoState && m_window->isVisible()) {
      m_normal = m_window->geometry();
    }
  };
  connect(&window, &QWindow::xChanged, this, follow);
  connect(&window, &QWindow::yChanged, this, follow);
  connect(&window, &QWindow::widthChanged, this, follow);
  connect(&window, &QWindow::heightChanged, this, follow);
  connect(&window, &QWindow::windowStateChanged, this, [this](Qt::WindowState state) {
    // Minimised (or hidden to the tray) keeps what it was when last seen.
    if (state == Qt::WindowMaximized || state == Qt::WindowFullScreen) m_maximized = true;
    if (state == Qt::WindowNoState) m_maximized = false;
  });
  connect(&window, &QWindow::visibleChanged, this, [this](bool visible) {
    if (!visible) save();
  });
}

void WindowPlacement::save() {
  if (!m_window) return;
  if (m_normal.isValid()) m_prefs.setString(kGeometryPref, rectText(m_normal));
  m_prefs.setBool(kMaximizedPref, m_maximized);
}

}  // namespace orvu
