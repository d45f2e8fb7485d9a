#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "io/s3_location.hpp"

namespace pf {

// One stored block to fetch; the fetcher fills the last four fields.
struct BlockRequest {
    std::uint64_t block_index = 0;
    std::uint64_t offset = 0;
    std::uint64_t byte_count = 0;
    std::vector<std::uint8_t> data;  // the block's stored bytes once fetched
    std::int32_t status = 1;         // 0: `data` holds the whole block
    long http_status = 0;            // the last response's status, 0 when none came
    std::string error;               // why the block is missing (no credentials in it)
};

// Requests merged into one byte range: [start, end).
struct RangeGroup {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    std::vector<std::int32_t> members;  // request indices, ascending offset
    std::vector<std::uint8_t> response;
};

// Requests no more than this far apart share one ranged GET.
constexpr std::uint64_t kRangeMergeGap = 128 * 1024;
// A merged range stops growing at this size, so offsets inside it stay small.
constexpr std::uint64_t kRangeMergeCap = 64ull << 20;

// Sorts the requests by offset and merges neighbours into groups; requests
// with no stored bytes (sparse blocks) join none.
std::vector<RangeGroup> merge_block_ranges(const std::vector<BlockRequest>& requests);

// Fetches every request's bytes with ranged GETs, the groups in parallel over
// up to 8 connections of one curl multi handle. A response counts by its
// status: 206 gives its range, 200 the whole object; connection failures, 5xx
// and 429 are retried with backoff, a stalled transfer times out. Requests that
// still fail keep `status` 1 with their `http_status` and `error`; nothing throws.
void fetch_block_ranges(std::vector<BlockRequest>& requests, const S3Settings& settings);

// HTTP requests this process has sent (retries included), for benchmarks.
std::uint64_t http_request_count();

}  // namespace pf
