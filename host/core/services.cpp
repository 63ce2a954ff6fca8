// The host's services and its tuner: channel list and table, tuning data,
// tuner record, filters and messages.
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "host/core/dvbcore.h"
#include "host/core/filter_registry.h"

namespace dvbcore {
namespace {

// Shared by the C entry points and the delivery functions. It has a mutex of its own, and this
// file calls it with neither StateLock nor TunerLock held, so a callback may call the services
// again.
FilterRegistry Filters;

std::atomic<uint32_t> CoreVersion{kDefaultCoreVersion};

// Channel list, current channel, latched tuning data, sinks.
std::mutex StateLock;
std::vector<Channel> ChannelList;
// Position in ChannelList of the channel last tuned, -1 before the first tune and after the list
// is replaced. Readers check it against the list size before they index with it.
int CurrentIndex = -1;
uint32_t LatchedChannel = 0;  // 0: nothing latched
SourceSwitch Switch;
EventSink Events;
TunedSink Tuned;

// Atomics, so that the data thread can count packs without taking StateLock.
std::atomic<uint64_t> PackCount{0};
std::atomic<uint64_t> ByteCount{0};
std::atomic<bool> Signal{false};
std::atomic<int64_t> LastPackMs{0};
std::atomic<uint64_t> Changes{0};
std::atomic<uint64_t> TableReads{0};
std::atomic<int> SignalLevel{-1};
std::string SourceProblem;      // guarded by StateLock
std::string SourceUnsupported;  // guarded by StateLock

// Tuner thread and its queue.
std::mutex TunerLock;
std::condition_variable TunerWake;
std::condition_variable TunerDone;
std::deque<uint32_t> TuneQueue;
// The value after a request is queued is that request's ticket. Both counters only grow, under
// TunerLock, and a ticket is settled once TunesFinished has reached it.
uint64_t TunesQueued = 0;    // requests ever queued
uint64_t TunesFinished = 0;  // requests taken off the queue and done (or dropped)
bool TunerStop = false;
bool TunerRunning = false;  // TunerMain has not returned yet
std::thread TunerThread;

// A steady clock, so that setting the system time cannot fake or hide a stalled source.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The sink is copied under StateLock but called after its release, so it may itself use functions
// that take the lock. For the same reason no caller may hold StateLock here: the mutex is not
// recursive.
void Log(const std::string& line) {
  EventSink sink;
  {
    std::lock_guard<std::mutex> lock(StateLock);
    sink = Events;
  }
  if (sink) sink(line);
}

std::string Hex(uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%X", v);
  return text;
}

void PutLe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

// Lowest byte first whatever the machine's byte order, and without any alignment need: 0x10008 is
// stored as 08 00 01 00.
void PutLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t GetLe32(const uint8_t* p) {
  // Each byte is widened to unsigned before the shift; as a plain int, a top byte of 0x80 or more
  // would be shifted into the sign bit.
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// One tune: change begin, switch the source, update the table, change end.
void CarryOutTune(uint32_t id) {
  Channel channel;
  SourceSwitch sourceSwitch;
  int index;
  {
    std::lock_guard<std::mutex> lock(StateLock);
    auto it = std::find_if(ChannelList.begin(), ChannelList.end(),
                           [id](const Channel& c) { return c.id == id; });
    // The list may have been replaced since the request was queued. Such a tune sends no messages
    // and is not counted in Changes, but TunerMain still counts it as finished, so a waiter is
    // released.
    if (it == ChannelList.end()) return;
    index = static_cast<int>(it - ChannelList.begin());
    channel = *it;
    sourceSwitch = Switch;
  }
  Log("message " + Hex(kChannelChangeBegin) + " to " +
      std::to_string(DeliverMessage(kChannelChangeBegin, id)) + " filter(s)");
  // Runs without a lock on the copies made above. Until it returns, the table and the statistics
  // still show the previous channel.
  if (sourceSwitch) sourceSwitch(channel);
  {
    std::lock_guard<std::mutex> lock(StateLock);
    // Set before the change-end message, because a filter may read the channel table from inside
    // that callback and must find the new channel there.
    CurrentIndex = index;
  }
  const size_t called = DeliverMessage(kChannelChangeEnd, id);
  Log("message " + Hex(kChannelChangeEnd) + " to " + std::to_string(called) + " filter(s)");
  Changes.fetch_add(1);
  TunedSink tuned;
  {
    std::lock_guard<std::mutex> lock(StateLock);
    tuned = Tuned;
  }
  // Still part of the tune: TuneAndWait returns only after this sink has returned.
  if (tuned) tuned(id);
}

void TunerMain() {
  (void)pthread_setname_np(pthread_self(), "dvb-tuner");
  std::unique_lock<std::mutex> lock(TunerLock);
  for (;;) {
    TunerWake.wait(lock, [] { return TunerStop || !TuneQueue.empty(); });
    // A stop goes before waiting requests, which are then dropped below.
    if (TunerStop) break;
    const uint32_t id = TuneQueue.front();
    TuneQueue.pop_front();
    // Released for the whole tune, so that other threads and the callbacks of this very tune can
    // queue further requests meanwhile.
    lock.unlock();
    CarryOutTune(id);
    lock.lock();
    ++TunesFinished;
    TunerDone.notify_all();
  }
  // Dropped requests count as finished, or their waiters would sleep forever: with 5 queued, 3
  // done and 2 still waiting, the count goes from 3 to 5.
  TunesFinished += TuneQueue.size();
  TuneQueue.clear();
  TunerRunning = false;
  TunerDone.notify_all();
}

std::thread::id TunerThreadId() {
  // StartTuner and StopTuner assign TunerThread under this lock. Without a thread the id is the
  // default one, which equals that of no running thread.
  std::lock_guard<std::mutex> lock(TunerLock);
  return TunerThread.get_id();
}

// Returns the ticket of the queued request (0 when refused).
uint64_t QueueTune(uint32_t id) {
  if (FindChannel(id) < 0) {
    Log("tune " + std::to_string(id) + " refused: no such channel");
    return 0;
  }
  // Taken only after FindChannel and Log, which use StateLock. The two locks are never held
  // together in this file, so they cannot deadlock by order.
  std::lock_guard<std::mutex> lock(TunerLock);
  if (TunerStop || !TunerThread.joinable()) return 0;
  TuneQueue.push_back(id);
  TunerWake.notify_all();
  // One thread serves the queue in order, so ticket 7 is settled when TunesFinished reaches 7.
  // Tickets start at 1, which leaves 0 to mean refused.
  return ++TunesQueued;
}

}  // namespace

void SetCoreVersion(uint32_t version) {
  CoreVersion = version;
}

void SetChannels(std::vector<Channel> channels) {
  std::lock_guard<std::mutex> lock(StateLock);
  ChannelList = std::move(channels);
  // An index into the old list means nothing in the new one.
  CurrentIndex = -1;
}

std::vector<Channel> Channels() {
  std::lock_guard<std::mutex> lock(StateLock);
  return ChannelList;
}

// Takes StateLock itself, so it must not be called with the lock held. If ids repeat, the first
// entry wins, as in CarryOutTune.
int FindChannel(uint32_t id) {
  std::lock_guard<std::mutex> lock(StateLock);
  for (size_t i = 0; i < ChannelList.size(); ++i)
    if (ChannelList[i].id == id) return static_cast<int>(i);
  return -1;
}

void SetSourceSwitch(SourceSwitch sourceSwitch) {
  std::lock_guard<std::mutex> lock(StateLock);
  Switch = std::move(sourceSwitch);
}

void SetEventSink(EventSink sink) {
  std::lock_guard<std::mutex> lock(StateLock);
  Events = std::move(sink);
}

void SetTunedSink(TunedSink sink) {
  std::lock_guard<std::mutex> lock(StateLock);
  Tuned = std::move(sink);
}

void StartTuner() {
  std::lock_guard<std::mutex> lock(TunerLock);
  if (TunerThread.joinable()) return;
  TunerStop = false;
  // Set here and not in the thread, so that TunerBusy is already right before TunerMain gets to
  // run.
  TunerRunning = true;
  TunerThread = std::thread(TunerMain);
}

void HaltTuner() {
  std::lock_guard<std::mutex> lock(TunerLock);
  TunerStop = true;
  TunerWake.notify_all();
}

bool TunerBusy() {
  std::lock_guard<std::mutex> lock(TunerLock);
  // Also true while the thread merely waits for requests, so the answer tells of a running tune
  // only after HaltTuner.
  return TunerRunning;
}

void StopTuner() {
  HaltTuner();
  {
    std::lock_guard<std::mutex> lock(TunerLock);
    if (!TunerThread.joinable()) return;
  }
  // Joined without TunerLock, which TunerMain needs in order to finish. Must not be called on the
  // tuner thread, which would then join itself.
  TunerThread.join();
  std::lock_guard<std::mutex> lock(TunerLock);
  TunerThread = std::thread();
}

bool RequestTune(uint32_t id) {
  return QueueTune(id) != 0;
}

bool TuneAndWait(uint32_t id) {
  const uint64_t ticket = QueueTune(id);
  if (ticket == 0) return false;
  std::unique_lock<std::mutex> lock(TunerLock);
  // Must not be reached on the tuner thread, which would wait for itself. The wait also ends when
  // a halt drops the request, so true means settled, not necessarily tuned.
  TunerDone.wait(lock, [ticket] { return TunesFinished >= ticket; });
  return true;
}

void DeliverPack(const uint8_t* pack, size_t length) {
  // Relaxed order is enough, as no other data is published through these counters.
  PackCount.fetch_add(1, std::memory_order_relaxed);
  ByteCount.fetch_add(length, std::memory_order_relaxed);
  LastPackMs.store(NowMs(), std::memory_order_relaxed);
  Filters.Dispatch(kDataFilterType, reinterpret_cast<uintptr_t>(pack), length, 0);
}

size_t DeliverMessage(uint32_t code, uint32_t value) {
  return Filters.Dispatch(kMessageFilterType, 0, code, value);
}

void SetSignal(bool present) {
  Signal = present;
}

void SetSignalLevel(int level) {
  SignalLevel = level;
}

bool DescribeChannel(uint32_t id, uint16_t video, std::vector<uint32_t> audioCodings,
                     uint16_t audioTrack) {
  std::lock_guard<std::mutex> lock(StateLock);
  // Cut to the (538 - 168) / 4 = 92 words that a table entry holds. This comes before the
  // comparison; otherwise an overlong list would differ from the stored one and report a change on
  // each call.
  if (audioCodings.size() > kEntryAudioWordsRoom) audioCodings.resize(kEntryAudioWordsRoom);
  const uint16_t audio = audioCodings.empty() ? 0 : 1;
  if (audioCodings.empty()) audioTrack = 0;
  bool changed = false;
  for (Channel& c : ChannelList) {
    if (c.id != id) continue;
    changed = changed || c.video != video || c.audio != audio || c.audioTrack != audioTrack ||
              c.audioCodings != audioCodings;
    c.video = video;
    c.audio = audio;
    c.audioTrack = audioTrack;
    // Copied rather than moved, since a later entry with the same id takes the list too.
    c.audioCodings = audioCodings;
  }
  return changed;
}

void SetSourceProblem(const std::string& why) {
  std::lock_guard<std::mutex> lock(StateLock);
  SourceProblem = why;
}

void SetSourceUnsupported(const std::string& what) {
  std::lock_guard<std::mutex> lock(StateLock);
  SourceUnsupported = what;
}

// The level of the tuner record while there is a signal: the live source's
// measure, else the channel entry's.
static uint16_t LevelNow() {
  const int measured = SignalLevel;
  // A measured 0 counts as a measurement; only a negative value falls back to the channel entry.
  // 150 is reported as 100.
  if (measured >= 0) return static_cast<uint16_t>(std::min(measured, 100));
  std::lock_guard<std::mutex> lock(StateLock);
  if (CurrentIndex >= 0 && static_cast<size_t>(CurrentIndex) < ChannelList.size())
    return ChannelList[CurrentIndex].signal;
  return 0;
}

static bool SignalNow() {
  // A source that stalls for two seconds has lost its signal.
  return Signal && NowMs() - LastPackMs.load(std::memory_order_relaxed) < 2000;
}

Stats GetStats() {
  Stats s;
  {
    std::lock_guard<std::mutex> lock(StateLock);
    if (CurrentIndex >= 0 && static_cast<size_t>(CurrentIndex) < ChannelList.size()) {
      s.channelId = ChannelList[CurrentIndex].id;
      s.channelName = ChannelList[CurrentIndex].name;
    }
    s.problem = SourceProblem;
    s.unsupported = SourceUnsupported;
  }
  s.packs = PackCount;
  s.bytes = ByteCount;
  s.filters = Filters.Count();
  s.dataFilters = Filters.Count(kDataFilterType);
  s.messageFilters = Filters.Count(kMessageFilterType);
  s.signal = SignalNow();
  // Uses the signal state just stored, so that both fields agree. LevelNow takes StateLock, hence
  // the call after the block above has released it.
  s.level = s.signal ? LevelNow() : 0;
  s.changes = Changes;
  s.tableReads = TableReads;
  return s;
}

}  // namespace dvbcore

using namespace dvbcore;

extern "C" {

uint32_t DVBCALL DVBGetCoreVer(uint32_t) {
  return CoreVersion;
}

uintptr_t DVBCALL DVBAddFilter(uint32_t filterType, DVBFilterCallback callback, uint32_t, uint32_t,
                               uint32_t, uint32_t) {
  // The type is not checked: a filter of a type other than the two in dvbcore.h is kept and
  // counted, but no delivery here reaches it. A null callback yields handle 0.
  const uintptr_t handle = Filters.Add(filterType, callback);
  Log("add filter " + Hex(filterType) + " handle " + std::to_string(handle));
  return handle;
}

void DVBCALL DVBDelFilter(uintptr_t handle) {
  const bool removed = Filters.Remove(handle);
  Log("del filter handle " + std::to_string(handle) + (removed ? "" : " (unknown)"));
}

void DVBCALL DVBParams(void* block, uint32_t code) {
  if (block == nullptr) return;
  auto* bytes = static_cast<uint8_t*>(block);
  switch (code) {
    case kReadChannelTable: {
      std::vector<Channel> channels;
      int index;
      {
        std::lock_guard<std::mutex> lock(StateLock);
        channels = ChannelList;
        index = CurrentIndex;
      }
      // A channel outside the table (or none tuned yet) shows as 0xFFFF.
      const uint16_t current = index >= 0 && static_cast<size_t>(index) < kTableRoom
                                   ? static_cast<uint16_t>(index)
                                   : 0xFFFF;
      // The call carries no block length, so the caller must provide the full 92 + 128 * 538 =
      // 68956 bytes. Working on copies keeps StateLock free during the write.
      WriteChannelTable(bytes, channels, current);
      TableReads.fetch_add(1);
      Log("params " + Hex(code) + " count " +
          std::to_string(std::min(channels.size(), kTableRoom)) + " current " +
          std::to_string(current));
      break;
    }
    case kLatchTuningData: {
      uint32_t id = 0;
      // The id follows the four magic bytes, low byte first: 0C 00 00 00 latches channel 12. A
      // block without the magic latches 0, which also clears an earlier latch.
      if (std::memcmp(bytes, kTuningMagic, sizeof kTuningMagic) == 0) id = GetLe32(bytes + 4);
      {
        std::lock_guard<std::mutex> lock(StateLock);
        LatchedChannel = id;
      }
      Log("params " + Hex(code) + " latched " + std::to_string(id));
      break;
    }
    case 1:
    case 2:
    case 4:
      Log("params " + Hex(code));
      break;
    case kTuneLatched: {
      uint32_t id;
      {
        std::lock_guard<std::mutex> lock(StateLock);
        id = LatchedChannel;
        LatchedChannel = 0;  // used once, so a later 0x18 never retunes to stale data
      }
      Log("params " + Hex(code) + " tune " + std::to_string(id));
      // The tune is done when the call returns, as the caller reads the table
      // next; from inside a callback (the data thread, the tuner's messages)
      // waiting could wait for itself, so there it is only queued.
      if (id == 0) break;
      // The thread check is needed besides InsideCallback, because the source switch and the tuned
      // sink run on the tuner thread outside any filter callback.
      if (FilterRegistry::InsideCallback() || std::this_thread::get_id() == TunerThreadId())
        RequestTune(id);
      else
        TuneAndWait(id);
      break;
    }
    default:
      Log("params " + Hex(code) + " ignored");
      break;
  }
}

void DVBCALL DVBSendFltMsg(uint32_t, uint32_t message, uint32_t channelId) {
  Log("send message " + Hex(message) + " value " + std::to_string(channelId));
  // Only queued, so a filter callback may send it without waiting. Other messages are just logged
  // and not passed on to the message filters.
  if (message == kSwitchChannel) RequestTune(channelId);
}

void DVBCALL DVBGetTunerInfo(void* record) {
  if (record == nullptr) return;
  auto* bytes = static_cast<uint8_t*>(record);
  // The caller's record must have room for 100 bytes. All of them are cleared, so everything but
  // the signal word at 4 and the level at 24 reads as 0.
  std::memset(bytes, 0, kTunerRecordSize);
  const bool present = SignalNow();
  const uint16_t level = present ? LevelNow() : 0;
  PutLe32(bytes + 4, present ? 1 : 0);
  PutLe16(bytes + 24, level);
}

}  // extern "C"
