#pragma once
// The compressed payload of the task protocol as the server side writes and
// reads it: the six bytes "gzipv2" followed by one gzip member. Written with
// zlib's own gzip wrapper, independently of the client's framing code.
#include <string>

namespace refserver {

// True when the payload starts with the "gzipv2" marker.
bool is_marked(const std::string& payload);
// "gzipv2" followed by a gzip member of data.
std::string compress_marked(const std::string& data);
// "gzipv2" followed by a gzip member of size zero bytes, made without holding them.
std::string compress_marked_zeros(long long size);
// The bytes inside a marked payload; throws std::runtime_error on damaged data.
std::string decompress_marked(const std::string& payload);

} // namespace refserver
