/*
 * Builds request records and cuts value bytes out of answers, so that tests can state both as
 * plain lists of bytes.
 */
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/smc/SMCRecordLayout.hpp"

namespace tessary::smc::testing {

/// A request record as a client builds it: all zero but the named fields.
inline Record makeRequest(std::string_view key, std::uint8_t command, std::uint32_t dataSize = 0,
                          std::string_view dataType = {}, const std::vector<std::uint8_t>& bytes = {}) {
    Record record{};
    storeField32(record, kKeyOffset, fourCharCode(key));
    storeField32(record, kDataSizeOffset, dataSize);
    // Without a type the field stays zero, which is how a read request goes out.
    if (!dataType.empty()) storeField32(record, kDataTypeOffset, fourCharCode(dataType));
    record[kCommandOffset] = command;
    // Bytes past the record's value area are dropped. The data size is not adjusted to match, so a
    // test can claim more or less than it sends.
    for (std::size_t i = 0; i < bytes.size() && i < kMaxValueBytes; ++i) record[kBytesOffset + i] = bytes[i];
    return record;
}

// The caller keeps count within the value area; it is not checked here.
inline std::vector<std::uint8_t> valueBytes(const Record& record, std::size_t count) {
    return {record.begin() + kBytesOffset,
            record.begin() + static_cast<std::ptrdiff_t>(kBytesOffset + count)};
}

}  // namespace tessary::smc::testing
