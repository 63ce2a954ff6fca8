// The live reader on libavformat: demuxes the source, keeps the chosen
// program's video and selected audio track, and re-muxes them with the DVD
// muxer into memory, cut into packs.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
}

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>

#include "host/app/channel_list.h"
#include "host/app/dvb_tuner.h"
#include "host/app/live_reader.h"
#include "host/app/pack_reader.h"

namespace dvbcore {

namespace {

constexpr size_t kMaxQueuedBytes = 64u << 20;  // a minute of a busy service
constexpr int kLocalBufferSize = 64 * 1024;
constexpr int kMuxBufferSize = 32 * 1024;
constexpr int64_t kMaxDtsStep = 10 * 90000;  // further ahead is a new clock
constexpr int kNoCoding = -1;
// HLS arrives a segment at a time: its silence between two is no loss.
constexpr int64_t kHlsStallUs = 20000000;

int64_t NowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string AvError(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

std::string Seconds(int64_t us) {
  const int64_t tenths = us / 100000;
  return std::to_string(tenths / 10) + (tenths % 10 ? "." + std::to_string(tenths % 10) : "") +
         " s";
}

// What the relayer carries, in one place: MPEG-1/2 video, MPEG audio and
// AC-3. `coding` is the channel table's audio coding (0 MPEG audio, 2 AC-3).
bool RelayerCarries(const AVCodecParameters* p, int& coding) {
  coding = kNoCoding;
  switch (p->codec_id) {
    case AV_CODEC_ID_MPEG1VIDEO:
    case AV_CODEC_ID_MPEG2VIDEO:
    case AV_CODEC_ID_H264:  // the DVD muxer carries both; the relayer finds them in the packs
    case AV_CODEC_ID_HEVC:
      return true;
    case AV_CODEC_ID_MP1:
    case AV_CODEC_ID_MP2:
    case AV_CODEC_ID_MP3:
      coding = 0;
      return true;
    case AV_CODEC_ID_AC3:
      coding = 2;
      return true;
    default:
      return false;
  }
}
constexpr const char* kCarriedText =
    "the relayer carries MPEG-2, H.264 and HEVC video, MPEG audio and AC-3";

// A pack with nothing but a system header, padding or private stream 2 (the
// DVD muxer's navigation packs): a tuner's program stream has none.
bool IsNavigationPack(const uint8_t* pack, size_t length) {
  size_t at = PackHeaderLength(pack, length);
  if (at == 0) return false;
  bool any = false;
  while (at + 6 <= length && ps_is_start_code(pack + at)) {
    const uint8_t id = pack[at + 3];
    if (id != 0xBB && id != 0xBE && id != 0xBF) return false;
    any = true;
    at += 6 + size_t{pes_packet_length(pack + at)};
  }
  return any;
}

}  // namespace

struct LiveReader::Impl {
  LiveRequest request;
  Wakeup& wake;
  std::atomic<bool> stop{false};
  std::atomic<int64_t> deadlineUs{0};
  std::atomic<bool> timedOut{false};
  // The input's size in TS packets (its payload bytes / 184), and the
  // demuxed packets flagged corrupt: each stands for at least one TS packet
  // lost or damaged.
  std::atomic<uint64_t> tsPackets{0}, corrupt{0};
  uint64_t levelPackets = 0, levelCorrupt = 0;  // the data thread's last look

  std::mutex lock;
  std::condition_variable room;
  std::deque<LivePack> queue;  // guarded by lock, with everything down to `why`
  size_t queuedBytes = 0;
  bool described = false;
  LiveService service;
  bool ended = false;
  std::string why;
  std::unique_ptr<DvbTuner> tuner;

  // The reader thread's own.
  int localFd = -1;
  bool localIsFifo = false;
  AVIOContext* localIo = nullptr;  // ours to free: libavformat leaves a custom one alone
  AVFormatContext* in = nullptr;
  AVFormatContext* out = nullptr;
  bool headerWritten = false;
  std::vector<int> outputOf;  // input stream -> output stream, -1: not carried
  std::vector<int> inputOf;   // output stream -> input stream
  std::vector<int64_t> lastDts;
  PackSplitter splitter;
  std::thread thread;

