// Local HTTP and HTTPS servers on 127.0.0.1 for the app's fetchers; the HTTPS
// certificate is made for the run and trusted by this process only.
#pragma once

#include <httplib.h>

#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTemporaryDir>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

class LocalHttp {
 public:
  // Whether an HTTPS server can run: openssl made a certificate, now trusted.
  static bool trustTestCertificate() {
    static QTemporaryDir* dir = nullptr;
    static bool ok = false;
    if (dir) return ok;
    dir = new QTemporaryDir();
    s_certDir = dir->path().toStdString();
    const std::string cmd =
        "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1"
        " -addext subjectAltName=IP:127.0.0.1 -keyout " +
        s_certDir + "/key.pem -out " + s_certDir + "/cert.pem 2>/dev/null";
    ok = std::system(cmd.c_str()) == 0;
    if (ok) {
      QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
      conf.addCaCertificates(QSslCertificate::fromPath(dir->path() + "/cert.pem"));
      QSslConfiguration::setDefaultConfiguration(conf);
    }
    return ok;
  }

  // `route` adds the handlers, to both servers.
  template <typename Route>
  explicit LocalHttp(Route route) {
    add(m_http, route);
    if (trustTestCertificate()) {
      m_https = std::make_unique<httplib::SSLServer>((s_certDir + "/cert.pem").c_str(),
                                                     (s_certDir + "/key.pem").c_str());
      add(*m_https, route);
    }
    using namespace std::chrono_literals;
    for (int i = 0; i < 500 && !running(); ++i) std::this_thread::sleep_for(10ms);
  }

  ~LocalHttp() {
    m_http.stop();
    if (m_https) m_https->stop();
    for (auto& t : m_threads) t.join();
  }

  bool running() const { return m_http.is_running() && (!m_https || m_https->is_running()); }
  bool hasHttps() const { return m_https != nullptr; }
  std::string http(const std::string& path = "") const {
    return "http://127.0.0.1:" + std::to_string(m_httpPort) + path;
  }
  // "127.0.0.1:PORT" of the HTTPS server, for links whose scheme becomes https.
  std::string httpsAuthority() const { return "127.0.0.1:" + std::to_string(m_httpsPort); }
  void stopHttps() {
    if (m_https) m_https->stop();
  }
  // Both servers gone: every request to them is refused from now on.
  void stop() {
    m_http.stop();
    stopHttps();
  }

 private:
  template <typename Route>
  void add(httplib::Server& server, Route& route) {
    // One request per connection: an idle keep-alive would hold stop() for seconds.
    server.set_keep_alive_max_count(1);
    route(server);
    int port = server.bind_to_any_port("127.0.0.1");
    (&server == &m_http ? m_httpPort : m_httpsPort) = port;
    m_threads.emplace_back([&server] { server.listen_after_bind(); });
  }

  static inline std::string s_certDir;
  httplib::Server m_http;
  std::unique_ptr<httplib::SSLServer> m_https;
  int m_httpPort = 0, m_httpsPort = 0;
  std::vector<std::thread> m_threads;
};
