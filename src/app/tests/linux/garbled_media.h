// Media files whose container is sound but whose coded audio is damaged, made with the FFmpeg
// libraries for the tests of the decoder and of the import.
#pragma once

extern "C" {
#include <libavformat/avformat.h>
}

#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>

namespace corvane::app::testing_desktop {

// Copies `from` to `to` packet by packet with the FFmpeg libraries, the payload of every packet
// whose index `garble` picks overwritten with noise of the same length: the container, its
// headers and its index stay valid, only the coded audio is damaged.
inline bool remux_garbled(const std::string& from, const std::string& to, const std::function<bool(int)>& garble) {
  AVFormatContext* in = nullptr;
  if (avformat_open_input(&in, from.c_str(), nullptr, nullptr) < 0) return false;
  std::unique_ptr<AVFormatContext, void (*)(AVFormatContext*)> input(
      in, [](AVFormatContext* f) { avformat_close_input(&f); });
  if (avformat_find_stream_info(in, nullptr) < 0) return false;
  AVFormatContext* out = nullptr;
  if (avformat_alloc_output_context2(&out, nullptr, nullptr, to.c_str()) < 0) return false;
  std::unique_ptr<AVFormatContext, void (*)(AVFormatContext*)> output(out, [](AVFormatContext* f) {
    if (f->pb) avio_closep(&f->pb);
    avformat_free_context(f);
  });
  for (unsigned i = 0; i < in->nb_streams; ++i) {
    AVStream* o = avformat_new_stream(out, nullptr);
    if (!o || avcodec_parameters_copy(o->codecpar, in->streams[i]->codecpar) < 0) return false;
    o->codecpar->codec_tag = 0;
    o->time_base = in->streams[i]->time_base;
  }
  if (avio_open(&out->pb, to.c_str(), AVIO_FLAG_WRITE) < 0 || avformat_write_header(out, nullptr) < 0) return false;
  std::unique_ptr<AVPacket, void (*)(AVPacket*)> packet(av_packet_alloc(), [](AVPacket* p) { av_packet_free(&p); });
  std::mt19937 noise(29);
  for (int n = 0; av_read_frame(in, packet.get()) >= 0; ++n) {
    if (garble(n)) {
      if (av_packet_make_writable(packet.get()) < 0) return false;
      for (int i = 0; i < packet->size; ++i) packet->data[i] = static_cast<std::uint8_t>(noise());
    }
    const int s = packet->stream_index;
    av_packet_rescale_ts(packet.get(), in->streams[s]->time_base, out->streams[s]->time_base);
    packet->pos = -1;
    if (av_interleaved_write_frame(out, packet.get()) < 0) return false;
  }
  return av_write_trailer(out) == 0;
}

}  // namespace corvane::app::testing_desktop
