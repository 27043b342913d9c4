#include "custom/pe_version.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <iconv.h>
#endif

#include <cstring>

#include "wire/bytes.h"

namespace vrl::custom {
namespace {

// PE layout: offsets into the DOS header, the COFF header behind the "PE\0\0"
// signature, the optional header and a section header.
namespace pe_off {
constexpr size_t e_magic = 0x00, e_lfanew = 0x3C, kDosHeaderSize = 0x40;
constexpr size_t kSignatureSize = 4;
constexpr size_t NumberOfSections = 2, SizeOfOptionalHeader = 16, kCoffHeaderSize = 20;
constexpr size_t Magic = 0;
constexpr size_t NumberOfRvaAndSizes32 = 92, DataDirectory32 = 96;
constexpr size_t NumberOfRvaAndSizes64 = 108, DataDirectory64 = 112;
constexpr size_t kDataDirectorySize = 8, kResourceDirectoryIndex = 2;
constexpr size_t VirtualSize = 8, VirtualAddress = 12, SizeOfRawData = 16, PointerToRawData = 20,
                 kSectionHeaderSize = 40;
}  // namespace pe_off

// Resource directory: a table header, then its entries; a data entry at a leaf.
namespace rsrc_off {
constexpr size_t NumberOfNamedEntries = 12, NumberOfIdEntries = 14, kTableHeaderSize = 16;
constexpr size_t Name = 0, OffsetToData = 4, kEntrySize = 8;
constexpr size_t DataRva = 0, DataSize = 4, kDataEntrySize = 16;
constexpr uint32_t kHighBit = 0x80000000u;
}  // namespace rsrc_off

constexpr uint16_t kMzMagic = 0x5A4D;  // "MZ"
constexpr uint16_t kPe32Magic = 0x10B, kPe32PlusMagic = 0x20B;
constexpr uint32_t kRtVersion = 16, kVsVersionInfoId = 1, kLangNeutral = 0;
bool Fits(size_t size, uint64_t offset, uint64_t length) {
  return offset <= size && length <= size - offset;
}

// The file viewed through its section table: relative virtual addresses
// translate to file ranges only inside one section's data in the file.
class Image {
 public:
  explicit Image(std::span<const uint8_t> file) : file_(file) {}

  // Reads the headers; false for anything that is not a well-formed PE32 or
  // PE32+ header, or that claims data outside the file.
  bool Parse() {
    const size_t size = file_.size();
    const uint8_t* p = file_.data();
    if (size < pe_off::kDosHeaderSize || GetU16LE(p + pe_off::e_magic) != kMzMagic) return false;
    const uint64_t nt = GetU32LE(p + pe_off::e_lfanew);
    if (!Fits(size, nt, pe_off::kSignatureSize + pe_off::kCoffHeaderSize)) return false;
    if (std::memcmp(p + nt, "PE\0\0", 4) != 0) return false;
    const uint8_t* coff = p + nt + pe_off::kSignatureSize;
    const size_t sections = GetU16LE(coff + pe_off::NumberOfSections);
    const size_t opt_size = GetU16LE(coff + pe_off::SizeOfOptionalHeader);
    const uint64_t opt = nt + pe_off::kSignatureSize + pe_off::kCoffHeaderSize;
    if (!Fits(size, opt, opt_size) || opt_size < 2) return false;
    const uint8_t* o = p + opt;
    size_t count_at = 0, dirs_at = 0;
    switch (GetU16LE(o + pe_off::Magic)) {
      case kPe32Magic:
        count_at = pe_off::NumberOfRvaAndSizes32;
        dirs_at = pe_off::DataDirectory32;
        break;
      case kPe32PlusMagic:
        count_at = pe_off::NumberOfRvaAndSizes64;
        dirs_at = pe_off::DataDirectory64;
        break;
      default:
        return false;
    }
    const size_t res_at = dirs_at + pe_off::kResourceDirectoryIndex * pe_off::kDataDirectorySize;
    if (opt_size < res_at + pe_off::kDataDirectorySize) return false;
    if (GetU32LE(o + count_at) <= pe_off::kResourceDirectoryIndex) return false;
    resource_rva_ = GetU32LE(o + res_at);
    const uint64_t table = opt + opt_size;
    if (sections == 0 || !Fits(size, table, sections * pe_off::kSectionHeaderSize)) return false;
    section_table_ =
        file_.subspan(static_cast<size_t>(table), sections * pe_off::kSectionHeaderSize);
    return resource_rva_ != 0;
  }

  uint32_t resource_rva() const { return resource_rva_; }

