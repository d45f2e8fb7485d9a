/*
 * Turns an S3 path and the process environment into the settings a request needs, and gives GDAL
 * the matching path and endpoint. s3_settings_from_path splits the path, checks the bucket name
 * before building any host from the settings, then reads region, endpoint, credentials and limits.
 * Nothing is cached, so a changed variable takes effect on the next call. Both access routes use
 * split_endpoint and check_bucket_name, which keeps them in agreement on hosts and on which
 * buckets are refused.
 */
#include "io/s3_location.hpp"

#include <cpl_conv.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <tuple>
#include <utility>

namespace pf {
namespace {

constexpr const char* kS3Prefix = "s3://";
constexpr const char* kVsiPrefix = "/vsis3/";

// An unset variable and an empty one look the same to callers.
std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

bool starts_with(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// AWS_ENDPOINT_URL as users write it: with or without a scheme, with or
// without a trailing "/". Returns {scheme, host[:port]}.
std::pair<std::string, std::string> split_endpoint(std::string url) {
    std::string scheme = "https";
    const std::size_t marker = url.find("://");
    if (marker != std::string::npos) {
        scheme = url.substr(0, marker);
        for (char& c : scheme) c = char(std::tolower(static_cast<unsigned char>(c)));
        url = url.substr(marker + 3);
    }
    const std::size_t slash = url.find('/');
    if (slash != std::string::npos) url.resize(slash);
    return {scheme, url};
}

// The bucket of an S3 path, up to the first "/" after the prefix.
std::string bucket_of(const std::string& path) {
    // 7 and 5 are the lengths of the two prefixes, so the path must already have passed
    // is_s3_path. Without a "/" the whole rest is the bucket.
    const std::string rest = path.substr(starts_with(path, kVsiPrefix) ? 7 : 5);
    return rest.substr(0, rest.find('/'));
}

bool is_ipv4_address(const std::string& name) {
    int parts = 0;
    for (std::size_t begin = 0; begin <= name.size(); ++parts) {
        std::size_t end = name.find('.', begin);
        if (end == std::string::npos) end = name.size();
        if (end == begin || end - begin > 3) return false;
        for (std::size_t i = begin; i < end; ++i)
            if (!std::isdigit(static_cast<unsigned char>(name[i]))) return false;
        begin = end + 1;
    }
    return parts == 4;
}

// A positive number of seconds or bytes from the environment, else `fallback`.
double positive_setting(const char* name, double fallback) {
    const std::string text = environment(name);
    if (text.empty()) return fallback;
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    // Rejects text without a number, trailing text as in "30s", and, through the negated
    // comparison, NaN as well as zero and negatives. The upper bound refuses infinity and keeps
    // the later rounding to long in range.
    if (end == text.c_str() || *end != '\0' || !(value > 0) || value > 1e9)
        throw std::invalid_argument(std::string(name) + " must be a positive number, got '" +
                                    text + "'");
    return value;
}

}  // namespace

void check_bucket_name(const std::string& bucket) {
    const auto refuse = [&](const std::string& rule) {
        throw std::invalid_argument("Invalid S3 bucket name '" + bucket + "': " + rule);
    };
    // Must come first: front() and back() below need a name that is not empty. `refuse` throws, so
    // no later rule runs after a broken one.
    if (bucket.size() < 3 || bucket.size() > 63) refuse("a bucket name has 3 to 63 characters");
    for (const char c : bucket)
        if (!(std::islower(static_cast<unsigned char>(c)) ||
              std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == '-'))
            refuse("a bucket name holds only lowercase letters, digits, dots and hyphens");
    const auto alnum = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; };
    if (!alnum(bucket.front()) || !alnum(bucket.back()))
        refuse("a bucket name starts and ends with a letter or digit");
    if (bucket.find("..") != std::string::npos)
        refuse("a bucket name has no two dots in a row");
    if (is_ipv4_address(bucket)) refuse("a bucket name is not an IP address");
}

bool is_s3_path(const std::string& path) {
    return starts_with(path, kS3Prefix) || starts_with(path, kVsiPrefix);
}

S3Settings s3_settings_from_path(const std::string& path) {
    S3Settings s;
    std::string rest = path;
    if (starts_with(path, kVsiPrefix))
        rest = path.substr(7);
    else if (starts_with(path, kS3Prefix))
        rest = path.substr(5);
    const std::size_t slash = rest.find('/');
    s.bucket = rest.substr(0, slash);
    check_bucket_name(s.bucket);
    if (slash != std::string::npos) s.key = rest.substr(slash + 1);

    s.region = environment("AWS_DEFAULT_REGION");
    if (s.region.empty()) s.region = "us-east-1";
    const std::string url = environment("AWS_ENDPOINT_URL");
    if (!url.empty()) {
        std::tie(s.scheme, s.endpoint) = split_endpoint(url);
        s.custom_endpoint = true;
    } else {
        s.endpoint = "s3." + s.region + ".amazonaws.com";
    }
    s.access_key_id = environment("AWS_ACCESS_KEY_ID");
    s.secret_access_key = environment("AWS_SECRET_ACCESS_KEY");
    s.security_token = environment("AWS_SESSION_TOKEN");
    s.anonymous = s.access_key_id.empty();
    s.timeout_seconds = positive_setting("PIXFORGE_S3_TIMEOUT", s.timeout_seconds);
    // A fraction such as 0.3 passes the check but rounds to 0, and curl reads 0 as "no low-speed
    // limit", so the result is held at 1 or more.
    s.low_speed_limit = std::max(
        1L, std::lround(positive_setting("PIXFORGE_S3_LOW_SPEED_LIMIT", s.low_speed_limit)));
    s.low_speed_time = std::max(
        1L, std::lround(positive_setting("PIXFORGE_S3_LOW_SPEED_TIME", s.low_speed_time)));
    return s;
}

std::string gdal_path(const std::string& path) {
    if (is_s3_path(path)) check_bucket_name(bucket_of(path));
    if (starts_with(path, kS3Prefix)) return kVsiPrefix + path.substr(5);
    return path;
}

void point_gdal_at_s3_endpoint() {
    const std::string url = environment("AWS_ENDPOINT_URL");
    if (url.empty()) return;
    const auto [scheme, host] = split_endpoint(url);
    // These options apply to the whole process, so this has to run before GDAL opens an S3 path.
    // The host goes in without its scheme, which AWS_HTTPS carries instead; any scheme but "http"
    // selects HTTPS.
    CPLSetConfigOption("AWS_S3_ENDPOINT", host.c_str());
    CPLSetConfigOption("AWS_HTTPS", scheme == "http" ? "NO" : "YES");
    // Puts the bucket in the URL's path, so a custom endpoint needs no host name for each bucket.
    CPLSetConfigOption("AWS_VIRTUAL_HOSTING", "FALSE");
}

std::string percent_encode(const std::string& text, bool keep_slash) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        // Unsigned, because a byte above 0x7f could otherwise be negative and index outside
        // `digits`. Encoding works byte by byte: a space becomes %20, and a two-byte UTF-8
        // character such as C3 BC becomes %C3%BC.
        const auto c = static_cast<unsigned char>(ch);
        const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                          (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' || c == '~' ||
                          (keep_slash && c == '/');
        if (keep) {
            out += ch;
        } else {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 15];
        }
    }
    return out;
}

std::string encode_s3_key(const std::string& key) { return percent_encode(key, true); }

}  // namespace pf
