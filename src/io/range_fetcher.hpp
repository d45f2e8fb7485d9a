#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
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
};

// Requests no more than this far apart share one ranged GET.
constexpr std::uint64_t kRangeMergeGap = 128 * 1024;
// A merged range stops growing at this size, so offsets inside it stay small.
constexpr std::uint64_t kRangeMergeCap = 64ull << 20;

// Sorts the requests by offset and merges neighbours into groups; requests
// with no stored bytes (sparse blocks) join none.
std::vector<RangeGroup> merge_block_ranges(const std::vector<BlockRequest>& requests);

// One answer to a group's ranged GET as it arrives, kept apart from the
// transfer so it can be tested and fuzzed on its own. Only the group's bytes
// are kept, and only the first 4 KiB of an error document.
struct RangeAnswer {
    explicit RangeAnswer(const RangeGroup& group) : group(&group), first(group.start) {}
    const RangeGroup* group;
    long status = 0;
    std::uint64_t first;              // file offset of bytes[0]
    std::uint64_t next = 0;           // file offset of the next body byte (set by the first)
    bool started = false;
    std::vector<std::uint8_t> bytes;  // the part of [group.start, group.end) received
    std::string error_body;           // an error response's start, for its S3 error code
    bool enough = false;              // nothing more is needed: the transfer may stop
};

// A response header line ("Content-Range: bytes 100-199/1000"): where a 206's body starts.
void take_range_header(RangeAnswer& answer, const char* line, std::size_t size);

// A piece of the body under HTTP `status`. Returns false once the answer needs
// no more bytes (the group is covered, or the error document is long enough).
bool take_range_body(RangeAnswer& answer, long status, const char* data, std::size_t size);

// After the transfer: copies each member's bytes out of a complete answer and
// returns true when every member got its block; otherwise sets each missing
// member's `error` (and whether a retry may help, in `retry`).
bool hand_out_range(const RangeAnswer& answer, std::vector<BlockRequest>& requests, bool& retry);

// Fetches every request's bytes with ranged GETs, the groups in parallel over
// up to 8 connections of one curl multi handle. A response counts by its
// status: 206 gives its range, 200 the whole object; connection failures, 5xx
// and 429 are retried with backoff. The whole batch, retries included, ends by
// the settings' deadline, and a transfer slower than their low-speed limit is
// dropped. `stop`, asked between transfer steps, aborts the transfers in
// progress when it answers true. Requests that still fail keep `status` 1 with
// their `http_status` and `error`; nothing throws.
void fetch_block_ranges(std::vector<BlockRequest>& requests, const S3Settings& settings,
                        const std::function<bool()>& stop = {});

// HTTP requests this process has sent (retries included), for benchmarks.
std::uint64_t http_request_count();

}  // namespace pf
