/*
 * Fetches many stored blocks with few HTTP requests and copies the received bytes back into the
 * callers' request entries. fetch_block_ranges merges the blocks into ranges, then runs up to
 * kAttempts rounds, each with a new multi handle and one Transfer per range still pending. While
 * curl runs, on_header and on_body feed the Transfer's RangeAnswer; afterwards finish_transfer
 * hands the bytes out or records an error and decides whether the range returns to the pending
 * list. Answers and the pending list point into the vector of groups, and groups name requests by
 * index, so neither vector may be resized or reordered during a fetch.
 */
#include "io/range_fetcher.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <numeric>
#include <thread>

#include "io/s3_http.hpp"
#include "io/s3_signing.hpp"

namespace pf {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kConnections = 8;
constexpr int kAttempts = 4;  // the first try and three retries
// Bounds the memory one error answer can take. The S3 error code is looked for in these bytes
// only, so a code further into the document goes unreported.
constexpr std::size_t kErrorBodyLimit = 4096;

// Relaxed ordering is enough: the counter is a plain tally and no other data is published through
// it.
std::atomic<std::uint64_t> g_request_count{0};

struct MultiCloser {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};

// One attempt at one group's range.
struct Transfer {
    // curl keeps raw pointers to this object, its error buffer and its header list, so a Transfer
    // lives on the heap behind a unique_ptr and must stay at one address until its easy handle is
    // done.
    explicit Transfer(const RangeGroup& group) : answer(group) {}
    RangeAnswer answer;
    CurlEasy easy;
    CurlList headers;
    // Zeroed so that curl_failure_text finds an empty string when curl leaves no detail.
    char error[CURL_ERROR_SIZE] = {};
    CURLcode result = CURLE_OK;
    // Set only when curl reports the transfer done. Test it before `result`, which still reads
    // CURLE_OK on a transfer that was cut short.
    bool finished = false;
};

// Gives 0 as long as no response has arrived, which is how a failed connection ends up with
// `http_status` 0.
long response_status(CURL* easy) {
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    return status;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    // Returning less than n ends the transfer; `enough` marks it complete.
    return take_range_body(t.answer, response_status(t.easy.get()), data, n) ? n : 0;
}

// Runs for each header line. It reports all bytes as consumed even when the line is of no use,
// since a smaller count would make curl abort the transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    take_range_header(t.answer, data, n);
    return n;
}

std::unique_ptr<Transfer> start_transfer(const RangeGroup& group, const S3Settings& settings,
                                         long timeout_ms, CURLM* multi) {
    auto t = std::make_unique<Transfer>(group);
    // The signer sees only the settings, so the Range header added below is not part of what it
    // signs. curl copies the URL string, so `request` may end with this function; the header list
    // is not copied and therefore belongs to the Transfer.
    const SignedRequest request = sign_s3_request(settings);
    // HTTP ranges include their last byte while a group's end is exclusive: [1000, 1500) becomes
    // "bytes=1000-1499". Groups are never empty, so the last byte is never before the first.
    t->headers.reset(curl_slist_append(nullptr, ("Range: bytes=" + std::to_string(group.start) +
                                                 "-" + std::to_string(group.end - 1))
                                                    .c_str()));
    // Appending returns the head of the same list. Ownership is released first because a reset
    // with the pointer still held would free the list it is about to keep.
    for (const std::string& line : request.headers)
        t->headers.reset(curl_slist_append(t->headers.release(), line.c_str()));
    t->easy.reset(curl_easy_init());
    CURL* easy = t->easy.get();
    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    set_s3_transfer_limits(easy, settings, timeout_ms);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, t->headers.get());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, t.get());
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, t.get());
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, t->error);
    // This only queues the transfer; bytes move once the caller drives the multi handle with
    // curl_multi_perform.
    curl_multi_add_handle(multi, easy);
    g_request_count.fetch_add(1, std::memory_order_relaxed);
    return t;
}

