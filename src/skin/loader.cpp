/*
 * Loads 32-bit PE images into a PlatformOperations' memory, and finds or lists their exports.
 * load_image checks the headers and reserves memory at the preferred base or else anywhere. It
 * copies headers and sections, applies HIGHLOW relocations, binds each import through an optional
 * guest resolver before the platform's own routines, and runs a DLL's attach; a failing step
 * releases the memory and gives 0. Reads and writes of image or reservation bytes go through
 * Bytes, whose 64-bit bounds checks turn bad offsets into failures. unload_image sends the detach,
 * then releases.
 */
#include "skin/loader.h"

#include "text/text.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>

namespace kestrova::skin {

namespace {

constexpr std::int64_t dos_header_size = 64;
// 4-byte signature, 20-byte file header and 224-byte PE32 optional header.
constexpr std::int64_t nt_headers_size = 248;
constexpr std::int64_t section_header_size = 40;
constexpr std::int64_t import_descriptor_size = 20;
constexpr std::int64_t relocation_block_header = 8;
constexpr std::uint16_t highlow = 3;

// Values from 0x80000000 up become negative and so fail the > 0 and inside checks; 0xFFFFFFF0
// reads as -16.
std::int64_t as_signed(std::uint32_t value) {
    return static_cast<std::int32_t>(value);
}

// Bounded little-endian access to image bytes or a reservation. Offsets are
// exact 64-bit numbers, so no sum of header values can wrap around.
class Bytes {
public:
    Bytes(std::byte* data, std::int64_t size) : data_(data), size_(size) {}
    explicit Bytes(std::span<const std::byte> bytes)
        : data_(const_cast<std::byte*>(bytes.data())),
          size_(static_cast<std::int64_t>(bytes.size())) {}
    static Bytes of_reservation(PlatformOperations& platform, Address base) {
        // A base of 0 gives an empty view, so every access through it fails.
        return Bytes(host_pointer(base), base == 0 ? 0 : platform.reserved_size(base));
    }

    std::int64_t size() const { return size_; }
    bool inside(std::int64_t offset, std::int64_t length) const {
        // No sum is formed that could overflow: with size 100, inside(96, 4) holds, inside(97, 4)
        // does not, inside(100, 0) does.
        return offset >= 0 && length >= 0 && offset <= size_ && length <= size_ - offset;
    }
    std::byte* at(std::int64_t offset) const { return data_ + offset; }

    template <typename T> std::optional<T> read(std::int64_t offset) const {
        if (!inside(offset, sizeof(T)))
            return std::nullopt;
        T value;
        // memcpy rather than a cast, so unaligned offsets read correctly.
        std::memcpy(&value, data_ + offset, sizeof value);
        return value;
    }
    std::optional<std::uint32_t> u32(std::int64_t offset) const {
        return read<std::uint32_t>(offset);
    }
    std::optional<std::uint16_t> u16(std::int64_t offset) const {
        return read<std::uint16_t>(offset);
    }

    bool put_u32(std::int64_t offset, std::uint32_t value) const {
        if (!inside(offset, 4))
            return false;
        std::memcpy(data_ + offset, &value, 4);
        return true;
    }

