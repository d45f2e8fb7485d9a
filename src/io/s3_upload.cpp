/*
 * Uploads one local file to S3 through libcurl, in a single PUT or as a multipart upload.
 * upload_to_s3 checks the target, opens the file and chooses between the two; send then carries
 * out the requests one after another, with read_body feeding curl and keep_body and keep_etag
 * gathering the reply in an Answer. A multipart upload asks for an upload id, sends the parts in
 * order, posts the list of their ETags, and on failure asks S3 to drop what was sent. The requests
 * share one deadline, except that last one, which gets its own.
 */
#include "io/s3_upload.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "io/s3_http.hpp"
#include "io/s3_signing.hpp"

namespace pf {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int kAttempts = 4;  // the first try and three retries

[[noreturn]] void fail(const std::string& why) {
    throw std::runtime_error("S3 upload failed: " + why);
}

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// One request's body: `size` bytes of the file from `offset`, or `text`.
struct Body {
    std::FILE* file = nullptr;
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    std::string text;
    std::uint64_t sent = 0;
    int error = 0;  // errno of a failed read
};

// The read callback of curl: it hands over what fits in the buffer or what is left of the body,
// whichever is less, and returns 0 at the end. `sent` is the only position kept; the file is
// sought afresh on each call, so several parts can use one FILE in turn.
std::size_t read_body(char* buffer, std::size_t size, std::size_t count, void* user) {
    auto& body = *static_cast<Body*>(user);
    const std::size_t n = std::min<std::uint64_t>(size * count, body.size - body.sent);
    if (n == 0) return 0;
    if (body.file == nullptr) {
        std::memcpy(buffer, body.text.data() + body.sent, n);
    } else {
        if (std::fseek(body.file, long(body.offset + body.sent), SEEK_SET) != 0 ||
            std::fread(buffer, 1, n, body.file) != n) {
            body.error = errno ? errno : EIO;
            return CURL_READFUNC_ABORT;
        }
    }
    body.sent += n;
    return n;
}

struct Answer {
    long status = 0;
    std::string body;  // the first 64 KiB: an error document, or an upload id
    std::string etag;
};

// Returns the full n even when it stores less, because curl takes a smaller number as a write
// error and stops. With 65000 bytes held and 1000 arriving, 536 are kept, which fills the 65536.
std::size_t keep_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& answer = *static_cast<Answer*>(user);
    const std::size_t n = size * count;
    answer.body.append(data,
                       std::min<std::size_t>(
                           n, (64u << 10) - std::min<std::size_t>(answer.body.size(), 64u << 10)));
    return n;
}

// Called once per header line. Header names ignore case, so "ETag:" and "etag:" both match; blanks
// and the line ending are trimmed, but quotes around the value stay, since the completion list
// repeats the ETag as it was given.
std::size_t keep_etag(char* data, std::size_t size, std::size_t count, void* user) {
    auto& answer = *static_cast<Answer*>(user);
    const std::size_t n = size * count;
    if (n > 5 && strncasecmp(data, "etag:", 5) == 0) {
        std::string value(data + 5, n - 5);
        const std::size_t first = value.find_first_not_of(" \t");
        const std::size_t last = value.find_last_not_of(" \t\r\n");
        answer.etag = first == std::string::npos ? "" : value.substr(first, last - first + 1);
    }
    return n;
}

// One signed request with retries: returns the 2xx answer or fails with the
// reason the last attempt gave.
Answer send(const S3Settings& settings, const S3Call& call, Body body, Clock::time_point deadline) {
    std::string why;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        // Waits 200, 400 and 800 ms before the second, third and fourth attempt.
        if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100 << attempt));
        // The time left is measured anew for each attempt and passed to the transfer, so retries
        // eat into the caller's deadline and do not extend it.
        const long left_ms = long(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
        if (left_ms <= 0) break;
        // Signed inside the loop because the signature carries the time of signing.
        const SignedRequest request = sign_s3_request(settings, std::time(nullptr), call);
        CurlList headers(curl_slist_append(nullptr, "Expect:"));  // no 100-continue round trip
        // A POST's body is XML, not the form curl would announce.
        if (call.method == "POST")
            headers.reset(curl_slist_append(headers.release(), "Content-Type: application/xml"));
        // curl_slist_append returns the head of the list it was given, so ownership is released
        // before the call and taken back after it. Passing get() instead would make reset free the
        // list it is about to hold.
        for (const std::string& line : request.headers)
            headers.reset(curl_slist_append(headers.release(), line.c_str()));
        CurlEasy easy(curl_easy_init());
        char error[CURL_ERROR_SIZE] = {};
        Answer answer;
        // A failed attempt may have sent part of the body; the next one must start again from its
        // first byte.
        body.sent = 0;
        curl_easy_setopt(easy.get(), CURLOPT_URL, request.url.c_str());
        set_s3_transfer_limits(easy.get(), settings, left_ms);
        curl_easy_setopt(easy.get(), CURLOPT_HTTPHEADER, headers.get());
        curl_easy_setopt(easy.get(), CURLOPT_ERRORBUFFER, error);
        curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, keep_body);
        curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, &answer);
        curl_easy_setopt(easy.get(), CURLOPT_HEADERFUNCTION, keep_etag);
        curl_easy_setopt(easy.get(), CURLOPT_HEADERDATA, &answer);
        // PUT and POST both draw their body from read_body and announce body.size as its length. A
        // DELETE sets neither, so it goes out without a body.
        if (call.method == "PUT") {
            curl_easy_setopt(easy.get(), CURLOPT_UPLOAD, 1L);
            curl_easy_setopt(easy.get(), CURLOPT_INFILESIZE_LARGE, curl_off_t(body.size));
        } else {
            curl_easy_setopt(easy.get(), CURLOPT_CUSTOMREQUEST, call.method.c_str());
            if (call.method == "POST") {
                curl_easy_setopt(easy.get(), CURLOPT_POST, 1L);
                curl_easy_setopt(easy.get(), CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body.size));
            }
        }
        curl_easy_setopt(easy.get(), CURLOPT_READFUNCTION, read_body);
        curl_easy_setopt(easy.get(), CURLOPT_READDATA, &body);
        const CURLcode result = curl_easy_perform(easy.get());
        // Checked ahead of curl's own result: an aborted read makes curl report only that a
        // callback stopped it, while the errno says why. It is not retried either.
        if (body.error != 0)
            fail(std::string("cannot read the file: ") + std::strerror(body.error));
        if (result != CURLE_OK) {
            why = curl_failure_text(result, error, settings);
            if (transient_curl_failure(result)) continue;
            break;
        }
        curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &answer.status);
        // S3 may answer a multipart completion 200 with an error document.
        const bool error_document = answer.body.find("<Error>") != std::string::npos;
        if (answer.status / 100 == 2 && !error_document) return answer;
        why = http_failure_text(answer.status, answer.body);
        if (answer.status < 500 && answer.status != 429 && !error_document) break;
    }
    fail(why + " from " + call.method + " of " + settings.bucket + "/" + settings.key);
}

