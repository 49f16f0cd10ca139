/*
 * Keeps the record of requests and impersonation levels under one mutex, so connection threads can
 * append while a test thread waits for a count or takes copies.
 */
#include "fake_pipe_server.h"

bool FakePipeServer::waitForRequests(std::size_t count, std::chrono::milliseconds limit) {
  std::unique_lock lock(m_mutex);
  // The predicate is tested before any sleep, so a count already reached returns at once.
  return m_changed.wait_for(lock, limit, [&] { return m_requests.size() >= count; });
}

std::vector<std::string> FakePipeServer::requests() {
  std::lock_guard lock(m_mutex);
  return m_requests;
}

std::vector<int> FakePipeServer::impersonationLevels() {
  std::lock_guard lock(m_mutex);
  return m_levels;
}

void FakePipeServer::record(std::string line) {
  std::lock_guard lock(m_mutex);
  m_requests.push_back(std::move(line));
  m_changed.notify_all();
}
