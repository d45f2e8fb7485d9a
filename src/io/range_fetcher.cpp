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

#include "io/s3_signing.hpp"

namespace pf {
namespace {

constexpr int kConnections = 8;
constexpr int kAttempts = 4;  // the first try and three retries
constexpr long kConnectTimeoutSeconds = 10;
constexpr long kStallSeconds = 30;  // below 1 byte/s for this long: the transfer is dropped

std::atomic<std::uint64_t> g_request_count{0};

void init_curl_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyCloser {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct ListCloser {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct MultiCloser {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};

// One attempt at one group's range.
struct Transfer {
    RangeGroup* group = nullptr;
    std::unique_ptr<CURL, EasyCloser> easy;
    std::unique_ptr<curl_slist, ListCloser> headers;
    char error[CURL_ERROR_SIZE] = {};
    std::uint64_t base = 0;  // file offset of the response's first byte
    bool enough = false;     // the response already covers the group: stop reading
    std::string body;        // an error response, kept short, for its S3 error code
    CURLcode result = CURLE_OK;
    long status = 0;
};

long response_status(CURL* easy) {
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    return status;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    const long status = response_status(t.easy.get());
    if (status != 200 && status != 206) {
        t.body.append(data,
                      std::min<std::size_t>(n, 4096 - std::min<std::size_t>(t.body.size(), 4096)));
        return n;
    }
    if (status == 200) t.base = 0;  // the whole object, from its first byte
    std::vector<std::uint8_t>& response = t.group->response;
    response.insert(response.end(), data, data + n);
    // A server that ignores the range sends the whole object: stop once the
    // group's bytes are in rather than download the rest.
    if (t.base + response.size() >= t.group->end) {
        t.enough = true;
        return 0;  // ends the transfer; `enough` marks it complete
    }
    return n;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    static const char name[] = "content-range:";
    if (n > sizeof name && strncasecmp(data, name, sizeof name - 1) == 0) {
        const std::string value(data + sizeof name - 1, n - (sizeof name - 1));
        const std::size_t bytes = value.find("bytes");
        if (bytes != std::string::npos)
            t.base = std::strtoull(value.c_str() + bytes + 5, nullptr, 10);
    }
    return n;
}

bool transient(CURLcode code) {
    switch (code) {
        case CURLE_COULDNT_CONNECT:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_OPERATION_TIMEDOUT:
        case CURLE_GOT_NOTHING:
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR:
        case CURLE_PARTIAL_FILE:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
            return true;
        default:
            return false;
    }
}

// The <Code> of an S3 error document, which names the failure without
// echoing anything secret.
std::string s3_error_code(const std::string& body) {
    const std::size_t open = body.find("<Code>");
    const std::size_t close = body.find("</Code>");
    if (open == std::string::npos || close == std::string::npos || close <= open + 6) return "";
    std::string code = body.substr(open + 6, close - open - 6);
    if (code.size() > 64) code.resize(64);
    return code;
}

std::unique_ptr<Transfer> start_transfer(RangeGroup& group, const S3Settings& settings,
                                         CURLM* multi) {
    auto t = std::make_unique<Transfer>();
    t->group = &group;
    t->base = group.start;
    group.response.clear();
    group.response.reserve(group.end - group.start);
    const SignedRequest request = sign_s3_request(settings);
    t->headers.reset(curl_slist_append(nullptr, ("Range: bytes=" + std::to_string(group.start) +
                                                 "-" + std::to_string(group.end - 1))
                                                    .c_str()));
    for (const std::string& line : request.headers)
        t->headers.reset(curl_slist_append(t->headers.release(), line.c_str()));
    t->easy.reset(curl_easy_init());
    CURL* easy = t->easy.get();
    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, t->headers.get());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, t.get());
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, t.get());
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, t->error);
    curl_easy_setopt(easy, CURLOPT_USERAGENT, "pixforge");  // names the reader in server logs
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, kStallSeconds);
    curl_multi_add_handle(multi, easy);
    g_request_count.fetch_add(1, std::memory_order_relaxed);
    return t;
}

enum class Outcome { done, retry, failed };

