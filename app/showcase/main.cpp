// orvu_vpn_showcase: the app's screens in every main state, drawn into PNG
// files for reviewers and the window tests. Not part of the product: it plays
// the provider on loopback and scripts the engine.
#include <QCommandLineParser>
#include <QGuiApplication>
#include <cstring>

#include "platform/gui_platform.h"
#include "showcase.h"
#include "ui/app_window.h"

int main(int argc, char** argv) {
  // Drawn offscreen, with or without a display; --window draws in a real
  // window on the platform plugin the app itself uses.
  bool inWindow = false;
  for (int i = 1; i < argc; ++i) inWindow = inWindow || std::strcmp(argv[i], "--window") == 0;
  if (inWindow) {
    if (!orvu::nativeGuiPlatform().isEmpty()) qputenv("QT_QPA_PLATFORM", orvu::nativeGuiPlatform());
  } else {
    qputenv("QT_QPA_PLATFORM", "offscreen");
  }
  QGuiApplication app(argc, argv);
  orvu::setAppIdentity();

  QCommandLineParser cli;
  cli.setApplicationDescription(QStringLiteral("Orvu VPN's screens, drawn into PNG files"));
  cli.addHelpOption();
  const QCommandLineOption screenshot(
      QStringLiteral("screenshot"),
      QStringLiteral("Render every screen and state into PNG files in DIR and exit."),
      QStringLiteral("DIR"));
  const QCommandLineOption lang(QStringLiteral("lang"),
                                QStringLiteral("Language of the screenshots: en or my."),
                                QStringLiteral("CODE"), QStringLiteral("en"));
  cli.addOption(screenshot);
  cli.addOption(lang);
  cli.addOption(QCommandLineOption(QStringLiteral("window"),
                                   QStringLiteral("Draw in a real window, not offscreen.")));
  cli.process(app);
  if (!cli.isSet(screenshot)) {
    fputs("orvu_vpn_showcase: --screenshot DIR is required\n", stderr);
    return 2;
  }
  orvu::loadAppFonts();
  return orvu::runShowcase(cli.value(screenshot), cli.value(lang));
}
