#pragma once
#include <cstdint>
#include <string>

namespace pf {

// Parts of this size make a multipart upload; a smaller file goes in one PUT.
constexpr std::uint64_t kS3PartSize = 64ull << 20;

// Refuses, before any work, an upload target that names no S3 object: not an
// "s3://" or "/vsis3/" path, a bucket name S3 refuses, or no key. Throws
// std::invalid_argument "S3 upload failed: " + why.
void check_s3_upload_target(const std::string& s3_path);

// Uploads the local file `local_path` to `s3_path` ("s3://" or "/vsis3/"),
// signed with the environment's credentials and held to its PIXFORGE_S3_*
// limits, in one PUT or, above `part_size` bytes, as a multipart upload
// (aborted on failure). Transient failures are retried. Throws
// std::runtime_error "S3 upload failed: " + what went wrong: the HTTP status
// and S3 error code, the connection failure, or the local file's OS error;
// std::invalid_argument as check_s3_upload_target.
void upload_to_s3(const std::string& local_path, const std::string& s3_path,
                  std::uint64_t part_size = kS3PartSize);

}  // namespace pf
