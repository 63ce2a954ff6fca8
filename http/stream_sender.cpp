// The stream sender. The connection thread of a stream hands the socket
// over and sleeps; this thread writes, and tells it when the stream ends.
// A stream's position is always a whole pack: when a socket takes part of
// one, the rest is copied aside and goes first next time, so that a lap of
// the ring skips whole packs only. The first pack goes out from there too,
// behind the stream's head pack (http/stream_head.h).
#include "http/stream_sender.h"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "http/stream_head.h"
#include "platform/clock.h"
#include "platform/poller.h"
#include "platform/socket.h"
#include "platform/thread.h"
#include "plugin/state.h"

namespace nimbus {
namespace {

constexpr uint64_t kTickUs = 10000;
constexpr uint64_t kNoPackUs = 500000;
constexpr uint64_t kNoProgressUs = 10000000;
constexpr size_t kMostIovecs = 64;

struct Stream {
  int socket = -1;
  PackRing::Cursor cursor;
  // The rest of a pack the socket took only part of, or the first pack.
  std::unique_ptr<uint8_t[]> carry;
  bool started = false;  // the first pack is in carry
  size_t carryAt = 0, carryEnd = 0;
  bool watched = false;     // in the poller, which tells when the client goes
  bool blocked = false;     // full: waits in the poller for room
  bool gone = false;        // the client hung up or ended its input
  uint64_t progressUs = 0;  // the socket last took bytes, or had none to take
  uint64_t pendingUs = 0;   // it last had bytes to take
  bool done = false;        // guarded by SenderLock
};

enum class Progress {
  Idle,     // nothing pending
  Sent,     // all that was pending went out
  Blocked,  // the socket took part or nothing: it waits for room
  Failed,   // the client went, or the bytes sent may have been torn
};

// Guards the thread's record, Joining and each stream's done flag. The
// thread runs while there are streams: it ends after the last one, and the
// next stream joins it and starts a new one.
std::mutex SenderLock;
std::condition_variable StreamEnded;  // some stream's done was set
std::vector<Stream*> Joining;
platform::Thread SenderThread;
bool SenderRunning = false;
bool SenderEnded = false;  // ended on its own, not joined yet
bool SenderStopping = false;

void Block(platform::Poller& poller, Stream& s) {
  // Without a poller the stream is tried again at the next tick.
  s.blocked = s.watched && poller.WatchRoom(s.socket, &s, true);
}

// Input on a stream's socket: a player sends nothing after its request, so
// this is mostly the end of its input or a hang-up, which ends the stream
// at once and frees its place. Anything else it sends is dropped.
void TakeInput(Stream& s) {
  char scratch[4096];
  for (int i = 0; i < 16; ++i) {
    const long n = platform::SocketReceiveNoWait(s.socket, scratch, sizeof scratch);
    if (n > 0) continue;
    const int error = n < 0 ? platform::LastSocketError() : 0;
    if (n < 0 && (platform::IsWouldBlock(error) || platform::IsInterrupted(error))) return;
    s.gone = true;
    return;
  }
}

// Copies the stream's first pack aside, behind its head pack. False when
// there is no pack yet, or it was torn while copied (the next one is tried).
bool TakeFirstPack(Stream& s) {
  PackRing::View first;
  if (Packs.Peek(s.cursor, &first, 1) == 0) return false;
  s.cursor.next = first.sequence + 1;
  if (!Packs.CopyPart(first, 0, s.carry.get() + kStreamHeadPackSize, first.length)) return false;
  s.carryAt = WriteStreamHead(s.carry.get(), first.length);
  s.carryEnd = kStreamHeadPackSize + first.length;
  s.started = true;
  return true;
}

Progress Write(platform::Poller& poller, Stream& s, uint64_t now) {
  if (!s.started && !TakeFirstPack(s)) {
    s.progressUs = now;
    return Progress::Idle;
  }
  platform::SocketSlice iov[kMostIovecs];
  size_t count = 0;
  size_t total = 0;
  if (s.carryAt < s.carryEnd) {
    iov[count++] = platform::MakeSlice(s.carry.get() + s.carryAt, s.carryEnd - s.carryAt);
    total += s.carryEnd - s.carryAt;
  }
  PackRing::View views[kMostIovecs];
  const size_t viewed = Packs.Peek(s.cursor, views, kMostIovecs - count);
  for (size_t i = 0; i < viewed; ++i) {
    iov[count++] = platform::MakeSlice(views[i].bytes, views[i].length);
    total += views[i].length;
  }
  if (count == 0) {
    s.progressUs = now;
    return Progress::Idle;
  }
  s.pendingUs = now;

  const long sent = platform::SocketSendGather(s.socket, iov, count, platform::kSendNoWait);
  if (sent < 0) {
    const int error = platform::LastSocketError();
    if (platform::IsInterrupted(error)) return Progress::Sent;  // again at the next tick
    if (!platform::IsWouldBlock(error)) return Progress::Failed;
    Block(poller, s);
    return Progress::Blocked;
  }
  if (sent > 0) s.progressUs = now;

  size_t left = static_cast<size_t>(sent);
  const size_t fromCarry = std::min(left, s.carryEnd - s.carryAt);
  s.carryAt += fromCarry;
  left -= fromCarry;
  const bool fromRing = left > 0;
  size_t whole = 0;
  while (whole < viewed && left >= views[whole].length) left -= views[whole++].length;
  bool intact = true;
  if (left > 0) {
    // Part of a pack went out: the rest goes first next time.
    const PackRing::View& part = views[whole];
    intact = Packs.CopyPart(part, left, s.carry.get(), part.length - left);
    s.carryAt = 0;
    s.carryEnd = part.length - left;
    ++whole;
  }
  // The oldest pack sent is checked last: every newer one is then intact too.
  if (fromRing && !(intact && Packs.Intact(views[0].sequence))) return Progress::Failed;
  if (whole > 0) s.cursor.next = views[whole - 1].sequence + 1;
  if (static_cast<size_t>(sent) < total) {
    Block(poller, s);
    return Progress::Blocked;
  }
  return Progress::Sent;
}

// Whether the stream has ended, by the rules of StreamFromRing. A channel
// change is no lost signal: the half-second wait for packs counts from its
// end (changeSeenUs, the last time one was seen running), since a live source
// takes longer to open and fill its buffer than a pause lasts; a change that
// never ends still ends the stream after the no-progress time.
bool Ended(const Stream& s, Progress last, uint64_t now, uint64_t changeSeenUs) {
  if (s.gone || last == Progress::Failed || Settings.EnableHTTP.Load() == 0) return true;
  const bool pending = s.carryAt < s.carryEnd || Packs.Pending(s.cursor);
  if (pending) return now - s.progressUs >= kNoProgressUs;
  return now - std::max(s.pendingUs, changeSeenUs) >= kNoPackUs ||
         now - s.pendingUs >= kNoProgressUs;
}

void Finish(platform::Poller& poller, Stream& s) {
  if (s.watched) poller.Remove(s.socket);
  std::lock_guard<std::mutex> lock(SenderLock);
  s.done = true;
  StreamEnded.notify_all();
}

void SenderLoop() {
  platform::Poller poller;
  (void)poller.Open();
  std::vector<Stream*> streams;
  std::vector<Progress> last;
  uint64_t nextTick = 0;
  uint64_t changeSeenUs = 0;  // a channel change last seen running
  for (;;) {
    bool stopping;
    {
      std::lock_guard<std::mutex> lock(SenderLock);
      for (Stream* s : Joining) {
        s->watched = poller.Add(s->socket, s);
        streams.push_back(s);
        last.push_back(Progress::Idle);
      }
      Joining.clear();
      stopping = SenderStopping;
      if (streams.empty()) {
        SenderRunning = false;
        SenderEnded = true;
        return;
      }
    }
    if (stopping) {
      for (Stream* s : streams) Finish(poller, *s);
      return;
    }

    // Ends the streams that Ended says have, or those whose client went.
    const auto endStreams = [&](uint64_t now, bool goneOnly) {
      // CurrentNext is 0 from a change's begin to its end.
      if (CurrentNext.Load() == 0) changeSeenUs = now;
      for (size_t i = 0; i < streams.size();) {
        if (goneOnly ? streams[i]->gone : Ended(*streams[i], last[i], now, changeSeenUs)) {
          Finish(poller, *streams[i]);
          streams[i] = streams.back();
          streams.pop_back();
          last[i] = last.back();
          last.pop_back();
        } else {
          ++i;
        }
      }
    };

    uint64_t now = platform::MonotonicMicroseconds();
    if (now >= nextTick) {
      for (size_t i = 0; i < streams.size(); ++i)
        if (!streams[i]->blocked && last[i] != Progress::Failed)
          last[i] = Write(poller, *streams[i], now);
      endStreams(now, false);
      nextTick = now + kTickUs;
    }

    // Until the next tick, the sockets that have room again are written,
    // and a client that goes is noticed at once.
    platform::Poller::Ready ready[kMostIovecs];
    const int wait = static_cast<int>((nextTick - now + 999) / 1000);
    const int n = poller.Wait(ready, static_cast<int>(kMostIovecs), wait);
    now = platform::MonotonicMicroseconds();
    bool anyGone = false;
    for (int k = 0; k < n; ++k) {
      auto* s = static_cast<Stream*>(ready[k].tag);
      if (ready[k].input) TakeInput(*s);
      anyGone = anyGone || s->gone;
      if (!ready[k].room || !s->blocked || s->gone) continue;
      (void)poller.WatchRoom(s->socket, s, false);
      s->blocked = false;
      const size_t i =
          static_cast<size_t>(std::find(streams.begin(), streams.end(), s) - streams.begin());
      last[i] = Write(poller, *s, now);
    }
    if (anyGone) endStreams(now, true);
  }
}

bool HandToSender(Stream& s) {
  std::unique_lock<std::mutex> lock(SenderLock);
  if (SenderStopping) return false;
  if (!SenderRunning) {
    // One that ended on its own needs nothing more of the lock.
    if (SenderEnded) platform::Join(SenderThread);
    SenderEnded = false;
    if (!platform::StartThread(SenderThread, "nrl-http-send", SenderLoop)) return false;
    platform::RaiseToHighestPriority(SenderThread);
    SenderRunning = true;
  }
  Joining.push_back(&s);
  StreamEnded.wait(lock, [&] { return s.done; });
  return true;
}

}  // namespace

bool StreamFromRing(int socket, PackRing::Cursor cursor) {
  Stream s;
  s.socket = socket;
  s.cursor = cursor;
  s.carry.reset(new uint8_t[kStreamHeadPackSize + kClientPackSize]);
  s.progressUs = s.pendingUs = platform::MonotonicMicroseconds();
  // The sender never waits on one socket; the connection gets it back as it was.
  if (!platform::SetSendNoWait(socket, true)) return false;
  const bool streamed = HandToSender(s);
  (void)platform::SetSendNoWait(socket, false);
  return streamed;
}

void StopStreamSender() {
  {
    std::lock_guard<std::mutex> lock(SenderLock);
    if (!SenderRunning && !SenderEnded) return;
    SenderStopping = true;
  }
  platform::Join(SenderThread);
  std::lock_guard<std::mutex> lock(SenderLock);
  SenderRunning = false;
  SenderEnded = false;
  SenderStopping = false;
}

}  // namespace nimbus
