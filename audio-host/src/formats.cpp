#include "vorn/audio_host/audio_host.h"

namespace vorn::audio {

std::string_view format_name(SampleFormat format) {
  switch (format) {
    case SampleFormat::I8: return "I8";
    case SampleFormat::I16: return "I16";
    case SampleFormat::I32: return "I32";
    case SampleFormat::I64: return "I64";
    case SampleFormat::U8: return "U8";
    case SampleFormat::U16: return "U16";
    case SampleFormat::U32: return "U32";
    case SampleFormat::U64: return "U64";
    case SampleFormat::F32: return "F32";
    case SampleFormat::F64: return "F64";
  }
  return "F32";
}

std::size_t sample_bytes(SampleFormat format) {
  switch (format) {
    case SampleFormat::I8:
    case SampleFormat::U8: return 1;
    case SampleFormat::I16:
    case SampleFormat::U16: return 2;
    case SampleFormat::I32:
    case SampleFormat::U32:
    case SampleFormat::F32: return 4;
    case SampleFormat::I64:
    case SampleFormat::U64:
    case SampleFormat::F64: return 8;
  }
  return 4;
}

std::string StreamError::text() const {
  if (kind == Kind::device_gone) return "The requested device is no longer available. For example, it has been unplugged.";
  return "A backend-specific error has occurred: " + description;
}

std::string BuildStreamError::text() const {
  switch (kind) {
    case Kind::device_gone: return "The requested device is no longer available. For example, it has been unplugged.";
    case Kind::unsupported_config: return "The requested stream configuration is not supported by the device.";
    case Kind::invalid_argument: return "The requested device does not support this capability (invalid argument)";
    case Kind::id_overflow: return "Adding a new stream ID would cause an overflow";
    case Kind::backend: break;
  }
  return "A backend-specific error has occurred: " + description;
}

} // namespace vorn::audio