  Impl(LiveRequest r, Wakeup& w) : request(std::move(r)), wake(w) {}

  static int Interrupt(void* opaque) {
    Impl* s = static_cast<Impl*>(opaque);
    if (s->stop) return 1;
    if (NowUs() > s->deadlineUs) {
      s->timedOut = true;
      return 1;
    }
    return 0;
  }

  // Files, FIFOs and dvr devices: read through poll, so that a FIFO without
  // a writer or a silent device never holds the thread past its deadline.
  static int ReadLocal(void* opaque, uint8_t* into, int room) {
    Impl* s = static_cast<Impl*>(opaque);
    for (;;) {
      if (Interrupt(s)) return AVERROR_EXIT;
      const ssize_t n = read(s->localFd, into, static_cast<size_t>(room));
      if (n > 0) return static_cast<int>(n);
      if (n == 0 && !s->localIsFifo) return AVERROR_EOF;
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN) return AVERROR(errno);
      // A FIFO without a writer (none yet, or the last one gone) reads as
      // its end, and polls as hung up once a writer has left: it is waited
      // for up to the deadline, at ten looks a second.
      pollfd p{s->localFd, POLLIN, 0};
      if (poll(&p, 1, 100) > 0 && !(p.revents & POLLIN)) usleep(100000);
    }
  }

  static int WriteOut(void* opaque, uint8_t* data, int size) {
    static_cast<Impl*>(opaque)->splitter.Feed(data, static_cast<size_t>(size));
    return size;
  }

