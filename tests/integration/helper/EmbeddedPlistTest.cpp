// Both property lists are read back out of the built helper's ELF sections and checked key
// by key with libplist.
#include <elf.h>
#include <gtest/gtest.h>
#include <plist/plist.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/integration/helper/HelperProcesses.hpp"

namespace tessary::testing {
namespace {

// Checks the metadata shipped with the helper in two ways. For the property lists, elfSections
// turns the built binary into a map from section name to raw bytes, Plist parses one entry of that
// map, and stringValue turns nodes into values that can be compared. The last test leaves the
// binary alone and searches the text of the systemd units in the source tree. The requirement
// string below must match the single SMAuthorizedClients entry character for character.
constexpr const char* kRequirement =
    R"(identifier "com.orvane.Tessary" and anchor apple generic and certificate leaf[subject.OU] = "R7TQ2WX9LM")";

/// The named sections of a 64-bit ELF file.
std::map<std::string, std::string> elfSections(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::map<std::string, std::string> sections;
    // A file that cannot be opened reads as an empty string, so it ends here with an empty map and
    // shows up as a missing section in the tests.
    if (bytes.size() < sizeof(Elf64_Ehdr) || std::memcmp(bytes.data(), ELFMAG, SELFMAG) != 0) return sections;
    Elf64_Ehdr header;
    std::memcpy(&header, bytes.data(), sizeof header);
    // Copies one header out of the section table, since the bytes may not be aligned for
    // Elf64_Shdr. With e_shoff 1000 and e_shentsize 64, index 3 starts at 1192 and needs 1256
    // bytes in the file. A header that does not fit stays zeroed, which makes its type SHT_NULL,
    // and the loop below skips it.
    auto sectionAt = [&](std::size_t index) {
        Elf64_Shdr section{};
        std::size_t offset = header.e_shoff + index * header.e_shentsize;
        if (offset + sizeof section <= bytes.size())
            std::memcpy(&section, bytes.data() + offset, sizeof section);
        return section;
    };
    Elf64_Shdr names = sectionAt(header.e_shstrndx);
    for (std::size_t i = 0; i < header.e_shnum; ++i) {
        Elf64_Shdr section = sectionAt(i);
        if (names.sh_offset + section.sh_name >= bytes.size()) continue;
        // sh_name is an offset into the name table, not into the file. c_str() guarantees a final
        // NUL, so even an unterminated name stops at the end of the buffer.
        std::string name(bytes.c_str() + names.sh_offset + section.sh_name);
        if (section.sh_type == SHT_PROGBITS && section.sh_offset + section.sh_size <= bytes.size()) {
            sections[name] = bytes.substr(section.sh_offset, section.sh_size);
        }
    }
    return sections;
}

/// Owns a parsed property list.
struct Plist {
    // root is already null when this body runs, so a null root afterwards means that nothing was
    // parsed.
    explicit Plist(const std::string& xml) {
        plist_from_xml(xml.data(), static_cast<uint32_t>(xml.size()), &root);
    }
    ~Plist() {
        if (root != nullptr) plist_free(root);
    }
    // A copy would share root and free it twice.
    Plist(const Plist&) = delete;
    Plist& operator=(const Plist&) = delete;
    plist_t root = nullptr;
};

// An absent key or a node of another type gives nullopt, so a comparison with the expected text
// fails without stopping the test.
std::optional<std::string> stringValue(plist_t node) {
    if (node == nullptr || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
    char* value = nullptr;
    plist_get_string_val(node, &value);
    std::string out(value != nullptr ? value : "");
    std::free(value);  // libplist 2.2 hands out malloc memory
    return out;
}

TEST(EmbeddedPlistTest, InfoPlistCarriesEveryKeyAndTheClientRequirement) {
    auto sections = elfSections(kHelper);
    // This must come before operator[], which would insert an empty section under a missing name.
    ASSERT_TRUE(sections.count("__info_plist")) << "no __info_plist section in " << kHelper;
    Plist info(sections["__info_plist"]);
    ASSERT_NE(info.root, nullptr);
    ASSERT_EQ(plist_get_node_type(info.root), PLIST_DICT);
    // The five strings below plus SMAuthorizedClients; an additional key fails here.
    EXPECT_EQ(plist_dict_get_size(info.root), 6u);
    const std::map<std::string, std::string> expected = {
        {"CFBundleIdentifier", "com.orvane.Tessary.SMCHelper"},
        {"CFBundleName", "com.orvane.Tessary.SMCHelper"},
        {"CFBundleVersion", "1.0.3"},
        {"CFBundleShortVersionString", "1.0.3"},
        {"CFBundleInfoDictionaryVersion", "6.0"},
    };
    for (const auto& [key, value] : expected) {
        EXPECT_EQ(stringValue(plist_dict_get_item(info.root, key.c_str())), value) << key;
    }
    plist_t clients = plist_dict_get_item(info.root, "SMAuthorizedClients");
    ASSERT_NE(clients, nullptr);
    ASSERT_EQ(plist_get_node_type(clients), PLIST_ARRAY);
    ASSERT_EQ(plist_array_get_size(clients), 1u);
    EXPECT_EQ(stringValue(plist_array_get_item(clients, 0)), kRequirement);
}

TEST(EmbeddedPlistTest, LaunchdPlistNamesTheLabelAndTheOneMachService) {
    auto sections = elfSections(kHelper);
    ASSERT_TRUE(sections.count("__launchd_plist"));
    Plist launchd(sections["__launchd_plist"]);
    ASSERT_NE(launchd.root, nullptr);
    // Label and MachServices, and nothing else.
    EXPECT_EQ(plist_dict_get_size(launchd.root), 2u);
    EXPECT_EQ(stringValue(plist_dict_get_item(launchd.root, "Label")), "com.orvane.Tessary.SMCHelper");
    plist_t services = plist_dict_get_item(launchd.root, "MachServices");
    ASSERT_NE(services, nullptr);
    ASSERT_EQ(plist_get_node_type(services), PLIST_DICT);
    EXPECT_EQ(plist_dict_get_size(services), 1u);
    plist_t entry = plist_dict_get_item(services, "com.orvane.Tessary.SMCHelper");
    ASSERT_NE(entry, nullptr);
    ASSERT_EQ(plist_get_node_type(entry), PLIST_BOOLEAN);
    std::uint8_t value = 0;
    plist_get_bool_val(entry, &value);
    EXPECT_EQ(value, 1);
}

TEST(EmbeddedPlistTest, SocketUnitIsNotOpenToEveryoneAndServiceNamesTheClient) {
    const fs::path units = fs::path(TESSARY_SOURCE_DIR) / "helper" / "systemd";
    std::string socket = slurp(units / "com.orvane.Tessary.SMCHelper.socket");
    std::string service = slurp(units / "com.orvane.Tessary.SMCHelper.service");
    EXPECT_NE(socket.find("ListenStream=/run/tessary/com.orvane.Tessary.SMCHelper.sock"), std::string::npos);
    // Owner and group may read and write, others get no access, so SocketGroup decides who besides
    // the owner can connect.
    EXPECT_NE(socket.find("SocketMode=0660"), std::string::npos);
    EXPECT_NE(socket.find("SocketGroup="), std::string::npos);
    EXPECT_NE(
        service.find("Environment=TESSARY_HELPER_CLIENT=/opt/Tessary/Tessary.app/Contents/MacOS/Tessary"),
        std::string::npos);
}

}  // namespace
}  // namespace tessary::testing
