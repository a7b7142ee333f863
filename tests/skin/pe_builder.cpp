/*
 * Builds synthetic PE32 images for the tests, one byte field at a time. Blob grows to fit every
 * write. build_image puts the DOS header at offset 0 and the NT headers at e_lfanew, then the
 * section table. Each section's raw bytes follow at file offsets that are multiples of 0x200.
 * Tests can set the optional size_of_raw_data and pointer_to_raw_data to write header values that
 * differ from the data actually placed.
 */
#include "pe_builder.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace kestrova::skin::testing {

// Writing past the end grows the buffer first, so any gap is filled with zero bytes; the value is
// copied in host byte order.
void Blob::put16(std::size_t at, std::uint16_t value) {
    if (bytes.size() < at + 2)
        bytes.resize(at + 2);
    std::memcpy(bytes.data() + at, &value, 2);
}

void Blob::put32(std::size_t at, std::uint32_t value) {
    if (bytes.size() < at + 4)
        bytes.resize(at + 4);
    std::memcpy(bytes.data() + at, &value, 4);
}

// Writes the text followed by one zero byte, so it takes text.size() + 1 bytes.
void Blob::put_text(std::size_t at, std::string_view text) {
    if (bytes.size() < at + text.size() + 1)
        bytes.resize(at + text.size() + 1);
    std::memcpy(bytes.data() + at, text.data(), text.size());
    bytes[at + text.size()] = std::byte{0};
}

std::size_t section_table_end(const PeSpec& spec) {
    // 248 is the 4-byte signature, plus the 20-byte file header, plus the 224-byte optional
    // header; each section header takes 40 bytes. For example, e_lfanew 0x80 with one section
    // gives 128 + 248 + 40 = 416.
    return static_cast<std::size_t>(spec.e_lfanew) + 248 + 40 * spec.sections.size();
}

std::vector<std::byte> build_image(const PeSpec& spec) {
    // Never smaller than 64 bytes, so the DOS header and its offset at 60 fit even when e_lfanew
    // is small.
    Blob image(std::max<std::size_t>(64, section_table_end(spec)));
    image.put16(0, spec.magic);
    image.put32(60, static_cast<std::uint32_t>(spec.e_lfanew));
    std::size_t nt = static_cast<std::size_t>(spec.e_lfanew);
    image.put32(nt, spec.signature);
    image.put16(nt + 4, 0x014C); // i386
    image.put16(nt + 6, static_cast<std::uint16_t>(spec.sections.size()));
    // An optional header size of 224 is 96 bytes of fixed fields plus 16 directories of 8 bytes
    // each.
    image.put16(nt + 20, 224);
    image.put16(nt + 22, spec.characteristics);
    image.put16(nt + 24, 0x010B); // PE32
    image.put32(nt + 40, spec.address_of_entry_point);
    image.put32(nt + 52, spec.image_base);
    image.put32(nt + 56, spec.section_alignment);
    // A file alignment of 0x200 agrees with the rounding of raw data offsets below.
    image.put32(nt + 60, 0x200);
    image.put32(nt + 80, spec.size_of_image);
    // Directory count 16, which matches the 16 entries written from nt + 120 onward.
    image.put32(nt + 116, 16);
    for (std::size_t i = 0; i < 16; ++i) {
        image.put32(nt + 120 + 8 * i, spec.directories[i][0]);
        image.put32(nt + 124 + 8 * i, spec.directories[i][1]);
    }
    // Raw data starts at the section table's end rounded up to 0x200; for example, 416 becomes
    // 512.
    std::size_t raw_at = (section_table_end(spec) + 0x1FF) / 0x200 * 0x200;
    for (std::size_t i = 0; i < spec.sections.size(); ++i) {
        const SectionSpec& section = spec.sections[i];
        std::size_t header = nt + 248 + 40 * i;
        auto raw_size = static_cast<std::uint32_t>(section.raw.bytes.size());
        image.put32(header + 8, section.virtual_size);
        image.put32(header + 12, section.virtual_address);
        image.put32(header + 16, section.size_of_raw_data.value_or(raw_size));
        image.put32(header + 20, section.pointer_to_raw_data.value_or(
                                     raw_size ? static_cast<std::uint32_t>(raw_at) : 0));
        if (raw_size == 0)
            continue;
        image.bytes.resize(std::max(image.bytes.size(), raw_at + raw_size));
        std::memcpy(image.bytes.data() + raw_at, section.raw.bytes.data(), raw_size);
        // The next section starts at the next multiple of 0x200; for example, 512 plus 0x10 bytes
        // gives 1024.
        raw_at = (raw_at + raw_size + 0x1FF) / 0x200 * 0x200;
    }
    return image.bytes;
}

} // namespace kestrova::skin::testing
