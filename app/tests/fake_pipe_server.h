// A scripted stand-in for the service's control pipe: every connection gets
// its request line read and recorded, then the scripted answer, then a close.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct PipeScript {
  // Sent one after the other, `gap` apart, so the client sees separate reads.
  std::vector<std::string> chunks;
  std::chrono::milliseconds delay{0};  // before the first chunk
  std::chrono::milliseconds gap{20};
};

// Windows only: whose pipe it is and where.
struct PipePlace {
  std::string owner;  // the owner SID; empty: this process's user
  std::string path;   // empty: a fresh name
};

class FakePipeServer {
 public:
  explicit FakePipeServer(PipeScript script, PipePlace place = {});
  ~FakePipeServer();
  FakePipeServer(const FakePipeServer&) = delete;
  FakePipeServer& operator=(const FakePipeServer&) = delete;

  const std::string& path() const { return m_path; }
  // Whether `count` request lines arrived within `limit`; `requests` then holds them.
  bool waitForRequests(std::size_t count, std::chrono::milliseconds limit);
  std::vector<std::string> requests();
  // Windows only: for each request, the impersonation level the client allowed
  // (SECURITY_IMPERSONATION_LEVEL), or -1 when it could not be read.
  std::vector<int> impersonationLevels();

 private:
  void serve();
  void record(std::string line);

  PipeScript m_script;
  PipePlace m_place;
  std::string m_path;
  std::atomic<bool> m_stop{false};
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<std::string> m_requests;
  std::vector<int> m_levels;
  std::vector<std::thread> m_connections;
  std::thread m_acceptor;
  std::intptr_t m_listener = -1;
  void* m_descriptor = nullptr;  // Windows: the pipe's security descriptor
};