// `retry` puts the group back in the pending list. `done` and `failed` both take it out, the
// latter leaving its error text in the requests.
enum class Outcome { done, retry, failed };

// Hands out a finished transfer's bytes, or says why it cannot.
Outcome finish_transfer(Transfer& t, std::vector<BlockRequest>& requests,
                        const S3Settings& settings) {
    // on_body stops a transfer early by returning a short count, which curl reports as
    // CURLE_WRITE_ERROR. With `enough` set that is the normal end of an answer, so it must not
    // count as a failure.
    const bool complete =
        t.result == CURLE_OK || (t.result == CURLE_WRITE_ERROR && t.answer.enough);
    bool retry = false;
    if (complete) {
        // Read again here because a response without a body never reaches take_range_body, which
        // would leave the status at 0.
        t.answer.status = response_status(t.easy.get());
        if (hand_out_range(t.answer, requests, retry)) return Outcome::done;
        return retry ? Outcome::retry : Outcome::failed;
    }
    const std::string why = curl_failure_text(t.result, t.error, settings);
    const long status = response_status(t.easy.get());
    for (const std::int32_t m : t.answer.group->members) {
        BlockRequest& r = requests[std::size_t(m)];
        r.http_status = status;
        r.error = why;
    }
    return transient_curl_failure(t.result) ? Outcome::retry : Outcome::failed;
}

// Waits `delay`, or less when `stop` says so; false when stopped.
bool pause(std::chrono::milliseconds delay, const std::function<bool()>& stop) {
    const Clock::time_point end = Clock::now() + delay;
    while (Clock::now() < end) {
        if (stop && stop()) return false;
        // Sleeps in slices of at most 50 ms so that a stop is noticed soon, and never asks for
        // more than the time left.
        std::this_thread::sleep_for(std::min<Clock::duration>(std::chrono::milliseconds(50),
                                                              end - Clock::now()));
    }
    return true;
}

}  // namespace

void take_range_header(RangeAnswer& answer, const char* line, std::size_t size) {
    // Once the body has begun, a header line (a chunked body's trailer) moves nothing.
    if (answer.started) return;
    static const char name[] = "content-range:";
    const std::size_t length = sizeof name - 1;
    if (size <= length || strncasecmp(line, name, length) != 0) return;
    // curl's header data has no terminating zero, so the value is copied into a string before
    // strtoull scans it.
    const std::string value(line + length, size - length);
    const std::size_t bytes = value.find("bytes");
    if (bytes == std::string::npos) return;
    const char* digits = value.c_str() + bytes + 5;
    while (*digits == ' ') ++digits;
    if (*digits < '0' || *digits > '9') return;
    answer.first = std::strtoull(digits, nullptr, 10);
}

bool take_range_body(RangeAnswer& answer, long status, const char* data, std::size_t size) {
    answer.status = status;
    if (status != 200 && status != 206) {
        // The inner min keeps the unsigned subtraction from wrapping, so `error_body` never grows
        // past the limit.
        const std::size_t room =
            kErrorBodyLimit - std::min(answer.error_body.size(), kErrorBodyLimit);
        answer.error_body.append(data, std::min(size, room));
        // An error document says what it has to in its first bytes: stop reading
        // rather than take an endless body.
        answer.enough = answer.error_body.size() >= kErrorBodyLimit;
        return !answer.enough;
    }
    const RangeGroup& group = *answer.group;
    // For the group [1000, 1500), a 200 sets next = 0 and first = 1000, so the leading 1000 bytes
    // will be skipped. A 206 starting at 1200 sets both to 1200, and blocks before that offset
    // count as missing.
    if (!answer.started) {
        // 206 starts where its Content-Range says; 200 is the whole object.
        answer.next = status == 200 ? 0 : answer.first;
        answer.first = std::max(answer.next, group.start);
        answer.started = true;
    }
    // Keep only the part of this piece inside the group's range, and only
    // while it continues what is already kept.
    const std::uint64_t begin = answer.next, end = answer.next + size;
    answer.next = end;
    // Keeps `bytes` free of gaps, so bytes[i] is file offset first + i, which hand_out_range
    // relies on. Take the group [1000, 1500) and a 200 body in pieces of 600: the first piece [0,
    // 600) adds nothing, [600, 1200) adds its last 200 bytes, and [1200, 1800) adds its first 300,
    // which completes the group.
    const std::uint64_t want = answer.first + answer.bytes.size();
    const std::uint64_t from = std::max(begin, want), to = std::min(end, group.end);
    if (from < to && from == want)
        answer.bytes.insert(answer.bytes.end(), data + (from - begin), data + (to - begin));
    // A server that ignores the range sends the whole object: stop once the
    // group's bytes are in rather than download the rest.
    answer.enough = answer.first + answer.bytes.size() >= group.end || begin >= group.end;
    return !answer.enough;
}

