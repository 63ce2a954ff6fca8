// Module-wide state of the relayer and the host's interface.
//
// There is one instance of everything per process. Plain flags, counters and
// numeric settings are relaxed atomics (Relaxed below), so no access is a data
// race and each says whether it loads, stores or adds. The three text
// settings live behind one small lock and are handed out as copies.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <mutex>
#include <string>

#include "platform/call.h"
#include "platform/dialog.h"
#include "platform/module.h"

// ---------------------------------------------------------------------------
// The host's services (libdvbcore.so). Every argument and result is a word;
// results are not examined by the relayer.
extern "C" {
// A filter callback gets three words: the data filter a pack pointer and its
// length, the message filter the message code as the second word.
typedef uintptr_t(DVBCALL* DVBFilterCallback)(uintptr_t first, uintptr_t second, uintptr_t third);

uint32_t DVBCALL DVBGetCoreVer(uint32_t zero);
uintptr_t DVBCALL DVBAddFilter(uint32_t filterType, DVBFilterCallback callback, uint32_t one,
                               uint32_t zero1, uint32_t zero2, uint32_t zero3);
void DVBCALL DVBDelFilter(uintptr_t handle);
void DVBCALL DVBParams(void* block, uint32_t code);
void DVBCALL DVBSendFltMsg(uint32_t zero, uint32_t message, uint32_t channelId);
void DVBCALL DVBGetTunerInfo(void* record);
}

namespace nimbus {

// A relaxed atomic. Every access says what it is: a Load, a Store, or an Add,
// which is one indivisible step (a Load then a Store is two, and another
// thread's write between them is lost).
template <typename T>
class Relaxed {
 public:
  constexpr Relaxed(T initial = T{}) noexcept : value_(initial) {}
  Relaxed(const Relaxed&) = delete;
  Relaxed& operator=(const Relaxed&) = delete;
  T Load() const noexcept { return value_.load(std::memory_order_relaxed); }
  void Store(T v) noexcept { value_.store(v, std::memory_order_relaxed); }
  // Returns the new value; an unsigned T wraps.
  T Add(T d) noexcept { return static_cast<T>(value_.fetch_add(d, std::memory_order_relaxed) + d); }

 private:
  std::atomic<T> value_;
};

// ---------------------------------------------------------------------------
// Host constants.
constexpr uint32_t kDataFilterType = 0x4000;
constexpr uint32_t kMessageFilterType = 0x4001;
constexpr uint32_t kCloseRequest = 0x80000001;
constexpr uint32_t kChannelChangeBegin = 0x80000100;
constexpr uint32_t kChannelChangeEnd = 0x80000101;
constexpr uint32_t kSwitchChannelMessage = 0x90000003;
constexpr uint32_t kReadChannelTableCode = 0x203B00;

// HostParamBlock layout (offsets in bytes).
constexpr size_t kHostParamBlockSize = 69208;
constexpr size_t kTuningDataSize = 72;
constexpr size_t kChannelCountOffset = 72;
constexpr size_t kCurrentIndexOffset = 74;
constexpr size_t kChannelEntriesOffset = 92;
constexpr size_t kChannelEntrySize = 538;
constexpr size_t kMaxChannels = 128;
constexpr size_t kEntryNameSize = 65;
constexpr size_t kEntryVideoOffset = 130;
constexpr size_t kEntryAudioOffset = 132;
constexpr size_t kEntryAudioTrackOffset = 134;
constexpr size_t kEntryAudioWordsOffset = 168;
constexpr size_t kTunerRecordSize = 100;

// The host's parameter block; offsets 72 onward are the ChannelTable.
alignas(8) extern uint8_t HostParamBlock[kHostParamBlockSize];

// ---------------------------------------------------------------------------
// Settings, section "Nimbusrelayer" of the host's Settings.ini.
constexpr size_t kAddressRoom = 15;  // characters, without the terminator
constexpr size_t kPortRoom = 5;

struct SettingText {
  char text[kAddressRoom + 1] = {};
};

enum class TextKey { UDPAddress, UDPPort, BindAddress };

struct SettingsRecord {
  // Every field starts at its default of SettingTable.
  SettingsRecord();
  SettingsRecord(const SettingsRecord&) = delete;
  SettingsRecord& operator=(const SettingsRecord&) = delete;

  Relaxed<uint32_t> mcProto;
  Relaxed<uint32_t> mcStreamType;
  Relaxed<uint32_t> mcTTL;
  Relaxed<uint32_t> AUDIO_PID;
  Relaxed<uint32_t> VIDEO_PID;
  Relaxed<uint32_t> PMT_PID;
  Relaxed<uint32_t> AudioOnlyStream;
  Relaxed<uint32_t> EnableXNS;
  Relaxed<uint32_t> EnableHTTP;
  Relaxed<uint32_t> AlwaysBroadcast;
  Relaxed<uint32_t> XNS_PORT;
  Relaxed<uint32_t> HTTP_PORT;

