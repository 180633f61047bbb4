// H.263 per picture as the video stream pays for it (bottom-up BGR in,
// colour conversion, encode, RFC 2190 packets; packets in, reassembly,
// decode, BGR out), beside libavcodec alone on ready YUV pictures: the
// ratio is what our conversion and packet handling add.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "bench/ratio_reporter.h"
#include "tesmar/h263_codec.h"
#include "tesmar/h263_rtp.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace {

// Times H.263 encoding and decoding at two picture sizes, once through the tesmar classes and once
// through plain libavcodec calls. Both encoders draw on the pictures made by pictures(), and both
// decoders on what packetsOf() encodes from them, so the two sides of a pair work on the same
// content. Input is prepared ahead of the timed loops, and each benchmark reports a pictures/s
// counter. main() pairs the benchmarks by name to get the ratios.
constexpr int kPictures = 50;

struct Size {
  int width, height;
};
// state.range(0) indexes this array unchecked, so each Arg given at registration needs an entry
// here.
constexpr Size kSizes[] = {{176, 144}, {352, 288}};

// Moving bottom-up BGR pictures: a gradient that shifts each picture.
std::vector<std::vector<uint8_t>> pictures(const Size& s) {
  std::vector<std::vector<uint8_t>> out(kPictures);
  for (int t = 0; t < kPictures; ++t) {
    out[t].resize(static_cast<size_t>(s.width) * s.height * 3);
    for (size_t i = 0; i < out[t].size(); ++i) {
      // i counts bytes: i / 3 is the pixel and i % 3 its colour channel. At width 176, byte 530 is
      // channel 2 of pixel 176, so x = 0 and y = 1.
      const size_t x = i / 3 % s.width, y = i / 3 / s.width;
      // The cast keeps the low eight bits, so the gradient wraps round. Byte 530 above in picture
      // t = 1 gets (0 + 2 + 4) * 3 = 18.
      out[t][i] = static_cast<uint8_t>((x * 3 + y * 2 + static_cast<size_t>(t) * 4) * (i % 3 + 1));
    }
  }
  return out;
}

