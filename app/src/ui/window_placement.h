// Where the window opens: the size and place it had last time when that still
// fits a screen, else a column centred on the primary screen that leaves room
// for the taskbar; and remembering it, maximised or not, for the next start.
#pragma once

#include <QList>
#include <QObject>
#include <QRect>
#include <QSize>
#include <optional>

#include "platform/preferences.h"

class QWindow;

namespace orvu {

// The page column's own width, and the tallest the window starts.
constexpr QSize kDesignWindowSize{420, 860};
// Small enough for a 1366x768 screen with room to spare; every screen scrolls below it.
constexpr QSize kMinimumWindowSize{360, 520};
// The share of the screen's available height a first window may take.
constexpr double kFirstWindowHeightShare = 0.9;

// Centred in `available`, at most 90 % of its height and never below the minimum.
QRect defaultWindowRect(const QRect& available);
// `stored` when its top edge lies on one of `screens` (so the title bar can be
// reached), shrunk to that screen and moved inside it; else the default on
// the first screen.
QRect placeWindow(const QList<QRect>& screens, const std::optional<QRect>& stored);

class WindowPlacement : public QObject {
  Q_OBJECT

 public:
  static constexpr const char* kGeometryPref = "window_geometry";
  static constexpr const char* kMaximizedPref = "window_maximized";

  explicit WindowPlacement(Preferences& prefs, QObject* parent = nullptr);

  // Gives the (still hidden) window its size, place and minimum; true when it
  // was maximised last time.
  bool restore(QWindow& window);
  // Follows the window from now on, and stores where it is.
  void track(QWindow& window);
  void save();

 private:
  Preferences& m_prefs;
  QWindow* m_window = nullptr;
  // The last geometry while neither maximised nor minimised: what a restore gives back.
  QRect m_normal;
  bool m_maximized = false;
};

}  // namespace orvu
