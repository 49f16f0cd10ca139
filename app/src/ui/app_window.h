// The app's window: fonts, the objects the QML binds to, and the QML itself.
#pragma once

#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QStringList>

namespace orvu {

class AppModel;
class RootShell;

// The names the app stores its settings under and shows, and its locale for
// numbers and dates (the app's own language tables do the words).
void setAppIdentity();
// Starts adding the fonts bundled with the app (Inter and Noto Sans Myanmar),
// when it has them, on a thread of their own: the font database's own start
// and the reading of the files then overlap the rest of the start-up. Built
// with MinGW, they are in before it returns (see the .cpp).
void loadAppFonts();
// Returns once the fonts loadAppFonts() started are in the font database;
// loadAppWindow() calls it, so the first frame already draws in them.
void waitForAppFonts();
// Makes `model`, `shell` and the language the singletons App, Shell and Lang
// of "OrvuNative" for engines created from now on.
void provideNativeObjects(AppModel& model, RootShell& shell);
// Loads the app's root, shown unless `show` is false (the app places it
// first); none, with the errors and warnings in `messages`, when it does not load.
QQuickWindow* loadAppWindow(QQmlApplicationEngine& engine, QStringList* messages = nullptr,
                            bool show = true);

}  // namespace orvu
