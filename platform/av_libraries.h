#pragma once
// libavcodec, libavutil and libswscale, loaded when video (or G.723.1) is
// first used instead of with the program: together with their own
// dependencies (codec libraries, VA-API, ...) they are a large part of an
// idle program's memory, and only calls with video need them.
//
// The headers still come from the -dev packages, so the types, constants
// and the calls stay FFmpeg's own; only the addresses are looked up at run
// time, in the libraries of the major versions the headers describe.
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include "platform/export.h"
#include "platform/libraries_on_first_use.h"

// Every function the program calls, by the library that exports it.
#define QX_AV_FUNCTIONS(X)           \
  X(avcodec, avcodec_find_decoder)   \
  X(avcodec, avcodec_find_encoder)   \
  X(avcodec, avcodec_alloc_context3) \
  X(avcodec, avcodec_free_context)   \
  X(avcodec, avcodec_open2)          \
  X(avcodec, avcodec_send_frame)     \
  X(avcodec, avcodec_receive_packet) \
  X(avcodec, avcodec_send_packet)    \
  X(avcodec, avcodec_receive_frame)  \
  X(avcodec, avcodec_flush_buffers)  \
  X(avcodec, av_packet_alloc)        \
  X(avcodec, av_packet_free)         \
  X(avcodec, av_packet_unref)        \
  X(avcodec, av_new_packet)          \
  X(avutil, av_frame_alloc)          \
  X(avutil, av_frame_free)           \
  X(avutil, av_frame_unref)          \
  X(avutil, av_frame_get_buffer)     \
  X(avutil, av_frame_make_writable)  \
  X(avutil, av_channel_layout_copy)  \
  X(avutil, av_get_pix_fmt_name)     \
  X(swscale, sws_getContext)         \
  X(swscale, sws_getCachedContext)   \
  X(swscale, sws_freeContext)        \
  X(swscale, sws_scale)              \
  X(swscale, sws_getCoefficients)    \
  X(swscale, sws_setColorspaceDetails)

namespace qx {

// The functions, named as in FFmpeg: av->avcodec_open2(...).
struct AvFunctions {
#define QX_AV_MEMBER(library, name) decltype(&::name) name = nullptr;
  QX_AV_FUNCTIONS(QX_AV_MEMBER)
#undef QX_AV_MEMBER
};

// The library files to load: file names (found the loader's usual way) or
// paths.
struct AvLibraryFiles {
  std::string avcodec, avutil, swscale;
};

// The files of the major versions this program was built against
// ("libavcodec.so.59", ...), as the runtime packages install them.
QX_PLATFORM_API AvLibraryFiles defaultAvLibraryFiles();

// The three libraries, loaded on the first call of functions() (see
// libraries_on_first_use.h: once, thread-safe, for good).
class QX_PLATFORM_API AvLibraries {
 public:
  explicit AvLibraries(AvLibraryFiles files);

  // The table, or null with the reason in error (may be null).
  const AvFunctions* functions(std::string* error);
  bool loaded() const { return m_libraries.loaded(); }
  int loadAttempts() const { return m_libraries.loadAttempts(); }

 private:
  AvFunctions m_functions;
  LibrariesOnFirstUse m_libraries;
};

// The program's one set, over defaultAvLibraryFiles(); null with the
// reason when the libraries (or a function of theirs) are missing.
QX_PLATFORM_API const AvFunctions* avFunctions(std::string* error = nullptr);

}  // namespace qx
