/*
 * Tests decoding, orientation, resizing, thumbnails and mode conversion against pictures small
 * enough to work out by hand, and tests how the codec module is loaded. Fixtures come from the
 * test_files writers, make_image or palette_image; results are read back through channel() or by
 * comparing pixel vectors, and refusals through error_of(). The test that installs its own codec
 * loader changes state that decoding elsewhere relies on, so it has to put the default back before
 * it ends.
 */
#include "media/image.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "helpers/media_types.hpp"
#include "image_files.hpp"
#include "media/image_codec.hpp"
#include "support/temp_dir.hpp"

namespace morvat::media {
namespace {

using Rgba = std::array<std::uint8_t, 4>;

using test_files::with_pixels;

Image palette_image(std::vector<Rgba> palette, bool transparency, std::vector<std::uint8_t> indices) {
  // Read before the move below, which may leave indices empty.
  const int width = static_cast<int>(indices.size());
  Image image = with_pixels("P", width, 1, std::move(indices));
  image.palette = std::move(palette);
  image.info.transparency = transparency;
  return image;
}

using test_files::error_of;

// Returns int so that sums and differences of samples do not wrap. Coordinates are not checked:
// the caller must keep x, y and band inside the picture.
int channel(const Image& image, int x, int y, int band) {
  return image.pixels[(static_cast<std::size_t>(y) * image.width + x) * band_count(image.mode) + band];
}

TEST(ImageDecode, PngAndGifModesPalettesAndTransparency) {
  const Image red_blue = palette_image({{255, 0, 0, 255}, {0, 0, 255, 255}}, false, {0, 1, 1, 0});
  const Image clear_blue = palette_image({{0, 0, 0, 0}, {0, 0, 255, 255}}, true, {0, 1, 1, 0});
  // Declares a clear entry that no pixel uses, to set the transparency flag apart from pixels that
  // are really clear.
  const Image unused_clear = palette_image({{0, 0, 0, 0}, {0, 0, 255, 255}}, true, {1, 1, 1, 1});
  struct Case {
    const char* name;
    std::string bytes;
    Image original;
    const char* format;
  };
  const Case cases[] = {
      {"L", test_files::png(with_pixels("L", 2, 1, {10, 200})), with_pixels("L", 2, 1, {10, 200}), "PNG"},
      {"LA", test_files::png(with_pixels("LA", 2, 1, {10, 0, 200, 255})), with_pixels("LA", 2, 1, {10, 0, 200, 255}),
       "PNG"},
      {"RGB", test_files::png(with_pixels("RGB", 1, 2, {1, 2, 3, 4, 5, 6})), with_pixels("RGB", 1, 2, {1, 2, 3, 4, 5, 6}),
       "PNG"},
      {"RGBA", test_files::png(with_pixels("RGBA", 1, 1, {1, 2, 3, 4})), with_pixels("RGBA", 1, 1, {1, 2, 3, 4}), "PNG"},
      {"png palette", test_files::png(red_blue), red_blue, "PNG"},
      {"png palette tRNS", test_files::png(clear_blue), clear_blue, "PNG"},
      {"png palette tRNS unused", test_files::png(unused_clear), unused_clear, "PNG"},
      {"gif", test_files::gif(red_blue), red_blue, "GIF"},
      {"gif transparent", test_files::gif(clear_blue), clear_blue, "GIF"},
      {"gif transparent unused", test_files::gif(unused_clear), unused_clear, "GIF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Image got = decode(c.bytes);
    EXPECT_EQ(got.mode, c.original.mode);
    EXPECT_EQ(got.format, c.format);
    EXPECT_EQ(got.width, c.original.width);
    EXPECT_EQ(got.height, c.original.height);
    EXPECT_EQ(got.info.transparency, c.original.info.transparency);
    EXPECT_EQ(helpers::image_has_alpha(got), helpers::image_has_alpha(c.original));
    // Colours are compared, not palettes, because the tables in the file may be longer than the
    // original: the GIF writer pads two entries to four.
    EXPECT_EQ(convert(got, "RGBA").pixels, convert(c.original, "RGBA").pixels);
  }
}

TEST(ImageDecode, JpegAndWebpFromBytesAndFiles) {
  const Image picture = test_files::halves(32, 16, {255, 0, 0}, {0, 0, 255});
  test::TempDir dir;
  for (const char* ext : {".jpg", ".webp"}) {
    SCOPED_TRACE(ext);
    std::string bytes = test_files::with_ffmpeg(picture, ext, {"-q:v", "2"});
    // A "[...]" in a file name is part of the name, never load options.
    auto path = dir.write(std::string("frame[shrink=2]") + ext, bytes);
    // Bytes and file take separate ways in, and a shrink option taken from the name would show up
    // as a width other than 32.
    for (const Image& got : {decode(bytes), open(path)}) {
      EXPECT_EQ(got.mode, "RGB");
      EXPECT_EQ(got.format, std::string(ext) == ".jpg" ? "JPEG" : "WEBP");
      ASSERT_EQ(got.width, 32);
      ASSERT_EQ(got.height, 16);
      // Columns 4 and 28 lie well away from the border at 16, where lossy coding mixes the
      // colours.
      EXPECT_GT(channel(got, 4, 8, 0), 200);
      EXPECT_GT(channel(got, 28, 8, 2), 200);
    }
  }
  EXPECT_NE(error_of([&] { open(dir / "missing.png"); }), "");
}

TEST(ImageDecode, RefusesDamagedTruncatedAndHugeInput) {
  Image noise = make_image("RGB", 64, 64);
  for (std::size_t i = 0; i < noise.pixels.size(); ++i) noise.pixels[i] = static_cast<std::uint8_t>(i * 7919 % 251);
  const std::string png = test_files::png(noise);
  const std::string jpeg = test_files::with_ffmpeg(noise, ".jpg", {"-q:v", "2"});
  const std::string webp = test_files::with_ffmpeg(noise, ".webp", {"-q:v", "90"});
  Image many = make_image("P", 64, 64);
  many.palette = {{1, 2, 3, 255}, {4, 5, 6, 255}};
  // The GIF writer stores 4096 pixels with 2048 clear codes and one end code, 6145 codes of 3 bits
  // or 2305 bytes, so half the file is cut inside the pixel data.
  const std::string gif = test_files::gif(many);

  struct Case {
    const char* name;
    std::string bytes;
    const char* error;
  };
  // The huge case carries the data of one pixel, so the size message shows that the refusal came
  // from the header and not from the missing pixels.
  const Case cases[] = {
      {"empty", "", "cannot decode image: "},
      {"not a picture", "hello, world", "cannot decode image: "},
      {"truncated png", png.substr(0, png.size() / 2), "cannot decode image: "},
      {"truncated jpeg", jpeg.substr(0, jpeg.size() / 2), "cannot decode image: "},
      {"truncated webp", webp.substr(0, webp.size() / 2), "cannot decode image: "},
      {"truncated gif", gif.substr(0, gif.size() / 2), "cannot decode image: "},
      {"huge png", test_files::png_claiming(100000, 100000), "image too large: 100000x100000 pixels"},
  };
  for (const auto& c : cases) {
    std::string message = error_of([&] { decode(c.bytes); });
    EXPECT_EQ(message.substr(0, std::strlen(c.error)), c.error) << c.name << ": " << message;
  }
}

// libvips lives in a module loaded on first use; what is not that module is refused with a reason.
TEST(ImageModule, LoadsTheModuleAndRefusesAnythingElse) {
  std::string error;
  // The module is looked for beside the running test binary, found through Linux's /proc, so the
  // working directory does not matter.
  const auto beside = std::filesystem::read_symlink("/proc/self/exe").parent_path() / detail::IMAGE_MODULE_FILE;
  EXPECT_NE(detail::load_codec(beside, error), nullptr) << error;
  EXPECT_EQ(image_module_missing(), "");

  test::TempDir dir;
  struct Case {
    const char* name;
    std::filesystem::path file;
    std::string error;
  };
  // A bare name goes to the dynamic loader's search path, so libm does load; it has to be refused
  // afterwards for not being the module.
  const Case cases[] = {
      {"missing", dir / "morvat-image.so", "morvat-image.so"},
      {"not a library", dir.write("morvat-image.so.txt", "hello"), "morvat-image.so.txt"},
      {"another library", "libm.so.6", "libm.so.6 is not the image module"},
  };
  for (const auto& c : cases) {
    // Cleared so that a message left by the previous case cannot pass for this one's.
    error.clear();
    EXPECT_EQ(detail::load_codec(c.file, error), nullptr) << c.name;
    EXPECT_EQ(error.rfind("image library not available: ", 0), 0u) << c.name << ": " << error;
    EXPECT_NE(error.find(c.error), std::string::npos) << c.name << ": " << error;
  }
}

// What the library says when the process lacks a thread, a descriptor or memory is a shortage,
// answered as the refusal of work; what it says of a picture or a broken install is not.
TEST(ImageModule, ShortagesAreToldApartFromPicturesAndInstalls) {
  struct Case {
    const char* text;
    bool shortage;
  };
  // A failed mapping counts as a shortage on its own, but not when "Operation not permitted"
  // follows, since waiting would not cure a denied permission.
  const Case cases[] = {
      {"cannot encode image: glib: Error creating thread: Resource temporarily unavailable", true},
      {"cannot decode image: unable to open \"a.png\": Too many open files", true},
      {"cannot decode image: out of memory", true},
      {"cannot decode image: vips_tracked_malloc: Cannot allocate memory", true},
      {"image library not available: libcfitsio.so.10: failed to map segment from shared object", true},
      {"image library not available: morvat-image.so: failed to map segment from shared object: Operation not permitted",
       false},
      {"image library not available: morvat-image.so: cannot open shared object file: No such file or directory", false},
      {"cannot decode image: damaged or truncated data", false},
      {"image too large: 100000x100000 pixels", false},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::is_shortage_text(c.text), c.shortage) << c.text;
}

// A load that fails is tried again at the next picture, one load at a time: callers that waited
// for a failed load take its failure. A load that succeeds is kept.
TEST(ImageModule, AFailedLoadIsTriedAgainAndASuccessKept) {
  // The mutex guards the other fields while threads run. One condition variable serves both ways:
  // the loader announces an attempt, the test announces release.
  struct Loads {
    std::mutex mutex;
    std::condition_variable cv;
    int attempts = 0;
    bool release = false;
    const char* error = nullptr;  // null: the real module
  };
  // Shared, so the installed loader keeps the record alive for as long as it is held.
  auto loads = std::make_shared<Loads>();
  const auto beside = std::filesystem::read_symlink("/proc/self/exe").parent_path() / detail::IMAGE_MODULE_FILE;
  // Setting a loader has to discard a module loaded by an earlier test, or the attempts counted
  // below would stay at 0.
  detail::set_codec_loader([loads, beside](std::string& error) -> const detail::ImageCodec* {
    std::unique_lock lock(loads->mutex);
    ++loads->attempts;
    loads->cv.notify_all();
    // Waiting gives up the mutex, so the test can see the attempt and set release. release is
    // never reset, so later loads pass straight through.
    loads->cv.wait(lock, [&] { return loads->release; });
    if (loads->error == nullptr) return detail::load_codec(beside, error);
    error = loads->error;
    return nullptr;
  });
  const std::string png = test_files::png(with_pixels("L", 1, 1, {7}));
  // Handlers are tried in order, so a shortage is caught by its own type before the general
  // ImageError.
  auto outcome = [&] {
    try {
      decode(png);
      return std::string("decoded");
    } catch (const ImageShortage& e) {
      EXPECT_EQ(e.status(), 503);
      return std::string("shortage");
    } catch (const ImageError& e) {
      return std::string("error: ") + e.what();
    }
  };

  // Four callers while the first load hangs and then fails for want of address space: one load.
  loads->error = "image library not available: libcfitsio.so.10: failed to map segment from shared object";
  // Sized before the threads start: each writes its own element, so no lock is needed and no
  // resize can move them.
  std::vector<std::string> seen(4);
  std::vector<std::thread> callers;
  callers.emplace_back([&] { seen[0] = outcome(); });
  {
    std::unique_lock lock(loads->mutex);
    // Wait until the first caller is inside the loader, so the others start while a load is under
    // way.
    loads->cv.wait(lock, [&] { return loads->attempts == 1; });
  }
  for (int i = 1; i < 4; ++i) callers.emplace_back([&, i] { seen[i] = outcome(); });
  // Those already waiting take the first load's failure; one that comes later loads on its own,
  // after it: every one of them hears the shortage, never a lasting failure.
  {
    // Set under the mutex so the loader cannot miss the wake-up between testing release and going
    // to sleep.
    std::lock_guard lock(loads->mutex);
    loads->release = true;
  }
  loads->cv.notify_all();
  for (auto& t : callers) t.join();
  for (const std::string& s : seen) EXPECT_EQ(s, "shortage");
  // The threads have been joined, so this and the later accesses need no lock. The count depends
  // on scheduling: 1 if the three others waited in time for the first load, up to 4 if each came
  // too late.
  const int after_storm = loads->attempts;
  EXPECT_LE(after_storm, 4);

  // A lasting failure: an ImageError, and still tried again.
  loads->error = "image library not available: morvat-image.so: cannot open shared object file";
  EXPECT_EQ(outcome(), "error: image library not available: morvat-image.so: cannot open shared object file");
  EXPECT_EQ(loads->attempts, after_storm + 1);

  // The module loads now, and stays loaded.
  loads->error = nullptr;
  EXPECT_EQ(outcome(), "decoded");
  EXPECT_EQ(outcome(), "decoded");
  // One for the lasting failure and one for the first success; the second decode used the kept
  // module.
  EXPECT_EQ(loads->attempts, after_storm + 2);
  // An empty function brings back the default loader, so that later tests do not depend on this
  // closure.
  detail::set_codec_loader({});
  EXPECT_EQ(outcome(), "decoded");
}

// What a picture file's failure says names the file by its name, never the folders of this machine.
TEST(ImageModule, FailuresNameFilesWithoutTheirFolders) {
  test::TempDir dir;
  const std::filesystem::path text = dir.write("notes-a.png", "not a picture at all");
  const std::filesystem::path bitmap = dir.write("broken-b.bmp", "BM");
  const std::filesystem::path missing = dir / "gone-c.png";
  struct Case {
    const char* name;
    std::function<void()> call;
    const char* file;
  };
  const Case cases[] = {
      {"decode", [&] { open(text); }, ""},  // libvips names no file here
      {"probe", [&] { probe_file(text); }, ""},
      {"verify", [&] { verify_file(text); }, ""},
      {"bitmap", [&] { open(bitmap); }, ""},
      {"missing", [&] { open(missing); }, "gone-c.png"},
  };
  for (const auto& c : cases) {
    const std::string message = error_of(c.call);
    EXPECT_FALSE(message.empty()) << c.name;
    EXPECT_EQ(message.find(dir.path().string()), std::string::npos) << c.name << ": " << message;
    // Searching for an empty name succeeds at once, so for the first four cases just the absence
    // of the folder is tested.
    EXPECT_NE(message.find(c.file), std::string::npos) << c.name << ": " << message;
  }
}

TEST(ImageOrientation, EveryExifOrientation) {
  // a b c
  // d e f
  const Image source = with_pixels("L", 3, 2, {'a', 'b', 'c', 'd', 'e', 'f'});
  struct Case {
    int orientation;
    int width;
    std::string pixels;
  };
  // Orientations 5 to 8 swap width and height. For 6 the rows are da, eb, fc: the left column read
  // upwards becomes the top row.
  const Case cases[] = {
      {1, 3, "abcdef"}, {2, 3, "cbafed"}, {3, 3, "fedcba"}, {4, 3, "defabc"},
      {5, 2, "adbecf"}, {6, 2, "daebfc"}, {7, 2, "fcebda"}, {8, 2, "cfbead"},
  };
  for (const auto& c : cases) {
    Image image = source;
    image.orientation = c.orientation;
    Image upright = exif_transpose(image);
    EXPECT_EQ(upright.width, c.width) << c.orientation;
    EXPECT_EQ(upright.height, 6 / c.width) << c.orientation;
    EXPECT_EQ(std::string(upright.pixels.begin(), upright.pixels.end()), c.pixels) << c.orientation;
    // Reset to 1, so a second call would not turn the picture again.
    EXPECT_EQ(upright.orientation, 1);
  }
}

TEST(ImageOrientation, ReadFromJpegAndAppliedOnlyWhenAsked) {
  const Image picture = test_files::halves(32, 16, {255, 0, 0}, {0, 0, 255});
  std::string jpeg = test_files::with_orientation(test_files::with_ffmpeg(picture, ".jpg", {"-q:v", "2"}), 6);
  Image stored = decode(jpeg);
  EXPECT_EQ(stored.orientation, 6);
  // Decoding reports the tag and leaves the pixels as stored; turning them is left to
  // exif_transpose.
  EXPECT_EQ(stored.width, 32);

  // A quarter turn clockwise: the left (red) half comes to the top.
  Image upright = exif_transpose(stored);
  ASSERT_EQ(upright.width, 16);
  ASSERT_EQ(upright.height, 32);
  EXPECT_GT(channel(upright, 8, 4, 0), 200);
  EXPECT_GT(channel(upright, 8, 28, 2), 200);
}

TEST(ImageResize, ConstantStaysConstantWhenShrinkingOrEnlarging) {
  for (const char* mode : {"L", "LA", "RGB", "RGBA", "CMYK"}) {
    Image flat = make_image(mode, 13, 9, 0);
    // Bands hold 37, 87, 137 and 187, so a mix-up of bands shows. With an alpha of 87 or 187 the
    // colours must also survive being weighted by alpha and divided back.
    for (std::size_t i = 0; i < flat.pixels.size(); ++i) flat.pixels[i] = static_cast<std::uint8_t>(37 + 50 * (i % band_count(mode)));
    const std::pair<int, int> sizes[] = {{40, 30}, {5, 3}, {1, 1}, {30, 4}, {13, 9}};
    for (auto [w, h] : sizes) {
      for (Filter filter : {Filter::Lanczos, Filter::Bicubic}) {
        Image out = resize(flat, w, h, filter);
        ASSERT_EQ(out.width, w);
        ASSERT_EQ(out.height, h);
        ASSERT_EQ(out.mode, mode);
        for (std::size_t i = 0; i < out.pixels.size(); ++i) {
          ASSERT_EQ(out.pixels[i], flat.pixels[i % band_count(mode)]) << mode << " " << w << "x" << h << " at " << i;
        }
      }
    }
  }
  Image one = make_image("RGB", 2, 2);
  EXPECT_NE(error_of([&] { resize(one, 0, 5); }), "");
  // 11 bytes for a 2x2 RGB picture that needs 12: resize must notice before it reads past the end.
  one.pixels.pop_back();
  EXPECT_NE(error_of([&] { resize(one, 4, 4); }), "");
}

TEST(ImageResize, StepEdgeStaysSymmetric) {
  Image step = make_image("L", 16, 2);
  for (int y = 0; y < 2; ++y) {
    for (int x = 8; x < 16; ++x) step.pixels[y * 16 + x] = 255;
  }
  for (int width : {6, 10, 40}) {
    for (Filter filter : {Filter::Lanczos, Filter::Bicubic}) {
      Image out = resize(step, width, 2, filter);
      for (int x = 0; x < width; ++x) {
        // A black-to-white step mirrored is its own complement, so opposite columns add up to 255,
        // within 1 for rounding. Sampling shifted by part of a pixel would break this.
        EXPECT_NEAR(channel(out, x, 0, 0) + channel(out, width - 1 - x, 0, 0), 255, 1) << width << " at " << x;
      }
      EXPECT_LT(channel(out, 0, 0, 0), 10);
      EXPECT_GT(channel(out, width - 1, 0, 0), 245);
    }
  }
}

TEST(ImageResize, BicubicIsTheCubicConvolution) {
  // Enlarging 0, 255 to four samples: cubic convolution (a = -0.5) at offsets 0.25 and 0.75,
  // normalised over the two samples inside the picture; the outer ones clip to 0 and 255.
  Image out = resize(with_pixels("L", 2, 1, {0, 255}), 4, 1, Filter::Bicubic);
  // At 0.25 the weights are 0.8672 and 0.2266, sum 1.0938, so the second sample is 255 * 0.2266 /
  // 1.0938 = 53 and the third, mirrored, 202. The outer ones overshoot because the kernel is
  // negative beyond 1.
  EXPECT_EQ(out.pixels, (std::vector<std::uint8_t>{0, 53, 202, 255}));
}

TEST(ImageResize, ShrinkingHearsEverySourcePixel) {
  // Columns 0, 0, 255 repeated: a third-size picture is their mean, 85, not one sampled column.
  Image stripes = make_image("L", 60, 1);
  for (int x = 0; x < 60; ++x) stripes.pixels[x] = x % 3 == 2 ? 255 : 0;
  for (Filter filter : {Filter::Lanczos, Filter::Bicubic}) {
    Image out = resize(stripes, 20, 1, filter);
    // Three columns at either end are left out: there the filter reaches past the picture and is
    // weighted unevenly.
    for (int x = 3; x < 17; ++x) EXPECT_NEAR(channel(out, x, 0, 0), 85, 2) << x;
  }
}

TEST(ImageResize, TransparentPixelsLendNoColour) {
  // Clear red beside opaque blue: averaging the bytes without weighting by alpha would tint the
  // blue with red.
  const Image rgba = with_pixels("RGBA", 2, 1, {255, 0, 0, 0, 0, 0, 255, 255});
  const Image la = with_pixels("LA", 2, 1, {255, 0, 0, 255});
  for (auto [w, h] : {std::pair{1, 1}, std::pair{5, 3}, std::pair{7, 1}}) {
    Image out = resize(rgba, w, h);
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        if (channel(out, x, y, 3) == 0) continue;
        EXPECT_EQ(channel(out, x, y, 0), 0) << w << "x" << h << " at " << x;
        EXPECT_EQ(channel(out, x, y, 2), 255) << w << "x" << h << " at " << x;
      }
    }
    Image grey = resize(la, w, h);
    for (std::size_t i = 0; i < grey.pixels.size(); i += 2) {
      if (grey.pixels[i + 1] != 0) {
        EXPECT_EQ(grey.pixels[i], 0) << w << "x" << h;
      }
    }
  }
}

TEST(ImageThumbnail, FitsTheBoxWithoutEnlarging) {
  struct Case {
    ImageSize from;
    ImageSize box;
    ImageSize want;
  };
  // The side that limits sets the scale, and the other is rounded: 512 * 512 / 910 = 288.07, so
  // 288, and 301 * 100 / 401 = 75.06, so 75. For 10000x1 the height would round to 0 and is kept
  // at 1.
  const Case cases[] = {
      {{512, 288}, {512, 512}, {512, 288}},  {{512, 910}, {512, 512}, {288, 512}},
      {{320, 240}, {512, 512}, {320, 240}},  {{300, 600}, {512, 512}, {256, 512}},
      {{10000, 1}, {100, 100}, {100, 1}},    {{1920, 1080}, {512, 512}, {512, 288}},
      {{1080, 1920}, {512, 512}, {288, 512}}, {{401, 301}, {100, 100}, {100, 75}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(thumbnail_size(c.from.width, c.from.height, c.box.width, c.box.height), c.want)
        << c.from.width << "x" << c.from.height;
  }
  Image wide = make_image("RGB", 400, 100, 9);
  Image thumb = thumbnail(wide, 64, 64);
  EXPECT_EQ((ImageSize{thumb.width, thumb.height}), (ImageSize{64, 16}));
  Image small = thumbnail(make_image("RGB", 30, 20, 9), 64, 64);
  EXPECT_EQ((ImageSize{small.width, small.height}), (ImageSize{30, 20}));

  // A palette keeps its entries: indices are picked, never blended.
  Image palette = palette_image({{255, 0, 0, 0}, {0, 0, 255, 255}}, true, std::vector<std::uint8_t>(64, 1));
  palette.pixels[0] = 0;
  Image reduced = thumbnail(palette, 8, 8);
  EXPECT_EQ(reduced.mode, "P");
  EXPECT_EQ(reduced.palette, palette.palette);
  EXPECT_TRUE(reduced.info.transparency);
  EXPECT_EQ(reduced.width, 8);
}

TEST(ImageConvert, ToRgbAndRgba) {
  const Image p = palette_image({{9, 8, 7, 0}}, true, {0});
  // The same entry with the flag off: its alpha of 0 is then ignored and comes out as 255.
  Image opaque_p = p;
  opaque_p.info.transparency = false;
  struct Case {
    Image from;
    std::vector<std::uint8_t> rgb;
    std::vector<std::uint8_t> rgba;
  };
  // RGB drops alpha without blending, so LA {10, 20} gives 10 three times. CMYK without black is
  // 255 minus the ink, as in {255, 0, 128, 0} to {0, 255, 127}.
  const Case cases[] = {
      {with_pixels("L", 1, 1, {10}), {10, 10, 10}, {10, 10, 10, 255}},
      {with_pixels("LA", 1, 1, {10, 20}), {10, 10, 10}, {10, 10, 10, 20}},
      {with_pixels("RGB", 1, 1, {1, 2, 3}), {1, 2, 3}, {1, 2, 3, 255}},
      {with_pixels("RGBA", 1, 1, {1, 2, 3, 4}), {1, 2, 3}, {1, 2, 3, 4}},
      {p, {9, 8, 7}, {9, 8, 7, 0}},
      {opaque_p, {9, 8, 7}, {9, 8, 7, 255}},
      {with_pixels("CMYK", 1, 1, {0, 0, 0, 0}), {255, 255, 255}, {255, 255, 255, 255}},
      {with_pixels("CMYK", 1, 1, {255, 0, 128, 0}), {0, 255, 127}, {0, 255, 127, 255}},
      {with_pixels("CMYK", 1, 1, {0, 0, 0, 255}), {0, 0, 0}, {0, 0, 0, 255}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(convert(c.from, "RGB").pixels, c.rgb) << c.from.mode;
    EXPECT_EQ(convert(c.from, "RGBA").pixels, c.rgba) << c.from.mode;
    EXPECT_EQ(convert(c.from, "RGB").mode, "RGB");
  }
  EXPECT_NE(error_of([&] { convert(p, "HSV"); }), "");
  Image bad = p;
  bad.pixels[0] = 3;  // no such palette entry
  EXPECT_NE(error_of([&] { convert(bad, "RGB"); }), "");
}

}  // namespace
}  // namespace morvat::media