void setRate(benchmark::State& state) {
  // Counts one picture per iteration, which fits the encoders only; the decoders handle kPictures
  // per iteration and set their own counter.
  state.counters["pictures/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// The stream's send path: encode, then cut into packets.
void BM_OursEncode(benchmark::State& state) {
  const Size s = kSizes[state.range(0)];
  const auto input = pictures(s);
  auto encoder = tesmar::CH263Encoder::create(s.width, s.height, 256000);
  std::vector<uint8_t> encoded;
  size_t i = 0;
  for (auto _ : state) {
    // After the last picture the input starts over at the first, while the encoder carries on with
    // the state it has.
    encoder->encode(input[i++ % kPictures].data(), &encoded);
    auto packets = tesmar::h263::packetize(encoded.data(), encoded.size());
    benchmark::DoNotOptimize(packets);
  }
  setRate(state);
}

// libavcodec alone on pictures already in YUV 4:2:0.
void BM_LibavcodecEncode(benchmark::State& state) {
  const Size s = kSizes[state.range(0)];
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_H263);
  tesmar::AvContext context(avcodec_alloc_context3(codec));
  context->width = s.width;
  context->height = s.height;
  context->pix_fmt = AV_PIX_FMT_YUV420P;
  context->time_base = AVRational{1, 25};
  context->framerate = AVRational{25, 1};
  context->bit_rate = 256000;
  context->gop_size = 50;
  // One thread keeps the codec's work on the benchmark's own thread, whose CPU time is what gets
  // measured by default.
  context->thread_count = 1;
  avcodec_open2(context.get(), codec, nullptr);
  std::vector<tesmar::AvFrame> frames;
  tesmar::CScaler scaler;
  // The conversion to YUV happens here, ahead of the timed loop, so its cost stays out of this
  // side's figure.
  for (const auto& p : pictures(s)) {
    tesmar::AvFrame f(av_frame_alloc());
    f->format = AV_PIX_FMT_YUV420P;
    f->width = s.width;
    f->height = s.height;
    // The buffer's size follows from format, width and height, so these must be set first.
    av_frame_get_buffer(f.get(), 0);
    scaler.toYuv(p.data(), s.width, s.height, f.get());
    frames.push_back(std::move(f));
  }
  tesmar::AvPacket packet(av_packet_alloc());
  int64_t pts = 0;
  for (auto _ : state) {
    AVFrame* f = frames[pts % kPictures].get();
    // The frames are reused but the time stamps must keep rising: the 51st iteration sends
    // frames[0] again with pts 50.
    f->pts = pts++;
    avcodec_send_frame(context.get(), f);
    avcodec_receive_packet(context.get(), packet.get());
    av_packet_unref(packet.get());
  }
  setRate(state);
}

// Encoded pictures of the size, as RFC 2190 packets.
std::vector<std::vector<std::vector<uint8_t>>> packetsOf(const Size& s) {
  auto encoder = tesmar::CH263Encoder::create(s.width, s.height, 256000);
  std::vector<std::vector<std::vector<uint8_t>>> out;
  std::vector<uint8_t> encoded;
  for (const auto& p : pictures(s)) {
    encoder->encode(p.data(), &encoded);
    out.push_back(tesmar::h263::packetize(encoded.data(), encoded.size()));
  }
  return out;
}

// The stream's receive path: reassemble, decode, convert to BGR.
void BM_OursDecode(benchmark::State& state) {
  const Size s = kSizes[state.range(0)];
  const auto input = packetsOf(s);
  std::vector<uint8_t> bgr;
  for (auto _ : state) {
    // Every round starts again at the intra picture.
    state.PauseTiming();
    auto decoder = tesmar::CH263Decoder::create();
    tesmar::h263::Reassembler reassembler;
    uint16_t sequence = 0;
    state.ResumeTiming();
    for (const auto& packets : input) {
      for (size_t k = 0; k < packets.size(); ++k) {
        // Only a picture's last packet carries the end flag: of three packets, the one with k = 2.
        // The sequence number runs on across pictures, and decode() is reached only once the
        // reassembler reports a whole picture.
        if (reassembler.add(packets[k].data(), packets[k].size(), sequence++, k + 1 == packets.size(), 0) ==
                tesmar::h263::Reassembler::Outcome::kPicture &&
            decoder->decode(reassembler.picture().data(), reassembler.picture().size())) {
          decoder->toBgr(&bgr);
        }
      }
    }
  }
  // One iteration decodes the whole set, so 20 iterations count as 1000 pictures.
  state.counters["pictures/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kPictures, benchmark::Counter::kIsRate);
}

// libavcodec alone on whole pictures, leaving YUV.
void BM_LibavcodecDecode(benchmark::State& state) {
  const Size s = kSizes[state.range(0)];
  std::vector<std::vector<uint8_t>> input;
  for (const auto& packets : packetsOf(s)) {
    std::vector<uint8_t>& picture = input.emplace_back();
    // Drops four bytes from the front of each packet, the length of RFC 2190's mode A header, and
    // joins the rest. This holds only while packetize() writes that header and cuts at whole
    // bytes.
    for (const auto& p : packets) picture.insert(picture.end(), p.begin() + 4, p.end());
  }
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H263);
  tesmar::AvPacket packet(av_packet_alloc());
  tesmar::AvFrame frame(av_frame_alloc());
  for (auto _ : state) {
    state.PauseTiming();
    tesmar::AvContext context(avcodec_alloc_context3(codec));
    context->thread_count = 1;
    avcodec_open2(context.get(), codec, nullptr);
    state.ResumeTiming();
    for (const auto& picture : input) {
      // av_new_packet adds the padding behind the data that libavcodec's decoders may read into,
      // which a plain vector would not have.
      av_new_packet(packet.get(), static_cast<int>(picture.size()));
      std::copy(picture.begin(), picture.end(), packet->data);
      avcodec_send_packet(context.get(), packet.get());
      av_packet_unref(packet.get());
      avcodec_receive_frame(context.get(), frame.get());
      av_frame_unref(frame.get());
    }
  }
  state.counters["pictures/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kPictures, benchmark::Counter::kIsRate);
}

// 0: QCIF, 1: CIF.
BENCHMARK(BM_OursEncode)->Arg(0)->Arg(1);
BENCHMARK(BM_LibavcodecEncode)->Arg(0)->Arg(1);
BENCHMARK(BM_OursDecode)->Arg(0)->Arg(1);
BENCHMARK(BM_LibavcodecDecode)->Arg(0)->Arg(1);

}  // namespace

// Each pair names one of our benchmarks and its libavcodec counterpart. The strings must match the
// registered function name plus "/" and the Arg, so renaming a benchmark means changing them here
// too.
int main(int argc, char** argv) {
  return qxbench::runWithRatios(argc, argv,
                                {{"BM_OursEncode/0", "BM_LibavcodecEncode/0"},
                                 {"BM_OursEncode/1", "BM_LibavcodecEncode/1"},
                                 {"BM_OursDecode/0", "BM_LibavcodecDecode/0"},
                                 {"BM_OursDecode/1", "BM_LibavcodecDecode/1"}});
}
