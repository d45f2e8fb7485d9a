#pragma once
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "io/s3_location.hpp"

namespace pf {

// The URL of one request on the object and the header lines ("Name: value")
// that authenticate it, besides unsigned headers the caller adds (Range,
// Content-Length).
struct SignedRequest {
    std::string url;
    std::vector<std::string> headers;
};

// What a request does: a GET of the object unless told otherwise.
struct S3Call {
    std::string method = "GET";
    std::vector<std::pair<std::string, std::string>> query;  // unencoded names and values
    bool unsigned_payload = false;  // a body sent with the hash "UNSIGNED-PAYLOAD"
};

// Anonymous settings: an unsigned path-style URL on the endpoint. Otherwise an
// AWS Signature Version 4 header signature for "s3" at `now` (UTC seconds):
// to the custom endpoint, path style, when one is set, else to the bucket's
// virtual-hosted AWS host. Keeps no state; safe from any thread.
SignedRequest sign_s3_request(const S3Settings& settings, std::time_t now = std::time(nullptr),
                              const S3Call& call = {});

}  // namespace pf
