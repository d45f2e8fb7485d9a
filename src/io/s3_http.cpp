/*
 * Holds the curl setup and error reporting shared by code that talks to S3. init_curl_once has to
 * run before the first handle is made, and set_s3_transfer_limits then bounds each easy handle.
 * After a failure, the remaining functions decide whether to try again and build a message from
 * curl's result or from the status and error document.
 */
#include "io/s3_http.hpp"

#include <algorithm>
#include <cstdio>
#include <mutex>

namespace pf {

void init_curl_once() {
    // Threads that arrive together wait here until the one initialization has finished.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

void set_s3_transfer_limits(CURL* easy, const S3Settings& settings, long timeout_ms) {
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_USERAGENT, "pixforge");  // names the client in server logs
    // Keeps curl from using signals for timeouts, which is not sound in a program with several
    // threads.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, 10L);
    // curl takes 0 as "no timeout", so a spent budget is raised to 1 ms instead of lifting the
    // limit.
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, std::max(timeout_ms, 1L));
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, settings.low_speed_limit);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, settings.low_speed_time);
}

bool transient_curl_failure(CURLcode code) {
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

std::string curl_failure_text(CURLcode code, const char* error_buffer, const S3Settings& settings) {
    std::string why = curl_easy_strerror(code);
    if (error_buffer && error_buffer[0]) why += std::string(": ") + error_buffer;
    if (code == CURLE_OPERATION_TIMEDOUT) {
        char limits[200];
        std::snprintf(limits, sizeof limits,
                      " (limits: PIXFORGE_S3_TIMEOUT=%g s in all, PIXFORGE_S3_LOW_SPEED_LIMIT=%ld "
                      "bytes/s for PIXFORGE_S3_LOW_SPEED_TIME=%ld s)",
                      settings.timeout_seconds, settings.low_speed_limit, settings.low_speed_time);
        why += limits;
    }
    return why;
}

std::string s3_error_code(const std::string& body) {
    const std::size_t open = body.find("<Code>");
    if (open == std::string::npos) return "";
    const std::size_t close = body.find("</Code>", open);
    // The opening tag is 6 characters long: in "<Code>NoSuchKey</Code>" open is 0 and close is 15,
    // which leaves 9 characters. An empty element has close equal to open + 6 and gives an empty
    // code.
    if (close == std::string::npos || close <= open + 6) return "";
    std::string code = body.substr(open + 6, std::min<std::size_t>(close - open - 6, 64));
    // The text comes from the server, so it is cut to 64 characters and bytes outside printable
    // ASCII become '?', keeping control characters out of messages.
    for (char& c : code)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e) c = '?';
    return code;
}

std::string http_failure_text(long status, const std::string& body) {
    const std::string code = s3_error_code(body);
    return "HTTP " + std::to_string(status) + (code.empty() ? "" : " (" + code + ")");
}

}  // namespace pf