bool hand_out_range(const RangeAnswer& answer, std::vector<BlockRequest>& requests, bool& retry) {
    const long status = answer.status;
    std::string why;
    retry = false;
    if (status != 200 && status != 206) {
        why = http_failure_text(status, answer.error_body);
        // Server errors and throttling may pass, so they are tried again; other statuses, such as
        // 403 or 404, are final.
        retry = status >= 500 || status == 429;
    }
    const std::uint64_t have = answer.first + answer.bytes.size();
    // Members are judged one by one, so a short answer still delivers the blocks it covers in
    // full. With first = 1000 and have = 1400, a block of 300 bytes at 1000 is copied, while one
    // of 200 bytes at 1300 would need 1500 and stays missing.
    bool all = true;
    for (const std::int32_t m : answer.group->members) {
        BlockRequest& r = requests[std::size_t(m)];
        r.http_status = status;
        if (r.status == 0) continue;  // an earlier attempt delivered it
        if (!why.empty() || r.offset < answer.first || r.offset + r.byte_count > have) {
            all = false;
            continue;
        }
        const auto* first = answer.bytes.data() + (r.offset - answer.first);
        r.data.assign(first, first + r.byte_count);
        r.status = 0;
        r.error.clear();
    }
    if (all) return true;
    // An empty `why` means the status was good but bytes were lacking, for instance after a body
    // that began too late, so another attempt may help.
    if (why.empty()) {
        why = "HTTP " + std::to_string(status) + " response is shorter than the range";
        retry = true;
    }
    for (const std::int32_t m : answer.group->members) {
        BlockRequest& r = requests[std::size_t(m)];
        if (r.status != 0) r.error = why;
    }
    return false;
}

// Sorts indices rather than requests, so the caller's order is untouched and members can be
// written back by index. The stable sort keeps equal offsets in request order.
std::vector<RangeGroup> merge_block_ranges(const std::vector<BlockRequest>& requests) {
    std::vector<std::int32_t> order(requests.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](std::int32_t a, std::int32_t b) {
        return requests[std::size_t(a)].offset < requests[std::size_t(b)].offset;
    });
    std::vector<RangeGroup> groups;
    for (const std::int32_t i : order) {
        const BlockRequest& r = requests[std::size_t(i)];
        if (r.byte_count == 0) continue;  // a sparse block: nothing stored, nothing to fetch
        const std::uint64_t end = r.offset + r.byte_count;
        if (!groups.empty()) {
            RangeGroup& g = groups.back();
            // With a group ending at 1000, a block at 132072 (1000 + 131072) still joins and one
            // at 132073 does not. Overlapping and duplicate blocks pass as well, and the max below
            // keeps a nested block from shrinking the group. The cap is tested only when joining,
            // so a single block larger than it still gets a group of its own.
            const bool near = r.offset <= g.end + kRangeMergeGap;
            if (near && std::max(g.end, end) - g.start <= kRangeMergeCap) {
                g.end = std::max(g.end, end);
                g.members.push_back(i);
                continue;
            }
        }
        groups.push_back({r.offset, end, {i}});
    }
    return groups;
}

