// The range fetcher's handling of an HTTP answer, apart from the transfer:
// the blocks asked for are merged into groups as the fetcher merges them, and
// each group's answer (status, header lines, body pieces) comes from the input.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "io/range_fetcher.hpp"
#include "fuzz_reader.hpp"

namespace {


const long kStatuses[] = {200, 206, 206, 206, 403, 404, 416, 500, 503, 301, 0};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzReader in{data, size};
    std::vector<pf::BlockRequest> requests(1 + in.take(1) % 8);
    std::uint64_t offset = in.take(2);
    for (std::size_t i = 0; i < requests.size(); ++i) {
        requests[i].block_index = i;
        requests[i].offset = offset;
        requests[i].byte_count = in.take(1) % 64;  // 0: a sparse block
        offset += requests[i].byte_count + in.take(1) % 32;
    }
    for (const pf::RangeGroup& group : pf::merge_block_ranges(requests)) {
        pf::RangeAnswer answer(group);
        const long status = kStatuses[in.take(1) % 11];
        for (std::uint32_t events = in.take(1) % 8, e = 0; e < events && in.at < in.size; ++e) {
            const std::uint32_t kind = in.take(1);
            const std::string piece = in.text(in.take(1));
            if (kind & 1) {
                pf::take_range_header(answer, piece.data(), piece.size());
            } else if (!pf::take_range_body(answer, status, piece.data(), piece.size())) {
                break;  // the transfer would stop here
            }
            // What is kept never outgrows the group, or an error document's start.
            if (answer.bytes.size() > group.end - group.start || answer.error_body.size() > 4096)
                __builtin_trap();
        }
        answer.status = status;
        bool retry = false;
        pf::hand_out_range(answer, requests, retry);
    }
    for (const pf::BlockRequest& r : requests)
        if (r.status == 0 && r.data.size() != r.byte_count && r.byte_count != 0) __builtin_trap();
    return 0;
}