  // The file bytes of [rva, rva + length), when they lie inside one section.
  // The walk makes a fixed handful of these, so the section table (at most
  // 65535 entries, all inside the file) is read in place each time.
  std::optional<std::span<const uint8_t>> At(uint64_t rva, uint64_t length) const {
    for (size_t at = 0; at < section_table_.size(); at += pe_off::kSectionHeaderSize) {
      const uint8_t* s = section_table_.data() + at;
      const uint64_t va = GetU32LE(s + pe_off::VirtualAddress);
      // Only the part of the section that comes from the file is readable
      // here; the loader's zero fill behind it has no bytes in the file.
      const uint32_t raw = GetU32LE(s + pe_off::SizeOfRawData);
      const uint32_t virt = GetU32LE(s + pe_off::VirtualSize);
      const uint64_t extent = (virt != 0 && virt < raw) ? virt : raw;
      if (rva < va || rva - va > extent || length > extent - (rva - va)) continue;
      const uint64_t offset = uint64_t{GetU32LE(s + pe_off::PointerToRawData)} + (rva - va);
      if (!Fits(file_.size(), offset, length)) return std::nullopt;
      return file_.subspan(static_cast<size_t>(offset), static_cast<size_t>(length));
    }
    return std::nullopt;
  }

 private:
  std::span<const uint8_t> file_;
  std::span<const uint8_t> section_table_;
  uint32_t resource_rva_ = 0;
};

// One level of the resource directory: the entry with `id`, or (any_id) the
// language-neutral entry, else the first one. Returns the entry's target
// offset, relative to the resource root, when its kind (subdirectory or
// data) is the one wanted.
std::optional<uint32_t> FindResourceEntry(const Image& image, uint32_t table_offset, bool any_id,
                                          uint32_t id, bool want_directory) {
  const uint64_t table_rva = uint64_t{image.resource_rva()} + table_offset;
  auto header = image.At(table_rva, rsrc_off::kTableHeaderSize);
  if (!header) return std::nullopt;
  const size_t count = size_t{GetU16LE(header->data() + rsrc_off::NumberOfNamedEntries)} +
                       GetU16LE(header->data() + rsrc_off::NumberOfIdEntries);
  if (count == 0) return std::nullopt;
  auto entries = image.At(table_rva + rsrc_off::kTableHeaderSize, count * rsrc_off::kEntrySize);
  if (!entries) return std::nullopt;
  std::optional<size_t> chosen;
  for (size_t i = 0; i < count; ++i) {
    const uint32_t name = GetU32LE(entries->data() + i * rsrc_off::kEntrySize + rsrc_off::Name);
    const bool by_id = (name & rsrc_off::kHighBit) == 0;
    if (any_id) {
      if (!chosen) chosen = i;
      if (by_id && name == kLangNeutral) {
        chosen = i;
        break;
      }
    } else if (by_id && name == id) {
      chosen = i;
      break;
    }
  }
  if (!chosen) return std::nullopt;
  const uint32_t target =
      GetU32LE(entries->data() + *chosen * rsrc_off::kEntrySize + rsrc_off::OffsetToData);
  if (((target & rsrc_off::kHighBit) != 0) != want_directory) return std::nullopt;
  return target & ~rsrc_off::kHighBit;
}

// VS_VERSIONINFO nodes: wLength, wValueLength, wType, a terminated UTF-16
// key, padding to 32 bits, the value (wValueLength bytes, or UTF-16 units for
// a text), padding, then child nodes up to wLength. Padding counts from the
// start of the block.
namespace ver_off {
constexpr size_t wLength = 0, wValueLength = 2, wType = 4, szKey = 6;
constexpr size_t kMinNodeSize = 8;  // the header and an empty key's terminator
}  // namespace ver_off

constexpr size_t Align4(size_t v) { return (v + 3) & ~size_t{3}; }

struct Node {
  size_t begin = 0, end = 0;
  size_t key_begin = 0, key_units = 0;
  size_t value_begin = 0;
  uint16_t value_length = 0;
  size_t children_begin = 0;
};

// The node at `begin`, which must end by `limit`.
bool ReadNode(std::span<const uint8_t> block, size_t begin, size_t limit, Node* node) {
  if (limit > block.size() || begin > limit || limit - begin < ver_off::kMinNodeSize) return false;
  const uint8_t* p = block.data();
  const size_t length = GetU16LE(p + begin + ver_off::wLength);
  if (length < ver_off::kMinNodeSize || length > limit - begin) return false;
  node->begin = begin;
  node->end = begin + length;
  node->value_length = GetU16LE(p + begin + ver_off::wValueLength);
  const bool is_text = GetU16LE(p + begin + ver_off::wType) == 1;
  node->key_begin = begin + ver_off::szKey;
  size_t at = node->key_begin;
  while (true) {
    if (node->end - at < 2) return false;  // key without terminator
    if (GetU16LE(p + at) == 0) break;
    at += 2;
  }
  node->key_units = (at - node->key_begin) / 2;
  node->value_begin = Align4(at + 2);
  const size_t value_bytes = is_text ? size_t{node->value_length} * 2 : node->value_length;
  node->children_begin = Align4(node->value_begin + value_bytes);
  return true;
}

bool KeyIs(std::span<const uint8_t> block, const Node& node, std::u16string_view want) {
  if (node.key_units != want.size()) return false;
  auto lower = [](char16_t c) { return (c >= u'A' && c <= u'Z') ? char16_t(c + 32) : c; };
  for (size_t i = 0; i < want.size(); ++i) {
    char16_t c = static_cast<char16_t>(GetU16LE(block.data() + node.key_begin + 2 * i));
    if (lower(c) != lower(want[i])) return false;
  }
  return true;
}

// The first child of `parent` with key `key`. A damaged child ends the
// search: what lies behind it cannot be placed.
std::optional<Node> FindChild(std::span<const uint8_t> block, const Node& parent,
                              std::u16string_view key) {
  size_t at = parent.children_begin;
  while (at < parent.end) {
    Node child;
    if (!ReadNode(block, at, parent.end, &child)) return std::nullopt;
    if (KeyIs(block, child, key)) return child;
    at = Align4(child.end);  // each child is at least 8 bytes: the walk moves on
  }
  return std::nullopt;
}

std::optional<Node> ReadRoot(std::span<const uint8_t> block) {
  Node root;
  if (!ReadNode(block, 0, block.size(), &root) || !KeyIs(block, root, u"VS_VERSION_INFO")) {
    return std::nullopt;
  }
  return root;
}

void PutField(char* field, size_t width, const std::string& text) {
  std::memset(field, 0, width);
  std::memcpy(field, text.data(), text.size() < width ? text.size() : width - 1);
}

// One rule on both hosts: a character converts only to bytes that decode
// back to that character, else it becomes "?". Windows' own conversion keeps
// it without best fit; glibc's CP932 table also maps nine look-alikes one
// way (U+00A2, U+00A3, U+00A5, U+00AC, U+2014, U+2016, U+203E, U+2212,
// U+301C to the bytes of U+FFE0, U+FFE1, '\\', U+FFE2, U+2015, U+2225, '~',
// U+FF0D, U+FF5E), which the round trip refuses.
#ifdef _WIN32
// The system's own code page 932 conversion.
class Cp932Converter {
 public:
  std::string Convert(char32_t cp) {
    if (cp < 0x80) return std::string(1, static_cast<char>(cp));
    wchar_t in[2];
    int in_len = 1;
    if (cp >= 0x10000) {
      in[0] = static_cast<wchar_t>(0xD800 + ((cp - 0x10000) >> 10));
      in[1] = static_cast<wchar_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
      in_len = 2;
    } else {
      in[0] = static_cast<wchar_t>(cp);
    }
    char out[8];
    BOOL used_default = FALSE;
    int n = ::WideCharToMultiByte(932, WC_NO_BEST_FIT_CHARS, in, in_len, out, sizeof out, "?",
                                  &used_default);
    if (n <= 0 || used_default) return "?";
    wchar_t back[4];
    int m = ::MultiByteToWideChar(932, MB_ERR_INVALID_CHARS, out, n, back, 4);
    if (m != in_len || std::memcmp(back, in, sizeof(wchar_t) * static_cast<size_t>(in_len)) != 0) {
      return "?";
    }
    return std::string(out, static_cast<size_t>(n));
  }
};
#else
// One iconv descriptor per conversion; closed on every path.
class Cp932Converter {
 public:
  Cp932Converter()
      : cd_(::iconv_open("CP932", "UTF-32LE")), back_(::iconv_open("UTF-32LE", "CP932")) {}
  ~Cp932Converter() {
    if (ok()) ::iconv_close(cd_);
    if (back_ != reinterpret_cast<iconv_t>(-1)) ::iconv_close(back_);
  }
  Cp932Converter(const Cp932Converter&) = delete;
  Cp932Converter& operator=(const Cp932Converter&) = delete;

