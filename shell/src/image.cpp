#include "vorn/shell/image.h"

#include <png.h>

#include <cstring>

namespace vorn::shell {

Result<RgbaImage> decode_png(std::span<const std::uint8_t> bytes) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()) == 0) {
    return make_error(std::string("PNG decode failed: ") + image.message);
  }
  image.format = PNG_FORMAT_RGBA;
  RgbaImage out;
  out.width = image.width;
  out.height = image.height;
  out.pixels.resize(PNG_IMAGE_SIZE(image));
  if (png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr) == 0) {
    std::string message = image.message;
    png_image_free(&image);
    return make_error("PNG decode failed: " + message);
  }
  return out;
}

Result<std::vector<std::uint8_t>> encode_png(const RgbaImage& source) {
  if (source.width == 0 || source.height == 0 ||
      source.pixels.size() != static_cast<std::size_t>(source.width) * source.height * 4) {
    return make_error(std::string("PNG encode failed: the image is empty or its buffer has the wrong length"));
  }
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = source.width;
  image.height = source.height;
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  if (png_image_write_to_memory(&image, nullptr, &size, 0, source.pixels.data(), 0, nullptr) == 0) {
    return make_error(std::string("PNG encode failed: ") + image.message);
  }
  std::vector<std::uint8_t> out(size);
  if (png_image_write_to_memory(&image, out.data(), &size, 0, source.pixels.data(), 0, nullptr) == 0) {
    return make_error(std::string("PNG encode failed: ") + image.message);
  }
  out.resize(size);
  return out;
}

} // namespace vorn::shell
