#include "platform/av_libraries.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/library_loader.h"

namespace {

// Many threads asking at once, released together.
std::vector<const qx::AvFunctions*> askFromThreads(qx::AvLibraries& libraries, int threads,
                                                   std::vector<std::string>* errors) {
  std::vector<const qx::AvFunctions*> got(static_cast<size_t>(threads));
  errors->assign(static_cast<size_t>(threads), std::string());
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i) {
    pool.emplace_back([&, i] {
      ready.fetch_add(1);
      while (!go.load()) std::this_thread::yield();
      got[size_t(i)] = libraries.functions(&(*errors)[size_t(i)]);
    });
  }
  while (ready.load() < threads) std::this_thread::yield();
  go.store(true);
  for (std::thread& t : pool) t.join();
  return got;
}

// The platform library does not bring the video libraries along: they are
// mapped by the first use, once, whichever thread gets there first, and
// then work. (This binary links nothing that loads them before.)
TEST(AvLibraries, LoadOnFirstUseOnceFromManyThreads) {
  const qx::AvLibraryFiles files = qx::defaultAvLibraryFiles();
  EXPECT_FALSE(qx::isLibraryLoaded(files.avcodec)) << "mapped before any use";
  EXPECT_FALSE(qx::isLibraryLoaded(files.swscale)) << "mapped before any use";

  qx::AvLibraries libraries(files);
  EXPECT_FALSE(libraries.loaded());
  EXPECT_EQ(libraries.loadAttempts(), 0);

  std::vector<std::string> errors;
  const std::vector<const qx::AvFunctions*> got = askFromThreads(libraries, 8, &errors);
  ASSERT_NE(got[0], nullptr) << errors[0];
  for (const qx::AvFunctions* f : got) EXPECT_EQ(f, got[0]);
  EXPECT_EQ(libraries.loadAttempts(), 1);
  EXPECT_TRUE(libraries.loaded());
  EXPECT_TRUE(qx::isLibraryLoaded(files.avcodec));
  EXPECT_TRUE(qx::isLibraryLoaded(files.avutil));
  EXPECT_TRUE(qx::isLibraryLoaded(files.swscale));

  // Every entry is bound, and the calls reach the real libraries.
  const qx::AvFunctions& av = *got[0];
#define QX_AV_CHECK(library, name) EXPECT_NE(av.name, nullptr) << #name;
  QX_AV_FUNCTIONS(QX_AV_CHECK)
#undef QX_AV_CHECK
  EXPECT_NE(av.avcodec_find_decoder(AV_CODEC_ID_H263), nullptr);
  EXPECT_STREQ(av.av_get_pix_fmt_name(AV_PIX_FMT_YUV420P), "yuv420p");
  AVFrame* frame = av.av_frame_alloc();
  ASSERT_NE(frame, nullptr);
  av.av_frame_free(&frame);
  EXPECT_EQ(frame, nullptr);

  // Later calls find the same table without loading again; the program's
  // own set is the same libraries.
  EXPECT_EQ(libraries.functions(nullptr), got[0]);
  EXPECT_EQ(libraries.loadAttempts(), 1);
  const qx::AvFunctions* program = qx::avFunctions();
  ASSERT_NE(program, nullptr);
  EXPECT_EQ(program->avcodec_open2, av.avcodec_open2);
}

// Missing or wrong files: no table, a reason naming the file, no crash; the
// failure is kept, not retried on every call.
TEST(AvLibraries, MissingOrWrongLibrariesGiveTheReason) {
  const qx::AvLibraryFiles real = qx::defaultAvLibraryFiles();
  struct Case {
    const char* what;
    qx::AvLibraryFiles files;
    std::vector<std::string> reasonHas;
  };
  const std::vector<Case> cases = {
      {"no libavcodec",
       {"/nonexistent/" + real.avcodec, real.avutil, real.swscale},
       {"the video libraries cannot be loaded", "/nonexistent/" + real.avcodec}},
      {"a later one missing",
       {"libm.so.6", "libm.so.6", "/nonexistent/libswscale.so"},
       {"the video libraries cannot be loaded", "/nonexistent/libswscale.so"}},
      {"a library without the functions",
       {"libm.so.6", "libm.so.6", "libm.so.6"},
       {"the video libraries cannot be used: libm.so.6 has no avcodec_find_decoder"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    qx::AvLibraries libraries(c.files);
    std::vector<std::string> errors;
    for (const qx::AvFunctions* f : askFromThreads(libraries, 4, &errors)) EXPECT_EQ(f, nullptr);
    for (const std::string& e : errors) {
      EXPECT_EQ(e, errors[0]);
      for (const std::string& part : c.reasonHas) EXPECT_NE(e.find(part), std::string::npos) << e;
    }
    std::string again;
    EXPECT_EQ(libraries.functions(&again), nullptr);
    EXPECT_EQ(again, errors[0]);
    EXPECT_EQ(libraries.functions(nullptr), nullptr);
    EXPECT_FALSE(libraries.loaded());
    EXPECT_EQ(libraries.loadAttempts(), 1);
  }
}

}  // namespace
