/*
 * Checks which strings `UnixAddress::make` turns into a socket address. A table of cases feeds one
 * parameterised test: a refused path must give `InvalidArgument`, and an accepted one is read back
 * through the raw `sockaddr_un`. The cases sit on both sides of the length limit and put NUL bytes
 * at the start and in the middle.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/net/UnixAddress.hpp"

namespace tessary::net {
namespace {

struct AddressCase {
    const char* name;
    std::string path;
    // This can narrow the limit but not raise it: 104 bytes fail against 103, and
    // `kMaxUnixPathBytes + 1` still fails against 4096.
    std::size_t maxBytes;
    bool accepted;
};

// GoogleTest picks this up by argument lookup, so a failing case shows its name.
void PrintTo(const AddressCase& c, std::ostream* os) { *os << c.name; }

class UnixAddressTest : public ::testing::TestWithParam<AddressCase> {};

TEST_P(UnixAddressTest, AcceptsOnlyFilesystemPathsThatFit) {
    const AddressCase& c = GetParam();
    auto address = UnixAddress::make(c.path, c.maxBytes);
    ASSERT_EQ(address.ok(), c.accepted) << (address ? "" : address.error().message);
    if (!address) {
        EXPECT_EQ(address.error().kind, ErrorKind::InvalidArgument);
        return;
    }
    const auto* raw = reinterpret_cast<const sockaddr_un*>(address->get());
    EXPECT_EQ(raw->sun_family, AF_UNIX);
    // A leading NUL would mean an abstract name on Linux.
    EXPECT_NE(raw->sun_path[0], '\0');
    EXPECT_EQ(std::strlen(raw->sun_path), c.path.size());
    EXPECT_EQ(address->length(), sizeof(sockaddr_un));
}

INSTANTIATE_TEST_SUITE_P(
    Paths, UnixAddressTest,
    ::testing::Values(
        AddressCase{"Plain", "/run/tessary/s.sock", kMaxUnixPathBytes, true},
        AddressCase{"Empty", "", kMaxUnixPathBytes, false},
        AddressCase{"AbstractName", std::string("\0hidden", 7), kMaxUnixPathBytes, false},
        AddressCase{"LoneNul", std::string(1, '\0'), kMaxUnixPathBytes, false},
        AddressCase{"NulInside", std::string("/tmp/a\0b", 8), kMaxUnixPathBytes, false},
        AddressCase{"LongestThatFits", std::string(kMaxUnixPathBytes, 'a'), kMaxUnixPathBytes, true},
        AddressCase{"OneTooLong", std::string(kMaxUnixPathBytes + 1, 'a'), kMaxUnixPathBytes, false},
        AddressCase{"NarrowedLimitMet", std::string(103, 'a'), 103, true},
        AddressCase{"NarrowedLimitPassed", std::string(104, 'a'), 103, false},
        AddressCase{"LimitNeverWidened", std::string(kMaxUnixPathBytes + 1, 'a'), 4096, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tessary::net