  // The code page 932 bytes of one code point, or "?".
  std::string Convert(char32_t cp) {
    if (cp < 0x80) return std::string(1, static_cast<char>(cp));
    if (!ok()) return "?";
    uint8_t in[4];
    PutU32LE(in, static_cast<uint32_t>(cp));
    char out[8];
    char* in_p = reinterpret_cast<char*>(in);
    size_t in_left = sizeof in;
    char* out_p = out;
    size_t out_left = sizeof out;
    ::iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    if (::iconv(cd_, &in_p, &in_left, &out_p, &out_left) == static_cast<size_t>(-1) ||
        in_left != 0 || out_p == out) {
      return "?";
    }
    std::string bytes(out, static_cast<size_t>(out_p - out));
    // The round trip: the bytes must decode to the same code point.
    uint8_t decoded[8];
    char* b_in = bytes.data();
    size_t b_left = bytes.size();
    char* d_out = reinterpret_cast<char*>(decoded);
    size_t d_left = sizeof decoded;
    ::iconv(back_, nullptr, nullptr, nullptr, nullptr);
    if (back_ == reinterpret_cast<iconv_t>(-1) ||
        ::iconv(back_, &b_in, &b_left, &d_out, &d_left) == static_cast<size_t>(-1) || b_left != 0 ||
        sizeof decoded - d_left != 4 || GetU32LE(decoded) != cp) {
      return "?";
    }
    return bytes;
  }

