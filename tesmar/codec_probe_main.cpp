// codecprobe: sets up every audio codec of the media library once and
// prints which ones work ("<KV id>:1" or ":0" each, on one line). The
// program starts it after its own start and hands the answer to its media
// library, so that its first call offers the same codecs without loading
// the codec libraries (FFmpeg, spandsp) into the phone itself.
#include <cstdio>

#include "tesmar/codec_table.h"

int main() {
  const std::string answer = tesmar::probeAudioCodecs();
  if (std::printf("%s\n", answer.c_str()) < 0 || std::fflush(stdout) != 0) return 1;
  return 0;
}
