/*
 * Reads a weight container from bytes in memory: an 8-byte magic, a little-endian 32-bit header
 * length, a JSON header from byte 12, then raw tensor data. read_weight_file parses the header
 * into entry records, checks each one against the data section and copies its bytes into a
 * WeightTensor. build_tensor_table then indexes the tensors by name. Whether dims agree with the
 * byte count is not tested until to_f32_vec or to_u8_vec converts a tensor. Failures come back as
 * text, with the tensor's name where one is known.
 */
#include "vorn/denoise/backend_native/weight_file.h"

#include <bit>
#include <cstring>
#include <limits>
#include <string_view>

#include "vorn/core/json_record.h"

namespace vorn::denoise {

// The header records as the file spells them. They live in a named namespace
// (not an anonymous one) so that the JSON reader finds their descriptions.
namespace weight_file_json {

struct Entry {
  std::string name;
  std::string dtype;
  std::vector<std::int64_t> dims;
  // Counts from the first byte after the JSON header, not from the start of the file.
  std::uint64_t offset = 0;
  std::uint64_t nbytes = 0;
  // bits, block, k and n are accepted only as a complete set; stride may be present on its own.
  std::optional<std::int64_t> bits;
  std::optional<std::int64_t> block;
  std::optional<std::int64_t> k;
  std::optional<std::int64_t> n;
  std::optional<std::int64_t> stride;
};

// The same record read from its array form, where all ten values must be
// written (an absent optional value as null).
struct EntryArrayForm : Entry {};

// Both forms share this one field list, so their names and order cannot drift apart. Only
// kOptional differs, deciding whether the last five fields may be left out.
template <typename T, core::Presence kOptional>
constexpr auto entry_fields() {
  using core::json_field;
  using core::Presence;
  return core::json_record<T>(
      "Entry", core::UnknownFields::skip, json_field("name", &Entry::name, Presence::required),
      json_field("dtype", &Entry::dtype, Presence::required),
      json_field("dims", &Entry::dims, Presence::required),
      json_field("offset", &Entry::offset, Presence::required),
      json_field("nbytes", &Entry::nbytes, Presence::required),
      json_field("bits", &Entry::bits, kOptional), json_field("block", &Entry::block, kOptional),
      json_field("k", &Entry::k, kOptional), json_field("n", &Entry::n, kOptional),
      json_field("stride", &Entry::stride, kOptional));
}

constexpr auto json_describe(const Entry*) {
  return entry_fields<Entry, core::Presence::defaulted>();
}
constexpr auto json_describe(const EntryArrayForm*) {
  return entry_fields<EntryArrayForm, core::Presence::required>();
}

// One header entry: an object reads with optional keys, an array needs all ten.
struct EntrySlot {
  EntryArrayForm entry;
};

// Chooses the form from the first event alone: the start of an array picks the ten-value form,
// anything else the object form. Both fill the same EntryArrayForm, which adds nothing to its base
// Entry.
class EntrySlotReader final : public core::json_detail::ValueReader {
 public:
  explicit EntrySlotReader(EntrySlot& out) : out_(out) {}
  core::json_detail::Step on_event(const core::json_detail::Event& event) override {
    using core::json_detail::EventKind;
    using core::json_detail::RecordReader;
    using core::json_detail::Step;
    if (event.kind == EventKind::start_array) {
      return Step::replace(std::make_unique<RecordReader<EntryArrayForm>>(out_.entry));
    }
    return Step::replace(std::make_unique<RecordReader<Entry>>(out_.entry));
  }