 private:
  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
  iconv_t cd_;
  iconv_t back_;
};

#endif

}  // namespace

std::optional<std::span<const uint8_t>> FindVersionResource(std::span<const uint8_t> file) {
  Image image(file);
  if (!image.Parse()) return std::nullopt;
  // Type, name and language: three fixed levels, so a directory entry that
  // points back at its own table cannot make the walk go round.
  auto names = FindResourceEntry(image, 0, false, kRtVersion, true);
  if (!names) return std::nullopt;
  auto languages = FindResourceEntry(image, *names, false, kVsVersionInfoId, true);
  if (!languages) return std::nullopt;
  auto leaf = FindResourceEntry(image, *languages, true, 0, false);
  if (!leaf) return std::nullopt;
  auto data_entry = image.At(uint64_t{image.resource_rva()} + *leaf, rsrc_off::kDataEntrySize);
  if (!data_entry) return std::nullopt;
  const uint32_t rva = GetU32LE(data_entry->data() + rsrc_off::DataRva);
  const uint32_t size = GetU32LE(data_entry->data() + rsrc_off::DataSize);
  if (size == 0) return std::nullopt;
  return image.At(rva, size);
}

std::optional<std::u16string> QueryVersionString(std::span<const uint8_t> block,
                                                 std::u16string_view table,
                                                 std::u16string_view key) {
  auto root = ReadRoot(block);
  if (!root) return std::nullopt;
  auto string_info = FindChild(block, *root, u"StringFileInfo");
  if (!string_info) return std::nullopt;
  auto string_table = FindChild(block, *string_info, table);
  if (!string_table) return std::nullopt;
  auto value = FindChild(block, *string_table, key);
  if (!value) return std::nullopt;
  std::u16string text;
  if (value->value_length == 0) return text;
  // The value runs to its terminator; writers disagree on whether the
  // length counts units or bytes, so the node's end is the bound.
  for (size_t at = value->value_begin; at + 2 <= value->end; at += 2) {
    char16_t c = static_cast<char16_t>(GetU16LE(block.data() + at));
    if (c == 0) break;
    text.push_back(c);
  }
  return text;
}

std::string Utf16ToCp932Cut(std::u16string_view text, size_t max_bytes) {
  Cp932Converter converter;
  std::string out;
  for (size_t i = 0; i < text.size();) {
    char32_t cp = text[i++];
    if (cp == 0) break;
    if (cp >= 0xD800 && cp <= 0xDBFF && i < text.size() && text[i] >= 0xDC00 && text[i] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i++] - 0xDC00);
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;  // a lone surrogate: no character to convert
    }
    std::string bytes = cp == 0xFFFD ? std::string("?") : converter.Convert(cp);
    if (bytes.size() > max_bytes - out.size()) break;
    out += bytes;
  }
  return out;
}

VersionTexts ReadVersionTexts(std::span<const uint8_t> file) {
  VersionTexts texts;
  auto block = FindVersionResource(file);
  if (!block) return texts;
  auto root = ReadRoot(*block);
  if (!root) return texts;
  // The root's own length bounds the tree; a resource may be padded behind it.
  std::span<const uint8_t> tree = block->first(root->end);
  texts.has_version_info = true;
  if (auto v = QueryVersionString(tree, u"000004B0", u"ProductVersion")) {
    PutField(texts.product_version, kProductVersionSize,
             Utf16ToCp932Cut(*v, kProductVersionSize - 1));
  }
  if (auto c = QueryVersionString(tree, u"000004B0", u"Comments")) {
    PutField(texts.comments, kCommentsSize, Utf16ToCp932Cut(*c, kCommentsSize - 1));
  }
  return texts;
}

}  // namespace vrl::custom