  // Texts are copied in and out under one lock; a set cuts to the room of
  // the field (15 characters for addresses, 5 for the port).
  SettingText Get(TextKey key) const;
  void Set(TextKey key, const char* value);
  // "UDPPort" as a number: blanks, an optional sign, decimal digits.
  int32_t UdpPortNumber() const;
  // Back to the defaults of every field (for tests and LoadSettings).
  void Reset();

 private:
  mutable std::mutex textLock_;
  char udpAddress_[kAddressRoom + 1] = {};
  char udpPort_[kPortRoom + 1] = {};
  char bindAddress_[kAddressRoom + 1] = {};
};

// The ports the settings window accepts; a value outside them is read from
// the file as the default as well.
constexpr bool IsUdpPortInRange(int64_t port) {
  return port >= 1024 && port <= 65530 && port % 2 == 0;
}
constexpr bool IsServerPortInRange(int64_t port) {
  return port >= 1 && port <= 65535;
}

// One row per key of section "Nimbusrelayer", in the order the keys are
// read. A number is cut to its mask; a text to its room. Where a range
// applies, a value outside it (texts: read as a number) gives the default.
// Flags (mask 1) are written as "0" or "1", other numbers as decimals.
struct SettingRow {
  const char* key;
  Relaxed<uint32_t> SettingsRecord::*number;  // null for a text
  TextKey text;
  uint32_t numberDefault;
  const char* textDefault;
  uint32_t mask;  // numbers
  size_t room;    // texts, characters without the terminator
  bool (*inRange)(int64_t);
  int saveOrder;  // the position of the key in a save
};

inline constexpr SettingRow SettingTable[] = {
    {"mcProto", &SettingsRecord::mcProto, {}, 0, nullptr, 0x1, 0, nullptr, 4},
    {"mcStreamType", &SettingsRecord::mcStreamType, {}, 1, nullptr, 0x1, 0, nullptr, 5},
    {"mcTTL", &SettingsRecord::mcTTL, {}, 1, nullptr, 0x3F, 0, nullptr, 3},
    {"AUDIO_PID", &SettingsRecord::AUDIO_PID, {}, 33, nullptr, 0x1FFF, 0, nullptr, 6},
    {"VIDEO_PID", &SettingsRecord::VIDEO_PID, {}, 34, nullptr, 0x1FFF, 0, nullptr, 7},
    {"PMT_PID", &SettingsRecord::PMT_PID, {}, 32, nullptr, 0x1FFF, 0, nullptr, 8},
    {"AudioOnlyStream", &SettingsRecord::AudioOnlyStream, {}, 0, nullptr, 0x1, 0, nullptr, 9},
    {"UDPAddress", nullptr, TextKey::UDPAddress, 0, "235.1.1.1", 0, kAddressRoom, nullptr, 1},
    {"UDPPort", nullptr, TextKey::UDPPort, 0, "5000", 0, kPortRoom, IsUdpPortInRange, 2},
    {"BindAddress", nullptr, TextKey::BindAddress, 0, "127.0.0.1", 0, kAddressRoom, nullptr, 0},
    {"EnableXNS", &SettingsRecord::EnableXNS, {}, 0, nullptr, 0x1, 0, nullptr, 10},
    {"EnableHTTP", &SettingsRecord::EnableHTTP, {}, 0, nullptr, 0x1, 0, nullptr, 11},
    {"AlwaysBroadcast", &SettingsRecord::AlwaysBroadcast, {}, 0, nullptr, 0x1, 0, nullptr, 12},
    {"XNS_PORT", &SettingsRecord::XNS_PORT, {}, 1400, nullptr, 0xFFFF, 0, IsServerPortInRange, 13},
    {"HTTP_PORT",
     &SettingsRecord::HTTP_PORT,
     {},
     8000,
     nullptr,
     0xFFFF,
     0,
     IsServerPortInRange,
     14},
};
constexpr size_t kSettingCount = std::size(SettingTable);

extern SettingsRecord Settings;
constexpr size_t kSettingsPathRoom = 512;
extern char SettingsPath[kSettingsPathRoom];

void LoadSettings();
// False when the file could not be written; why then holds the system's
// reason (when given).
bool SaveSettings(std::string* why = nullptr);
// Reads "HTTPContentLength" from the file afresh; 0 when absent.
uint32_t ReadHttpContentLength();

// Decimal text as the profile routines read it: blanks, sign, digits.
int32_t ParseDecimal(const char* text);

// ---------------------------------------------------------------------------
// The lifecycle gate. DVBPLGClose sets Closing before it tears anything down
// and Closed at its end; DVBPLGInit sets Running. Every entry point that can
// start something (a consumer and the data filter, the broadcast, an RTSP
// play and its expiry thread, a channel switch, a server, the settings
// window) checks it under the lock that the close takes afterwards to tear
// the same thing down: either the start comes first and the close undoes
// it, or the start sees the close and starts nothing. Running at load, as the
// host calls DVBPLGInit before anything else can reach the relayer.
enum class Phase : uint8_t { Running, Closing, Closed };
extern Relaxed<Phase> Lifecycle;
inline bool PluginRunning() {
  return Lifecycle.Load() == Phase::Running;
}

// ---------------------------------------------------------------------------
// Plug-in frame.
extern Relaxed<uintptr_t> HostWindow;
extern Relaxed<uint32_t> HostIsV5;
extern platform::ModuleHandle ModuleHandle;
extern Relaxed<platform::DialogHandle> SettingsDialog;
extern Relaxed<uintptr_t> EventFilterHandle;

// ---------------------------------------------------------------------------
// Host events.
// What the current service carries, as its channel entry says. kUnset is
// the value at load, before the first channel is read.
enum class Service : uint8_t {
  kNone = 0,
  kAudioOnly = 14,
  kVideoOnly = 32,
  kAudioVideo = 33,
  kUnset = 96,
};
extern Relaxed<Service> ServiceKind;
extern Relaxed<uint32_t> PcrPid;
extern Relaxed<uint8_t> AudioStreamType;
// The audio is AC-3 (coding 2): the PMT declares it with the AC-3 descriptor.
extern Relaxed<uint8_t> AudioIsAc3;
extern Relaxed<uint32_t> RtpMarker;
// program_number of PAT and PMT, never 0. It stays the same across channel
// changes and filter starts: a receiver follows the program it chose by its
// number, and VLC drops the streams of a program whose number changes.
extern Relaxed<uint16_t> ProgramNumber;
// Wraps at 256; PAT and PMT carry its low 5 bits.
extern Relaxed<uint8_t> PsiVersion;
extern Relaxed<uint8_t> CurrentNext;
extern Relaxed<uint64_t> LastMeterScr;
extern Relaxed<uint64_t> LastAudioScr;
extern Relaxed<uint64_t> LastVideoScr;
extern Relaxed<uint64_t> LastPsiScr;

uintptr_t DVBCALL HostEventCallback(uintptr_t first, uintptr_t message, uintptr_t third);
void RefreshChannelTable();
// The resets that a filter start and a channel change share: marker clear,
// version and program number advanced, tables current, clocks from zero.
void RestartOutputClocks();

// Read-only views of the ChannelTable, each read under the table's lock. The
// count is at most 128, the room of the table, whatever the host wrote.
uint16_t ChannelCount();
uint16_t CurrentChannelIndex();
// Name of entry `index` (at most 64 characters, terminated), or "" outside
// the table: a copy of the calling thread's own, good until its next call.
const char* ChannelName(size_t index);

// ---------------------------------------------------------------------------
// Pack hand-over. The packs themselves are in the ring of stream/pack_ring.h
// (Packs), which every client consumer reads at its own position.
extern Relaxed<int32_t> ConsumerCount;
extern Relaxed<uintptr_t> DataFilterHandle;
extern Relaxed<int32_t> MuxRate;
// Makes each change of ConsumerCount and the start or stop it triggers one
// step. Where it stands among the other locks: the lock order at the end.
extern std::mutex ConsumerLock;

// ---------------------------------------------------------------------------
// Broadcast.
extern Relaxed<uint32_t> BroadcastActive;
extern Relaxed<uint8_t> RtpPayloadType;
extern Relaxed<int> GroupSocket;  // -1 while none
extern Relaxed<uint32_t> MaxMessageSize;
extern Relaxed<uint32_t> DatagramLimit;
// Serialises SendToGroup, the broadcast's start and stop, and the sender's
// batch thread (which sends a batch of datagrams that has waited 10 ms).
extern std::mutex SendLock;

// ---------------------------------------------------------------------------
// Servers.
constexpr int32_t kMaxHttpClients = 10;
constexpr int32_t kMaxXnsOpen = 5;
// Connections open at once: past the cap the one idle the longest is closed.
// HTTP/RTSP keeps room for the streams beyond its 64.
constexpr size_t kHttpConnectionCap = 64 + kMaxHttpClients;
constexpr size_t kXnsConnectionCap = 16;
// A new connection sends its whole request (XNS: its first command) within
// this time, or is closed.
constexpr uint64_t kRequestTimeoutUs = 10'000'000;
// An RTSP session without a request for this long is over; a connection
// kept open for RTSP requests closes after it as well.
constexpr uint32_t kRtspSessionTimeoutS = 60;
// Tells the host's log that a server is off because its port cannot be had:
// the other server has it (XNS_PORT and HTTP_PORT equal), or the error.
void ReportServerOff(const char* server, uint32_t port, bool otherServerHasIt, int error);
extern Relaxed<int32_t> HttpClientCount;
extern Relaxed<int32_t> RtspPlayCount;
extern Relaxed<int32_t> XnsOpenCount;

// ---------------------------------------------------------------------------
// Sub-plug-in.
extern Relaxed<uint32_t> SubPluginLoaded;

constexpr char kServerTag[] = "Nimbusrelayer/0.1.2.0";

// ---------------------------------------------------------------------------
// State list: every variable of the relayer that outlives a call and is not
// constant, and every lock. What is declared above is guarded as its comment
// says (Relaxed: needs no lock). What follows is private to one file and is
// declared there; each entry gives the name, the file and what guards it.
// "Data thread" is the host's thread that calls IngestPack; "start and
// close" means DVBPLGInit and DVBPLGClose, while no other thread of ours runs.
// tests/rules/state_list.py fails when a variable is missing here.
//
// plugin/state.cpp defines everything declared above, except:
//   SettingsRecord::textLock_  the three text settings (a leaf lock).
//   HostParamBlock             the tuning data (offsets 0 to 71) under
//                              SwitchLock; the channel table under
//                              RefreshLock.
// plugin/host_events.cpp
//   RefreshLock        (recursive) the channel table of HostParamBlock: a
//                      refresh and every read of an entry.
//   copy               ChannelName's thread_local copy: its thread's own.
// plugin/lifecycle.cpp, plugin/testing.h
//   PluginHooks        set by tests before the plug-in starts.
//
// stream/stream_state.h (defined in sender.cpp, remux.cpp, packetise.cpp)
//   DatagramBuffer, DatagramCapacity, TsPacketBuffer, GroupAddress,
//   UdpSegmentation    under SendLock; set up and freed at start and close.
//   DatagramLength     Relaxed; changed under SendLock.
//   PsiContinuity, AudioContinuity, VideoContinuity, LastPcrScr, LastPcrPid,
//   PacketsSincePcr, OpenVideoPes, DeclaredTypes, DeclaredVersion,
//   LastTemporalReference, LastPictureType, LastVectorCodes
//                      Relaxed; written on the data thread.
//   MainPortBase, VideoPortBase  Relaxed; set by tests before start.
//   PackBytesCopied, PacketBytesCopied, PieceBytesCopied,
//   DatagramBytesCopied, DatagramSendCalls, DatagramsSent  Relaxed counters.
// stream/codec.h, stream/codec.cpp
//   VideoCodec, AudioCodec, VideoStreamId, AudioStreamId
//                      Relaxed; found on the data thread, cleared by a
//                      change's begin too.
//   VideoScan, AudioScan, AudioScanId  the data thread's own.
//   ForgetPending      atomic; set by a change's begin, taken by the data
//                      thread.
// stream/sender.cpp
//   ToggleLock         whole broadcast starts and stops (ToggleBroadcast).
//   Batches, Collecting, DatagramClock, LastClock, BroadcastRtp,
//   ConnectedSocket, FlusherWake, FlusherRun
//                      under SendLock.
//   Flusher            the batch thread: started and joined under start
//                      and close.
// stream/testing.h, stream/sender.cpp
//   StreamHooks        set by tests only, while nothing sends.
// stream/rtp_session.h, stream/rtp_session.cpp
//   MainRtpSession, VideoRtpSession  created, aimed and destroyed under
//                      SendLock; used by the sends under it.
//   CanonicalName      written at the first session's creation (under
//                      SendLock), read afterwards.
//   source             RandomWord's generator: used by session creation,
//                      under SendLock.
// stream/ingest.cpp
//   OnwardLock         the multicast side, one thread at a time: the data
//                      thread, or the host's thread at a change's end.
//   Held, HeldCount, HeldBytes
//                      the packs of a channel change, under OnwardLock.
// stream/packetise.cpp
//   PieceBuffer, AudioWalk, VideoTimestamp, VideoTimestampKnown, Ac3,
//   H264, H264Active   under OnwardLock.
// stream/sdp.cpp
//   SetsLock           a leaf lock.
//   Sps, Pps           under SetsLock: kept by the data thread, read by the
//                      servers' threads.
// stream/remux.cpp
//   CrcTable           built at start, read-only afterwards.
// stream/output_clock.cpp
//   State              the data thread's alone (tests reset it).
//   NewBasePending     atomic: a channel change asks the data thread for a
//                      new time base.
// stream/pack_ring.h, stream/pack_ring.cpp
//   Packs              the ring: lock-free, one writer (the data thread),
//                      every consumer reads at its own position.
// stream/settings_window.h
//   SettingsWindow     atomic pointer to the window's calls: stored when
//                      the window opens (under WindowLock), never cleared;
//                      each call finds no window through SettingsDialog.
//
// http/http_server.cpp
//   ServerLock         starts, stops and the close of the HTTP server.
//   Listener           under ServerLock.
//   Connections        the connection registry; its own lock
//                      (platform::ConnectionRegistry, a leaf lock).
// http/rtsp_sessions.cpp
//   SessionLock        the session table and RtspPlayCount's changes.
//   SessionsChanged, Sessions, SessionCount, TimeoutUs, Reaper,
//   ReaperRunning, ReaperStop, GivenIds, GivenNext
//                      under SessionLock (TimeoutUs is atomic as well).
// http/stream_route.cpp
//   SwitchRateLock     a leaf: the addresses that switched lately.
//   Recent             under SwitchRateLock.
// http/stream_sender.cpp
//   SenderLock         the sender thread's record, Joining, each stream's
//                      done flag.
//   StreamEnded, Joining, SenderThread, SenderRunning, SenderEnded,
//   SenderStopping     under SenderLock.
//
// xns/xns_server.cpp
//   XnsServerLock      starts, stops and the close of the XNS server.
//   XnsListener        under XnsServerLock.
//   XnsConnections     the connection registry; its own lock (a leaf lock).
//
// channels/switch.cpp
//   SwitchLock         one switch at a time, and everything below.
//   SwitchDone, Switching, PendingTarget, PendingReread, Requested,
//   Covered            under SwitchLock.
// channels/sub_plugin.cpp
//   Entries            atomic; Held and Library behind it. All three are
//   Held, Library      written at start and close only.
//
// ui/settings_dialog.cpp
//   WindowLock         opening and closing the settings window, so that at
//                      most one exists; SettingsDialog is stored under it.
// ui/testing.h, ui/settings_dialog.cpp
//   UiHooks            set by tests only, while no window is open.
//
// platform/ (the dialog layer, the profile, the registries): each lock there
// is a leaf. None is held while the relayer is called back (a dialog
// procedure runs with no lock held), except a registry's pick, which only
// reads the connection; http_server.cpp takes its registry's lock itself for
// a mark, and takes nothing under it.
//   dialog.cpp         StateLock (windows), TemplateLock (templates),
//                      BoxLock (message box handler and log), ChosenBackend
//                      (atomic).
//   dialog_fltk.cpp    PendingLock, SyncLock.
//   dialog_win32.cpp   Lock (Records, Boxes).
//   profile.cpp        WriteLock, CacheLock.
//   tcp_server.h       ConnectionRegistry's lock_ (and changed_).
//
// Lock order. A lock may be taken while only locks above it are held; no
// two of the relayer's locks on one line are ever held together:
//
//   ServerLock | XnsServerLock | WindowLock
//   SessionLock                       (ExpireSessions, PlayRtspSession call
//                                      ToggleBroadcast)
//   ToggleLock
//   ConsumerLock | SwitchLock         (switches hold no lock above it; a host
//                                      may end its change inside the switch)
//   OnwardLock                        (a filter start drops the held packs
//                                      under ConsumerLock; a change's end
//                                      sends them on)
//   SendLock | SenderLock             (SendOnward sends under OnwardLock)
//   RefreshLock                       (taken by a switch's reread, and by the
//                                      host's change end inside a switch)
//   SettingsRecord::textLock_ | SwitchRateLock | the platform's locks
//                                     (leaves: no lock of the relayer is
//                                      taken under them)
//
// A server's lock is held while it joins its connection threads, and
// ServerLock while CloseRtspSessions joins the expiry thread (SessionLock is
// let go first): no thread that is joined takes a lock its joiner holds.
// ConsumerLock is held across DVBAddFilter and DVBDelFilter, and DVBDelFilter
// waits for a running IngestPack, which takes SendLock: so never take
// ConsumerLock with SendLock held, nor call DVBDelFilter under SendLock.
// End of the state list.

}  // namespace nimbus
