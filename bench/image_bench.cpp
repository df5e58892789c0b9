// The image steps of sending a photo side by side with libgd alone and with
// ImageMagick's convert, on the same 12-megapixel photo: a 4000 x 3000 JPEG
// of about 3 MB that the benchmark makes once (smooth gradients with grain,
// quality 90) in a temporary folder.
//
//   BM_SendSteps/kestro   load the file, fit to a long side of 1200 px,
//                         write the JPEG (quality 70), make both thumbnails
//                         (create_thumbnails as for a picture: stored
//                         400 px, sent 200 px blurred)
//   BM_Load, BM_Fit1200, BM_Write1200, BM_Thumbnails   those steps alone
//   BM_DecodeScale/libgd  gdImageCreateFromFile and a bilinear
//                         (GD_BILINEAR_FIXED) gdImageScale to 1200 x 900
//   BM_SendSteps/convert  one convert process (MAGICK_THREAD_LIMIT=1):
//                         the 1200 px JPEG at quality 70 and a 400 px
//                         thumbnail at quality 75 (imagemagick:
//                         scripts/install-deps.sh --bench; skipped with a
//                         message when it is missing)
//
// Times are real time per photo (convert runs as a child process; its
// counter child_cpu_ms is the process's own CPU time, comparable with the
// CPU column of the others on a loaded machine). The targets are ratios:
// kestro below convert, and at most 1.7 x libgd.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/records.h"
#include "services/image.h"

extern char** environ;

