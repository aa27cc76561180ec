// zavimage's own messages: one line each on standard error, "zavimage: "
// first. The library writes its lines to standard output, so the two never
// share a stream.
#pragma once

#include <string>

#include "hash/hash_pipeline.h"
#include "platform/platform.h"

namespace zavimage {

// A message line, also into the audit log when one is open.
ZAVIMAGE_PRINTF_FORMAT(1, 2)
void note(const char* fmt, ...);
void say(const std::string& text);

// "MD5", "SHA-1", ... for a digest's name in the record ("md5", "sha1").
const char* digest_title(const std::string& name);
// "MD5 0123..., SHA-1 4567..."
std::string digests_text(const DigestResults& d);

}  // namespace zavimage
