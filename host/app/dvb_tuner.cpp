// Tuning through libdvbv5: the frontend from the channel file's properties,
// the demux passing every PID to the dvr device.
#include "host/app/dvb_tuner.h"

#include <libdvbv5/dvb-demux.h>
#include <libdvbv5/dvb-fe.h>
#include <libdvbv5/dvb-file.h>
#include <libdvbv5/dvb-sat.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <thread>

#include "host/app/dvb_channels.h"

namespace dvbcore {

namespace {

constexpr int kWholeTransportStream = 0x2000;        // the demux's "every PID"
constexpr int kDemuxBufferBytes = 4 << 20;           // about 4 s of a busy multiplex
constexpr auto kLockWait = std::chrono::seconds(3);  // a frontend locks in well under 1 s

// libdvbv5 reports through a log function; the last error becomes our reason.
thread_local std::string LastLibraryMessage;

// The attribute lets the compiler check callers' arguments, from the third on, against the format
// string in the second.
void CaptureLog(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Each kept message replaces the one before, so the latest error or warning wins. Text beyond 511
// characters is cut.
void CaptureLog(int level, const char* format, ...) {
  if (level > 4) return;  // errors and warnings only (syslog levels)
  char line[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  LastLibraryMessage = line;
}

// Trailing newlines and spaces are dropped because the reason becomes part of a one-line error.
// The fallback is used when nothing has been logged on this thread since the last clear.
std::string LibraryReason(const char* fallback) {
  std::string reason = LastLibraryMessage.empty() ? fallback : LastLibraryMessage;
  while (!reason.empty() && (reason.back() == '\n' || reason.back() == ' ')) reason.pop_back();
  return reason;
}

std::string Node(int adapter, const char* kind, int number) {
  return "/dev/dvb/adapter" + std::to_string(adapter) + "/" + kind + std::to_string(number);
}

// A frontend's measure as 0..100: relative scales as they are, decibels
// (in 0.001 dB) placed linearly between `low` and `high`.
bool Percent(const dtv_stats* stat, double low, double high, unsigned* out) {
  // A missing stat or an unknown scale returns false and leaves *out untouched.
  if (stat == nullptr) return false;
  // With the limits -90 and -30, an svalue of -60000 means -60 dBm, which is 30 into a range of 60
  // and so gives 50. Clamping comes before the conversion to unsigned, and the added 0.5 rounds to
  // the nearest whole number.
  double value;
  if (stat->scale == FE_SCALE_RELATIVE)
    value = static_cast<double>(stat->uvalue) * 100.0 / 65535.0;
  else if (stat->scale == FE_SCALE_DECIBEL)
    value = (static_cast<double>(stat->svalue) / 1000.0 - low) * 100.0 / (high - low);
  else
    return false;
  *out = static_cast<unsigned>(std::clamp(value, 0.0, 100.0) + 0.5);
  return true;
}

}  // namespace

// Owns the two handles of a tuned adapter. Null and -1 mean "not opened yet", so Open can drop a
// half-built Impl at any step and release just what it had opened.
struct DvbTuner::Impl {
  dvb_v5_fe_parms* frontend = nullptr;
  int demux = -1;
  std::string dvrPath;
  int serviceId = -1;

  // The demux filter is closed first, while the frontend that feeds it is still open.
  ~Impl() {
    if (demux >= 0) dvb_dmx_close(demux);
    if (frontend != nullptr) dvb_fe_close(frontend);
  }
};

DvbTuner::DvbTuner(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here rather than in the header because unique_ptr can delete Impl only where the type
// is complete.
DvbTuner::~DvbTuner() = default;

const std::string& DvbTuner::DvrPath() const {
  return impl_->dvrPath;
}
int DvbTuner::ServiceId() const {
  return impl_->serviceId;
}

bool DvbTuner::ReadSignal(unsigned* strength, unsigned* quality) {
  // Refreshes the cached statistics that the retrieve calls below read. On false, neither output
  // has been written.
  if (dvb_fe_get_stats(impl_->frontend) != 0) return false;
  // Strength from -90 dBm (nothing usable) to -30 dBm (strong); quality from
  // the carrier to noise ratio, 0 to 30 dB, or else libdvbv5's own judgement.
  const bool haveStrength =
      Percent(dvb_fe_retrieve_stats_layer(impl_->frontend, DTV_STAT_SIGNAL_STRENGTH, 0), -90, -30,
              strength);
  bool haveQuality =
      Percent(dvb_fe_retrieve_stats_layer(impl_->frontend, DTV_STAT_CNR, 0), 0, 30, quality);
  // This table takes over when the carrier to noise ratio is missing or has no usable scale.
  if (!haveQuality) {
    const unsigned byJudgement[] = {0, 30, 65, 100};  // unknown, poor, ok, good
    const int judgement = dvb_fe_retrieve_quality(impl_->frontend, 0);
    // The range check keeps the index inside the table and treats "unknown" as no measure at all,
    // so the table's first entry is never used.
    if (judgement > DVB_QUAL_UNKNOWN && judgement <= DVB_QUAL_GOOD) {
      *quality = byJudgement[judgement];
      haveQuality = true;
    }
  }
  // A single known measure stands in for the other: strength 50 without any quality reports 50 for
  // both.
  if (haveStrength && !haveQuality) *quality = *strength;
  if (haveQuality && !haveStrength) *strength = *quality;
  return haveStrength || haveQuality;
}

std::unique_ptr<DvbTuner> DvbTuner::Open(const std::string& spec, std::string* error) {
  DvbSpec where;
  DvbChannel channel;
  // The error pointer is written without a null check, here and below, so the caller must pass a
  // valid one.
  if (!FindDvbChannel(spec, where, channel, *error)) return nullptr;
  const std::string name = "\"" + channel.name + "\"";

  // libdvbv5 reads the file itself too: it turns the names (QPSK, FEC_3_4,
  // HORIZONTAL ...) into the frontend's properties.
  dvb_file* file = dvb_read_file_format(where.path.c_str(), SYS_UNDEFINED, FILE_DVBV5);
  if (file == nullptr) {
    *error = where.path + ": libdvbv5 cannot read it: " + LibraryReason("unknown reason");
    return nullptr;
  }
  // Frees the whole file on every return below. The entry found next points into it and must not
  // be used after this function.
  std::unique_ptr<dvb_file, void (*)(dvb_file*)> owned(file, dvb_file_free);
  dvb_entry* entry = file->first_entry;
  // Takes the first entry of that name, ignoring case; entries without a name are passed over.
  while (entry != nullptr &&
         (entry->channel == nullptr || strcasecmp(entry->channel, channel.name.c_str()) != 0))
    entry = entry->next;
  if (entry == nullptr) {
    *error = where.path + ": libdvbv5 finds no channel " + name;
    return nullptr;
  }
  // Stays null for a channel that names no LNB, as with cable or terrestrial entries.
  const dvb_sat_lnb* lnb = nullptr;
  if (entry->lnb != nullptr) {
    const int index = dvb_sat_search_lnb(entry->lnb);
    if (index < 0) {
      *error = where.path + ": channel " + name + ": unknown LNB " + entry->lnb;
      return nullptr;
    }
    lnb = dvb_sat_get_lnb(index);
  }

  const std::string frontendPath = Node(where.adapter, "frontend", where.frontend);
  struct stat node;
  // Checked before opening, so that a missing device and a missing permission each get their own
  // message.
  if (::stat(frontendPath.c_str(), &node) != 0) {
    *error = "no DVB adapter: " + frontendPath + ": " + std::strerror(errno) + " (cannot tune " +
             name + ")";
    return nullptr;
  }
  if (::access(frontendPath.c_str(), R_OK | W_OK) != 0) {
    *error = frontendPath + ": " + std::strerror(errno) +
             " (the user needs to be in the group that owns it, usually \"video\")";
    return nullptr;
  }

  // From here on, every early return closes what has been opened, through Impl's destructor.
  auto impl = std::make_unique<Impl>();
  impl->serviceId = channel.serviceId;
  impl->dvrPath = Node(where.adapter, "dvr", 0);
  // Without this, a message left by an earlier call on this thread could be reported as the reason
  // for this failure.
  LastLibraryMessage.clear();
  impl->frontend = dvb_fe_open2(where.adapter, where.frontend, 0, 0, CaptureLog);
  if (impl->frontend == nullptr) {
    *error = frontendPath + ": cannot open the frontend: " + LibraryReason("unknown reason");
    return nullptr;
  }

  // These calls only fill in the library's parameter set; the hardware is tuned by
  // dvb_fe_set_parms, so all settings must come before it.
  for (unsigned i = 0; i < entry->n_props; ++i)
    dvb_fe_store_parm(impl->frontend, entry->props[i].cmd, entry->props[i].u.data);
  impl->frontend->lnb = lnb;
  // A negative satellite number and a zero freq_bpf mean the file gave none, so the library's
  // defaults stay.
  if (entry->sat_number >= 0) impl->frontend->sat_number = entry->sat_number;
  if (entry->freq_bpf != 0) impl->frontend->freq_bpf = entry->freq_bpf;
  LastLibraryMessage.clear();
  if (dvb_fe_set_parms(impl->frontend) != 0) {
    *error = frontendPath + ": cannot tune " + name + ": " + LibraryReason("the driver refused");
    return nullptr;
  }

  // Accepting the parameters does not mean a signal was found, so the status is polled every 50 ms
  // until lock or deadline. A steady clock keeps the wait unaffected by changes to the system
  // time.
  const auto deadline = std::chrono::steady_clock::now() + kLockWait;
  uint32_t status = 0;
  while (true) {
    // A failed read leaves the previous status in place and the loop goes on.
    if (dvb_fe_get_stats(impl->frontend) == 0)
      dvb_fe_retrieve_stats(impl->frontend, DTV_STATUS, &status);
    // Tested after the read, so the status is read at least once and a lock seen on the last pass
    // still counts.
    if ((status & FE_HAS_LOCK) || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!(status & FE_HAS_LOCK)) {
    *error = frontendPath + ": no lock on " + name + " at " + std::to_string(channel.frequency) +
             " within 3 s (no signal)";
    return nullptr;
  }

  // Demux 0 belongs with dvr 0, the path stored above.
  impl->demux = dvb_dmx_open(where.adapter, 0);
  if (impl->demux < 0) {
    *error = Node(where.adapter, "demux", 0) + ": " + std::strerror(errno);
    return nullptr;
  }
  // DMX_OUT_TS_TAP sends the packets to the dvr device instead of back through this descriptor,
  // which must stay open for the filter to keep running.
  if (dvb_set_pesfilter(impl->demux, kWholeTransportStream, DMX_PES_OTHER, DMX_OUT_TS_TAP,
                        kDemuxBufferBytes) != 0) {
    *error = Node(where.adapter, "demux", 0) +
             ": cannot pass the whole transport stream: " + std::strerror(errno);
    return nullptr;
  }
  // The handles now belong to the tuner and stay open until it is destroyed.
  return std::unique_ptr<DvbTuner>(new DvbTuner(std::move(impl)));
}

}  // namespace dvbcore
