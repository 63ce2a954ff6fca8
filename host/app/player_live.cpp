// The channel player's live sources: a reader thread per opening, packs
// handed on by the source's clock through the jitter buffer, and the source
// opened again with back-off while it fails.
#include <algorithm>
#include <chrono>

#include "host/app/jitter_pacer.h"
#include "host/app/live_reader.h"
#include "host/app/pack_reader.h"
#include "host/app/player.h"

namespace dvbcore {

namespace {

constexpr int64_t kFirstBackoffUs = 1000000;
constexpr int64_t kMaxBackoffUs = 10000000;
constexpr int64_t kLevelIntervalUs = 1000000;
constexpr int64_t kBatchUs = 20000;

int64_t LiveNowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string InSeconds(int64_t us) {
  return std::to_string(us / 1000000) + " s";
}

}  // namespace

Player::Outcome Player::PlayLive(const Channel& channel, uint64_t generation) {
  JitterPacer pacer(options_.liveDelayMs * 1000);
  int64_t backoffUs = kFirstBackoffUs;
  bool described = false;
  uint64_t packs = 0;
  const int64_t startUs = LiveNowUs();
  std::string lastWhy;
  for (;;) {
    LiveRequest request;
    request.url = channel.source;
    request.program = channel.program;
    request.audioTrack = channel.audioTrack;
    auto reader = std::make_unique<LiveReader>(request, wake_);
    pacer.Reset();
    bool delivered = false, ended = false;
    int64_t levelUs = LiveNowUs();
    int64_t batchEndUs = 0;
    std::string why;
    LivePack pack;
    // Lost: the status says so at once, and what is still buffered goes out.
    auto SeeEnd = [&] {
      if (!ended && reader->Ended(why)) {
        ended = true;
        SetSignal(false);
      }
      return ended;
    };
    for (;;) {
      if (Interrupted(generation)) return InterruptedOutcome();
      LiveService service;
      if (!described && reader->Service(service)) {
        described = true;
        const bool changed = DescribeChannel(channel.id, service.video ? 1 : 0,
                                             service.audioCodings, service.audioTrack);
        SetSourceUnsupported(service.unsupported);
        if (!service.unsupported.empty()) Report(channel.source + ": " + service.unsupported);
        // The source came up after the tune gave up waiting: the plug-ins
        // learnt an old service, so the channel is tuned again to tell them.
        if (changed && SwitchReturned(generation)) RequestTune(channel.id);
      }
      if (!reader->Take(pack)) {
        if (SeeEnd()) break;
        wake_.Wait(-1);
        continue;
      }
      const PackTimes times = ReadPackTimes(pack.bytes.data(), pack.bytes.size());
      if (options_.pace == Pace::Realtime && times.hasScr) {
        const int64_t due = pacer.Due(times.scr, pack.arrivalUs);
        // Packs due within kBatchUs of a wake-up go out with it: a wake-up
        // per pack would cost more than all the rest of the work.
        if (due > batchEndUs) {
          // Woken by new packs and by the reader's end while the pack waits.
          for (int64_t left; (left = due - LiveNowUs()) > 0;) {
            if (Interrupted(generation)) return InterruptedOutcome();
            SeeEnd();
            wake_.Wait(left);
          }
          batchEndUs = due + kBatchUs;
        }
      }
      // The change ends as the new service's packs start, as a tuner's does,
      // not a jitter delay before them.
      if (!delivered) MarkStarted(generation);
      DeliverPack(pack.bytes.data(), pack.bytes.size());
      ++packs;
      if (!ended) SetSignal(true);
      if (!delivered) {
        delivered = true;
        backoffUs = kFirstBackoffUs;
        lastWhy.clear();
        SetSourceProblem("");
      }
      if (LiveNowUs() - levelUs >= kLevelIntervalUs) {
        levelUs = LiveNowUs();
        SetSignalLevel(reader->SignalLevel());
      }
    }
    reader.reset();
    SetSignal(false);
    // The tune waits on through the back-off (up to its time-out) for the
    // service, so that the change end describes it.
    if (options_.once) {
      MarkStarted(generation);
      if (options_.ended) options_.ended(packs > 0, packs, LiveNowUs() - startUs);
      if (packs == 0) Report(channel.source + ": " + why);
      return Outcome::Over;
    }
    SetSourceProblem(why + "; opening again in " + InSeconds(backoffUs));
    if (why != lastWhy) Report(channel.source + ": " + why);
    lastWhy = why;
    if (!WaitUntil(LiveNowUs() + backoffUs, generation)) return InterruptedOutcome();
    backoffUs = std::min(backoffUs * 2, kMaxBackoffUs);
  }
}

}  // namespace dvbcore
