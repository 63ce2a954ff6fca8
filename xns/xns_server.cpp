// XNS listener, accept loop and connection threads.
//
// Every connection thread is recorded with its socket in a registry. A
// thread that ends on its own marks its record finished and closes its
// socket under the registry lock, so nobody shuts down a reused descriptor;
// finished records are joined by the next accept, the next start or the
// close. CloseXnsServer shuts down every socket still open and joins every
// thread, so no thread runs on after the plug-in has closed.
#include "xns/xns_server.h"

#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <list>
#include <mutex>

#include "platform/thread.h"
#include "plugin/state.h"
#include "xns/xns_protocol.h"

namespace nimbus {
namespace {

struct XnsConnectionRecord {
  platform::Thread thread;
  int socket = -1;  // -1 once the thread has closed it
  bool finished = false;
  XnsConnectionState state;
};

// Serialises starts, stops and the close.
std::mutex XnsServerLock;
// Guards the registry and each record's socket and finished flag.
std::mutex XnsRegistryLock;
std::list<XnsConnectionRecord> XnsConnections;

Relaxed<int> XnsListenSocket{-1};
platform::Thread XnsAcceptThreadRecord;
bool XnsAcceptRunning = false;  // under XnsServerLock
// Cleared at a stop, so the accept loop ends even if EnableXNS is set again
// before it has seen the change.
Relaxed<bool> XnsAcceptWanted{false};

void SetOption(int socket, int level, int name) {
  int one = 1;
  (void)setsockopt(socket, level, name, &one, sizeof one);
}

// Joins the threads of finished records and forgets them.
void ReapFinishedConnections() {
  std::list<XnsConnectionRecord> finished;
  {
    std::lock_guard<std::mutex> lock(XnsRegistryLock);
    for (auto it = XnsConnections.begin(); it != XnsConnections.end();) {
      auto next = std::next(it);
      if (it->finished) finished.splice(finished.end(), XnsConnections, it);
      it = next;
    }
  }
  for (auto& record : finished) platform::Join(record.thread);
}

void SendAll(int socket, const void* data, size_t length) {
  const auto* at = static_cast<const uint8_t*>(data);
  while (length > 0) {
    ssize_t sent = send(socket, at, length, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return;  // a dead client is noticed at the next receive
    at += sent;
    length -= static_cast<size_t>(sent);
  }
}

void ServeConnection(XnsConnectionRecord& record) {
  const int socket = record.socket;
  std::vector<char> received(kXnsReceiveSize + 1, 0);
  XnsReply reply;
  for (;;) {
    ssize_t got = recv(socket, received.data(), kXnsReceiveSize, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    std::string_view text = XnsCommandText(received.data(), static_cast<size_t>(got));
    HandleXnsCommand(text, record.state, reply);
    XnsPiece pieces[2];
    size_t count = XnsSendPieces(reply, pieces);
    for (size_t i = 0; i < count; ++i) SendAll(socket, pieces[i].data, pieces[i].length);
    if (!Settings.EnableXNS) break;
    std::memset(received.data(), 0, received.size());
  }
  CloseXnsFile(record.state);
  std::lock_guard<std::mutex> lock(XnsRegistryLock);
  shutdown(socket, SHUT_RDWR);
  close(socket);
  record.socket = -1;
  record.finished = true;
}

void XnsConnectionThread(XnsConnectionRecord* record) {
  {
    // The starter holds the lock until the thread record is stored.
    std::lock_guard<std::mutex> lock(XnsRegistryLock);
  }
  ServeConnection(*record);
}

void XnsAcceptThread() {
  while (Settings.EnableXNS && XnsAcceptWanted) {
    int socket = accept(XnsListenSocket, nullptr, nullptr);
    if (!Settings.EnableXNS || !XnsAcceptWanted) {
      if (socket >= 0) close(socket);
      break;
    }
    if (socket < 0) {
      // A persistent failure (no descriptors left) must not spin the loop.
      if (errno != EINTR && errno != ECONNABORTED) platform::SleepMs(10);
      continue;
    }
    SetOption(socket, IPPROTO_TCP, TCP_NODELAY);
    ReapFinishedConnections();
    std::lock_guard<std::mutex> lock(XnsRegistryLock);
    XnsConnections.emplace_back();
    XnsConnectionRecord* record = &XnsConnections.back();
    record->socket = socket;
    if (!platform::StartThread(record->thread, [record] { XnsConnectionThread(record); })) {
      close(socket);
      XnsConnections.pop_back();
      continue;
    }
    platform::RaiseToHighestPriority(record->thread);
  }
}

void StartServer() {
  if (XnsAcceptRunning) return;
  ReapFinishedConnections();
  int socket = ::socket(AF_INET, SOCK_STREAM, 0);
  if (socket < 0) return;
  SetOption(socket, SOL_SOCKET, SO_REUSEADDR);
  SetOption(socket, IPPROTO_TCP, TCP_NODELAY);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(static_cast<uint16_t>(Settings.XNS_PORT & 0xFFFF));
  // A port that cannot be bound leaves the server stopped: no accept loop
  // would ever succeed on such a socket.
  if (bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      listen(socket, 5) != 0) {
    close(socket);
    return;
  }
  XnsListenSocket = socket;
  XnsAcceptWanted = true;
  if (!platform::StartThread(XnsAcceptThreadRecord, [] { XnsAcceptThread(); })) {
    XnsAcceptWanted = false;
    XnsListenSocket = -1;
    close(socket);
    return;
  }
  XnsAcceptRunning = true;
}

// Ends the accept loop and frees the listening socket.
void StopListener() {
  if (!XnsAcceptRunning) return;
  XnsAcceptWanted = false;
  int socket = XnsListenSocket;
  shutdown(socket, SHUT_RDWR);  // the pending accept returns
  platform::Join(XnsAcceptThreadRecord);
  close(socket);
  XnsListenSocket = -1;
  XnsAcceptRunning = false;
}

// Cuts the connections that hold the file open, so their registrations come
// back now rather than at the client's next command.
void CutOpenConnections() {
  std::lock_guard<std::mutex> lock(XnsRegistryLock);
  for (auto& record : XnsConnections) {
    if (record.socket >= 0 && record.state.fileOpen) shutdown(record.socket, SHUT_RDWR);
  }
}

}  // namespace

void ApplyXnsServer() {
  std::lock_guard<std::mutex> lock(XnsServerLock);
  if (Settings.EnableXNS) {
    StartServer();
  } else if (XnsAcceptRunning) {
    StopListener();
    CutOpenConnections();
  }
}

void CloseXnsServer() {
  std::lock_guard<std::mutex> lock(XnsServerLock);
  StopListener();
  {
    std::lock_guard<std::mutex> registry(XnsRegistryLock);
    for (auto& record : XnsConnections) {
      if (record.socket >= 0) shutdown(record.socket, SHUT_RDWR);
    }
  }
  // The threads take the registry lock as they end, so join without it. No
  // record is added any more: the accept thread has ended.
  for (auto& record : XnsConnections) platform::Join(record.thread);
  XnsConnections.clear();
}

}  // namespace nimbus
