#include "corvane/app/linux/ffmpeg_media_decoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <sys/stat.h>

#include <mutex>
#include <vector>

namespace corvane::app::linux_desktop {
namespace {

constexpr int kTargetRate = 16000;
constexpr std::size_t kInitialCapacity = 480000;  // 30 s before the first regrowth

std::string av_error_text(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

struct FormatCloser {
  void operator()(AVFormatContext* f) const { avformat_close_input(&f); }
};
struct CodecFreer {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct PacketFreer {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FrameFreer {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct SwrFreer {
  void operator()(SwrContext* s) const { swr_free(&s); }
};

// Resampling to 16 kHz mono by plain channel average, rebuilt whenever a frame's format,
// rate or channel layout differs from the one it was built for (streams may change mid-file).
class Converter {
 public:
  bool fits(const AVFrame& f) const {
    return swr_ && f.format == format_ && f.sample_rate == rate_ &&
           av_channel_layout_compare(&f.ch_layout, &layout_) == 0;
  }

  // Drains the old converter into `out` and builds one for `f`; false when FFmpeg refuses.
  bool rebuild(const AVFrame& f, std::vector<float>& out) {
    if (swr_ && !drain(out)) return false;
    swr_.reset();
    av_channel_layout_uninit(&layout_);
    if (f.ch_layout.nb_channels <= 0 || f.sample_rate <= 0) return false;
    if (f.ch_layout.order == AV_CHANNEL_ORDER_UNSPEC)
      av_channel_layout_default(&layout_, f.ch_layout.nb_channels);
    else if (av_channel_layout_copy(&layout_, &f.ch_layout) < 0)
      return false;
    format_ = f.format;
    rate_ = f.sample_rate;
    SwrContext* raw = nullptr;
    AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
    if (swr_alloc_set_opts2(&raw, &mono, AV_SAMPLE_FMT_FLT, kTargetRate, &layout_, static_cast<AVSampleFormat>(format_),
                            rate_, 0, nullptr) < 0)
      return false;
    swr_.reset(raw);
    // FFmpeg's default downmix weights each channel by 0.707 and can clip; an average cannot.
    const int channels = layout_.nb_channels;
    std::vector<double> matrix(static_cast<std::size_t>(channels), 1.0 / channels);
    if (swr_set_matrix(swr_.get(), matrix.data(), channels) < 0 || swr_init(swr_.get()) < 0) {
      swr_.reset();
      return false;
    }
    // A layout copied from the frame may differ in form from the unspecified one: compare against the frame's own.
    av_channel_layout_uninit(&layout_);
    av_channel_layout_copy(&layout_, &f.ch_layout);
    return true;
  }

  bool convert(const AVFrame& f, std::vector<float>& out) {
    return run(const_cast<const std::uint8_t**>(f.extended_data), f.nb_samples, out);
  }

  // Whatever the filter still holds.
  bool drain(std::vector<float>& out) {
    if (!swr_) return true;
    for (;;) {
      const std::size_t before = out.size();
      if (!run(nullptr, 0, out)) return false;
      if (out.size() == before) return true;
    }
  }

  ~Converter() { av_channel_layout_uninit(&layout_); }

 private:
  bool run(const std::uint8_t** in, int frames, std::vector<float>& out) {
    const int capacity = swr_get_out_samples(swr_.get(), frames);
    if (capacity < 0) return false;
    if (capacity == 0) return true;
    const std::size_t start = out.size();
    out.resize(start + static_cast<std::size_t>(capacity));
    auto* dst = reinterpret_cast<std::uint8_t*>(out.data() + start);
    const int got = swr_convert(swr_.get(), &dst, capacity, in, frames);
    out.resize(start + static_cast<std::size_t>(got > 0 ? got : 0));
    return got >= 0;
  }

  std::unique_ptr<SwrContext, SwrFreer> swr_;
  AVChannelLayout layout_{};
  int format_ = -1;
  int rate_ = 0;
};

class FfmpegMediaDecoder : public platform::MediaDecoder {
 public:
  FfmpegMediaDecoder() {
    // Broken files make libav write to standard error; failures reach the caller as values instead.
    static std::once_flag quiet;
    std::call_once(quiet, [] { av_log_set_level(AV_LOG_QUIET); });
  }

  Result<std::vector<float>, AudioDecodeError> decode_16k_mono(const std::filesystem::path& path,
                                                               const platform::DecodeProgress& progress) override {
    // Only regular files: opening a FIFO or a device would block or never end.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return AudioDecodeError::unreadable_asset();

    AVFormatContext* raw_format = nullptr;
    if (avformat_open_input(&raw_format, path.c_str(), nullptr, nullptr) < 0)
      return AudioDecodeError::unreadable_asset();
    std::unique_ptr<AVFormatContext, FormatCloser> format(raw_format);
    if (int rc = avformat_find_stream_info(format.get(), nullptr); rc < 0)
      return AudioDecodeError::reader_failed(av_error_text(rc));

    int index = -1;
    for (unsigned i = 0; i < format->nb_streams; ++i) {
      if (index < 0 && format->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO)
        index = static_cast<int>(i);
      else
        format->streams[i]->discard = AVDISCARD_ALL;  // never demux what is not decoded
    }
    if (index < 0) return AudioDecodeError::no_audio_track();
    AVStream* stream = format->streams[index];

    const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
    if (!codec) return AudioDecodeError::reader_failed(av_error_text(AVERROR_DECODER_NOT_FOUND));
    std::unique_ptr<AVCodecContext, CodecFreer> decoder(avcodec_alloc_context3(codec));
    if (!decoder) return AudioDecodeError::reader_failed(av_error_text(AVERROR(ENOMEM)));
    if (int rc = avcodec_parameters_to_context(decoder.get(), stream->codecpar); rc < 0)
      return AudioDecodeError::reader_failed(av_error_text(rc));
    decoder->pkt_timebase = stream->time_base;
    if (int rc = avcodec_open2(decoder.get(), codec, nullptr); rc < 0)
      return AudioDecodeError::reader_failed(av_error_text(rc));

    std::unique_ptr<AVPacket, PacketFreer> packet(av_packet_alloc());
    std::unique_ptr<AVFrame, FrameFreer> frame(av_frame_alloc());
    if (!packet || !frame) return AudioDecodeError::reader_failed(av_error_text(AVERROR(ENOMEM)));

    std::vector<float> samples;
    samples.reserve(kInitialCapacity);
    Converter converter;
    const std::int64_t size = format->pb ? avio_size(format->pb) : -1;
    double reported = 0;
    auto report = [&](double fraction) {
      if (!progress || fraction < reported + 0.01) return;
      reported = fraction;
      progress(fraction);
    };

    // A damaged frame is skipped, as players do, but remembered: a file whose audio never
    // decodes is a failed read, not an empty recording.
    int damage = 0;
    const auto failed = [](int rc) { return AudioDecodeError::reader_failed(av_error_text(rc)); };
    const auto conversion_failed = [] {
      return AudioDecodeError::reader_failed("cannot convert the audio to 16 kHz mono");
    };
    auto receive = [&]() -> Result<bool, AudioDecodeError> {
      for (;;) {
        const int rc = avcodec_receive_frame(decoder.get(), frame.get());
        if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return true;
        if (rc == AVERROR(ENOMEM)) return failed(rc);
        if (rc < 0) {
          damage = rc;
          return true;
        }
        const bool ok =
            (converter.fits(*frame) || converter.rebuild(*frame, samples)) && converter.convert(*frame, samples);
        av_frame_unref(frame.get());
        if (!ok) return conversion_failed();
      }
    };
    // `p` null: the end of the stream, which flushes the decoder.
    auto send = [&](const AVPacket* p) -> Result<bool, AudioDecodeError> {
      int rc = avcodec_send_packet(decoder.get(), p);
      if (rc == AVERROR(EAGAIN)) {
        // Full with frames not yet taken: take them and offer the packet again.
        if (auto r = receive(); !r) return r.error();
        rc = avcodec_send_packet(decoder.get(), p);
      }
      if (rc == AVERROR(ENOMEM) || rc == AVERROR(EAGAIN)) return failed(rc);
      if (rc < 0 && rc != AVERROR_EOF) damage = rc;  // a packet the decoder refuses is a damaged frame
      return receive();
    };

    for (;;) {
      const int rc = av_read_frame(format.get(), packet.get());
      if (rc == AVERROR_EOF) break;
      if (rc < 0) {
        // A file cut short runs out of bytes inside its last packet: the audio before the cut
        // is real and kept. Anything else (damaged structure, a failing disk) is a failed read.
        const bool ran_out = format->pb && avio_feof(format->pb) && format->pb->error == 0;
        if (!ran_out) return failed(rc);
        if (!damage) damage = rc;
        break;
      }
      if (packet->stream_index == index) {
        auto r = send(packet.get());
        av_packet_unref(packet.get());
        if (!r) return r.error();
      } else {
        av_packet_unref(packet.get());
      }
      if (size > 0) report(static_cast<double>(avio_tell(format->pb)) / static_cast<double>(size));
    }
    if (auto r = send(nullptr); !r) return r.error();
    if (!converter.drain(samples)) return conversion_failed();
    if (samples.empty() && damage) return failed(damage);
    if (progress && reported < 1.0) progress(1.0);
    return samples;
  }
};

}  // namespace

std::unique_ptr<platform::MediaDecoder> make_ffmpeg_media_decoder() { return std::make_unique<FfmpegMediaDecoder>(); }

}  // namespace corvane::app::linux_desktop