  void Run();
  bool Open(std::string& error);
  bool Choose(std::string& error);
  bool OpenMuxer(std::string& error);
  void CloseMuxer(bool flush);
  bool Push(bool atEnd);
  void CloseInput();
};

bool LiveReader::Impl::Open(std::string& error) {
  std::string url = request.url;
  if (url.rfind(kDvbPrefix, 0) == 0) {
    std::string reason;
    std::unique_ptr<DvbTuner> t = DvbTuner::Open(url.substr(std::strlen(kDvbPrefix)), &reason);
    if (!t) {
      error = "cannot tune (" + reason + ")";
      return false;
    }
    url = t->DvrPath();
    std::lock_guard<std::mutex> guard(lock);
    tuner = std::move(t);
  }
  deadlineUs = NowUs() + request.openTimeoutUs;
  in = avformat_alloc_context();
  if (in == nullptr) {
    error = "out of memory";
    return false;
  }
  in->interrupt_callback = {&Impl::Interrupt, this};
  if (!IsUrl(request.url) || request.url.rfind(kDvbPrefix, 0) == 0) {
    localFd = open(url.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (localFd < 0) {
      error = std::string("cannot open (") + std::strerror(errno) + ")";
      return false;
    }
    struct stat st {};
    if (fstat(localFd, &st) == 0 && S_ISDIR(st.st_mode)) {
      error = "is a folder, not a stream";
      return false;
    }
    localIsFifo = S_ISFIFO(st.st_mode);
    auto* buffer = static_cast<uint8_t*>(av_malloc(kLocalBufferSize));
    localIo =
        avio_alloc_context(buffer, kLocalBufferSize, 0, this, &Impl::ReadLocal, nullptr, nullptr);
    in->pb = localIo;
    if (localIo == nullptr) {
      av_free(buffer);
      error = "out of memory";
      return false;
    }
    in->flags |= AVFMT_FLAG_CUSTOM_IO;
  }
  AVDictionary* options = nullptr;
  // The PMT names the streams: probe little, so that a tune is quick.
  av_dict_set(&options, "analyzeduration", "500000", 0);
  av_dict_set(&options, "probesize", "1000000", 0);
  av_dict_set(&options, "merge_pmt_versions", "1", 0);
  // UDP: this thread reads the socket itself, into a large socket buffer,
  // instead of through libavformat's own receive thread and its wake-up per
  // datagram; it only hands packs to a queue, so it is never long away.
  av_dict_set(&options, "fifo_size", "0", 0);
  av_dict_set(&options, "buffer_size", "4194304", 0);
  const int opened = avformat_open_input(&in, url.c_str(), nullptr, &options);
  av_dict_free(&options);
  if (opened < 0) {
    if (stop) return false;
    error = timedOut || opened == AVERROR_EXIT
                ? "no answer within " + Seconds(request.openTimeoutUs)
                : "cannot open (" + AvError(opened) + ")";
    return false;
  }
  if (std::strcmp(in->iformat->name, "hls") == 0)
    request.stallTimeoutUs = std::max(request.stallTimeoutUs, kHlsStallUs);
  return Choose(error);
}

bool LiveReader::Impl::Choose(std::string& error) {
  // The program: the one named, else the first with video or audio.
  auto hasMedia = [&](const AVProgram* p) {
    for (unsigned i = 0; i < p->nb_stream_indexes; ++i) {
      const AVMediaType type = in->streams[p->stream_index[i]]->codecpar->codec_type;
      if (type == AVMEDIA_TYPE_VIDEO || type == AVMEDIA_TYPE_AUDIO) return true;
    }
    return false;
  };
  auto pick = [&]() -> const AVProgram* {
    for (unsigned i = 0; i < in->nb_programs; ++i) {
      const AVProgram* p = in->programs[i];
      if (request.program ? static_cast<uint32_t>(p->id) == request.program : hasMedia(p)) return p;
    }
    return nullptr;
  };
  auto inProgram = [](const AVProgram* p, unsigned stream) {
    if (p == nullptr) return true;
    for (unsigned i = 0; i < p->nb_stream_indexes; ++i)
      if (p->stream_index[i] == stream) return true;
    return false;
  };
  // Streams of other programs are not even probed.
  const AVProgram* program = pick();
  for (unsigned i = 0; i < in->nb_streams; ++i)
    in->streams[i]->discard = inProgram(program, i) ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
  const int probed = avformat_find_stream_info(in, nullptr);
  if (stop) return false;
  if (probed < 0 && in->nb_streams == 0) {
    error = timedOut || probed == AVERROR_EXIT
                ? "no data within " + Seconds(request.openTimeoutUs)
                : "cannot read the streams (" + AvError(probed) + ")";
    return false;
  }
  program = pick();
  if (request.program && program == nullptr) {
    std::string ids;
    for (unsigned i = 0; i < in->nb_programs; ++i)
      ids += (ids.empty() ? "" : ", ") + std::to_string(in->programs[i]->id);
    error = "no program " + std::to_string(request.program) + " in the source" +
            (ids.empty() ? "" : " (it has " + ids + ")");
    return false;
  }

  LiveService found;
  int video = -1;
  std::vector<int> audio;  // carried audio streams, in order
  for (unsigned i = 0; i < in->nb_streams; ++i) {
    AVStream* st = in->streams[i];
    const AVCodecParameters* p = st->codecpar;
    const bool isVideo =
        p->codec_type == AVMEDIA_TYPE_VIDEO && !(st->disposition & AV_DISPOSITION_ATTACHED_PIC);
    const bool isAudio = p->codec_type == AVMEDIA_TYPE_AUDIO;
    if (!inProgram(program, i) || (!isVideo && !isAudio) || (isVideo && video >= 0)) continue;
    int coding = kNoCoding;
    if (!RelayerCarries(p, coding)) {
      found.unsupported += std::string(found.unsupported.empty() ? "" : ", ") +
                           avcodec_get_name(p->codec_id) + (isVideo ? " video" : " audio");
      if (in->iformat && std::strcmp(in->iformat->name, "mpegts") == 0)
        found.unsupported += " (PID " + std::to_string(st->id) + ")";
      continue;
    }
    if (isVideo) {
      video = static_cast<int>(i);
    } else {
      audio.push_back(static_cast<int>(i));
      found.audioCodings.push_back(static_cast<uint32_t>(coding));
    }
  }
  if (!found.unsupported.empty())
    found.unsupported += ": cannot be handed on (" + std::string(kCarriedText) + ")";
  found.video = video >= 0;
  found.audioTrack = request.audioTrack < audio.size() ? request.audioTrack : 0;

  outputOf.assign(in->nb_streams, -1);
  inputOf.clear();
  if (video >= 0) inputOf.push_back(video);
  if (!audio.empty()) inputOf.push_back(audio[found.audioTrack]);
  for (size_t o = 0; o < inputOf.size(); ++o) outputOf[inputOf[o]] = static_cast<int>(o);
  for (unsigned i = 0; i < in->nb_streams; ++i)
    if (outputOf[i] < 0) in->streams[i]->discard = AVDISCARD_ALL;
  {
    std::lock_guard<std::mutex> guard(lock);
    service = found;
    described = true;
  }
  wake.Signal();
  if (inputOf.empty()) {
    error = found.unsupported.empty() ? "no video or audio in the service"
                                      : "nothing in the service can be handed on";
    return false;
  }
  return OpenMuxer(error);
}

bool LiveReader::Impl::OpenMuxer(std::string& error) {
  if (avformat_alloc_output_context2(&out, nullptr, "dvd", nullptr) < 0 || out == nullptr) {
    error = "no DVD muxer in libavformat";
    return false;
  }
  auto* buffer = static_cast<uint8_t*>(av_malloc(kMuxBufferSize));
  out->pb = avio_alloc_context(buffer, kMuxBufferSize, 1, this, nullptr, &Impl::WriteOut, nullptr);
  if (out->pb == nullptr) {
    av_free(buffer);
    error = "out of memory";
    return false;
  }
  out->max_interleave_delta = 1000000;  // a stream that falls silent holds the others 1 s at most
  for (int input : inputOf) {
    AVStream* os = avformat_new_stream(out, nullptr);
    if (os == nullptr || avcodec_parameters_copy(os->codecpar, in->streams[input]->codecpar) < 0) {
      error = "out of memory";
      return false;
    }
    os->codecpar->codec_tag = 0;
    os->time_base = AVRational{1, 90000};
  }
  const int written = avformat_write_header(out, nullptr);
  headerWritten = written >= 0;
  if (written < 0) {
    error = "cannot make program-stream packs (" + AvError(written) + ")";
    return false;
  }
  lastDts.assign(inputOf.size(), AV_NOPTS_VALUE);
  splitter.Reset();
  return true;
}

void LiveReader::Impl::CloseMuxer(bool flush) {
  if (out == nullptr) return;
  // A muxer whose header failed has no trailer to write.
  if (flush && headerWritten) {
    av_write_trailer(out);
    avio_flush(out->pb);
    Push(true);
  }
  if (out->pb) {
    av_freep(&out->pb->buffer);
    avio_context_free(&out->pb);
  }
  avformat_free_context(out);
  out = nullptr;
  headerWritten = false;
}

void LiveReader::Impl::CloseInput() {
  if (in != nullptr) avformat_close_input(&in);
  if (localIo != nullptr) {
    av_freep(&localIo->buffer);
    avio_context_free(&localIo);
  }
  if (localFd >= 0) close(localFd);
  localFd = -1;
}

// Hands the whole packs made so far to the queue; false when stopped.
bool LiveReader::Impl::Push(bool atEnd) {
  std::vector<uint8_t> pack;
  while (splitter.Next(pack, atEnd)) {
    if (IsNavigationPack(pack.data(), pack.size())) continue;
    bool wasEmpty;
    {
      std::unique_lock<std::mutex> guard(lock);
      // The data thread is behind (a file read faster than real time): wait for it.
      room.wait(guard, [&] { return stop || queuedBytes < kMaxQueuedBytes; });
      if (stop) return false;
      wasEmpty = queue.empty();
      queuedBytes += pack.size();
      queue.push_back(LivePack{std::move(pack), NowUs()});
    }
    // The data thread waits only when the queue is empty.
    if (wasEmpty) wake.Signal();
  }
  return true;
}

void LiveReader::Impl::Run() {
  std::string error;
  if (Open(error)) {
    AVPacket* packet = av_packet_alloc();
    while (packet != nullptr) {
      deadlineUs = NowUs() + request.stallTimeoutUs;
      timedOut = false;
      const int got = av_read_frame(in, packet);
      if (got < 0) {
        // Our interrupt is the only cause of AVERROR_EXIT (the UDP reader's
        // own thread may be the one that saw the deadline).
        if (timedOut || got == AVERROR_EXIT)
          error = "no data for " + Seconds(request.stallTimeoutUs);
        else if (got == AVERROR_EOF)
          error = "the source ended";
        else if (!stop)
          error = "read error (" + AvError(got) + ")";
        break;
      }
      tsPackets.fetch_add(static_cast<uint64_t>(packet->size) / 184 + 1, std::memory_order_relaxed);
      if (packet->flags & AV_PKT_FLAG_CORRUPT) corrupt.fetch_add(1, std::memory_order_relaxed);
      const int index = packet->stream_index;
      const int o =
          index >= 0 && static_cast<size_t>(index) < outputOf.size() ? outputOf[index] : -1;
      if (o < 0 || (packet->dts == AV_NOPTS_VALUE && packet->pts == AV_NOPTS_VALUE)) {
        av_packet_unref(packet);
        continue;
      }
      av_packet_rescale_ts(packet, in->streams[index]->time_base, out->streams[o]->time_base);
      if (packet->dts == AV_NOPTS_VALUE) packet->dts = packet->pts;
      const int64_t last = lastDts[o];
      if (last != AV_NOPTS_VALUE && (packet->dts <= last || packet->dts > last + kMaxDtsStep)) {
        if (packet->dts <= last && last - packet->dts < 90000) {
          av_packet_unref(packet);  // a stray packet out of order: the muxer would refuse it
          continue;
        }
        // The source's clock started again: a new muxer follows it.
        CloseMuxer(true);
        if (!OpenMuxer(error)) break;
      }
      lastDts[o] = packet->dts;
      packet->stream_index = o;
      packet->pos = -1;
      if (av_interleaved_write_frame(out, packet) < 0) av_packet_unref(packet);
      if (!Push(false)) break;
    }
    av_packet_free(&packet);
  }
  CloseMuxer(!stop && out != nullptr);
  CloseInput();
  {
    std::lock_guard<std::mutex> guard(lock);
    ended = true;
    why = stop ? "" : error.empty() ? "the source ended" : error;
  }
  wake.Signal();
}

LiveReader::LiveReader(LiveRequest request, Wakeup& wake)
    : impl_(std::make_unique<Impl>(std::move(request), wake)) {
  // Damaged input would fill the host's output with libavformat's warnings;
  // the status line says what matters.
  av_log_set_level(AV_LOG_QUIET);
  impl_->thread = std::thread([this] {
    (void)pthread_setname_np(pthread_self(), "dvb-live");
    impl_->Run();
  });
}

LiveReader::~LiveReader() {
  impl_->stop = true;
  {
    std::lock_guard<std::mutex> guard(impl_->lock);
    impl_->room.notify_all();
  }
  if (impl_->thread.joinable()) impl_->thread.join();
}

bool LiveReader::Take(LivePack& pack) {
  Impl& s = *impl_;
  std::lock_guard<std::mutex> guard(s.lock);
  if (s.queue.empty()) return false;
  pack = std::move(s.queue.front());
  s.queue.pop_front();
  s.queuedBytes -= pack.bytes.size();
  s.room.notify_all();
  return true;
}

bool LiveReader::Service(LiveService& service) {
  std::lock_guard<std::mutex> guard(impl_->lock);
  if (impl_->described) service = impl_->service;
  return impl_->described;
}

bool LiveReader::Ended(std::string& why) {
  std::lock_guard<std::mutex> guard(impl_->lock);
  if (impl_->ended) why = impl_->why;
  return impl_->ended;
}

int LiveReader::SignalLevel() {
  Impl& s = *impl_;
  {
    std::lock_guard<std::mutex> guard(s.lock);
    unsigned strength = 0, quality = 0;
    if (s.tuner && s.tuner->ReadSignal(&strength, &quality)) return static_cast<int>(strength);
  }
  const uint64_t packets = s.tsPackets.load(std::memory_order_relaxed);
  const uint64_t corrupt = s.corrupt.load(std::memory_order_relaxed);
  const uint64_t n = packets - s.levelPackets, bad = corrupt - s.levelCorrupt;
  s.levelPackets = packets;
  s.levelCorrupt = corrupt;
  if (n == 0) return -1;
  // Each per cent of damaged input costs ten points.
  const uint64_t loss = bad * 1000 / n;
  return loss >= 100 ? 0 : static_cast<int>(100 - loss);
}

}  // namespace dvbcore