void fetch_block_ranges(std::vector<BlockRequest>& requests, const S3Settings& settings,
                        const std::function<bool()>& stop) {
    // Wipes the results of an earlier call, so a vector of requests can be used again.
    for (BlockRequest& r : requests) {
        r.data.clear();
        r.status = r.byte_count == 0 ? 0 : 1;  // an empty block needs no request
        r.http_status = 0;
        r.error.clear();
    }
    const std::vector<RangeGroup> groups = merge_block_ranges(requests);
    if (groups.empty()) return;
    init_curl_once();
    const Clock::time_point deadline =
        Clock::now() + std::chrono::milliseconds(long(settings.timeout_seconds * 1000));
    const auto stopped = [&] { return stop && stop(); };
    const auto fail_all = [&](const std::vector<const RangeGroup*>& pending, const char* why) {
        for (const RangeGroup* g : pending)
            for (const std::int32_t m : g->members) requests[std::size_t(m)].error = why;
    };

    std::vector<const RangeGroup*> pending;
    for (const RangeGroup& g : groups) pending.push_back(&g);
    for (int attempt = 0; attempt < kAttempts && !pending.empty(); ++attempt) {
        // Back off 0.2 s, 0.4 s, 0.8 s before the retries, if the deadline allows.
        if (attempt > 0 &&
            (Clock::now() + std::chrono::milliseconds(100 << attempt) >= deadline ||
             !pause(std::chrono::milliseconds(100 << attempt), stop)))
            break;
        // The deadline covers the batch, so each round gives its transfers only what remains: with
        // 300 s in all and 100 s used, curl gets about 200 s.
        const long left_ms = long(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
        if (left_ms <= 0) break;
        const std::unique_ptr<CURLM, MultiCloser> multi(curl_multi_init());
        // Further transfers wait inside the multi handle until a connection is free.
        curl_multi_setopt(multi.get(), CURLMOPT_MAX_TOTAL_CONNECTIONS, long(kConnections));
        // Declared after `multi`, so the easy handles are cleaned up before it on every way out of
        // the loop body.
        std::vector<std::unique_ptr<Transfer>> transfers;
        for (const RangeGroup* g : pending)
            transfers.push_back(start_transfer(*g, settings, left_ms, multi.get()));

        int running = 0;
        bool cancelled = false;
        do {
            curl_multi_perform(multi.get(), &running);
            // The wait ends on network activity or after 50 ms, which bounds how long `stop` goes
            // unasked. It is skipped when nothing runs, so the loop ends at once.
            if (running > 0) curl_multi_wait(multi.get(), nullptr, 0, 50, nullptr);
            cancelled = stopped();
        } while (running > 0 && !cancelled);
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
            if (msg->msg != CURLMSG_DONE) continue;
            for (auto& t : transfers)
                if (t->easy.get() == msg->easy_handle) {
                    t->result = msg->data.result;
                    t->finished = true;
                }
        }

        // Can be emptied before the results are read, because each Transfer's answer holds its own
        // pointer to the group.
        pending.clear();
        for (auto& t : transfers) {
            // The easy handle keeps its response data after removal, so finish_transfer can still
            // ask it for the status.
            curl_multi_remove_handle(multi.get(), t->easy.get());
            if (!t->finished) {  // cut short by the stop
                pending.push_back(t->answer.group);
                continue;
            }
            if (finish_transfer(*t, requests, settings) == Outcome::retry)
                pending.push_back(t->answer.group);
        }
        // Checked after the loop above, so blocks whose transfers finished before the stop are
        // still delivered. Groups that failed for good are not pending and keep their own error
        // text.
        if (cancelled) {
            fail_all(pending, "the run was cancelled");
            return;
        }
    }
}

std::uint64_t http_request_count() { return g_request_count.load(std::memory_order_relaxed); }

}  // namespace pf
