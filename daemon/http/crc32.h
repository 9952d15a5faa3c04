// The CRC-32 that ends a gzip member. Thread-safe.
#pragma once

#include <cstdint>
#include <string_view>

namespace orvane::http {

// Goes on from `crc`, the CRC-32 of the bytes before `data`. On a processor that multiplies without carries it folds
// 64 bytes at a time, several times as fast as zlib's tables, which were a tenth of the work of an attached stream's
// thread.
uint32_t Crc32(std::string_view data, uint32_t crc = 0);

}  // namespace orvane::http
