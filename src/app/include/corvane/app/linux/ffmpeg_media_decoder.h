// File decoding on the Linux desktop: FFmpeg's libavformat, libavcodec and libswresample.
#pragma once

#include <memory>

#include "corvane/app/platform/media_decoder.h"

namespace corvane::app::linux_desktop {

std::unique_ptr<platform::MediaDecoder> make_ffmpeg_media_decoder();

}  // namespace corvane::app::linux_desktop
