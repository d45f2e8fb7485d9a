#pragma once
#include <ctime>
#include <string>
#include <vector>

#include "io/s3_location.hpp"

namespace pf {

// The URL of one GET of the object and the header lines ("Name: value") that
// authenticate it, besides the unsigned Range header the fetcher adds.
struct SignedRequest {
    std::string url;
    std::vector<std::string> headers;
};

// Anonymous settings: an unsigned path-style URL on the endpoint. Otherwise an
// AWS Signature Version 4 header signature for "s3" at `now` (UTC seconds):
// to the custom endpoint, path style, when one is set, else to the bucket's
// virtual-hosted AWS host. Keeps no state; safe from any thread.
SignedRequest sign_s3_request(const S3Settings& settings, std::time_t now = std::time(nullptr));

}  // namespace pf
