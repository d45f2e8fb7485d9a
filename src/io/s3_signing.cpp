/*
 * Turns S3 settings, a time and a call into the URL to request and the header lines that
 * authenticate it under AWS Signature Version 4. sign_s3_request builds host, path and query first
 * and returns at that point for anonymous settings. Otherwise it hashes a canonical text of the
 * request, puts that hash into a string to sign and signs it with a key derived through a chain of
 * HMACs. The URL and the signed text share the same host, encoded path and query, so the two
 * agree.
 */
#include "io/s3_signing.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cctype>

namespace pf {
namespace {

using Digest = std::array<unsigned char, SHA256_DIGEST_LENGTH>;

// Writes two lowercase digits per byte, high half first: 0xAF becomes "af". Signature Version 4
// works on the lowercase text, so capitals would change the signature.
std::string hex(const unsigned char* bytes, std::size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string out(2 * n, '0');
    for (std::size_t i = 0; i < n; ++i) {
        out[2 * i] = digits[bytes[i] >> 4];
        out[2 * i + 1] = digits[bytes[i] & 15];
    }
    return out;
}

std::string sha256_hex(const std::string& text) {
    Digest d;
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d.data());
    return hex(d.data(), d.size());
}

Digest hmac(const void* key, std::size_t key_size, const std::string& text) {
    Digest d;
    unsigned int size = 0;
    // HMAC-SHA256 fills exactly the 32 bytes of a Digest. The raw bytes are returned, not their
    // hex text, because they key the next round.
    HMAC(EVP_sha256(), key, int(key_size), reinterpret_cast<const unsigned char*>(text.data()),
         text.size(), d.data(), &size);
    return d;
}

Digest hmac(const Digest& key, const std::string& text) {
    return hmac(key.data(), key.size(), text);
}

// A query string in canonical form: names sorted, names and values
// percent-encoded with only the unreserved characters kept.
std::string canonical_query(std::vector<std::pair<std::string, std::string>> query) {
    const auto encode = [](const std::string& text) { return percent_encode(text, false); };
    // Encoding comes before the sort because the order that counts is that of the encoded text.
    // The pairs uploadId=x and partNumber=2 give "partNumber=2&uploadId=x"; an empty value keeps
    // its sign, as in "uploads=".
    for (auto& [name, value] : query) {
        name = encode(name);
        value = encode(value);
    }
    std::sort(query.begin(), query.end());
    std::string text;
    for (const auto& [name, value] : query) text += (text.empty() ? "" : "&") + name + "=" + value;
    return text;
}

}  // namespace

SignedRequest sign_s3_request(const S3Settings& s, std::time_t now, const S3Call& call) {
    // Unsigned requests and a custom endpoint (a local server, another S3
    // service) address the bucket path style on the endpoint; signed requests
    // to AWS itself go to the bucket's virtual host.
    const bool path_style = s.anonymous || s.custom_endpoint;
    const std::string host =
        path_style ? s.endpoint : s.bucket + ".s3." + s.region + ".amazonaws.com";
    const std::string key = encode_s3_key(s.key);
    const std::string uri = path_style ? "/" + encode_s3_key(s.bucket) + "/" + key : "/" + key;
    const std::string query = canonical_query(call.query);
    SignedRequest request;
    request.url = s.scheme + "://" + host + uri + (query.empty() ? "" : "?" + query);
    if (s.anonymous) return request;

    std::tm utc{};
    gmtime_r(&now, &utc);
    // Room for eight and sixteen characters plus the terminator.
    char date[9], stamp[17];
    std::strftime(date, sizeof date, "%Y%m%d", &utc);
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);

    static const std::string empty_payload = sha256_hex("");
    const std::string payload = call.unsigned_payload ? "UNSIGNED-PAYLOAD" : empty_payload;
    const bool token = !s.security_token.empty();
    // Names are lowercase and in alphabetical order, and signed_headers must list the same ones in
    // the same order. The token's name sorts last, so it can be appended.
    std::string headers =
        "host:" + host + "\nx-amz-content-sha256:" + payload + "\nx-amz-date:" + stamp + "\n";
    std::string signed_headers = "host;x-amz-content-sha256;x-amz-date";
    if (token) {
        headers += "x-amz-security-token:" + s.security_token + "\n";
        signed_headers += ";x-amz-security-token";
    }
    // The headers text ends in a newline already; the one added after it makes the blank line that
    // closes the header block.
    const std::string canonical = call.method + "\n" + uri + "\n" + query + "\n" + headers + "\n" +
                                  signed_headers + "\n" + payload;
    const std::string scope = std::string(date) + "/" + s.region + "/s3/aws4_request";
    const std::string to_sign =
        "AWS4-HMAC-SHA256\n" + std::string(stamp) + "\n" + scope + "\n" + sha256_hex(canonical);

    const std::string secret = "AWS4" + s.secret_access_key;
    // Each digest keys the next, in the order of the scope: day, region, service, closing word.
    const Digest k_date = hmac(secret.data(), secret.size(), date);
    const Digest k_region = hmac(k_date, s.region);
    const Digest k_service = hmac(k_region, "s3");
    const Digest k_signing = hmac(k_service, "aws4_request");
    const Digest signature = hmac(k_signing, to_sign);

    request.headers = {
        "Authorization: AWS4-HMAC-SHA256 Credential=" + s.access_key_id + "/" + scope +
            ",SignedHeaders=" + signed_headers +
            ",Signature=" + hex(signature.data(), signature.size()),
        std::string("x-amz-date: ") + stamp,
        "x-amz-content-sha256: " + payload,
    };
    if (token) request.headers.push_back("x-amz-security-token: " + s.security_token);
    return request;
}

}  // namespace pf
