/*
 * Finds a section by name in an ELF image and returns a copy of its bytes. The path variant maps a
 * regular file and hands the mapping to the in-memory lookup, which decodes the file header, finds
 * the section name table and walks the section headers until a name matches. Reader::read checks
 * no bounds, so a range has to pass fits before it is read. A section header that lies outside the
 * image ends the lookup with an empty result.
 */
#include "platform/foundation/ElfSection.hpp"

#include <elf.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstring>

#include "platform/base/UniqueFd.hpp"

namespace tessary::foundation {

namespace {

// Programs are a few MiB; a file far beyond that is not one of ours and is not read whole.
constexpr std::uint64_t kMaxImageBytes = 512ull * 1024 * 1024;

class Reader {
public:
    Reader(std::string_view image, bool bigEndian) : image_(image), bigEndian_(bigEndian) {}

    // Subtracting from the image size, not adding offset and size, keeps the test right near 2^64,
    // where the sum would wrap. In a 100-byte image, offset 96 with size 4 fits and size 5 does
    // not.
    bool fits(std::uint64_t offset, std::uint64_t size) const {
        return offset <= image_.size() && size <= image_.size() - offset;
    }

    // Bytes are combined most significant first, however they are stored: 34 12 at width 2 in a
    // little-endian image is visited as 12, 34 and gives 0x1234.
    std::uint64_t read(std::uint64_t offset, unsigned width) const {
        std::uint64_t value = 0;
        for (unsigned i = 0; i < width; ++i) {
            const auto byte = static_cast<std::uint8_t>(image_[offset + (bigEndian_ ? i : width - 1 - i)]);
            value = (value << 8) | byte;
        }
        return value;
    }

private:
    std::string_view image_;
    bool bigEndian_;
};

struct SectionHeader {
    std::uint64_t nameOffset = 0;
    std::uint64_t type = 0;
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
};

}  // namespace

std::optional<std::string> elfSection(std::string_view image, std::string_view name) {
    // The size test comes first so that the magic, class and encoding bytes exist before they are
    // looked at.
    if (image.size() < EI_NIDENT || std::memcmp(image.data(), ELFMAG, SELFMAG) != 0) return std::nullopt;
    const unsigned char elfClass = static_cast<unsigned char>(image[EI_CLASS]);
    const unsigned char encoding = static_cast<unsigned char>(image[EI_DATA]);
    if ((elfClass != ELFCLASS64 && elfClass != ELFCLASS32) ||
        (encoding != ELFDATA2LSB && encoding != ELFDATA2MSB))
        return std::nullopt;
    const bool wide = elfClass == ELFCLASS64;
    const Reader in(image, encoding == ELFDATA2MSB);
    const unsigned addr = wide ? 8 : 4;

    // Offsets of the file-header fields differ between the two classes only by address width.
    const std::uint64_t headerSize = wide ? sizeof(Elf64_Ehdr) : sizeof(Elf32_Ehdr);
    if (!in.fits(0, headerSize)) return std::nullopt;
    const std::uint64_t shoff = in.read(wide ? 0x28 : 0x20, addr);
    const std::uint64_t shentsize = in.read(wide ? 0x3A : 0x2E, 2);
    std::uint64_t shnum = in.read(wide ? 0x3C : 0x30, 2);
    std::uint64_t shstrndx = in.read(wide ? 0x3E : 0x32, 2);
    const std::uint64_t minEntry = wide ? sizeof(Elf64_Shdr) : sizeof(Elf32_Shdr);
    // Entries may be longer than the known structure, so shentsize is the stride and minEntry the
    // part that is read. The lower bound also rules out zero, by which header divides.
    if (shoff == 0 || shentsize < minEntry) return std::nullopt;

    auto header = [&](std::uint64_t index) -> std::optional<SectionHeader> {
        // Bounding the index keeps index * shentsize within the image size, so the product cannot
        // overflow; a wrap when shoff is added is caught by the next check.
        if (index > (image.size() / shentsize)) return std::nullopt;
        const std::uint64_t at = shoff + index * shentsize;
        if (at < shoff || !in.fits(at, minEntry)) return std::nullopt;
        SectionHeader h;
        h.nameOffset = in.read(at, 4);
        h.type = in.read(at + 4, 4);
        h.offset = in.read(at + (wide ? 0x18 : 0x10), addr);
        h.size = in.read(at + (wide ? 0x20 : 0x14), addr);
        return h;
    };

    // Files with very many sections keep the real counts in section 0.
    if (shnum == 0 || shstrndx == SHN_XINDEX) {
        auto first = header(0);
        if (!first) return std::nullopt;
        if (shnum == 0) shnum = first->size;
        if (shstrndx == SHN_XINDEX) {
            // The name table's index is then in the sh_link field of section 0, which
            // SectionHeader does not carry.
            const std::uint64_t at = shoff + (wide ? 0x28 : 0x18);
            if (!in.fits(at, 4)) return std::nullopt;
            shstrndx = in.read(at, 4);
        }
    }
    if (shstrndx >= shnum) return std::nullopt;
    auto names = header(shstrndx);
    if (!names || !in.fits(names->offset, names->size)) return std::nullopt;
    const std::string_view nameTable = image.substr(names->offset, names->size);

    for (std::uint64_t i = 0; i < shnum; ++i) {
        auto h = header(i);
        if (!h) return std::nullopt;
        // A bad name offset rules out this section alone, while an unreadable header ends the
        // search.
        if (h->nameOffset >= nameTable.size()) continue;
        std::string_view candidate = nameTable.substr(h->nameOffset);
        // Names in the table end with a NUL; without one, the rest of the table is taken as the
        // name.
        candidate = candidate.substr(0, candidate.find('\0'));
        if (candidate != name) continue;
        // SHT_NOBITS sections occupy no bytes in the file. The first section with the name
        // decides, and a later one of the same name is not tried.
        if (h->type == SHT_NOBITS || !in.fits(h->offset, h->size)) return std::nullopt;
        // Returned as a copy because readElfSection unmaps the image before its caller sees the
        // result.
        return std::string(image.substr(h->offset, h->size));
    }
    return std::nullopt;
}

std::optional<std::string> readElfSection(const std::filesystem::path& path, std::string_view name) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    struct stat info {};
    // An empty file is turned away here, since mmap rejects a length of zero.
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size <= 0 ||
        static_cast<std::uint64_t>(info.st_size) > kMaxImageBytes)
        return std::nullopt;
    // Mapped rather than read: programs carry megabytes of debug information, and only the
    // headers and one small section are ever touched. This runs at every bridge start.
    const auto length = static_cast<std::size_t>(info.st_size);
    void* mapped = ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE, fd.get(), 0);
    if (mapped == MAP_FAILED) return std::nullopt;
    auto section = elfSection(std::string_view(static_cast<const char*>(mapped), length), name);
    ::munmap(mapped, length);
    return section;
}

}  // namespace tessary::foundation