// Hands out a finished transfer's bytes, or says why it cannot.
Outcome finish_transfer(Transfer& t, std::vector<BlockRequest>& requests) {
    RangeGroup& group = *t.group;
    std::string why;
    bool retry = false;
    const bool complete = t.result == CURLE_OK || (t.result == CURLE_WRITE_ERROR && t.enough);
    if (!complete) {
        why = curl_easy_strerror(t.result);
        if (t.error[0]) why += std::string(": ") + t.error;
        retry = transient(t.result);
    } else if (t.status != 200 && t.status != 206) {
        const std::string code = s3_error_code(t.body);
        why = "HTTP " + std::to_string(t.status) + (code.empty() ? "" : " (" + code + ")");
        retry = t.status >= 500 || t.status == 429;
    } else {
        // 206 carries the range from its Content-Range start; 200 the whole object.
        const std::uint64_t base = t.status == 200 ? 0 : t.base;
        const std::uint64_t have = base + group.response.size();
        bool all = true;
        for (const std::int32_t m : group.members) {
            BlockRequest& r = requests[std::size_t(m)];
            r.http_status = t.status;
            if (r.offset < base || r.offset + r.byte_count > have) {
                all = false;
                continue;
            }
            const auto* first = group.response.data() + (r.offset - base);
            r.data.assign(first, first + r.byte_count);
            r.status = 0;
            r.error.clear();
        }
        if (all) return Outcome::done;
        why = "HTTP " + std::to_string(t.status) + " response is shorter than the range";
        retry = true;
    }
    for (const std::int32_t m : group.members) {
        BlockRequest& r = requests[std::size_t(m)];
        if (r.status == 0) continue;
        r.http_status = t.status;
        r.error = why;
    }
    return retry ? Outcome::retry : Outcome::failed;
}

}  // namespace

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
            const bool near = r.offset <= g.end + kRangeMergeGap;
            if (near && std::max(g.end, end) - g.start <= kRangeMergeCap) {
                g.end = std::max(g.end, end);
                g.members.push_back(i);
                continue;
            }
        }
        groups.push_back({r.offset, end, {i}, {}});
    }
    return groups;
}

void fetch_block_ranges(std::vector<BlockRequest>& requests, const S3Settings& settings) {
    for (BlockRequest& r : requests) {
        r.data.clear();
        r.status = r.byte_count == 0 ? 0 : 1;  // an empty block needs no request
        r.http_status = 0;
        r.error.clear();
    }
    std::vector<RangeGroup> groups = merge_block_ranges(requests);
    if (groups.empty()) return;
    init_curl_once();

    std::vector<RangeGroup*> pending;
    for (RangeGroup& g : groups) pending.push_back(&g);
    for (int attempt = 0; attempt < kAttempts && !pending.empty(); ++attempt) {
        if (attempt > 0)  // back off 0.2 s, 0.4 s, 0.8 s before the retries
            std::this_thread::sleep_for(std::chrono::milliseconds(100 << attempt));
        const std::unique_ptr<CURLM, MultiCloser> multi(curl_multi_init());
        curl_multi_setopt(multi.get(), CURLMOPT_MAX_TOTAL_CONNECTIONS, long(kConnections));
        std::vector<std::unique_ptr<Transfer>> transfers;
        for (RangeGroup* g : pending)
            transfers.push_back(start_transfer(*g, settings, multi.get()));

        int running = 0;
        do {
            curl_multi_perform(multi.get(), &running);
            if (running > 0) curl_multi_wait(multi.get(), nullptr, 0, 50, nullptr);
        } while (running > 0);
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
            if (msg->msg != CURLMSG_DONE) continue;
            for (auto& t : transfers)
                if (t->easy.get() == msg->easy_handle) t->result = msg->data.result;
        }

        pending.clear();
        for (auto& t : transfers) {
            t->status = response_status(t->easy.get());
            curl_multi_remove_handle(multi.get(), t->easy.get());
            if (finish_transfer(*t, requests) == Outcome::retry) pending.push_back(t->group);
            t->group->response = {};  // the members hold their own copies now
        }
    }
}

std::uint64_t http_request_count() { return g_request_count.load(std::memory_order_relaxed); }

}  // namespace pf