    /// The NUL-terminated text at `offset`, when its NUL lies inside.
    std::optional<std::string_view> text(std::int64_t offset) const {
        // An offset equal to the size leaves no byte for a NUL, so it is refused.
        if (!inside(offset, 0) || offset == size_)
            return std::nullopt;
        const auto* start = reinterpret_cast<const char*>(data_ + offset);
        const void* nul = std::memchr(start, 0, static_cast<std::size_t>(size_ - offset));
        if (!nul)
            return std::nullopt;
        return std::string_view(start,
                                static_cast<std::size_t>(static_cast<const char*>(nul) - start));
    }

private:
    std::byte* data_;
    std::int64_t size_;
};

// DOS and NT headers; the section table only when asked for.
std::optional<PeHeaders> read_headers(Bytes bytes, bool as_image) {
    // The 64-byte minimum makes the reads at 0 and 60 valid before they are dereferenced.
    if (bytes.size() < dos_header_size || *bytes.u16(0) != dos_magic)
        return std::nullopt;
    PeHeaders h;
    // Read as signed, so a value from 2^31 up gives a negative offset and fails below.
    h.e_lfanew = static_cast<std::int32_t>(*bytes.u32(60));
    std::int64_t nt = h.e_lfanew;
    if (nt < 0 || nt + nt_headers_size > bytes.size() || *bytes.u32(nt) != pe_signature)
        return std::nullopt;
    // PE32 offsets from the signature: section count +6, characteristics +22, entry point +40,
    // ImageBase +52, SectionAlignment +56, SizeOfImage +80, 8-byte data directories from +120.
    h.characteristics = *bytes.u16(nt + 22);
    std::uint16_t section_count = *bytes.u16(nt + 6);
    h.address_of_entry_point = *bytes.u32(nt + 40);
    h.image_base = *bytes.u32(nt + 52);
    h.section_alignment = *bytes.u32(nt + 56);
    h.size_of_image = *bytes.u32(nt + 80);
    for (std::size_t i = 0; i < h.directories.size(); ++i) {
        std::int64_t at = nt + 120 + 8 * static_cast<std::int64_t>(i);
        h.directories[i] = {*bytes.u32(at), *bytes.u32(at + 4)};
    }
    // Mapped headers, used for exports and unloading, stop here: no executable check and no
    // section table.
    if (!as_image)
        return h;
    // With NT headers at 128 and three sections the file needs 128 + 248 + 120 = 496 bytes.
    if ((h.characteristics & image_executable) == 0 ||
        nt + nt_headers_size + section_header_size * section_count > bytes.size())
        return std::nullopt;
    for (std::int64_t i = 0; i < section_count; ++i) {
        std::int64_t at = nt + nt_headers_size + section_header_size * i;
        // VirtualSize, VirtualAddress, SizeOfRawData and PointerToRawData, at +8 to +20 of each
        // 40-byte header.
        h.sections.push_back(
            {*bytes.u32(at + 8), *bytes.u32(at + 12), *bytes.u32(at + 16), *bytes.u32(at + 20)});
    }
    return h;
}

// Steps 8 and 9: headers, then each section's raw data at its address.
bool copy_image(std::span<const std::byte> image, const PeHeaders& headers, Bytes mapped) {
    Bytes source(image);
    // The length is e_lfanew + 248 + 40 per section, from the DOS header to the end of the section
    // table, not the image's own SizeOfHeaders.
    std::int64_t header_bytes = headers.headers_length();
    if (!mapped.inside(0, header_bytes))
        return false;
    std::memcpy(mapped.at(0), image.data(), static_cast<std::size_t>(header_bytes));
    for (const SectionHeader& section : headers.sections) {
        std::int64_t raw = as_signed(section.size_of_raw_data);
        std::int64_t address = as_signed(section.virtual_address);
        // Sections with no raw data, a size that reads as negative, or address 0 are skipped;
        // their memory stays as reserve left it.
        if (raw <= 0 || address == 0)
            continue;
        std::int64_t from = section.pointer_to_raw_data;
        // A section reaching past the file or past the reservation fails the whole load.
        if (!source.inside(from, raw) || !mapped.inside(address, raw))
            return false;
        std::memcpy(mapped.at(address), source.at(from), static_cast<std::size_t>(raw));
    }
    return true;
}

// The entry routine, when the image has one inside its reservation: 0 for
// none (AddressOfEntryPoint 0), nothing when it lies outside.
std::optional<Address> entry_routine(Address base, const PeHeaders& headers,
                                     std::int64_t reserved) {
    std::uint32_t offset = headers.address_of_entry_point;
    if (offset == 0)
        return Address{0};
    // Checked against the reservation's size, so any entry point inside it passes.
    if (offset >= reserved)
        return std::nullopt;
    return static_cast<Address>(base + offset);
}

// DllMain's instance, reason and reserved: reason 1 attaches, 0 detaches; the instance is passed
// as 0.
constexpr CallWords attach_words{0, 1, 0};
constexpr CallWords detach_words{0, 0, 0};

// Step 12: attach a DLL; a refusal is answered with a detach.
bool start_library(PlatformOperations& platform, Address base, const PeHeaders& headers) {
    if ((headers.characteristics & image_dll) == 0)
        return true;
    std::optional<Address> entry = entry_routine(base, headers, platform.reserved_size(base));
    if (!entry)
        return false;
    // A nonzero answer is success; 0, which run_code also gives on a fault, counts as refusal.
    if (*entry == 0 || platform.run_code(*entry, attach_words) != 0)
        return true;
    platform.run_code(*entry, detach_words);
    return false;
}

// Guest memory for the decimal text of an ordinal, asked for at the first
// import by ordinal that goes to the resolver and given back afterwards.
class OrdinalText {
public:
    explicit OrdinalText(PlatformOperations& platform) : platform_(platform) {}
    OrdinalText(const OrdinalText&) = delete;
    OrdinalText& operator=(const OrdinalText&) = delete;
    ~OrdinalText() {
        // Runs when resolve_imports returns and its OrdinalText goes out of scope.
        if (page_ != 0)
            platform_.release(page_);
    }