namespace {

const int kWidth = 4000, kHeight = 3000;
const uint16_t kSendSide = 1200;

struct Photo {
  std::string folder;
  std::string path;
  size_t bytes = 0;
};

// Gradients, soft shapes and grain: compresses about as a camera photo does.
gdImagePtr make_photo() {
  gdImagePtr im = gdImageCreateTrueColor(kWidth, kHeight);
  uint32_t s = 2463534242u;
  for (int y = 0; y < kHeight; y++) {
    for (int x = 0; x < kWidth; x++) {
      s ^= s << 13;
      s ^= s >> 17;
      s ^= s << 5;
      int grain = (int)(s & 15) - 8;
      int wave = ((x / 40 + y / 30) % 7) * 6;
      int r = x * 200 / kWidth + 30 + grain + wave;
      int g = y * 180 / kHeight + 40 + grain;
      int b = (x + y) * 120 / (kWidth + kHeight) + 60 + grain - wave;
      r = r < 0 ? 0 : r > 255 ? 255 : r;
      g = g < 0 ? 0 : g > 255 ? 255 : g;
      b = b < 0 ? 0 : b > 255 ? 255 : b;
      im->tpixels[y][x] = r << 16 | g << 8 | b;
    }
  }
  return im;
}

Photo& the_photo() {
  static Photo p;
  return p;
}

void remove_photo() {
  const Photo& p = the_photo();
  for (const char* name : {"/photo.jpg", "/big.jpg", "/thumb.jpg"}) unlink((p.folder + name).c_str());
  rmdir(p.folder.c_str());
}

const Photo& photo() {
  Photo& p = the_photo();
  if (!p.path.empty()) return p;
  char folder[] = "/tmp/kestro-image-bench-XXXXXX";
  if (!mkdtemp(folder)) abort();
  p.folder = folder;
  atexit(remove_photo);
  p.path = p.folder + "/photo.jpg";
  gdImagePtr im = make_photo();
  Blob out = {0, 0, nullptr};
  image_encode(im, IMAGE_FORMAT_JPEG, 90, &out);
  gdImageDestroy(im);
  FILE* f = fopen(p.path.c_str(), "wb");
  if (!f || fwrite(out.data, 1, out.len, f) != out.len) abort();
  fclose(f);
  p.bytes = out.len;
  image_free_buffer(out.data);
  return p;
}

void add_counters(benchmark::State& state) {
  state.counters["photo_MB"] = (double)photo().bytes / 1e6;
  state.SetItemsProcessed(state.iterations());
}

ImageOptions send_options() {
  ImageOptions o;
  memset(&o, 0, sizeof o);
  o.max_long_side = kSendSide;
  o.keep_result = 1;
  return o;
}

RichInfo picture_record() {
  RichInfo r;
  memset(&r, 0, sizeof r);
  r.filetype = 1;
  return r;
}

void BM_SendStepsKestro(benchmark::State& state) {
  const Photo& p = photo();
  for (auto _ : state) {
    gdImagePtr im = image_create_from_file(p.path.c_str());
    ImageOptions o = send_options();
    Blob out = {0, 0, nullptr}, stored = {0, 0, nullptr}, sent = {0, 0, nullptr};
    image_process(im, &o, &out);
    gdImagePtr fitted = static_cast<gdImagePtr>(o.result);
    RichInfo r = picture_record();
    create_thumbnails(fitted, &stored, &sent, 0, &r);
    benchmark::DoNotOptimize(out.len + stored.len + sent.len);
    if (fitted != im) image_destroy(fitted);
    image_destroy(im);
    image_free_buffer(out.data);
    image_free_buffer(stored.data);
    image_free_buffer(sent.data);
  }
  add_counters(state);
}

void BM_Load(benchmark::State& state) {
  for (auto _ : state) image_destroy(image_create_from_file(photo().path.c_str()));
  add_counters(state);
}

void BM_Fit1200(benchmark::State& state) {
  gdImagePtr im = image_create_from_file(photo().path.c_str());
  for (auto _ : state) image_destroy(image_fit_side(im, kSendSide, 0));
  image_destroy(im);
  add_counters(state);
}

// The photo as the send path has it after fitting: 1200 x 900, made once.
gdImagePtr fitted_photo() {
  static gdImagePtr fitted = nullptr;
  if (fitted) return fitted;
  gdImagePtr im = image_create_from_file(photo().path.c_str());
  fitted = image_fit_side(im, kSendSide, 0);
  if (fitted != im) image_destroy(im);
  return fitted;
}

void BM_Write1200(benchmark::State& state) {
  gdImagePtr fitted = fitted_photo();
  for (auto _ : state) {
    Blob out = {0, 0, nullptr};
    image_encode(fitted, IMAGE_FORMAT_JPEG, 70, &out);
    image_free_buffer(out.data);
  }
  add_counters(state);
}

void BM_Thumbnails(benchmark::State& state) {
  gdImagePtr fitted = fitted_photo();
  for (auto _ : state) {
    Blob stored = {0, 0, nullptr}, sent = {0, 0, nullptr};
    RichInfo r = picture_record();
    create_thumbnails(fitted, &stored, &sent, 0, &r);
    image_free_buffer(stored.data);
    image_free_buffer(sent.data);
  }
  add_counters(state);
}

void BM_DecodeScaleLibgd(benchmark::State& state) {
  const Photo& p = photo();
  for (auto _ : state) {
    gdImagePtr im = gdImageCreateFromFile(p.path.c_str());
    gdImageSetInterpolationMethod(im, GD_BILINEAR_FIXED);
    gdImagePtr scaled = gdImageScale(im, kSendSide, kSendSide * kHeight / kWidth);
    benchmark::DoNotOptimize(scaled);
    gdImageDestroy(scaled);
    gdImageDestroy(im);
  }
  add_counters(state);
}

// ImageMagick's convert: the real program (/usr/bin/convert) when present,
// else the first on PATH; "" when there is none.
std::string find_convert() {
  if (access("/usr/bin/convert", X_OK) == 0) return "/usr/bin/convert";
  const char* path = getenv("PATH");
  std::string dirs = path ? path : "";
  for (size_t at = 0; at <= dirs.size();) {
    size_t end = dirs.find(':', at);
    if (end == std::string::npos) end = dirs.size();
    std::string candidate = dirs.substr(at, end - at) + "/convert";
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    at = end + 1;
  }
  return "";
}

// User and system time of the waited-for children so far, ms.
double children_cpu_ms() {
  struct rusage u;
  getrusage(RUSAGE_CHILDREN, &u);
  return (double)(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 +
         (double)(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

int run_convert(const std::string& convert, const Photo& p) {
  std::string big = p.folder + "/big.jpg", thumb = p.folder + "/thumb.jpg";
  const char* argv[] = {convert.c_str(), p.path.c_str(), "-resize", "1200x1200", "-quality", "70",          "-write",
                        big.c_str(),     "-resize",      "400x400", "-quality",  "75",       thumb.c_str(), nullptr};
  std::string limit = "MAGICK_THREAD_LIMIT=1";
  const char* envp[] = {limit.c_str(), "PATH=/usr/bin:/bin", nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int r = posix_spawn(&pid, convert.c_str(), &actions, nullptr, const_cast<char* const*>(argv),
                      const_cast<char* const*>(envp));
  posix_spawn_file_actions_destroy(&actions);
  if (r != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status) == 0 ? 0 : -1;
}

void BM_SendStepsConvert(benchmark::State& state) {
  std::string convert = find_convert();
  if (convert.empty()) {
    state.SkipWithError("convert is not installed (imagemagick: scripts/install-deps.sh --bench)");
    return;
  }
  const Photo& p = photo();
  if (run_convert(convert, p) != 0) {
    state.SkipWithError("convert did not make the images");
    return;
  }
  double before = children_cpu_ms();
  for (auto _ : state) {
    if (run_convert(convert, p) != 0) state.SkipWithError("convert failed");
  }
  state.counters["child_cpu_ms"] = (children_cpu_ms() - before) / (double)state.iterations();
  add_counters(state);
}

}  // namespace

BENCHMARK(BM_SendStepsKestro)->Name("BM_SendSteps/kestro")->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_DecodeScaleLibgd)
    ->Name("BM_DecodeScale/libgd")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);
BENCHMARK(BM_SendStepsConvert)
    ->Name("BM_SendSteps/convert")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);
BENCHMARK(BM_Load)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_Fit1200)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_Write1200)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_Thumbnails)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
