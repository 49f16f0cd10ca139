// orvu_vpn_showcase: the app's screens in every main state, drawn into PNG
// files for reviewers and the window tests. Not part of the product: it plays
// the provider on loopback and scripts the engine.
#include <QCommandLineParser>
#include <QGuiApplication>

#include "showcase.h"
#include "ui/app_window.h"

int main(int argc, char** argv) {
  // Drawn offscreen, with or without a display.
  qputenv("QT_QPA_PLATFORM", "offscreen");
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
  cli.process(app);
  if (!cli.isSet(screenshot)) {
    fputs("orvu_vpn_showcase: --screenshot DIR is required\n", stderr);
    return 2;
  }
  orvu::loadAppFonts();
  return orvu::runShowcase(cli.value(screenshot), cli.value(lang));
}