    Address write(std::uint16_t ordinal) {
        // One 16-byte reservation made once and rewritten for each ordinal, so it holds only the
        // latest; 65535 needs six bytes with its NUL.
        if (page_ == 0)
            page_ = platform_.reserve(0, 16);
        if (page_ == 0)
            return 0;
        std::string digits = text::int_to_text(ordinal);
        std::memcpy(host_pointer(page_), digits.c_str(), digits.size() + 1);
        return page_;
    }

private:
    PlatformOperations& platform_;
    Address page_ = 0;
};

// Binds the import address table of one descriptor.
bool bind_thunks(PlatformOperations& platform, Bytes mapped, Address base, std::uint32_t library,
                 std::uint32_t library_name_rva, std::int64_t table, Address import_resolver,
                 std::uint32_t resolver_data, OrdinalText& ordinal_text) {
    // Walks the import address table in place, replacing each nonzero entry with the routine's
    // address; a zero entry ends it.
    for (std::int64_t t = table;; t += 4) {
        std::optional<std::uint32_t> entry = mapped.u32(t);
        if (!entry)
            return false;
        if (*entry == 0)
            return true;
        RoutineKey key;
        Address name_text = 0;
        // High bit set: import by ordinal, its low 16 bits. Otherwise the RVA of a 2-byte hint
        // followed by the name, hence +2.
        if (*entry & 0x8000'0000u) {
            key.by_ordinal = true;
            key.ordinal = static_cast<std::uint16_t>(*entry & 0xFFFF);
        } else {
            std::optional<std::string_view> name = mapped.text(std::int64_t{*entry} + 2);
            if (!name)
                return false;
            key.name = *name;
            name_text = base + *entry + 2;
        }
        Address routine = 0;
        // The resolver goes first, given guest addresses of the library name and routine name (or
        // ordinal text) plus resolver_data; the platform's table is asked only when there is none
        // or it answers 0.
        if (import_resolver != 0) {
            if (key.by_ordinal && (name_text = ordinal_text.write(key.ordinal)) == 0)
                return false;
            routine = platform.run_code(import_resolver,
                                        {base + library_name_rva, name_text, resolver_data});
        }
        if (routine == 0)
            routine = platform.find_routine(library, key);
        // An import nothing resolves fails the whole image.
        if (routine == 0 || !mapped.put_u32(t, routine))
            return false;
    }
}

// The 32-bit entry `index` of the table at `table`, when inside.
std::optional<std::uint32_t> table_entry(const Bytes& mapped, std::uint32_t table,
                                         std::int64_t index) {
    // Index times four is added in 64 bits, so no table RVA plus index can wrap.
    return mapped.u32(std::int64_t{table} + 4 * index);
}

// Base, NumberOfFunctions and NumberOfNames, then the RVAs of the function, name-pointer and
// name-ordinal tables, from +16 to +36 of the 40-byte directory.
struct ExportDirectory {
    std::uint32_t base = 0;
    std::uint32_t function_count = 0;
    std::uint32_t name_count = 0;
    std::uint32_t functions = 0;
    std::uint32_t names = 0;
    std::uint32_t name_ordinals = 0;
};

std::optional<ExportDirectory> read_export_directory(const Bytes& mapped) {
    std::optional<PeHeaders> headers = read_headers(mapped, false);
    // A zero-sized export directory counts as none.
    if (!headers || headers->directories[export_directory].size == 0)
        return std::nullopt;
    std::int64_t at = headers->directories[export_directory].virtual_address;
    if (!mapped.inside(at, 40))
        return std::nullopt;
    return ExportDirectory{*mapped.u32(at + 16), *mapped.u32(at + 20), *mapped.u32(at + 24),
                           *mapped.u32(at + 28), *mapped.u32(at + 32), *mapped.u32(at + 36)};
}

// A name is an ordinal when the system's own number writing gives it back.
std::optional<std::int32_t> as_ordinal(std::string_view name) {
    std::int32_t number = text::to_int(name);
    if (text::int_to_text(number) != name)
        return std::nullopt;
    return number;
}

Address export_by_ordinal(const Bytes& mapped, Address base, const ExportDirectory& exports,
                          std::int32_t ordinal) {
    // Ordinals start at Base: with Base 1, ordinal 5 is function entry 4. Outside the table, or an
    // RVA of 0, gives 0.
    std::int64_t index = std::int64_t{ordinal} - as_signed(exports.base);
    if (index < 0 || index >= as_signed(exports.function_count))
        return 0;
    std::optional<std::uint32_t> rva = table_entry(mapped, exports.functions, index);
    return rva && *rva != 0 ? static_cast<Address>(base + *rva) : 0;
}

// The names are taken to follow one another in memory from the first entry
// of the name-pointer table on; the walk ends after the named count or at
// the first name that does not lie wholly inside.
Address export_by_name(const Bytes& mapped, Address base, const ExportDirectory& exports,
                       std::string_view name) {
    std::int64_t count = as_signed(exports.name_count);
    if (count <= 0)
        return 0;
    std::optional<std::uint32_t> first = mapped.u32(exports.names);
    if (!first)
        return 0;
    std::int64_t at = *first;
    // The j-th name pairs with the j-th name-ordinal entry; the next name starts one byte past
    // this one's NUL.
    for (std::int64_t j = 0; j < count; ++j) {
        std::optional<std::string_view> candidate = mapped.text(at);
        std::optional<std::uint16_t> index =
            mapped.u16(std::int64_t{exports.name_ordinals} + 2 * j);
        if (!candidate || !index)
            return 0;
        // A match whose function RVA is 0 does not end the search.
        if (*index < as_signed(exports.function_count) && *candidate == name) {
            std::optional<std::uint32_t> rva = table_entry(mapped, exports.functions, *index);
            if (!rva)
                return 0;
            if (*rva != 0)
                return base + *rva;
        }
        at += static_cast<std::int64_t>(candidate->size()) + 1;
    }
    return 0;
}

} // namespace

std::int64_t PeHeaders::headers_length() const {
    return std::int64_t{e_lfanew} + nt_headers_size +
           section_header_size * static_cast<std::int64_t>(sections.size());
}

std::optional<PeHeaders> read_image_headers(std::span<const std::byte> image) {
    return read_headers(Bytes(image), true);
}

// Runs read_image_headers' checks in order, each with a one-line reason, and also refuses PE32+ by
// the optional header's magic at nt+24, a check read_image_headers lacks; "" when none applies.
std::string image_header_problem(std::span<const std::byte> image) {
    Bytes bytes(image);
    if (bytes.size() < dos_header_size)
        return "not a PE32 image: " + std::to_string(bytes.size()) +
               " bytes, shorter than a DOS header (" + std::to_string(dos_header_size) + ")";
    if (*bytes.u16(0) != dos_magic)
        return "not a PE32 image: it does not start with \"MZ\"";
    std::int64_t nt = static_cast<std::int32_t>(*bytes.u32(60));
    if (nt < 0 || nt + nt_headers_size > bytes.size())
        return "not a PE32 image: its NT headers (at " + std::to_string(nt) +
               ") do not lie inside the file";
    if (*bytes.u32(nt) != pe_signature)
        return "not a PE32 image: no \"PE\" signature at " + std::to_string(nt);
    constexpr std::uint16_t pe32_plus_magic = 0x20B;
    if (*bytes.u16(nt + 24) == pe32_plus_magic)
        return "a 64-bit (PE32+) image: only 32-bit PE32 images load";
    if ((*bytes.u16(nt + 22) & image_executable) == 0)
        return "the image is not marked executable";
    std::int64_t sections = *bytes.u16(nt + 6);
    if (nt + nt_headers_size + section_header_size * sections > bytes.size())
        return "its section table runs past the end of the file (" + std::to_string(sections) +
               (sections == 1 ? " section)" : " sections)");
    return {};
}

std::optional<PeHeaders> read_mapped_headers(std::span<const std::byte> mapped) {
    return read_headers(Bytes(mapped), false);
}

std::int64_t align_up(std::int64_t value, std::int64_t alignment) {
    // C++ division truncates toward zero, so a negative sum takes one less: align_up(-5, 4) has
    // sum -2, quotient 0 made -1, result -4; align_up(0x1234, 0x1000) is 0x2000. An alignment of 0
    // or below gives 0.
    if (alignment <= 0)
        return 0;
    std::int64_t sum = value + alignment - 1;
    std::int64_t quotient = sum / alignment;
    if (sum % alignment != 0 && sum < 0)
        --quotient; // round toward minus infinity
    return quotient * alignment;
}

std::int64_t image_reservation_size(const PeHeaders& headers) {
    // The larger of SizeOfImage and each section's aligned end. SizeOfImage 0x3000 with a section
    // at 0x2000, raw 0x1800 and alignment 0x1000 ends at align_up(0x3800) = 0x4000. Alignment 0
    // makes every section end 0.
    std::int64_t size = as_signed(headers.size_of_image);
    for (const SectionHeader& section : headers.sections) {
        std::int64_t extent =
            std::max(as_signed(section.size_of_raw_data), as_signed(section.virtual_size));
        std::int64_t end = align_up(as_signed(section.virtual_address) + extent,
                                    as_signed(headers.section_alignment));
        size = std::max(size, end);
    }
    return size;
}

Address load_image(PlatformOperations& platform, std::span<const std::byte> image,
                   Address import_resolver, std::uint32_t resolver_data) {
    std::optional<PeHeaders> headers = read_image_headers(image);
    if (!headers)
        return 0;
    // A SizeOfImage read as negative with no larger section passes here and is refused by
    // reserve_image_memory.
    std::int64_t size = image_reservation_size(*headers);
    if (size == 0)
        return 0;
    Address base = reserve_image_memory(platform, headers->image_base, size);
    if (base == 0)
        return 0;
    const auto& directories = headers->directories;
    // Each step runs only after the previous succeeded: relocations when their directory has a
    // size, imports when theirs has an address, then the DLL attach.
    bool loaded = copy_image(image, *headers, Bytes::of_reservation(platform, base));
    if (loaded && as_signed(directories[relocation_directory].size) > 0)
        loaded = apply_relocations(platform, base, *headers);
    if (loaded && as_signed(directories[import_directory].virtual_address) > 0)
        loaded = resolve_imports(platform, base, *headers, import_resolver, resolver_data);
    if (loaded)
        loaded = start_library(platform, base, *headers);
    if (!loaded) {
        release_image_memory(platform, base);
        return 0;
    }
    return base;
}

Address reserve_image_memory(PlatformOperations& platform, Address preferred, std::int64_t size) {
    if (size <= 0)
        return 0;
    auto length = static_cast<std::uint64_t>(size);
    Address base = platform.reserve(preferred, length);
    // The preferred base first; if it cannot be had, any base the platform picks.
    return base != 0 ? base : platform.reserve(0, length);
}

bool apply_relocations(PlatformOperations& platform, Address base, const PeHeaders& headers) {
    Bytes mapped = Bytes::of_reservation(platform, base);
    // Unsigned, so adding it wraps modulo 2^32: image base 0x10000000 loaded at 0x00400000 gives
    // delta 0xF0400000, turning 0x10001234 into 0x00401234. At the preferred base delta is 0.
    std::uint32_t delta = base - headers.image_base;
    const DataDirectory& directory = headers.directories[relocation_directory];
    std::int64_t block = directory.virtual_address;
    std::int64_t end = block + as_signed(directory.size);
    // Each block holds its page RVA and its size including the 8-byte header, then 16-bit entries:
    // type in the top 4 bits, page offset in the low 12.
    while (block + relocation_block_header <= end) {
        std::optional<std::uint32_t> page = mapped.u32(block);
        std::optional<std::uint32_t> block_size = mapped.u32(block + 4);
        if (!page || !block_size)
            return false;
        // A block for page 0 ends the table early, with success.
        if (*page == 0)
            return true;
        std::int64_t length = as_signed(*block_size);
        // The block must have a positive size and end inside the directory and the reservation,
        // which also makes each entry read below valid.
        if (length <= 0 || block + length > end || !mapped.inside(block, length))
            return false;
        // A size below 8 gives no entries rather than a negative count.
        std::int64_t entries = std::max<std::int64_t>(0, (length - relocation_block_header) / 2);
        for (std::int64_t k = 0; k < entries; ++k) {
            std::uint16_t entry = *mapped.u16(block + relocation_block_header + 2 * k);
            // Only HIGHLOW fixes are applied; other types, including type-0 padding, are skipped.
            if (entry >> 12 != highlow)
                continue;
            std::int64_t target = std::int64_t{*page} + (entry & 0x0FFF);
            std::optional<std::uint32_t> word = mapped.u32(target);
            if (!word || !mapped.put_u32(target, *word + delta))
                return false;
        }
        block += length;
    }
    return true;
}

bool resolve_imports(PlatformOperations& platform, Address base, const PeHeaders& headers,
                     Address import_resolver, std::uint32_t resolver_data) {
    Bytes mapped = Bytes::of_reservation(platform, base);
    const DataDirectory& directory = headers.directories[import_directory];
    std::int64_t end = std::int64_t{directory.virtual_address} + as_signed(directory.size);
    OrdinalText ordinal_text(platform);
    // Descriptors are 20 bytes, name RVA at +12 and FirstThunk at +16; the first with FirstThunk 0
    // ends the list, whatever else it holds. One OrdinalText serves every descriptor.
    for (std::int64_t at = directory.virtual_address;; at += import_descriptor_size) {
        if (at + import_descriptor_size > end)
            return false; // no terminating descriptor inside the directory
        std::optional<std::uint32_t> name_rva = mapped.u32(at + 12);
        std::optional<std::uint32_t> first_thunk = mapped.u32(at + 16);
        if (!name_rva || !first_thunk)
            return false;
        if (*first_thunk == 0)
            return true;
        std::optional<std::string_view> library_name = mapped.text(*name_rva);
        if (!library_name)
            return false;
        // The handle goes to find_routine unchanged, 0 included.
        std::uint32_t library = platform.load_library(*library_name);
        if (!bind_thunks(platform, mapped, base, library, *name_rva, *first_thunk, import_resolver,
                         resolver_data, ordinal_text))
            return false;
    }
}

bool release_image_memory(PlatformOperations& platform, Address base) {
    return platform.release(base);
}

bool unload_image(PlatformOperations& platform, Address base) {
    Bytes mapped = Bytes::of_reservation(platform, base);
    // Headers come from the mapped copy; memory without them is not released.
    std::optional<PeHeaders> headers = read_headers(mapped, false);
    if (!headers)
        return false;
    if (headers->characteristics & image_dll) {
        std::optional<Address> entry = entry_routine(base, *headers, mapped.size());
        // The detach's result is ignored; the memory is released regardless.
        if (entry && *entry != 0)
            platform.run_code(*entry, detach_words);
    }
    return release_image_memory(platform, base);
}

Address find_export_in_image(PlatformOperations& platform, Address base, std::string_view name) {
    Bytes mapped = Bytes::of_reservation(platform, base);
    std::optional<ExportDirectory> exports = read_export_directory(mapped);
    if (!exports)
        return 0;
    name = text::up_to_nul(name);
    // A name that reads as an ordinal is looked up by ordinal only, never by name.
    if (std::optional<std::int32_t> ordinal = as_ordinal(name))
        return export_by_ordinal(mapped, base, *exports, *ordinal);
    return export_by_name(mapped, base, *exports, name);
}

std::vector<ExportEntry> list_exports(PlatformOperations& platform, Address base) {
    Bytes mapped = Bytes::of_reservation(platform, base);
    std::optional<ExportDirectory> exports = read_export_directory(mapped);
    std::vector<ExportEntry> entries;
    if (!exports)
        return entries;
    // Function index to name; emplace keeps the first name seen for an index.
    std::map<std::uint16_t, std::string_view> names;
    for (std::int64_t j = 0; j < as_signed(exports->name_count); ++j) {
        std::optional<std::uint32_t> name_rva = table_entry(mapped, exports->names, j);
        std::optional<std::uint16_t> index =
            mapped.u16(std::int64_t{exports->name_ordinals} + 2 * j);
        std::optional<std::string_view> name = name_rva ? mapped.text(*name_rva) : std::nullopt;
        // The walk stops at the first name or ordinal entry that cannot be read.
        if (!index || !name)
            break;
        names.emplace(*index, *name);
    }
    // Each function with a nonzero RVA is listed with ordinal Base + i, its name or "", and its
    // guest address.
    for (std::int64_t i = 0; i < as_signed(exports->function_count); ++i) {
        std::optional<std::uint32_t> rva = table_entry(mapped, exports->functions, i);
        if (!rva)
            break;
        if (*rva == 0)
            continue;
        auto named = names.find(static_cast<std::uint16_t>(i));
        // The i <= 0xFFFF test stops an index past 16 bits from picking up a name through the
        // truncated map key.
        entries.push_back({static_cast<std::uint32_t>(exports->base + i),
                           named != names.end() && i <= 0xFFFF ? std::string(named->second) : "",
                           static_cast<Address>(base + *rva)});
    }
    return entries;
}

} // namespace kestrova::skin
