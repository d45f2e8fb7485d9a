#pragma once
#include <string>

namespace pf {

// Where an S3 object is and how to reach it: bucket and key from the path,
// region, endpoint and credentials from the environment at the moment of the
// call. Nothing here is printed: the secret and the token never reach a
// message, a log or a repr.
struct S3Settings {
    std::string bucket;
    std::string key;
    std::string region;            // AWS_DEFAULT_REGION, else "us-east-1"
    std::string endpoint;          // host[:port], no scheme
    std::string scheme = "https";  // from AWS_ENDPOINT_URL when it names one
    bool custom_endpoint = false;  // AWS_ENDPOINT_URL was set: every request goes there
    std::string access_key_id;
    std::string secret_access_key;
    std::string security_token;
    bool anonymous = true;  // no access key id: requests go unsigned
    // Limits on each transfer, so a stalled or trickling server cannot hold a run:
    double timeout_seconds = 300;  // PIXFORGE_S3_TIMEOUT: the deadline of one batch of
                                   // requests, retries included
    long low_speed_limit = 1024;   // PIXFORGE_S3_LOW_SPEED_LIMIT (bytes/s) ...
    long low_speed_time = 30;      // ... PIXFORGE_S3_LOW_SPEED_TIME (s): a transfer slower
                                   // than the limit for this long is dropped
};

// True for "s3://..." and "/vsis3/..." (case-sensitive prefixes).
bool is_s3_path(const std::string& path);

// Bucket and key from `path` (either spelling) and the rest from the environment.
// Throws std::invalid_argument for a bucket name S3 would refuse (checked before
// any URL is built from it) and for a malformed PIXFORGE_S3_* variable.
S3Settings s3_settings_from_path(const std::string& path);

// Refuses, with the name and the rule it breaks, a bucket name S3 does not
// allow: 3 to 63 characters, lowercase letters, digits, dots and hyphens,
// starting and ending with a letter or digit, no "..", not an IPv4 address.
void check_bucket_name(const std::string& bucket);

// The name GDAL opens for `path`: "/vsis3/bucket/key" for "s3://bucket/key",
// any other path unchanged. An S3 path's bucket name is checked first.
std::string gdal_path(const std::string& path);

// Points GDAL's own S3 access (the probe, fallback reads, uploads) at
// AWS_ENDPOINT_URL when it is set: endpoint, HTTPS and path-style addressing
// derived from the URL, so one environment serves both. A no-op otherwise.
void point_gdal_at_s3_endpoint();

// Percent-encodes an object key for a URL and a canonical URI: the RFC 3986
// unreserved characters and "/" stay, every other byte becomes %XX.
std::string encode_s3_key(const std::string& key);

// Percent-encodes `text` keeping only RFC 3986's unreserved characters (and '/'
// when `keep_slash`): the one encoder of keys and of signed query strings.
std::string percent_encode(const std::string& text, bool keep_slash);

}  // namespace pf