 private:
  // Held by reference, so the slot must outlive the reader.
  EntrySlot& out_;
};

// Found by argument-dependent lookup from the sequence reader of `tensors`.
inline std::unique_ptr<core::json_detail::ValueReader> make_reader(EntrySlot& out) {
  return std::make_unique<EntrySlotReader>(out);
}

struct Header {
  std::vector<EntrySlot> tensors;
};

constexpr auto json_describe(const Header*) {
  using core::json_field;
  return core::json_record<Header>("Header", core::UnknownFields::skip,
                                   json_field("tensors", &Header::tensors));
}

} // namespace weight_file_json

namespace {

constexpr std::string_view kMagic = "VEXILOR1";
constexpr std::size_t kHeaderStart = 12;

std::uint32_t read_u32_le(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// Product of the dimensions, a non-positive one counting as 0; empty when it
// does not fit 64 bits.
std::optional<std::uint64_t> element_count(const std::vector<std::int64_t>& dims) {
  // Starting from 1 makes an empty dims list a scalar with one element; {2, 3} gives 6 and {4, 0}
  // gives 0.
  std::uint64_t count = 1;
  for (std::int64_t d : dims) {
    const std::uint64_t extent = d > 0 ? static_cast<std::uint64_t>(d) : 0;
    std::uint64_t product = 0;
    if (__builtin_mul_overflow(count, extent, &product)) return std::nullopt;
    count = product;
  }
  return count;
}

// The quantization values must fit their fields: a width that does not fit a
// byte, or a negative size, would otherwise turn into a different, plausible
// value.
std::optional<std::string> check_quant(const weight_file_json::Entry& e) {
  // Dereferences the optionals, so the caller must first have seen that all four are present.
  // Without the upper bound, 260 bits would narrow to 4 in QuantParams.
  if (*e.bits < 0 || *e.bits > std::numeric_limits<std::uint8_t>::max()) {
    return e.name + ": bits " + std::to_string(*e.bits) + " out of range";
  }
  const std::pair<const char*, std::int64_t> sizes[] = {
      {"block", *e.block}, {"k", *e.k}, {"n", *e.n}};
  for (const auto& [key, value] : sizes) {
    if (value < 0) return e.name + ": " + key + " " + std::to_string(value) + " out of range";
  }
  return std::nullopt;
}

} // namespace

core::Expected<std::vector<WeightTensor>, std::string> read_weight_file(
    std::span<const std::uint8_t> file) {
  if (file.size() < kMagic.size() ||
      std::memcmp(file.data(), kMagic.data(), kMagic.size()) != 0) {
    return core::unexpected(std::string(
        "not a Vexilor weight file (the magic VEXILOR1 is missing); export the checkpoint with "
        "`python -m vorn_denoise.export <ckpt> <out.vexilor>`"));
  }
  // Eight to eleven bytes can hold the magic but not the whole length field. This check also keeps
  // the subtraction below from wrapping.
  if (file.size() < kHeaderStart) return core::unexpected(std::string("truncated before the header length"));
  const std::uint64_t header_len = read_u32_le(file.data() + kMagic.size());
  if (file.size() - kHeaderStart < header_len) {
    return core::unexpected(std::string("truncated inside the header"));
  }
  const std::string_view header_text(reinterpret_cast<const char*>(file.data() + kHeaderStart),
                                     header_len);
  auto header = core::json_read<weight_file_json::Header>(header_text);
  if (!header) return core::unexpected("header: " + header.error().text());

  // A header that ends with the file leaves an empty data section, which only zero-byte tensors
  // fit.
  const auto data = file.subspan(kHeaderStart + header_len);
  std::vector<WeightTensor> tensors;
  tensors.reserve(header->tensors.size());
  for (auto& slot : header->tensors) {
    weight_file_json::Entry& e = slot.entry;
    WeightTensor tensor;
    if (e.dtype == "f32") {
      tensor.dtype = TensorDtype::F32;
    } else if (e.dtype == "u8") {
      tensor.dtype = TensorDtype::U8;
    } else {
      return core::unexpected(e.name + ": unknown dtype " + e.dtype);
    }
    std::uint64_t end = 0;
    // Tested before the range check, because a wrapped sum could pass it: an offset of 2^64 - 4
    // with 8 bytes would end at 4.
    if (__builtin_add_overflow(e.offset, e.nbytes, &end)) {
      return core::unexpected(e.name + ": offset overflow");
    }
    // end is exclusive, so a tensor may finish on the last byte of the data.
    if (end > data.size()) return core::unexpected(e.name + ": data runs past the end of the file");
    // Counts the values that are set, so 1 to 3 means a partial group.
    const int present = e.bits.has_value() + e.block.has_value() + e.k.has_value() + e.n.has_value();
    if (present != 0 && present != 4) {
      return core::unexpected(e.name + ": bits, block, k and n come together");
    }
    if (present == 4) {
      if (auto fault = check_quant(e)) return core::unexpected(std::move(*fault));
      tensor.quant = QuantParams{static_cast<std::uint8_t>(*e.bits),
                                 static_cast<std::uint64_t>(*e.block),
                                 static_cast<std::uint64_t>(*e.k), static_cast<std::uint64_t>(*e.n)};
    }
    tensor.data.assign(data.begin() + static_cast<std::ptrdiff_t>(e.offset),
                       data.begin() + static_cast<std::ptrdiff_t>(end));
    // Moved out only now, after the last message that needs the name.
    tensor.name = std::move(e.name);
    tensor.dims = std::move(e.dims);
    tensor.stride = e.stride;
    tensors.push_back(std::move(tensor));
  }
  return tensors;
}

TensorTable build_tensor_table(std::vector<WeightTensor> tensors) {
  TensorTable table;
  for (auto& tensor : tensors) {
    // Copied rather than moved, since the tensor keeps its own name for the messages of its
    // conversions. When two tensors share a name, the later one in the list replaces the earlier.
    std::string name = tensor.name;
    table.insert_or_assign(std::move(name), std::move(tensor));
  }
  return table;
}

core::Expected<std::vector<float>, std::string> WeightTensor::to_f32_vec() const {
  if (dtype != TensorDtype::F32) return core::unexpected(name + ": not a float32 tensor");
  const auto count = element_count(dims);
  std::uint64_t expected_bytes = 0;
  // count is tested first, because the product must not read an empty optional. With dims {2, 3}
  // the data must be exactly 24 bytes; a longer buffer is refused as well as a shorter one.
  if (!count || __builtin_mul_overflow(*count, std::uint64_t{4}, &expected_bytes)) {
    return core::unexpected(name + ": element count overflows");
  }
  if (data.size() != expected_bytes) {
    return core::unexpected(name + ": " + std::to_string(data.size()) + " bytes for " +
                            std::to_string(*count) + " floats");
  }
  std::vector<float> values(*count);
  for (std::size_t i = 0; i < values.size(); ++i) {
    // Assembled byte by byte, so the data needs no float alignment and decodes the same on hosts
    // of either byte order.
    const std::uint8_t* p = data.data() + 4 * i;
    values[i] = std::bit_cast<float>(read_u32_le(p));
  }
  return values;
}

core::Expected<std::vector<std::uint8_t>, std::string> WeightTensor::to_u8_vec() const {
  if (dtype != TensorDtype::U8) return core::unexpected(name + ": not a uint8 tensor");
  const auto count = element_count(dims);
  if (!count) return core::unexpected(name + ": element count overflows");
  if (data.size() != *count) {
    return core::unexpected(name + ": " + std::to_string(data.size()) + " bytes for " +
                            std::to_string(*count) + " elements");
  }
  return data;
}

} // namespace vorn::denoise
