#pragma once
// Owning handles for the libavcodec objects the codecs keep. They exist
// only once the video libraries are loaded (platform/av_libraries.h).
#include <memory>

#include "platform/av_libraries.h"

namespace tesmar {

struct AvCodecContextFree {
  void operator()(AVCodecContext* c) const { qx::avFunctions()->avcodec_free_context(&c); }
};
struct AvFrameFree {
  void operator()(AVFrame* f) const { qx::avFunctions()->av_frame_free(&f); }
};
struct AvPacketFree {
  void operator()(AVPacket* p) const { qx::avFunctions()->av_packet_free(&p); }
};
using AvContext = std::unique_ptr<AVCodecContext, AvCodecContextFree>;
using AvFrame = std::unique_ptr<AVFrame, AvFrameFree>;
using AvPacket = std::unique_ptr<AVPacket, AvPacketFree>;

}  // namespace tesmar