// The text of <Tag> in an XML answer.
std::string xml_value(const std::string& xml, const std::string& tag) {
    const std::size_t open = xml.find("<" + tag + ">");
    if (open == std::string::npos) return "";
    // The 2 counts the angle brackets. For "<UploadId>abc</UploadId>" open is 0, start is 10 and
    // close is 13, which gives "abc". A tag that is absent, unclosed or written with attributes
    // gives an empty text.
    const std::size_t start = open + tag.size() + 2;
    const std::size_t close = xml.find("</" + tag + ">", start);
    return close == std::string::npos ? "" : xml.substr(start, close - start);
}

}  // namespace

void check_s3_upload_target(const std::string& s3_path) {
    const auto refuse = [&](const std::string& why) {
        throw std::invalid_argument("S3 upload failed: " + why);
    };
    if (!is_s3_path(s3_path))
        refuse("'" + s3_path +
               "' is not an S3 location; give s3://bucket/key or /vsis3/bucket/key");
    std::string key;
    try {
        // The path parser's refusal is caught only to be thrown again with this function's prefix,
        // so callers see one form of message.
        key = s3_settings_from_path(s3_path).key;
    } catch (const std::invalid_argument& e) {
        refuse(e.what());
    }
    if (key.empty() || key.back() == '/') refuse("'" + s3_path + "' names no object key");
}

void upload_to_s3(const std::string& local_path, const std::string& s3_path,
                  std::uint64_t part_size) {
    check_s3_upload_target(s3_path);
    const S3Settings settings = s3_settings_from_path(s3_path);
    const File file(std::fopen(local_path.c_str(), "rb"));
    struct stat status {};
    if (!file || ::fstat(fileno(file.get()), &status) != 0)
        fail("cannot read " + local_path + ": " + std::strerror(errno));
    // The size is read once and decides the parts; if the file shrinks meanwhile, a short read in
    // read_body ends the upload.
    const std::uint64_t size = std::uint64_t(status.st_size);
    init_curl_once();
    const Clock::time_point deadline =
        Clock::now() + std::chrono::milliseconds(long(settings.timeout_seconds * 1000));

    // A file of exactly part_size still goes in one PUT, and so does an empty one, which would
    // give the multipart loop no part to send.
    if (size <= part_size) {
        send(settings, {"PUT", {}, true}, Body{file.get(), 0, size, {}, 0, 0}, deadline);
        return;
    }
    const std::string upload_id = xml_value(
        send(settings, {"POST", {{"uploads", ""}}, false}, Body{}, deadline).body, "UploadId");
    // Outside the try block, since without an id there is nothing to abort.
    if (upload_id.empty()) fail("the multipart upload was not given an UploadId");
    try {
        std::string parts;
        // Part numbers start at 1. A file of 150 MiB with 64 MiB parts gives offsets 0, 64 and 128
        // MiB and sizes 64, 64 and 22 MiB.
        for (std::uint64_t offset = 0, number = 1; offset < size; offset += part_size, ++number) {
            const S3Call call{
                "PUT", {{"partNumber", std::to_string(number)}, {"uploadId", upload_id}}, true};
            const Answer part = send(
                settings, call,
                Body{file.get(), offset, std::min(part_size, size - offset), {}, 0, 0}, deadline);
            parts += "<Part><PartNumber>" + std::to_string(number) + "</PartNumber><ETag>" +
                     part.etag + "</ETag></Part>";
        }
        Body list;
        list.text = "<CompleteMultipartUpload>" + parts + "</CompleteMultipartUpload>";
        // read_body and the announced length go by size, not by the text, so it has to be set by
        // hand.
        list.size = list.text.size();
        send(settings, {"POST", {{"uploadId", upload_id}}, true}, list, deadline);
    } catch (...) {
        // Parts left behind cost storage until the upload is aborted.
        try {
            // A fresh thirty seconds, because the shared deadline may be the very thing that ran
            // out.
            send(settings, {"DELETE", {{"uploadId", upload_id}}, false}, Body{},
                 Clock::now() + std::chrono::seconds(30));
        } catch (const std::exception&) {
        }
        // The inner handler has ended by now, so this rethrows the failure of the upload and not
        // that of the abort.
        throw;
    }
}

}  // namespace pf
