#include <windows.h>

#include <cstdlib>

#include "fake_pipe_server.h"

namespace {

std::wstring widen(const std::string& s) { return std::wstring(s.begin(), s.end()); }

HANDLE newInstance(const std::string& path) {
  return CreateNamedPipeW(widen(path).c_str(), PIPE_ACCESS_DUPLEX,
                          PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, PIPE_UNLIMITED_INSTANCES,
                          65536, 65536, 0, nullptr);
}

}  // namespace

FakePipeServer::FakePipeServer(PipeScript script) : m_script(std::move(script)) {
  static std::atomic<int> serial{0};
  m_path = "\\\\.\\pipe\\orvu-fake-" + std::to_string(GetCurrentProcessId()) + "-" +
           std::to_string(serial++);
  HANDLE first = newInstance(m_path);
  if (first == INVALID_HANDLE_VALUE) std::abort();
  m_listener = reinterpret_cast<std::intptr_t>(first);
  m_acceptor = std::thread([this] { serve(); });
}

FakePipeServer::~FakePipeServer() {
  m_stop = true;
  // Wakes the acceptor blocked in ConnectNamedPipe.
  HANDLE wake = CreateFileW(widen(m_path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  m_acceptor.join();
  if (wake != INVALID_HANDLE_VALUE) CloseHandle(wake);
  for (auto& t : m_connections) t.join();
}

void FakePipeServer::serve() {
  HANDLE instance = reinterpret_cast<HANDLE>(m_listener);
  while (true) {
    BOOL ok = ConnectNamedPipe(instance, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED;
    if (m_stop || !ok) {
      CloseHandle(instance);
      return;
    }
    HANDLE next = newInstance(m_path);
    m_connections.emplace_back([this, instance] {
      std::string line;
      char c = 0;
      DWORD n = 0;
      while (ReadFile(instance, &c, 1, &n, nullptr) && n == 1 && c != '\n') line += c;
      record(line);
      std::this_thread::sleep_for(m_script.delay);
      for (std::size_t i = 0; i < m_script.chunks.size() && !m_stop; ++i) {
        if (i > 0) std::this_thread::sleep_for(m_script.gap);
        const std::string& chunk = m_script.chunks[i];
        if (!WriteFile(instance, chunk.data(), static_cast<DWORD>(chunk.size()), &n, nullptr)) {
          break;
        }
      }
      FlushFileBuffers(instance);
      DisconnectNamedPipe(instance);
      CloseHandle(instance);
    });
    if (next == INVALID_HANDLE_VALUE) return;
    instance = next;
  }
}
