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
};

// True for "s3://..." and "/vsis3/..." (case-sensitive prefixes).
bool is_s3_path(const std::string& path);

// Bucket and key from `path` (either spelling) and the rest from the environment.
S3Settings s3_settings_from_path(const std::string& path);

// The name GDAL opens for `path`: "/vsis3/bucket/key" for "s3://bucket/key",
// any other path unchanged.
std::string gdal_path(const std::string& path);

// Points GDAL's own S3 access (the probe, fallback reads, uploads) at
// AWS_ENDPOINT_URL when it is set: endpoint, HTTPS and path-style addressing
// derived from the URL, so one environment serves both. A no-op otherwise.
void point_gdal_at_s3_endpoint();

// Percent-encodes an object key for a URL and a canonical URI: the RFC 3986
// unreserved characters and "/" stay, every other byte becomes %XX.
std::string encode_s3_key(const std::string& key);

}  // namespace pf
