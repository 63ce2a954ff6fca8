// A live source read on a thread of its own: libavformat opens the URL (or
// the dvr device of a tuned DVB adapter), the chosen program's video and
// selected audio track are re-muxed into MPEG-2 program-stream packs in
// memory, and each pack waits in a queue, stamped with its arrival, for the
// data thread. The reader ends by itself when the source fails, ends or stays
// silent; the player then opens a new one.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/app/source.h"

namespace dvbcore {

struct LiveRequest {
  std::string url;       // a URL, a file or FIFO, or "dvb:" and a channel
  uint32_t program = 0;  // service id; 0: the first program with video or audio
  uint16_t audioTrack = 0;
  int64_t openTimeoutUs = 5000000;   // to open and probe
  int64_t stallTimeoutUs = 1500000;  // without any data: the source is lost
};

// What the reader found in the service.
struct LiveService {
  bool video = false;
  std::vector<uint32_t> audioCodings;  // the tracks that can be handed on
  uint16_t audioTrack = 0;             // index into audioCodings
  std::string unsupported;             // the streams that cannot, and why
};

struct LivePack {
  std::vector<uint8_t> bytes;
  int64_t arrivalUs = 0;
};

class LiveReader {
 public:
  // Starts reading; `wake` is signalled for each new pack and state.
  LiveReader(LiveRequest request, Wakeup& wake);
  // Ends any open or read at once and joins the thread.
  ~LiveReader();
  LiveReader(const LiveReader&) = delete;
  LiveReader& operator=(const LiveReader&) = delete;

  bool Take(LivePack& pack);
  // The service, once the source is open and probed.
  bool Service(LiveService& service);
  // Whether the reader has ended, and why; packs may still wait in the queue.
  bool Ended(std::string& why);
  // 0..100 from the share of lost or corrupt input since the last call; -1
  // when there is nothing to tell (the DVB adapter's own level instead, when
  // it has one).
  int SignalLevel();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace dvbcore
