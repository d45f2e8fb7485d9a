// pixforge._io: the S3 transport underneath the direct block reads, exposed
// for the tests (which check it against botocore and local servers) and the
// benchmarks. Not part of the public API.
#include "module/io_bindings.hpp"

#include <pybind11/stl.h>

#include "io/range_fetcher.hpp"
#include "io/s3_signing.hpp"
#include "io/s3_upload.hpp"

namespace py = pybind11;

namespace pf {
namespace {

using ByteRanges = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// One request per (offset, byte_count), indexed in order.
std::vector<BlockRequest> requests_of(const ByteRanges& ranges) {
    // The block index equals the position in the caller's list, so an index reported later leads
    // straight back to its range: (0, 100), (500, 20) become requests 0 and 1 with offsets 0 and
    // 500.
    std::vector<BlockRequest> requests(ranges.size());
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        requests[i].block_index = i;
        requests[i].offset = ranges[i].first;
        requests[i].byte_count = ranges[i].second;
    }
    return requests;
}

}  // namespace

void bind_io_diagnostics(py::module_& m) {
    py::module_ io =
        m.def_submodule("_io", "Internal: the S3 transport, for tests and benchmarks.");
    // The time is an argument rather than read from the clock, so a test can compare the result
    // with a signature made elsewhere for the same moment.
    io.def(
        "sign_s3_request",
        [](const std::string& path, std::int64_t unix_time) {
            const SignedRequest r = sign_s3_request(s3_settings_from_path(path), unix_time);
            return py::make_tuple(r.url, r.headers);
        },
        py::arg("path"), py::arg("unix_time"),
        "(url, header lines) of a GET of `path` at `unix_time`, with the environment's settings.");
    io.def(
        "merge_block_ranges",
        [](const ByteRanges& ranges) {
            py::list out;
            for (const RangeGroup& g : merge_block_ranges(requests_of(ranges)))
                out.append(py::make_tuple(g.start, g.end, g.members));
            return out;
        },
        py::arg("ranges"), "Groups (start, end, member indices) of (offset, byte_count) ranges.");
    io.def(
        "fetch_block_ranges",
        [](const std::string& path, const ByteRanges& ranges) {
            std::vector<BlockRequest> requests = requests_of(ranges);
            const S3Settings settings = s3_settings_from_path(path);
            {
                // Other Python threads can run during the transfer. The path and ranges are
                // already C++ copies made by pybind11, so the fetch touches no Python object while
                // the lock is released.
                py::gil_scoped_release unlocked;
                fetch_block_ranges(requests, settings);
            }
            // Creating Python objects needs the interpreter lock, so the list is built only after
            // the scope above has taken it back.
            py::list out;
            for (const BlockRequest& r : requests)
                out.append(py::make_tuple(
                    r.status, r.http_status, r.error,
                    py::bytes(reinterpret_cast<const char*>(r.data.data()), r.data.size())));
            return out;
        },
        py::arg("path"), py::arg("ranges"),
        "Fetches (offset, byte_count) ranges of `path`; per range (status, http_status, error, "
        "bytes), status 0 when the bytes are complete.");
    io.def(
        "upload_file",
        [](const std::string& local_path, const std::string& s3_path, std::uint64_t part_size) {
            // Released for the whole body, since nothing here creates a Python object. The
            // destructor takes the lock back even when the upload throws, before pybind11 turns
            // the exception into a Python one.
            py::gil_scoped_release unlocked;
            upload_to_s3(local_path, s3_path, part_size);
        },
        py::arg("local_path"), py::arg("s3_path"), py::arg("part_size") = kS3PartSize,
        "Uploads a local file to `s3_path`, as save_s3 does, in parts of `part_size` bytes "
        "when it is larger.");
    // The count covers the whole process, so a caller measures one fetch by the difference: 12
    // before and 15 after means three requests.
    io.def("http_request_count", &http_request_count,
           "HTTP requests the block fetcher has sent in this process, retries included.");
}

}  // namespace pf
