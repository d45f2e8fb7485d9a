#pragma once
// What the S3 reader and uploader share about talking HTTP through libcurl.
#include <curl/curl.h>

#include <memory>
#include <string>

#include "io/s3_location.hpp"

namespace pf {

// curl_global_init, once per process.
void init_curl_once();

struct CurlEasyCloser {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct CurlListCloser {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyCloser>;
using CurlList = std::unique_ptr<curl_slist, CurlListCloser>;

// Settings every S3 request shares: HTTP(S) only, the user agent, and the
// connection, low-speed and overall limits of `settings` (`timeout_ms` left).
void set_s3_transfer_limits(CURL* easy, const S3Settings& settings, long timeout_ms);

// Failures worth another attempt: the connection, not the request.
bool transient_curl_failure(CURLcode code);

// What a failed transfer says: curl's text and its error buffer, and for a
// timeout the limits that ended it and the variables that set them.
std::string curl_failure_text(CURLcode code, const char* error_buffer, const S3Settings& settings);

// The <Code> of an S3 error document, which names the failure without
// echoing anything secret; empty when there is none.
std::string s3_error_code(const std::string& body);

// "HTTP 403 (AccessDenied)" from a status and an error document.
std::string http_failure_text(long status, const std::string& body);

}  // namespace pf
